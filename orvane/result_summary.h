// ResultSummary and its views: what the server said when a result ended (query, server, statement
// type, update counters, timings, plans and profiles, database, notifications and GQL status
// objects), presented over the raw summary record a connection returns (orvane/db/summary.h).
//
// For servers that send only notifications, GqlStatusObjects derives the status objects from them
// and from the stream's shape; Notifications derives notifications from status objects when only
// those were sent.
//
// Also ServerInfo (address, agent and protocol version of a server) and StatementType's text form.
//
// Thread safety: every type here is an immutable value over shared read-only records; copies may be
// used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/db/record.h"
#include "orvane/db/summary.h"
#include "orvane/dbtype/value.h"
#include "orvane/notifications/notifications.h"

namespace orvane {

using StatementType = db::StatementType;
inline constexpr StatementType StatementTypeUnknown = 0;
inline constexpr StatementType StatementTypeReadOnly = 1;
inline constexpr StatementType StatementTypeReadWrite = 2;
inline constexpr StatementType StatementTypeWriteOnly = 3;
inline constexpr StatementType StatementTypeSchemaWrite = 4;
inline constexpr StatementType QueryTypeUnknown = StatementTypeUnknown;
inline constexpr StatementType QueryTypeReadOnly = StatementTypeReadOnly;
inline constexpr StatementType QueryTypeReadWrite = StatementTypeReadWrite;
inline constexpr StatementType QueryTypeWriteOnly = StatementTypeWriteOnly;
inline constexpr StatementType QueryTypeSchemaWrite = StatementTypeSchemaWrite;

// "r", "rw", "w", "s"; empty for unknown and any other value.
std::string StatementTypeString(StatementType t);

// The natural text form of a value: lists as "[a b]", maps as "map[k:v k2:v2]" (keys in order),
// null as "<nil>".
std::string FormatValue(const dbtype::Value& v);

class InputPosition {
 public:
  explicit InputPosition(db::InputPosition p) : p_(p) {}
  int Column() const { return p_.Column; }
  int Line() const { return p_.Line; }
  int Offset() const { return p_.Offset; }

 private:
  db::InputPosition p_;
};

class Notification {
 public:
  explicit Notification(db::Notification n) : n_(std::move(n)) {}

  // The category word when it is one of the known ones, else "UNKNOWN".
  notifications::NotificationCategory Category() const;
  std::string Code() const { return n_.Code; }
  std::string Description() const { return n_.Description; }
  std::optional<orvane::InputPosition> Position() const;
  std::string RawCategory() const { return n_.Category; }
  std::string RawSeverityLevel() const { return n_.Severity; }
  // "WARNING" or "INFORMATION" when the server said exactly that, else "UNKNOWN".
  notifications::NotificationSeverity SeverityLevel() const;
  // The raw severity text.
  std::string Severity() const { return n_.Severity; }
  std::string Title() const { return n_.Title; }
  // The position's fields; 0 without a position.
  int Offset() const { return n_.Position ? n_.Position->Offset : 0; }
  int Line() const { return n_.Position ? n_.Position->Line : 0; }
  int Column() const { return n_.Position ? n_.Position->Column : 0; }

 private:
  db::Notification n_;
};

class GqlStatusObject {
 public:
  explicit GqlStatusObject(db::GqlStatusObject s) : s_(std::move(s)) {}

  // The classification word when known, else "UNKNOWN".
  notifications::NotificationCategory Classification() const;
  const dbtype::Map& DiagnosticRecord() const { return s_.DiagnosticRecord; }
  std::string GqlStatus() const { return s_.GqlStatus; }
  bool IsNotification() const { return s_.IsNotification; }
  std::optional<orvane::InputPosition> Position() const;
  std::string RawClassification() const { return s_.Classification; }
  // The diagnostic record in its natural text form.
  std::string RawDiagnosticRecord() const;
  std::string RawSeverity() const { return s_.Severity; }
  // "WARNING" or "INFORMATION" when the server said exactly that, else "UNKNOWN".
  notifications::NotificationSeverity Severity() const;
  std::string StatusDescription() const { return s_.StatusDescription; }
  int Offset() const { return s_.Position ? s_.Position->Offset : 0; }
  int Line() const { return s_.Position ? s_.Position->Line : 0; }
  int Column() const { return s_.Position ? s_.Position->Column : 0; }

  // The raw record (the derived ones included).
  const db::GqlStatusObject& raw() const { return s_; }

 private:
  db::GqlStatusObject s_;
};

// The plan of an explained query.
class Plan {
 public:
  explicit Plan(db::Plan p) : p_(std::make_shared<const db::Plan>(std::move(p))) {}
  // None when the server sent no arguments.
  const std::optional<dbtype::Map>& Arguments() const { return p_->Arguments; }
  std::vector<Plan> Children() const;
  const std::vector<std::string>& Identifiers() const { return p_->Identifiers; }
  const std::string& Operator() const { return p_->Operator; }

 private:
  std::shared_ptr<const db::Plan> p_;
};

// The executed plan of a profiled query, with its statistics.
class ProfiledPlan {
 public:
  explicit ProfiledPlan(db::ProfiledPlan p)
      : p_(std::make_shared<const db::ProfiledPlan>(std::move(p))) {}
  const std::optional<dbtype::Map>& Arguments() const { return p_->Arguments; }
  std::vector<ProfiledPlan> Children() const;
  int64_t DbHits() const { return p_->DbHits; }
  const std::vector<std::string>& Identifiers() const { return p_->Identifiers; }
  const std::string& Operator() const { return p_->Operator; }
  double PageCacheHitRatio() const { return p_->PageCacheHitRatio; }
  int64_t PageCacheHits() const { return p_->PageCacheHits; }
  int64_t PageCacheMisses() const { return p_->PageCacheMisses; }
  int64_t Records() const { return p_->Records; }
  int64_t Time() const { return p_->Time; }
  // The record's fields in their natural text form, in order, as
  // "{Produce map[] [n] 3 1 [{...}] 0 0 0 0}" (absent arguments print as an empty map).
  std::string String() const;

 private:
  std::shared_ptr<const db::ProfiledPlan> p_;
};

class DatabaseInfo {
 public:
  explicit DatabaseInfo(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Where a result ran, or what a server-information call found.
class ServerInfo {
 public:
  ServerInfo(std::string address, std::string agent, db::ProtocolVersion version)
      : address_(std::move(address)), agent_(std::move(agent)), version_(version) {}
  const std::string& Address() const { return address_; }
  const std::string& Agent() const { return agent_; }
  db::ProtocolVersion ProtocolVersion() const { return version_; }

 private:
  std::string address_;
  std::string agent_;
  db::ProtocolVersion version_;
};

// The server's update counters; a counter the server did not send reads 0.
class Counters {
 public:
  explicit Counters(std::shared_ptr<const db::Summary> s) : s_(std::move(s)) {}
  int64_t ConstraintsAdded() const { return Get("constraints-added"); }
  int64_t ConstraintsRemoved() const { return Get("constraints-removed"); }
  // The server's flag when it sent one; else whether a counter other than "system-updates" is
  // above 0.
  bool ContainsSystemUpdates() const;
  bool ContainsUpdates() const;
  int64_t IndexesAdded() const { return Get("indexes-added"); }
  int64_t IndexesRemoved() const { return Get("indexes-removed"); }
  int64_t LabelsAdded() const { return Get("labels-added"); }
  int64_t LabelsRemoved() const { return Get("labels-removed"); }
  int64_t NodesCreated() const { return Get("nodes-created"); }
  int64_t NodesDeleted() const { return Get("nodes-deleted"); }
  int64_t PropertiesSet() const { return Get("properties-set"); }
  int64_t RelationshipsCreated() const { return Get("relationships-created"); }
  int64_t RelationshipsDeleted() const { return Get("relationships-deleted"); }
  int64_t SystemUpdates() const { return Get("system-updates"); }

 private:
  int64_t Get(const char* key) const;
  std::shared_ptr<const db::Summary> s_;
};

// The query a result ran.
class Query {
 public:
  Query(std::shared_ptr<const std::string> text, std::shared_ptr<const dbtype::Map> params)
      : text_(std::move(text)), params_(std::move(params)) {}
  const dbtype::Map& Parameters() const { return *params_; }
  const std::string& Text() const { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const dbtype::Map> params_;
};

// What a ResultSummary presents: the raw summary record and the query that produced it, in one
// allocation, so that a copy of the summary costs one shared count.
struct summaryParts {
  std::shared_ptr<const db::Summary> raw;
  std::string cypher;
  dbtype::Map params;
};

class ResultSummary {
 public:
  ResultSummary(std::shared_ptr<const db::Summary> summary,
                std::shared_ptr<const std::string> cypher,
                std::shared_ptr<const dbtype::Map> params);
  // Over parts whose raw record is set.
  explicit ResultSummary(std::shared_ptr<const summaryParts> parts) : p_(std::move(parts)) {}

  orvane::Counters Counters() const { return orvane::Counters(p_->raw); }
  // None when the server named no database.
  std::optional<DatabaseInfo> Database() const;
  // The server's status objects; for servers that send only notifications, one per notification
  // plus one for the stream's outcome, ordered no-data, warnings, success, information.
  std::vector<GqlStatusObject> GqlStatusObjects() const;
  // The server's notifications, or those derived from status objects that stand for one.
  std::vector<Notification> Notifications() const;
  std::optional<orvane::Plan> Plan() const;
  std::optional<ProfiledPlan> Profile() const;
  orvane::Query Query() const {
    return orvane::Query(std::shared_ptr<const std::string>(p_, &p_->cypher),
                         std::shared_ptr<const dbtype::Map>(p_, &p_->params));
  }
  orvane::StatementType QueryType() const { return s()->StmntType; }
  // The server's timings (milliseconds): first record available, result consumed.
  std::chrono::nanoseconds ResultAvailableAfter() const {
    return std::chrono::milliseconds(s()->TFirst);
  }
  std::chrono::nanoseconds ResultConsumedAfter() const {
    return std::chrono::milliseconds(s()->TLast);
  }
  ServerInfo Server() const;
  orvane::StatementType StatementType() const { return s()->StmntType; }

  // The raw record the connection returned.
  const db::Summary& raw() const { return *p_->raw; }

 private:
  const db::Summary* s() const { return p_->raw.get(); }

  std::shared_ptr<const summaryParts> p_;
};

// The status object a notification stands for (for servers that send no status objects).
db::GqlStatusObject ToGqlStatusObject(const db::Notification& n);
// The status object of a stream's outcome: a record, keys without a record, or neither.
db::GqlStatusObject ToGqlStatusObjectFromSummary(const db::StreamSummary& s);

}  // namespace orvane
