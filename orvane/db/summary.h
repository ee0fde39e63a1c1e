// The raw result summary a connection returns when a result ends, with its plan, notification and
// GQL status records. The connection fills them from the server's replies; the public summary
// views are built over them.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/dbtype/value.h"

namespace orvane::db {

// The kind of query, as the server classified it.
using StatementType = int;
inline constexpr StatementType StatementTypeUnknown = 0;
inline constexpr StatementType StatementTypeRead = 1;
inline constexpr StatementType StatementTypeReadWrite = 2;
inline constexpr StatementType StatementTypeWrite = 3;
inline constexpr StatementType StatementTypeSchemaWrite = 4;
inline constexpr StatementType QueryTypeUnknown = StatementTypeUnknown;
inline constexpr StatementType QueryTypeRead = StatementTypeRead;
inline constexpr StatementType QueryTypeReadWrite = StatementTypeReadWrite;
inline constexpr StatementType QueryTypeWrite = StatementTypeWrite;
inline constexpr StatementType QueryTypeSchemaWrite = StatementTypeSchemaWrite;

// A plan operator's arguments may be absent (none sent), which is not the same as an empty map.
struct Plan {
  std::string Operator;
  std::optional<dbtype::Map> Arguments;
  std::vector<std::string> Identifiers;
  std::vector<Plan> Children;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct ProfiledPlan {
  std::string Operator;
  std::optional<dbtype::Map> Arguments{};
  std::vector<std::string> Identifiers{};
  int64_t DbHits = 0;
  int64_t Records = 0;
  std::vector<ProfiledPlan> Children{};
  int64_t PageCacheMisses = 0;
  int64_t PageCacheHits = 0;
  double PageCacheHitRatio = 0;
  int64_t Time = 0;
  friend bool operator==(const ProfiledPlan&, const ProfiledPlan&) = default;
};

// Where in the query text a notification or status applies.
struct InputPosition {
  int Offset = 0;
  int Line = 0;
  int Column = 0;
  friend bool operator==(const InputPosition&, const InputPosition&) = default;
};

struct Notification {
  std::string Code;
  std::string Title;
  std::string Description;
  std::optional<InputPosition> Position;
  std::string Severity;  // the server's words, unchanged
  std::string Category;
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct GqlStatusObject {
  std::string Code;
  std::string Title;
  std::string Description;
  std::string GqlStatus;
  std::string StatusDescription;
  std::optional<InputPosition> Position;
  std::string Classification;
  std::string Severity;
  dbtype::Map DiagnosticRecord;
  bool IsNotification = false;  // carries a status code, so it also stands for a notification
  friend bool operator==(const GqlStatusObject&, const GqlStatusObject&) = default;
};

struct StreamSummary {
  bool HadRecord = false;  // the result produced at least one record
  bool HadKey = false;     // the result had at least one column
  friend bool operator==(const StreamSummary&, const StreamSummary&) = default;
};

struct Summary {
  std::string Bookmark;
  StatementType StmntType = StatementTypeUnknown;
  std::string ServerName;
  std::string Agent;
  int Major = 0;
  int Minor = 0;
  std::map<std::string, int64_t> Counters;  // without the two update flags below
  int64_t TFirst = 0;                       // milliseconds until the first record was available
  int64_t TLast = 0;                        // milliseconds until the result was consumed
  std::optional<db::Plan> Plan;
  std::optional<db::ProfiledPlan> ProfiledPlan;
  std::vector<Notification> Notifications;
  std::vector<GqlStatusObject> GqlStatusObjects;
  std::string Database;
  std::optional<bool> ContainsSystemUpdates;
  std::optional<bool> ContainsUpdates;
  db::StreamSummary StreamSummary;
  friend bool operator==(const Summary&, const Summary&) = default;
};

}  // namespace orvane::db
