// hydrator: the response decoder of one Bolt connection. hydrate turns each received message
// (its PackStream bytes, unchunked) into the metadata of a SUCCESS, a RECORD, the IGNORED marker
// or the server error of a FAILURE, turning every value into dbtype::Value with the rules of the
// protocol version (boltMajor selects the node and relationship layouts, useUtc the date-time
// forms) and parsing statistics, routing tables, plans, profiles, notifications and GQL statuses.
//
// The first value error (a ProtocolError) is kept for the connection's life and reported by every
// later hydrate. One SUCCESS record and one IGNORED value are reused for every such message: what
// a caller keeps of cachedSuccess beyond the next message it copies.
//
// Also: the result summary of a SUCCESS, its debugging text, its trace form, and the parsing of
// the routing procedure's record (protocol versions 3 and 4.2).
//
// Used by one task at a time (the task reading the connection).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "orvane/db/errors.h"
#include "orvane/db/record.h"
#include "orvane/db/summary.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/packstream/unpacker.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

using RoutingTable = internal::db::RoutingTable;

// The metadata of one SUCCESS; -1 marks an absent t_first, qid or t_last.
// Clear resets every field (those from counters on when extras is set): a field added here is
// reset there too.
struct success {
  std::vector<std::string> fields;
  int64_t tfirst = -1;
  int64_t qid = -1;
  std::string bookmark;
  std::string connectionId;
  std::string server;
  std::string db;
  bool hasMore = false;
  int64_t tlast = -1;
  db::StatementType qtype = db::StatementTypeUnknown;
  // Statistics: integers, and booleans for "contains-updates" and "contains-system-updates".
  std::optional<dbtype::Map> counters;
  std::optional<db::Plan> plan;
  std::optional<db::ProfiledPlan> profile;
  std::vector<db::Notification> notifications;
  std::vector<db::GqlStatusObject> statuses;
  std::optional<RoutingTable> routingTable;
  std::optional<dbtype::Map> configurationHints;
  std::vector<std::string> patches;
  // Set by the decoder when an entry took the general path, which is the only one that fills
  // the fields from counters on; Clear resets those only then, since most replies carry none.
  bool extras = false;

  // Back to the state of a new SUCCESS, keeping the strings' storage for the next one.
  void Clear();
  // A new result summary of this SUCCESS (TFirst, server and stream fields are left to others).
  db::Summary summary() const;
  // The same into an existing summary, so that its strings and lists keep their storage: every
  // field summary() sets is overwritten, the absent ones cleared.
  void fillSummary(db::Summary& s) const;
  // Every field by name and value, then the plan, profile and routing table when present.
  std::string String() const;
};

struct ignored {};

// What hydrate returns: nothing, the SUCCESS (the hydrator's cachedSuccess), a new record, the
// IGNORED marker, or a new server error.
using Message = std::variant<std::monostate, const success*, db::Record, const ignored*,
                             std::shared_ptr<const db::OrvaneError>>;

struct Hydrated {
  Message msg;
  base::Error err;
};

class hydrator {
 public:
  hydrator(int bolt_major, bool use_utc) : boltMajor(bolt_major), useUtc(use_utc) {}

  Hydrated hydrate(std::span<const uint8_t> message);

  packstream::Unpacker unpacker;
  base::Error err;
  ignored cachedIgnored;
  success cachedSuccess;
  log::BoltLogger* boltLogger = nullptr;
  std::string logId;
  int boltMajor = 5;
  bool useUtc = true;

 private:
  // Whether a structure of `got` fields has the `want` of its kind and nothing failed so far.
  bool assertLength(const char* name, uint32_t want, uint32_t got) {
    if (want != got) [[unlikely]] return wrongLength(name, want, got);
    return !unpacker.Err() && !err;
  }
  bool wrongLength(const char* name, uint32_t want, uint32_t got);
  void readSuccess();
  db::Record record();
  std::shared_ptr<const db::OrvaneError> failure();
  std::shared_ptr<db::OrvaneError> failureFromMap(const dbtype::Map& m);
};

// The routing table of a routing procedure's record (TTL, then the servers), or none when any
// part has another kind.
std::optional<RoutingTable> parseRoutingTableRecord(const db::Record& rec);

// The trace form of a SUCCESS: the non-empty fields as a JSON object.
class loggableSuccess {
 public:
  explicit loggableSuccess(const success& s) : s_(s) {}
  std::string String() const;

 private:
  const success& s_;
};

}  // namespace orvane::bolt
