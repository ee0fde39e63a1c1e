/*
 * Decodes one server message, a packstream struct, into a Hydrated result. SUCCESS fills the
 * hydrator's reused cachedSuccess, RECORD builds a new record, IGNORED points at the shared
 * cachedIgnored, and FAILURE yields a parsed OrvaneError. The helpers here set the member err only
 * while it is still empty, and the unpacker keeps its own decoding error, which hydrate reports
 * first. A SUCCESS takes its common entries straight from the bytes and sends every other entry
 * through a ValueReader, setting extras, so Clear and fillSummary touch the rarer parts only after
 * a reply that carried them. The file also builds summaries and routing tables and the text forms
 * used for tracing.
 */
#include "orvane/internal/bolt/hydrator.h"

#include <cstring>

#include "libs/base/format.h"
#include "orvane/internal/bolt/trace.h"
#include "orvane/internal/bolt/trace_json.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/internal/packstream/errors.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/values.h"

namespace orvane::bolt {
namespace {

using dbtype::Map;
using dbtype::Value;

// Also handed to each ValueReader, which builds its protocol errors with it.
base::Error MakeProtocolError(std::string_view message_type, std::string_view field,
                              std::string text) {
  return base::Make<db::ProtocolError>(std::string(message_type), std::string(field),
                                       std::move(text));
}

// The pointer points into `m` and is null when the key is absent.
const Value* Find(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A text value, or empty for a value of another kind.
std::string TextOf(const Value& v) {
  const std::string* s = v.Get<std::string>();
  return s ? *s : std::string();
}

std::string Text(const Map& m, std::string_view key) {
  const Value* v = Find(m, key);
  return v ? TextOf(*v) : std::string();
}

// Absent keys and values of another kind, a float included, both give 0.
int64_t Int(const Map& m, std::string_view key) {
  const Value* v = Find(m, key);
  const int64_t* i = v ? v->Get<int64_t>() : nullptr;
  return i ? *i : 0;
}

// The entries of a SUCCESS the client reads; kOther for every other key. A key is looked up once,
// by its length first, since a reply of every query passes here several times.
enum class SuccessKey {
  // Keys the client does not read; their values are still consumed by the general reader and then
  // dropped.
  kOther,
  kFields,
  kTFirst,
  kQid,
  kTLast,
  kBookmark,
  kConnectionId,
  kServer,
  kDb,
  kHasMore,
  kType,
  kStats,
  kPlan,
  kProfile,
  kNotifications,
  kStatuses,
  kRt,
  kHints,
  kPatchBolt,
};

// k equals the literal of its size; called once k's size is known to match.
template <size_t N>
bool Same(std::string_view k, const char (&literal)[N]) {
  // N - 1 leaves out the literal's terminating zero, so Same(k, "db") compares exactly two bytes;
  // a shorter k would be read past its end.
  return std::memcmp(k.data(), literal, N - 1) == 0;
}

// Switches on size first, so each key costs at most three byte comparisons. For example, "t_last"
// has size 6 and is checked against "fields", then matches "t_last". Sizes with no known key, such
// as 9, go straight to kOther.
SuccessKey KeyOf(std::string_view k) {
  using K = SuccessKey;
  switch (k.size()) {
    case 2:
      return Same(k, "db") ? K::kDb : Same(k, "rt") ? K::kRt : K::kOther;
    case 3:
      return Same(k, "qid") ? K::kQid : K::kOther;
    case 4:
      return Same(k, "type") ? K::kType : Same(k, "plan") ? K::kPlan : K::kOther;
    case 5:
      return Same(k, "stats") ? K::kStats : Same(k, "hints") ? K::kHints : K::kOther;
    case 6:
      return Same(k, "fields")   ? K::kFields
             : Same(k, "t_last") ? K::kTLast
             : Same(k, "server") ? K::kServer
                                 : K::kOther;
    case 7:
      return Same(k, "t_first") ? K::kTFirst : Same(k, "profile") ? K::kProfile : K::kOther;
    case 8:
      return Same(k, "bookmark")   ? K::kBookmark
             : Same(k, "has_more") ? K::kHasMore
             : Same(k, "statuses") ? K::kStatuses
                                   : K::kOther;
    case 10:
      return Same(k, "patch_bolt") ? K::kPatchBolt : K::kOther;
    case 13:
      return Same(k, "connection_id")   ? K::kConnectionId
             : Same(k, "notifications") ? K::kNotifications
                                        : K::kOther;
    default:
      return K::kOther;
  }
}

// The string of `s` that a text entry of a SUCCESS fills, or null for another key.
std::string* TextField(success& s, SuccessKey key) {
  switch (key) {
    case SuccessKey::kBookmark:
      return &s.bookmark;
    case SuccessKey::kDb:
      return &s.db;
    case SuccessKey::kServer:
      return &s.server;
    case SuccessKey::kConnectionId:
      return &s.connectionId;
    default:
      return nullptr;
  }
}

// The number of `s` that an integer entry of a SUCCESS fills, or null for another key.
int64_t* IntegerField(success& s, SuccessKey key) {
  switch (key) {
    case SuccessKey::kTFirst:
      return &s.tfirst;
    case SuccessKey::kTLast:
      return &s.tlast;
    case SuccessKey::kQid:
      return &s.qid;
    default:
      return nullptr;
  }
}

// Sets the statement type of a SUCCESS's "type" entry; a text that names none is a value error.
void SetStatementType(std::string_view t, success& s, base::Error& err) {
  if (t == "r") {
    s.qtype = db::StatementTypeRead;
  } else if (t == "rw") {
    s.qtype = db::StatementTypeReadWrite;
  } else if (t == "w") {
    s.qtype = db::StatementTypeWrite;
  } else if (t == "s") {
    s.qtype = db::StatementTypeSchemaWrite;
  } else if (!err) {
    err = MakeProtocolError("success", "type",
                            base::Sprintf("unrecognized success query type %s", std::string(t)));
  }
}

// The texts of a list value; an element of another kind becomes an empty text.
std::vector<std::string> Strings(const Value& v) {
  std::vector<std::string> out;
  if (const dbtype::List* l = v.Get<dbtype::List>()) {
    out.reserve(l->size());
    for (const Value& e : *l) {
      const std::string* s = e.Get<std::string>();
      out.push_back(s ? *s : std::string());
    }
  }
  return out;
}

// Null unless the entry is a map. Missing offset, line or column entries become 0, and each value
// is narrowed to int.
std::optional<db::InputPosition> Position(const Map& m, std::string_view key) {
  const Value* v = Find(m, key);
  const Map* p = v ? v->Get<Map>() : nullptr;
  if (p == nullptr) return std::nullopt;
  return db::InputPosition{static_cast<int>(Int(*p, "offset")), static_cast<int>(Int(*p, "line")),
                           static_cast<int>(Int(*p, "column"))};
}

// Shared by plain and profiled plans. Arguments are copied only when they form a map, and a
// non-list identifiers entry leaves an empty list.
template <typename P>
void PlanCommon(const Map& m, P* p) {
  p->Operator = Text(m, "operatorType");
  if (const Value* args = Find(m, "args")) {
    if (const Map* a = args->Get<Map>()) p->Arguments = *a;
  }
  if (const Value* ids = Find(m, "identifiers")) p->Identifiers = Strings(*ids);
}

// The child maps of a plan: map elements with at least one entry.
std::vector<const Map*> Children(const Map& m) {
  std::vector<const Map*> out;
  const Value* v = Find(m, "children");
  const dbtype::List* l = v ? v->Get<dbtype::List>() : nullptr;
  if (l == nullptr) return out;
  for (const Value& e : *l) {
    const Map* c = e.Get<Map>();
    if (c != nullptr && !c->empty()) out.push_back(c);
  }
  return out;
}

// Recurses once per level of nesting in the message.
db::Plan parsePlan(const Map& m) {
  db::Plan p;
  PlanCommon(m, &p);
  for (const Map* c : Children(m)) p.Children.push_back(parsePlan(*c));
  return p;
}

// The root's page cache and time figures stay at their defaults. Each child's own figures are set
// here by its parent's loop after the child's subtree has been parsed.
db::ProfiledPlan parseProfile(const Map& m) {
  db::ProfiledPlan p;
  PlanCommon(m, &p);
  p.DbHits = Int(m, "dbHits");
  p.Records = Int(m, "rows");
  for (const Map* c : Children(m)) {
    db::ProfiledPlan child = parseProfile(*c);
    // The page cache and time figures are read for child operators only.
    child.PageCacheMisses = Int(*c, "pageCacheMisses");
    child.PageCacheHits = Int(*c, "pageCacheHits");
    child.Time = Int(*c, "time");
    if (const Value* r = Find(*c, "pageCacheHitRatio")) {
      if (const double* d = r->Get<double>()) child.PageCacheHitRatio = *d;
    }
    p.Children.push_back(std::move(child));
  }
  return p;
}

// Elements that are not maps are skipped; a missing text entry becomes empty and a missing
// position stays absent.
std::vector<db::Notification> parseNotifications(const Value& v) {
  std::vector<db::Notification> out;
  const dbtype::List* l = v.Get<dbtype::List>();
  if (l == nullptr) return out;
  for (const Value& e : *l) {
    const Map* m = e.Get<Map>();
    if (m == nullptr) continue;
    out.push_back(db::Notification{Text(*m, "code"), Text(*m, "title"), Text(*m, "description"),
                                   Position(*m, "position"), Text(*m, "severity"),
                                   Text(*m, "category")});
  }
  return out;
}

// Code is set, and IsNotification becomes true, only when orvane_code is a text.
std::vector<db::GqlStatusObject> parseGqlStatusObjects(const Value& v) {
  std::vector<db::GqlStatusObject> out;
  const dbtype::List* l = v.Get<dbtype::List>();
  if (l == nullptr) return out;
  for (const Value& e : *l) {
    const Map* m = e.Get<Map>();
    if (m == nullptr) continue;
    db::GqlStatusObject s;
    s.GqlStatus = Text(*m, "gql_status");
    s.StatusDescription = Text(*m, "status_description");
    s.Title = Text(*m, "title");
    s.Description = Text(*m, "description");
    if (const Value* code = Find(*m, "orvane_code")) {
      if (const std::string* c = code->Get<std::string>()) {
        s.Code = *c;
        s.IsNotification = true;
      }
    }
    // These three defaults survive wherever the server's record leaves them out, and the server's
    // entries overwrite them key by key.
    s.DiagnosticRecord = Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}};
    if (const Value* d = Find(*m, "diagnostic_record")) {
      if (const Map* record = d->Get<Map>()) {
        for (const auto& [k, val] : *record) s.DiagnosticRecord[k] = val;
        s.Position = Position(*record, "_position");
        s.Classification = Text(*record, "_classification");
        s.Severity = Text(*record, "_severity");
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Fills the role's list from a server entry of a routing table; other roles are dropped.
void AssignRole(const std::string& role, std::vector<std::string> addresses, RoutingTable* t) {
  if (role == "READ") {
    t->Readers = std::move(addresses);
  } else if (role == "WRITE") {
    t->Writers = std::move(addresses);
  } else if (role == "ROUTE") {
    t->Routers = std::move(addresses);
  }
}

// When servers is missing or not a list, the table has only its ttl and db. Server entries that
// are not maps are skipped.
RoutingTable routingTable(const Map& m) {
  RoutingTable t;
  t.TimeToLive = static_cast<int>(Int(m, "ttl"));
  t.DatabaseName = Text(m, "db");
  const Value* servers = Find(m, "servers");
  const dbtype::List* l = servers ? servers->Get<dbtype::List>() : nullptr;
  if (l == nullptr) return t;
  for (const Value& e : *l) {
    const Map* server = e.Get<Map>();
    if (server == nullptr) continue;
    const Value* addresses = Find(*server, "addresses");
    AssignRole(Text(*server, "role"), addresses ? Strings(*addresses) : std::vector<std::string>(),
               &t);
  }
  return t;
}

}  // namespace

// Keeps only the first error and returns false, which a caller can pass on as the outcome of a
// failed length check.
bool hydrator::wrongLength(const char* name, uint32_t want, uint32_t got) {
  if (!err) {
    err = MakeProtocolError(
        name, "", base::Sprintf("Invalid length of struct, expected %d but was %d", want, got));
  }
  return false;
}

// Reset points the unpacker at this message, and Next reads its first value, which must be a
// struct whose length is its field count.
Hydrated hydrator::hydrate(std::span<const uint8_t> message) {
  // One result, built in place and returned by every path, so that it is never copied or moved.
  Hydrated out;
  unpacker.Reset(message);
  unpacker.Next();
  if (unpacker.Curr() != packstream::PackedStruct) {
    out.err = base::New("expected struct");
    return out;
  }
  const uint32_t n = unpacker.Len();
  const uint8_t tag = unpacker.StructTag();
  switch (tag) {
    case packstream::msgSuccess:
      if (assertLength("success", 1, n)) {
        readSuccess();
        // The result points at the hydrator's own success, so the next SUCCESS decoded overwrites
        // what an earlier result points at.
        out.msg = &cachedSuccess;
      }
      break;
    case packstream::msgRecord:
      if (assertLength("record", 1, n)) out.msg.emplace<db::Record>(record());
      break;
    case packstream::msgIgnored:
      if (assertLength("ignored", 0, n)) {
        if (boltLogger) boltLogger->LogServerMessage(logId, "IGNORED");
        out.msg = &cachedIgnored;
      }
      break;
    case packstream::msgFailure:
      if (assertLength("failure", 1, n)) {
        // A null failure leaves msg empty; the error that caused it is reported below.
        if (auto f = failure()) out.msg = std::move(f);
      }
      break;
    default:
      // An unknown tag returns at once, without consulting the unpacker or err.
      out.err = base::Errorf("unexpected tag at top level: %d", tag);
      return out;
  }
  // The unpacker's decoding error takes precedence over a protocol error in err.
  if (unpacker.Err()) {
    out.err = unpacker.Err();
  } else if (err) {
    out.err = err;
  }
  return out;
}

void hydrator::readSuccess() {
  success& s = cachedSuccess;
  s.Clear();
  // The general value reader is made only for an entry that the direct paths below do not take.
  std::optional<packstream::ValueReader> general;
  // Built at most once per reply, and only when an entry falls off the direct paths.
  auto reader = [&]() -> packstream::ValueReader& {
    if (!general)
      general.emplace(unpacker, packstream::ValueRules{boltMajor, useUtc}, &err, MakeProtocolError);
    return *general;
  };
  unpacker.Next();
  if (unpacker.Curr() != packstream::PackedMap) {
    // The non-map value is still consumed, so the unpacker stays in step with the message before
    // the error is reported.
    reader().Read();
    if (!err) err = MakeProtocolError("success", "", "expected a metadata map");
    return;
  }
  // The entries are taken as they are read, without building the metadata map first: a reply
  // of every query passes here several times.
  const uint32_t entries = unpacker.Count(2);
  // Stops as soon as the unpacker reports an error.
  for (uint32_t i = 0; i < entries && !unpacker.Err(); ++i) {
    unpacker.Next();
    if (unpacker.Curr() != packstream::PackedStr) {
      // A non-text key ends the loop, and hydrate then returns this error.
      unpacker.setErr(base::Make<packstream::UnpackError>(
          base::Sprintf("Map key of packstream value type %d is not a string", unpacker.Curr())));
      break;
    }
    const SuccessKey key = KeyOf(unpacker.StringView());
    unpacker.Next();
    // The entries every query's replies carry go straight from the message into the success
    // kept from the last one, without a value in between; any other kind of value for them takes
    // the general path below, which applies the same rules.
    const int64_t kind = unpacker.Curr();
    // The fast paths: for example, a text bookmark is assigned directly and extras stays false, so
    // the next Clear skips the rarer parts.
    if (kind == packstream::PackedStr) {
      if (std::string* text = TextField(s, key)) {
        text->assign(unpacker.StringView());
        continue;
      }
      if (key == SuccessKey::kType) {
        SetStatementType(unpacker.StringView(), s, err);
        continue;
      }
    } else if (kind == packstream::PackedInt) {
      if (int64_t* number = IntegerField(s, key)) {
        *number = unpacker.Int();
        continue;
      }
    } else if (kind == packstream::PackedTrue || kind == packstream::PackedFalse) {
      if (key == SuccessKey::kHasMore) {
        s.hasMore = kind == packstream::PackedTrue;
        continue;
      }
    } else if (kind == packstream::PackedArray && key == SuccessKey::kFields) {
      // An entry that is not a text counts as an empty name, as in Strings.
      const uint32_t n = unpacker.Count(1);
      s.fields.reserve(n);
      for (uint32_t f = 0; f < n && !unpacker.Err(); ++f) {
        unpacker.Next();
        if (unpacker.Curr() == packstream::PackedStr) {
          s.fields.emplace_back(unpacker.StringView());
        } else {
          reader().Read();
          s.fields.emplace_back();
        }
      }
      continue;
    }
    // Every entry that reaches this point sets extras, kOther keys and common keys of an
    // unexpected kind included, so the next Clear resets the rarer parts.
    s.extras = true;
    const Value v = reader().Read();
    // A value that failed to decode is not applied to any field.
    if (unpacker.Err()) break;
    switch (key) {
      case SuccessKey::kOther:
        break;
      case SuccessKey::kFields:
        s.fields = Strings(v);
        break;
      case SuccessKey::kTFirst:
      case SuccessKey::kQid:
      case SuccessKey::kTLast:
        *IntegerField(s, key) = v.Is<int64_t>() ? *v.Get<int64_t>() : 0;
        break;
      case SuccessKey::kBookmark:
      case SuccessKey::kConnectionId:
      case SuccessKey::kServer:
      case SuccessKey::kDb:
        *TextField(s, key) = TextOf(v);
        break;
      case SuccessKey::kHasMore:
        if (const bool* b = v.Get<bool>()) {
          s.hasMore = *b;
        } else {
          // A has_more that is not a boolean is a decoding error, not a protocol error.
          unpacker.setErr(base::Make<packstream::UnpackError>("Illegal value for bool"));
        }
        break;
      case SuccessKey::kType:
        SetStatementType(TextOf(v), s, err);
        break;
      case SuccessKey::kStats: {
        const Map* stats = v.Get<Map>();
        // A missing or empty stats map leaves counters unset.
        if (stats == nullptr || stats->empty()) break;
        Map counters;
        for (const auto& [name, count] : *stats) {
          if (name == "contains-updates" || name == "contains-system-updates") {
            if (!count.Is<bool>()) {
              // Decoding still goes on, and the flag is stored as false so that fillSummary reads
              // it consistently.
              unpacker.setErr(base::Make<packstream::UnpackError>("Illegal value for bool"));
              counters[name] = false;
              continue;
            }
          }
          counters[name] = count;
        }
        s.counters = std::move(counters);
        break;
      }
      case SuccessKey::kPlan:
        if (const Map* m = v.Get<Map>()) s.plan = parsePlan(*m);
        break;
      case SuccessKey::kProfile:
        if (const Map* m = v.Get<Map>()) s.profile = parseProfile(*m);
        break;
      case SuccessKey::kNotifications:
        s.notifications = parseNotifications(v);
        break;
      case SuccessKey::kStatuses:
        s.statuses = parseGqlStatusObjects(v);
        break;
      case SuccessKey::kRt:
        if (const Map* m = v.Get<Map>()) s.routingTable = routingTable(*m);
        break;
      case SuccessKey::kHints:
        if (const Map* m = v.Get<Map>()) s.configurationHints = *m;
        break;
      case SuccessKey::kPatchBolt:
        s.patches = Strings(v);
        break;
    }
  }
  // Logged once, after every entry has been applied.
  if (boltLogger) boltLogger->LogServerMessage(logId, "SUCCESS %s", loggableSuccess(s));
}

db::Record hydrator::record() {
  db::Record rec;
  // One reader serves every value of the record, so protocol errors of all of them land in err.
  packstream::ValueReader reader(unpacker, {boltMajor, useUtc}, &err, MakeProtocolError);
  unpacker.Next();
  if (unpacker.Curr() != packstream::PackedArray) {
    // A non-list value is consumed before the error is set, so the unpacker stays in step with the
    // message.
    reader.Read();
    if (!err) err = MakeProtocolError("record", "", "expected a list of values");
    return rec;
  }
  const uint32_t n = unpacker.Count(1);
  rec.Values.reserve(n);
  // Stops at the first decoding error, so the record may hold fewer values than the count.
  for (uint32_t i = 0; i < n && !unpacker.Err(); ++i) rec.Values.push_back(reader.ReadNext());
  if (boltLogger) boltLogger->LogServerMessage(logId, "RECORD %s", loggableList(rec.Values));
  return rec;
}

std::shared_ptr<const db::OrvaneError> hydrator::failure() {
  packstream::ValueReader reader(unpacker, {boltMajor, useUtc}, &err, MakeProtocolError);
  unpacker.Next();
  // A non-map value is consumed and null is returned; hydrate then reports err.
  if (unpacker.Curr() != packstream::PackedMap) {
    reader.Read();
    if (!err) err = MakeProtocolError("failure", "", "expected a metadata map");
    return nullptr;
  }
  const Map meta = reader.ReadMap();
  // A map that failed to decode is not turned into an error object.
  if (unpacker.Err()) return nullptr;
  return failureFromMap(meta);
}

// When both code and orvane_code are present, whichever of the two the loop reaches last sets
// Code. A cause is parsed recursively with the same rules.
std::shared_ptr<db::OrvaneError> hydrator::failureFromMap(const Map& m) {
  auto e = std::make_shared<db::OrvaneError>();
  for (const auto& [key, v] : m) {
    if (key == "code" || key == "orvane_code") {
      e->Code = Text(m, key);
    } else if (key == "message") {
      e->Msg = Text(m, key);
    } else if (key == "gql_status") {
      e->GqlStatus = Text(m, key);
    } else if (key == "description") {
      e->GqlStatusDescription = Text(m, key);
    } else if (key == "diagnostic_record") {
      if (const Map* d = v.Get<Map>()) e->GqlDiagnosticRecord = *d;
    } else if (key == "cause") {
      // The cause is completed and traced before its parent.
      if (const Map* c = v.Get<Map>()) e->GqlCause = failureFromMap(*c);
    }
  }
  // The server's fields are completed before Parse runs, so Parse sees the completed error.
  errorutil::PolyfillGqlError(*e);
  // The trace shows the code as the server sent it; Parse may rewrite it for the caller.
  const std::string sent_code = e->Code;
  e->Parse();
  if (boltLogger) {
    boltLogger->LogServerMessage(logId, "FAILURE %s", loggableFailure(sent_code, e->Msg));
  }
  return e;
}

// The common fields are reset on every reply, with -1 marking an absent number. The rarer parts
// are reset only when the last reply set extras, which keeps them empty whenever extras is false.
void success::Clear() {
  fields.clear();
  tfirst = -1;
  qid = -1;
  bookmark.clear();
  connectionId.clear();
  server.clear();
  db.clear();
  hasMore = false;
  tlast = -1;
  qtype = db::StatementTypeUnknown;
  if (!extras) return;
  extras = false;
  counters.reset();
  plan.reset();
  profile.reset();
  notifications.clear();
  statuses.clear();
  routingTable.reset();
  configurationHints.reset();
  patches.clear();
}

db::Summary success::summary() const {
  db::Summary s;
  fillSummary(s);
  return s;
}

// `s` may be reused, so every field is overwritten or reset, never left from a previous summary.
void success::fillSummary(db::Summary& s) const {
  s.Bookmark = bookmark;
  s.StmntType = qtype;
  s.TLast = tlast;
  s.Database = db;
  s.ContainsUpdates.reset();
  s.ContainsSystemUpdates.reset();
  if (!extras) {
    // None of the parts below was sent: emptied rather than copied from empty ones.
    s.Plan.reset();
    s.ProfiledPlan.reset();
    s.Notifications.clear();
    s.GqlStatusObjects.clear();
    s.Counters.clear();
    return;
  }
  s.Plan = plan;
  s.ProfiledPlan = profile;
  s.Notifications = notifications;
  s.GqlStatusObjects = statuses;
  s.Counters.clear();
  if (counters) {
    // The two flags take a boolean and fall back to false for any other value; other counters are
    // kept only when they are integers.
    for (const auto& [name, v] : *counters) {
      if (name == "contains-updates" || name == "contains-system-updates") {
        const bool* b = v.Get<bool>();
        (name == "contains-updates" ? s.ContainsUpdates : s.ContainsSystemUpdates) = b ? *b : false;
      } else if (const int64_t* i = v.Get<int64_t>()) {
        s.Counters[name] = *i;
      }
    }
  }
}

namespace {

// Absent arguments print as the trace form of null.
std::string ArgumentsText(const std::optional<Map>& args) {
  // Arguments present are traced as a map value.
  return serializeTrace(args ? Value(*args) : Value());
}

// Children are separated by single spaces, for example "{Operator:A ... Children:[{...} {...}]}",
// recursing once per level.
std::string PlanText(const db::Plan& p) {
  std::string out = base::Sprintf("{Operator:%s Arguments:%s Identifiers:%v Children:[", p.Operator,
                                  ArgumentsText(p.Arguments), p.Identifiers);
  for (size_t i = 0; i < p.Children.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += PlanText(p.Children[i]);
  }
  return out + "]}";
}

std::string ProfileText(const db::ProfiledPlan& p) {
  std::string out = base::Sprintf(
      "{Operator:%s Arguments:%s Identifiers:%v DbHits:%d Records:%d PageCacheMisses:%d "
      "PageCacheHits:%d PageCacheHitRatio:%v Time:%d Children:[",
      p.Operator, ArgumentsText(p.Arguments), p.Identifiers, p.DbHits, p.Records, p.PageCacheMisses,
      p.PageCacheHits, p.PageCacheHitRatio, p.Time);
  for (size_t i = 0; i < p.Children.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += ProfileText(p.Children[i]);
  }
  return out + "]}";
}

}  // namespace

// A debug dump of every field; notifications and statuses are shown only by count, while plan,
// profile and routing table are added only when present.
std::string success::String() const {
  std::string out = base::Sprintf(
      "fields: %v\ntfirst: %d\nqid: %d\nbookmark: %s\nconnectionId: %s\nserver: %s\ndb: %s\n"
      "hasMore: %t\ntlast: %d\nqtype: %d\ncounters: %s\nnotifications: %d\nstatuses: %d\n"
      "configurationHints: %s\npatches: %v",
      fields, tfirst, qid, bookmark, connectionId, server, db, hasMore, tlast, qtype,
      counters ? serializeTrace(*counters) : "none", notifications.size(), statuses.size(),
      configurationHints ? serializeTrace(*configurationHints) : "none", patches);
  if (plan) out += " \nplan: " + PlanText(*plan);
  if (profile) out += " \nprofile: " + ProfileText(*profile);
  if (routingTable) {
    out += base::Sprintf(
        " \nrouting table: {TimeToLive:%d DatabaseName:%s Routers:%v Readers:%v "
        "Writers:%v}",
        routingTable->TimeToLive, routingTable->DatabaseName, routingTable->Routers,
        routingTable->Readers, routingTable->Writers);
  }
  return out;
}

// Stricter than routingTable: it needs at least two values, an integer ttl then a server list, and
// any server that is not a map, or lacks a list of text addresses or a text role, makes the whole
// result empty. Values beyond the second are ignored, and DatabaseName stays unset.
std::optional<RoutingTable> parseRoutingTableRecord(const db::Record& rec) {
  if (rec.Values.size() < 2) return std::nullopt;
  const int64_t* ttl = rec.Values[0].Get<int64_t>();
  const dbtype::List* servers = rec.Values[1].Get<dbtype::List>();
  if (ttl == nullptr || servers == nullptr) return std::nullopt;
  RoutingTable t;
  t.TimeToLive = static_cast<int>(*ttl);
  for (const Value& e : *servers) {
    const Map* server = e.Get<Map>();
    if (server == nullptr) return std::nullopt;
    const Value* addresses = Find(*server, "addresses");
    const Value* role = Find(*server, "role");
    const dbtype::List* list = addresses ? addresses->Get<dbtype::List>() : nullptr;
    const std::string* role_text = role ? role->Get<std::string>() : nullptr;
    if (list == nullptr || role_text == nullptr) return std::nullopt;
    std::vector<std::string> hosts;
    for (const Value& a : *list) {
      const std::string* h = a.Get<std::string>();
      if (h == nullptr) return std::nullopt;
      hosts.push_back(*h);
    }
    // Unknown roles are dropped, and a repeated role replaces the earlier list.
    AssignRole(*role_text, std::move(hosts), &t);
  }
  return t;
}

namespace {
// Helpers of the trace object: `,"key":` and the emptiness rules.
void Field(std::string_view key, bool* first, std::string* out) {
  // A comma goes before every field but the first, giving {"a":…,"b":…}.
  if (!*first) out->push_back(',');
  *first = false;
  AppendJsonString(key, out);
  out->push_back(':');
}
void TextField(std::string_view key, const std::string& v, bool* first, std::string* out) {
  // Empty texts are left out of the trace entirely.
  if (v.empty()) return;
  Field(key, first, out);
  AppendJsonString(v, out);
}
void StringsField(std::string_view key, const std::vector<std::string>& v, bool* first,
                  std::string* out) {
  if (v.empty()) return;
  Field(key, first, out);
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJsonString(v[i], out);
  }
  out->push_back(']');
}
// Absent numbers are -1 and zero counts as empty, so only positive ones are traced.
void IntField(std::string_view key, int64_t v, bool* first, std::string* out) {
  if (v <= 0) return;
  Field(key, first, out);
  *out += std::to_string(v);
}
}  // namespace

// Writes only non-empty fields in a fixed order, has_more only when true, and a routing table as a
// nested object whose ttl is left out when 0. For example, a reply with only bookmark "b" and db
// "x" traces as {"bookmark":"b","db":"x"}. Plans, counters, notifications and statuses are not
// traced.
std::string loggableSuccess::String() const {
  std::string out = "{";
  bool first = true;
  TextField("server", s_.server, &first, &out);
  TextField("connection_id", s_.connectionId, &first, &out);
  StringsField("fields", s_.fields, &first, &out);
  IntField("t_first", s_.tfirst, &first, &out);
  TextField("bookmark", s_.bookmark, &first, &out);
  IntField("t_last", s_.tlast, &first, &out);
  if (s_.hasMore) {
    Field("has_more", &first, &out);
    out += "true";
  }
  TextField("db", s_.db, &first, &out);
  IntField("qid", s_.qid, &first, &out);
  if (s_.configurationHints && !s_.configurationHints->empty()) {
    Field("hints", &first, &out);
    // When the hints cannot be written, the whole trace text is empty rather than partial.
    if (!AppendTraceJson(*s_.configurationHints, &out)) return {};
  }
  if (s_.routingTable) {
    const RoutingTable& t = *s_.routingTable;
    Field("routing_table", &first, &out);
    out.push_back('{');
    bool rt_first = true;
    if (t.TimeToLive != 0) {
      Field("ttl", &rt_first, &out);
      out += std::to_string(t.TimeToLive);
    }
    TextField("db", t.DatabaseName, &rt_first, &out);
    StringsField("routers", t.Routers, &rt_first, &out);
    StringsField("readers", t.Readers, &rt_first, &out);
    StringsField("writers", t.Writers, &rt_first, &out);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace orvane::bolt
