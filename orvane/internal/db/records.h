// The records that cross between the database client's sessions and its protocol connections:
// access mode, transaction and stream handles, the answer of reading a stream, transaction
// settings, commands, routing tables, re-authentication tokens, notification filters and the
// database selection.
//
// Thread safety: plain values. A StreamHandle is used only with the connection that made it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "orvane/auth/token_manager.h"
#include "orvane/db/record.h"
#include "orvane/db/summary.h"
#include "orvane/dbtype/value.h"
#include "orvane/notifications/notifications.h"

namespace orvane::internal::db {

using AccessMode = int;
inline constexpr AccessMode WriteMode = 0;
inline constexpr AccessMode ReadMode = 1;

// The one explicit transaction open on a connection; opaque to callers.
using TxHandle = uint64_t;

// One result stream inside the connection that made it. Connections derive their stream type from
// Stream; callers only hold the handle and pass it back.
class Stream {
 public:
  virtual ~Stream() = default;
};
using StreamHandle = std::shared_ptr<Stream>;

// The answer of reading a stream: exactly one of a record, the summary (at the end) or the
// failure.
struct NextResult {
  std::optional<orvane::db::Record> Record;
  std::shared_ptr<const orvane::db::Summary> Summary;
  base::Error Err;
};

// Appends rec to a list of records read from a stream, making room for a few records first and
// then for a whole batch at once: a short result costs one small list, a long one a few
// allocations in all rather than one per doubling.
inline void AppendRecord(std::vector<orvane::db::Record>& records, orvane::db::Record&& rec) {
  constexpr size_t kFirstRecords = 16;
  constexpr size_t kBatchRecords = 1024;
  if (records.size() == records.capacity()) {
    records.reserve(records.empty() ? kFirstRecords : std::max(kBatchRecords, 2 * records.size()));
  }
  records.push_back(std::move(rec));
}

// No transaction time-out given: the server's own default applies.
inline constexpr std::chrono::nanoseconds DefaultTxConfigTimeout{
    std::numeric_limits<int64_t>::min()};

// The notification filters of a connection or transaction.
struct NotificationConfig {
  notifications::NotificationMinimumSeverityLevel MinSev;
  notifications::NotificationDisabledCategories DisCats;
  notifications::NotificationDisabledClassifications DisClas;

  // Writes the filters into request metadata for the negotiated version: the minimum severity
  // under "notifications_minimum_severity"; the disabled list under
  // "notifications_disabled_classifications" from 5.5 on, else "notifications_disabled_categories"
  // (an empty list when either `none` flag is set; classifications replace categories).
  void ToMeta(dbtype::Map& meta, const orvane::db::ProtocolVersion& version) const;
  // Whether ToMeta writes nothing.
  bool IsEmpty() const {
    return MinSev.empty() && !DisCats.DisablesNone() && !DisClas.DisablesNone() &&
           DisCats.DisabledCategories().empty() && DisClas.DisabledClassifications().empty();
  }
};

struct TxConfig {
  AccessMode Mode = WriteMode;
  std::vector<std::string> Bookmarks;
  std::chrono::nanoseconds Timeout = DefaultTxConfigTimeout;
  std::string ImpersonatedUser;
  dbtype::Map Meta;
  db::NotificationConfig NotificationConfig;
};

struct Command {
  std::string Cypher;
  dbtype::Map Params{};
  // Records per batch: 0 means the connection's default (1000), a negative value all at once.
  int FetchSize = 0;
};

struct RoutingTable {
  int TimeToLive = 0;  // seconds the table stays valid after it was fetched
  std::string DatabaseName;
  std::vector<std::string> Routers;  // "host:port"
  std::vector<std::string> Readers;
  std::vector<std::string> Writers;
};

// The credentials a borrower wants a connection to use.
struct ReAuthToken {
  std::shared_ptr<orvane::auth::TokenManager> Manager;
  bool FromSession = false;  // the session's own credentials rather than the driver's
  bool ForceReAuth = false;  // log in again even with an unchanged token, and wait for the answer
};

// The database a session asks the router for.
struct DatabaseSelection {
  std::string Name;
  bool IsHomeDbGuess = false;  // Name is a cached guess of the user's home database
};

}  // namespace orvane::internal::db
