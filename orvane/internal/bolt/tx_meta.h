// The metadata that every Bolt version sends with BEGIN and with an auto-commit RUN: the access
// mode, the bookmarks, the time-out in whole milliseconds and the transaction metadata. Versions
// from 4 on add their own entries (database, impersonation, notifications) to the map.
//
// A pure function; any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "orvane/dbtype/value.h"
#include "orvane/internal/db/connection.h"

namespace orvane::bolt {

// The time-out is rounded up to the next millisecond; *rounded tells whether that happened, so
// that the connection can log it.
dbtype::Map txMeta(const internal::db::TxConfig& config, bool* rounded);

// The time-out in whole milliseconds, rounded up as txMeta does; not positive: none is sent.
inline int64_t txTimeoutMillis(std::chrono::nanoseconds timeout, bool* rounded) {
  const int64_t ns = timeout.count();
  int64_t ms = ns / 1000000;
  *rounded = ns % 1000000 > 0;
  if (*rounded) ++ms;
  return ms;
}

// What the connection logs when the time-out was rounded.
inline constexpr const char* kTimeoutRounded =
    "The transaction timeout was rounded up to the next millisecond due to a fractional "
    "millisecond value in the config.";

}  // namespace orvane::bolt
