/*
 * Turns the raw summary record a connection returns into the presentation views. Categories and
 * severities are narrowed to known words, plans and profiles are wrapped with child lists, and
 * counters read 0 when absent. Status objects and notifications are derived from one another when
 * the server sent only one kind. Values, diagnostic records and profiles are rendered into text by
 * recursive appenders that write into one buffer, and derived status objects are stable-sorted by
 * a weight taken from the first two characters of their GQL status.
 */
#include "orvane/result_summary.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "libs/base/strconv.h"

namespace orvane {
namespace {

using dbtype::Value;

// The nine words MapCategory keeps as they are; any other text, the empty one included, becomes
// "UNKNOWN".
constexpr std::array<std::string_view, 9> kKnownCategories = {
    "HINT",        "SCHEMA",      "GENERIC",     "SECURITY",    "TOPOLOGY",
    "DEPRECATION", "PERFORMANCE", "UNSUPPORTED", "UNRECOGNIZED"};

// Compares exactly and with case, so "hint" maps to "UNKNOWN" while "HINT" is returned unchanged.
std::string MapCategory(const std::string& raw) {
  for (std::string_view c : kKnownCategories) {
    if (raw == c) return raw;
  }
  return "UNKNOWN";
}

std::string MapSeverity(const std::string& raw) {
  // Exact match only: "warning" or an empty severity both yield "UNKNOWN".
  if (raw == "WARNING" || raw == "INFORMATION") return raw;
  return "UNKNOWN";
}

// The diagnostic record every derived status object starts with.
dbtype::Map DefaultDiagnosticRecord() {
  // OPERATION_CODE is the string "0", not an integer; every derived status object starts from this
  // same record.
  return dbtype::Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}};
}

// Derived status objects are ordered by the class of their GQL status: no data, warning, success,
// information, then everything else.
int64_t Weight(const std::string& gql_status) {
  // substr(0, 2) on a shorter string returns what is there, so "" or "0" match no class and get
  // the largest weight.
  std::string_view head = std::string_view(gql_status).substr(0, 2);
  if (head == "02") return 0;
  if (head == "01") return 1;
  if (head == "00") return 2;
  if (head == "03") return 3;
  // Any other class, for example "42...", sorts after information; stable_sort keeps such objects
  // in their original order.
  return std::numeric_limits<int64_t>::max();
}

// Appends the text form of v to out in place, recursing into lists and maps so nested values share
// one buffer; for example a list of 1, "a" and null yields "[1 a <nil>]".
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += *v.Get<bool>() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(*v.Get<int64_t>());
      return;
    case Value::Kind::kFloat:
      out += base::FormatFloatV(*v.Get<double>());
      return;
    case Value::Kind::kString:
      out += *v.Get<std::string>();
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.Get<dbtype::List>()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      // Entries print in the map's iteration order, key and value joined by a colon, without
      // quoting.
      for (const auto& [k, e] : *v.Get<dbtype::Map>()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kPoint2D:
      out += v.Get<dbtype::Point2D>()->String();
      return;
    case Value::Kind::kPoint3D:
      out += v.Get<dbtype::Point3D>()->String();
      return;
    case Value::Kind::kDate:
      out += v.Get<dbtype::Date>()->String();
      return;
    case Value::Kind::kTime:
      out += v.Get<dbtype::Time>()->String();
      return;
    case Value::Kind::kLocalTime:
      out += v.Get<dbtype::LocalTime>()->String();
      return;
    case Value::Kind::kLocalDateTime:
      out += v.Get<dbtype::LocalDateTime>()->String();
      return;
    case Value::Kind::kDateTime:
      out += v.Get<dbtype::DateTime>()->String();
      return;
    case Value::Kind::kDuration:
      out += v.Get<dbtype::Duration>()->String();
      return;
    // Kinds without a case of their own print only their kind name, not their content.
    default:
      out += dbtype::KindName(v.kind());
      return;
  }
}

// Writes the fields in this order: operator, arguments, identifiers, db hits, records, children,
// page cache misses, hits, hit ratio, time. For example, a leaf Produce with no arguments,
// identifier n, 3 hits and 1 record begins "{Produce map[] [n] 3 1 [] ".
void AppendProfile(std::string& out, const db::ProfiledPlan& p) {
  out.push_back('{');
  out += p.Operator;
  out.push_back(' ');
  // Absent arguments print as "map[]", the same as an empty map, so the text cannot tell the two
  // apart.
  AppendValue(out, p.Arguments ? Value(*p.Arguments) : Value(dbtype::Map{}));
  out.push_back(' ');
  // The identifiers become a list of values so that they print through AppendValue as "[a b]".
  AppendValue(out, Value(dbtype::List(p.Identifiers.begin(), p.Identifiers.end())));
  out += " " + std::to_string(p.DbHits) + " " + std::to_string(p.Records) + " [";
  // Children recurse into the same buffer, separated by spaces inside the brackets; recursion
  // depth follows the plan tree.
  for (size_t i = 0; i < p.Children.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendProfile(out, p.Children[i]);
  }
  out += "] " + std::to_string(p.PageCacheMisses) + " " + std::to_string(p.PageCacheHits) + " " +
         base::FormatFloatV(p.PageCacheHitRatio) + " " + std::to_string(p.Time) + "}";
}

}  // namespace

std::string StatementTypeString(StatementType t) {
  switch (t) {
    case StatementTypeReadOnly:
      return "r";
    case StatementTypeReadWrite:
      return "rw";
    case StatementTypeWriteOnly:
      return "w";
    case StatementTypeSchemaWrite:
      return "s";
    // StatementTypeUnknown and any value outside the four known types land here.
    default:
      return "";
  }
}

std::string FormatValue(const dbtype::Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

notifications::NotificationCategory Notification::Category() const {
  return MapCategory(n_.Category);
}

std::optional<InputPosition> Notification::Position() const {
  // No position gives none here, whereas the Offset, Line and Column accessors give 0.
  if (!n_.Position) return std::nullopt;
  return InputPosition(*n_.Position);
}

notifications::NotificationSeverity Notification::SeverityLevel() const {
  return MapSeverity(n_.Severity);
}

notifications::NotificationCategory GqlStatusObject::Classification() const {
  return MapCategory(s_.Classification);
}

std::optional<InputPosition> GqlStatusObject::Position() const {
  if (!s_.Position) return std::nullopt;
  return InputPosition(*s_.Position);
}

std::string GqlStatusObject::RawDiagnosticRecord() const {
  return FormatValue(Value(s_.DiagnosticRecord));
}

notifications::NotificationSeverity GqlStatusObject::Severity() const {
  return MapSeverity(s_.Severity);
}

std::vector<Plan> Plan::Children() const {
  std::vector<Plan> out;
  out.reserve(p_->Children.size());
  for (const db::Plan& c : p_->Children) out.emplace_back(c);
  return out;
}

std::vector<ProfiledPlan> ProfiledPlan::Children() const {
  std::vector<ProfiledPlan> out;
  out.reserve(p_->Children.size());
  for (const db::ProfiledPlan& c : p_->Children) out.emplace_back(c);
  return out;
}

std::string ProfiledPlan::String() const {
  std::string out;
  AppendProfile(out, *p_);
  return out;
}

// A missing key reads 0, so an absent counter and a zero counter look the same.
int64_t Counters::Get(const char* key) const {
  auto it = s_->Counters.find(key);
  return it == s_->Counters.end() ? 0 : it->second;
}

bool Counters::ContainsUpdates() const {
  // The server's flag wins whenever it is present, even if the counters would say otherwise.
  if (s_->ContainsUpdates) return *s_->ContainsUpdates;
  // "system-updates" is not among these keys, so it counts only toward ContainsSystemUpdates.
  static constexpr const char* kUpdateKeys[] = {
      "constraints-added", "constraints-removed", "indexes-added",         "indexes-removed",
      "nodes-created",     "nodes-deleted",       "relationships-created", "relationships-deleted",
      "labels-added",      "labels-removed",      "properties-set"};
  return std::any_of(std::begin(kUpdateKeys), std::end(kUpdateKeys),
                     [this](const char* key) { return Get(key) > 0; });
}

bool Counters::ContainsSystemUpdates() const {
  if (s_->ContainsSystemUpdates) return *s_->ContainsSystemUpdates;
  return SystemUpdates() > 0;
}

// Copies the query text and parameters into one summaryParts; a null cypher or params pointer
// gives empty text or an empty map.
ResultSummary::ResultSummary(std::shared_ptr<const db::Summary> summary,
                             std::shared_ptr<const std::string> cypher,
                             std::shared_ptr<const dbtype::Map> params)
    : p_(std::make_shared<const summaryParts>(summaryParts{std::move(summary),
                                                           cypher ? *cypher : std::string(),
                                                           params ? *params : dbtype::Map()})) {}

std::optional<DatabaseInfo> ResultSummary::Database() const {
  // An empty database name is reported as no database.
  if (s()->Database.empty()) return std::nullopt;
  return DatabaseInfo(s()->Database);
}

ServerInfo ResultSummary::Server() const {
  return ServerInfo(s()->ServerName, s()->Agent, db::ProtocolVersion{s()->Major, s()->Minor});
}

std::optional<Plan> ResultSummary::Plan() const {
  if (!s()->Plan) return std::nullopt;
  return orvane::Plan(*s()->Plan);
}

std::optional<ProfiledPlan> ResultSummary::Profile() const {
  if (!s()->ProfiledPlan) return std::nullopt;
  return ProfiledPlan(*s()->ProfiledPlan);
}

std::vector<Notification> ResultSummary::Notifications() const {
  std::vector<Notification> out;
  // The server's notifications take precedence; only when there are none are they derived from
  // status objects flagged IsNotification, so the two kinds are never merged.
  if (!s()->Notifications.empty()) {
    out.reserve(s()->Notifications.size());
    for (const db::Notification& n : s()->Notifications) out.emplace_back(n);
    return out;
  }
  for (const db::GqlStatusObject& g : s()->GqlStatusObjects) {
    if (!g.IsNotification) continue;
    out.emplace_back(
        db::Notification{g.Code, g.Title, g.Description, g.Position, g.Severity, g.Classification});
  }
  return out;
}

std::vector<GqlStatusObject> ResultSummary::GqlStatusObjects() const {
  std::vector<GqlStatusObject> out;
  // Status objects the server sent are returned as they are, unsorted; derivation happens only
  // when none were sent.
  if (!s()->GqlStatusObjects.empty()) {
    out.reserve(s()->GqlStatusObjects.size());
    for (const db::GqlStatusObject& g : s()->GqlStatusObjects) out.emplace_back(g);
    return out;
  }
  std::vector<db::GqlStatusObject> derived;
  // The extra slot is for the stream-outcome object that is always appended.
  derived.reserve(s()->Notifications.size() + 1);
  for (const db::Notification& n : s()->Notifications) derived.push_back(ToGqlStatusObject(n));
  // The outcome object is appended last and then sorted. A warning notification plus a stream with
  // a record yields [01N42, 00000]; an information notification plus keys without records yields
  // [02000, 03N42].
  derived.push_back(ToGqlStatusObjectFromSummary(s()->StreamSummary));
  std::stable_sort(derived.begin(), derived.end(),
                   [](const db::GqlStatusObject& a, const db::GqlStatusObject& b) {
                     return Weight(a.GqlStatus) < Weight(b.GqlStatus);
                   });
  out.reserve(derived.size());
  for (db::GqlStatusObject& g : derived) out.emplace_back(std::move(g));
  return out;
}

db::GqlStatusObject ToGqlStatusObject(const db::Notification& n) {
  const bool warning = n.Severity == "WARNING";
  db::GqlStatusObject g;
  g.Code = n.Code;
  g.Title = n.Title;
  g.Description = n.Description;
  // Only the exact severity "WARNING" counts as a warning; any other severity, the empty one
  // included, gets the information status 03N42.
  g.GqlStatus = warning ? "01N42" : "03N42";
  // The notification's own description is used when it has one; otherwise a fixed text is chosen
  // by severity.
  g.StatusDescription = !n.Description.empty() ? n.Description
                        : warning              ? "warn: unknown warning"
                                               : "info: unknown notification";
  g.Position = n.Position;
  g.Classification = n.Category;
  g.Severity = n.Severity;
  g.DiagnosticRecord = DefaultDiagnosticRecord();
  if (n.Position) {
    // The position is copied into the diagnostic record as a nested map, alongside the Position
    // field.
    g.DiagnosticRecord["_position"] = dbtype::Map{
        {"offset", n.Position->Offset}, {"line", n.Position->Line}, {"column", n.Position->Column}};
  }
  // An empty severity or category is left out of the diagnostic record rather than stored as "".
  if (!n.Severity.empty()) g.DiagnosticRecord["_severity"] = n.Severity;
  if (!n.Category.empty()) g.DiagnosticRecord["_classification"] = n.Category;
  // The flag lets Notifications turn this object back into a notification when only status objects
  // are present.
  g.IsNotification = true;
  return g;
}

db::GqlStatusObject ToGqlStatusObjectFromSummary(const db::StreamSummary& s) {
  db::GqlStatusObject g;
  // HadRecord is checked first, so a stream with records counts as success even though it also had
  // keys. Keys without records give "no data", and neither gives "omitted result".
  if (s.HadRecord) {
    g.GqlStatus = "00000";
    g.StatusDescription = "note: successful completion";
  } else if (s.HadKey) {
    g.GqlStatus = "02000";
    g.StatusDescription = "note: no data";
  } else {
    g.GqlStatus = "00001";
    g.StatusDescription = "note: successful completion - omitted result";
  }
  g.DiagnosticRecord = DefaultDiagnosticRecord();
  return g;
}

}  // namespace orvane
