// API: the code of the client operation that a usage report names.
//
// Thread safety: plain values.
#pragma once

namespace orvane::telemetry {

enum class API : int {
  ManagedTransaction = 0,     // ExecuteRead, ExecuteWrite
  UnmanagedTransaction = 1,   // BeginTransaction
  AutoCommitTransaction = 2,  // session Run
  ExecuteQuery = 3,           // the one-call query
};

constexpr int AsInt(API api) { return static_cast<int>(api); }

}  // namespace orvane::telemetry
