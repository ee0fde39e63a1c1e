// The state machine that every Bolt connection class (bolt3, bolt5) runs: its states, the check
// that a request is allowed in the current state, and the transaction handles it gives out. Also
// the names from the connection contract that those classes use throughout.
//
// The state numbers are those the state-check error prints ("invalid state 5, expected: [0]").
//
// Pure functions and constants; any thread.
#pragma once

#include <initializer_list>

#include "libs/base/error.h"
#include "orvane/internal/db/connection.h"

namespace orvane::bolt {

using internal::db::Command;
using internal::db::NextResult;
using internal::db::NotificationConfig;
using internal::db::ReAuthToken;
using internal::db::RoutingContext;
using internal::db::StreamHandle;
using internal::db::TimePoint;
using internal::db::TxConfig;
using internal::db::TxHandle;

enum : int {
  kReady = 0,
  kStreaming = 1,
  kTx = 2,
  kStreamingTx = 3,
  kFailed = 4,
  kDead = 5,
  kUnauthorized = 6,
};

// Empty when `state` is one of `allowed`; otherwise "invalid state 1, expected: [2 0]".
base::Error checkState(int state, std::initializer_list<int> allowed);

// A new transaction's handle: the wall-clock second it began in.
TxHandle newTxHandle();

}  // namespace orvane::bolt
