/*
 * Tests the Bolt response decoder by feeding hydrate encoded messages and checking what it
 * returns, what it leaves in the hydrator's public fields and what it traces. Most messages are
 * built with the server-side encoders through Success and Failure, while malformed or truncated
 * ones are written as raw bytes. Several tests reuse one hydrator across messages to check that
 * cachedSuccess keeps nothing of the last reply, and that a value error, once hit, comes back from
 * every later call while shape and read errors do not. The routing record parser is tested on its
 * own at the end.
 */
#include "orvane/internal/bolt/hydrator.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/dbtype/graph.h"
#include "orvane/internal/bolt/server/responses.h"
#include "orvane/internal/bolt/test_logger.h"

namespace orvane::bolt {
namespace {

using Bytes = std::vector<uint8_t>;
using dbtype::List;
using dbtype::Map;
using dbtype::Value;

// A true result from the encoder fails the current test without stopping it, so the bytes are
// still returned and the case goes on to fail later on their content.
Bytes Success(const Map& meta) {
  Bytes b;
  EXPECT_FALSE(server::EncodeSuccess(meta, {5, true}, &b));
  return b;
}

Bytes Failure(const Map& meta) {
  Bytes b;
  EXPECT_FALSE(server::EncodeFailure(meta, {5, true}, &b));
  return b;
}

// Gives the SUCCESS a hydrate returned, or a default-built success after recording a failure, so
// the field checks that follow read defaults instead of dereferencing null. The reference points
// into the hydrator's cachedSuccess, so the next hydrate on that hydrator changes what it shows.
const success& AsSuccess(const Hydrated& h) {
  static const success kNone;
  auto* s = std::get_if<const success*>(&h.msg);
  EXPECT_NE(s, nullptr);
  return s ? **s : kNone;
}

// Falls back to a default error both when the message is not a FAILURE and when its pointer is
// null, so callers can always read the fields.
const db::OrvaneError& AsFailure(const Hydrated& h) {
  auto* f = std::get_if<std::shared_ptr<const db::OrvaneError>>(&h.msg);
  EXPECT_NE(f, nullptr);
  static const db::OrvaneError kNone;
  return f && *f ? **f : kNone;
}

// One hydrator serves every case: since these shape errors are not stored in h.err, each case gets
// its own message instead of the first one again.
TEST(HydratorTest, TopLevelShape) {
  hydrator h(5, true);
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "expected struct"},
      {{0x91, 0x01}, "expected struct"},
      {{0xB0, 0x10}, "unexpected tag at top level: 16"},
  };
  for (const auto& [in, want] : cases) {
    Hydrated r = h.hydrate(in);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.msg));
    EXPECT_EQ(r.err.Message(), want);
  }
  EXPECT_FALSE(h.err);  // these are not value errors
}

// The marker is compared by address because hydrate hands out the hydrator's own cachedIgnored.
// The bad case uses a second hydrator, since its length error is a value error that would stay in
// h.err.
TEST(HydratorTest, Ignored) {
  hydrator h(5, true);
  Hydrated r = h.hydrate(Bytes{0xB0, 0x7E});
  EXPECT_EQ(std::get<const ignored*>(r.msg), &h.cachedIgnored);
  EXPECT_FALSE(r.err);
  hydrator bad(5, true);
  Hydrated wrong = bad.hydrate(Bytes{0xB1, 0x7E, 0xA0});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(wrong.msg));
  EXPECT_EQ(wrong.err.Message(),
            "ProtocolError: message ignored could not be hydrated: Invalid length of struct, "
            "expected 0 but was 1");
  // base::As finds a ProtocolError inside the returned error, which is the kind the hydrator keeps
  // for the rest of the connection.
  EXPECT_NE(base::As<db::ProtocolError>(wrong.err), nullptr);
}

// An empty metadata map leaves each number at its -1 marker and counters absent, not an empty map.
TEST(HydratorTest, EmptySuccess) {
  hydrator h(5, true);
  Hydrated r = h.hydrate(Bytes{0xB1, 0x70, 0xA0});
  ASSERT_FALSE(r.err);
  const success& s = AsSuccess(r);
  EXPECT_EQ(s.tfirst, -1);
  EXPECT_EQ(s.qid, -1);
  EXPECT_EQ(s.tlast, -1);
  EXPECT_FALSE(s.counters.has_value());
  EXPECT_EQ(s.qtype, db::StatementTypeUnknown);
}

TEST(HydratorTest, SuccessFields) {
  hydrator h(5, true);
  // Besides every entry read directly, this carries hints, patch_bolt and an unknown key; the
  // unknown one raises no error.
  Hydrated r = h.hydrate(Success({{"fields", List{"a", "b"}},
                                  {"t_first", 5},
                                  {"qid", 2},
                                  {"bookmark", "bm"},
                                  {"connection_id", "c1"},
                                  {"server", "srv/5"},
                                  {"db", "neo"},
                                  {"has_more", true},
                                  {"t_last", 7},
                                  {"type", "rw"},
                                  {"hints", Map{{"telemetry.enabled", true}}},
                                  {"patch_bolt", List{"utc"}},
                                  {"unknown", List{1, 2}}}));
  ASSERT_FALSE(r.err) << r.err.Message();
  const success& s = AsSuccess(r);
  EXPECT_EQ(s.fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.tfirst, 5);
  EXPECT_EQ(s.qid, 2);
  EXPECT_EQ(s.bookmark, "bm");
  EXPECT_EQ(s.connectionId, "c1");
  EXPECT_EQ(s.server, "srv/5");
  EXPECT_EQ(s.db, "neo");
  EXPECT_TRUE(s.hasMore);
  EXPECT_EQ(s.tlast, 7);
  EXPECT_EQ(s.qtype, db::StatementTypeReadWrite);
  EXPECT_EQ(s.configurationHints, (Map{{"telemetry.enabled", true}}));
  EXPECT_EQ(s.patches, std::vector<std::string>{"utc"});
  // No field is carried over from an earlier SUCCESS.
  Hydrated next = h.hydrate(Bytes{0xB1, 0x70, 0xA0});
  EXPECT_TRUE(AsSuccess(next).fields.empty());
  EXPECT_FALSE(AsSuccess(next).hasMore);
  // Each text field must be emptied by the reset even though the storage is kept for reuse.
  for (const std::string* text : {&AsSuccess(next).bookmark, &AsSuccess(next).connectionId,
                                  &AsSuccess(next).server, &AsSuccess(next).db}) {
    EXPECT_EQ(*text, "");
  }
  // A text entry, or a field name, of another kind reads as empty text.
  next = h.hydrate(Success({{"bookmark", 5}, {"db", List{"kiv"}}, {"fields", List{"a", 1}}}));
  ASSERT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(AsSuccess(next).bookmark, "");
  EXPECT_EQ(AsSuccess(next).db, "");
  // A non-text field name becomes an empty name at its position rather than being dropped, so the
  // list keeps its length of two.
  EXPECT_EQ(AsSuccess(next).fields, (std::vector<std::string>{"a", ""}));
}

// A fresh hydrator per case keeps a failing case from leaving its lasting error in the next one.
TEST(HydratorTest, StatementTypes) {
  const std::pair<const char*, db::StatementType> cases[] = {
      {"r", db::StatementTypeRead},
      {"rw", db::StatementTypeReadWrite},
      {"w", db::StatementTypeWrite},
      {"s", db::StatementTypeSchemaWrite},
  };
  for (const auto& [text, want] : cases) {
    hydrator h(5, true);
    EXPECT_EQ(AsSuccess(h.hydrate(Success({{"type", text}}))).qtype, want);
  }
  hydrator h(5, true);
  // Any text outside the four known ones is a value error, whose message names both the field and
  // the message kind.
  Hydrated bad = h.hydrate(Success({{"type", "x"}}));
  const std::string want =
      "ProtocolError: field type of message success could not be hydrated: unrecognized success "
      "query type x";
  EXPECT_EQ(bad.err.Message(), want);
  // The error stays for the rest of the connection's life.
  EXPECT_EQ(h.hydrate(Bytes{0xB0, 0x7E}).err.Message(), want);
}

// The entries every query's replies carry are read directly when they have their usual kind and
// by the general rules otherwise; keys that only resemble them are ignored.
TEST(HydratorTest, SuccessEntriesOfEveryKind) {
  // An expected -1 means the entry was absent; an entry of another kind reads as 0, so the two
  // outcomes can be told apart.
  struct Case {
    const char* name;
    Map meta;
    int64_t tfirst, qid, tlast;
    bool has_more;
    std::string err;
  } cases[] = {
      {"tiny and wide integers",
       {{"t_first", -3}, {"qid", int64_t{1} << 40}, {"t_last", 300}},
       -3,
       int64_t{1} << 40,
       300,
       false,
       ""},
      {"integers of another kind",
       {{"t_first", "5"}, {"qid", 1.5}, {"t_last", List{1}}},
       0,
       0,
       0,
       false,
       ""},
      {"has_more false", {{"has_more", false}}, -1, -1, -1, false, ""},
      {"keys of the same lengths",
       {{"t_lost", 1}, {"qix", 2}, {"has_mora", true}, {"dc", "x"}},
       -1,
       -1,
       -1,
       false,
       ""},
      {"type of another kind",
       {{"type", 1}},
       -1,
       -1,
       -1,
       false,
       "ProtocolError: field type of message success could not be hydrated: unrecognized success "
       "query type "},
  };
  // The type case leaves a lasting error, hence the fresh hydrator; cases expecting an error skip
  // the field checks.
  for (const Case& c : cases) {
    hydrator h(5, true);
    Hydrated r = h.hydrate(Success(c.meta));
    EXPECT_EQ(r.err.Message(), c.err) << c.name;
    if (!c.err.empty()) continue;
    const success& s = AsSuccess(r);
    EXPECT_EQ(s.tfirst, c.tfirst) << c.name;
    EXPECT_EQ(s.qid, c.qid) << c.name;
    EXPECT_EQ(s.tlast, c.tlast) << c.name;
    EXPECT_EQ(s.hasMore, c.has_more) << c.name;
    EXPECT_EQ(s.db, "") << c.name;
    EXPECT_EQ(s.qtype, db::StatementTypeUnknown) << c.name;
  }
}

// Keys must be text and every value complete. The unpacker's own error text comes back with no
// ProtocolError prefix, unlike the value errors above.
TEST(HydratorTest, SuccessMetadataMustBeAMapOfTexts) {
  // SUCCESS {1: "a"}: an integer key. SUCCESS {"db": "kiv", "fields": [ (truncated): the message
  // ends inside a value.
  const std::pair<Bytes, std::string> cases[] = {
      {{0xB1, 0x70, 0xA1, 0x01, 0x81, 'a'}, "Map key of packstream value type 1 is not a string"},
      {{0xB1, 0x70, 0xA2, 0x82, 'd', 'b', 0x83, 'k', 'i', 'v', 0x86, 'f', 'i', 'e', 'l', 'd', 's',
        0x91},
       "Declared size 1 is larger than the 0 bytes left in the message"},
  };
  for (const auto& [in, want] : cases) {
    hydrator h(5, true);
    Hydrated r = h.hydrate(in);
    EXPECT_EQ(r.err.Message(), want);
  }
}

// has_more is read as a strict boolean. An integer gives the unpacker's bool error, yet a success
// is still returned, with hasMore left false.
TEST(HydratorTest, HasMoreMustBeBoolean) {
  hydrator h(5, true);
  Hydrated r = h.hydrate(Success({{"has_more", 1}}));
  EXPECT_EQ(r.err.Message(), "Illegal value for bool");
  EXPECT_FALSE(AsSuccess(r).hasMore);
}

// stats is split into integer counters and the two boolean flags. A flag not sent stays absent in
// the summary rather than becoming false.
TEST(HydratorTest, StatisticsInTheSummary) {
  hydrator h(5, true);
  Hydrated r =
      h.hydrate(Success({{"stats", Map{{"nodes-created", 1}, {"contains-updates", true}}}}));
  ASSERT_FALSE(r.err);
  db::Summary sum = AsSuccess(r).summary();
  EXPECT_EQ(sum.Counters, (std::map<std::string, int64_t>{{"nodes-created", 1}}));
  EXPECT_EQ(sum.ContainsUpdates, true);
  EXPECT_FALSE(sum.ContainsSystemUpdates.has_value());

  // An empty stats map leaves counters absent, and the summary then has an empty Counters map.
  Hydrated empty = h.hydrate(Success({{"stats", Map{}}}));
  EXPECT_FALSE(AsSuccess(empty).counters.has_value());
  EXPECT_TRUE(AsSuccess(empty).summary().Counters.empty());

  // A flag of another kind is an error, again with the unpacker's bool text.
  Hydrated bad = h.hydrate(Success({{"stats", Map{{"contains-updates", 1}}}}));
  EXPECT_EQ(bad.err.Message(), "Illegal value for bool");
}

// A SUCCESS with an entry of every kind a summary takes.
Map RichSuccess() {
  return {{"bookmark", "kiv:7"},
          {"t_last", 4},
          {"type", "w"},
          {"db", "kiv"},
          {"stats",
           Map{{"nodes-created", 1}, {"contains-updates", true}, {"contains-system-updates", false}}},
          {"plan", Map{{"operatorType", "Produce"}}},
          {"profile", Map{{"operatorType", "Produce"}}},
          {"notifications", List{Map{{"code", "c"}, {"severity", "WARNING"}}}},
          {"statuses", List{Map{{"gql_status", "01N00"}}}}};
}

// A hydrator decodes every SUCCESS into the same object: a reply without the rarer entries keeps
// nothing of the one before.
TEST(HydratorTest, SuccessDecodedAgainKeepsNothingOfTheLastOne) {
  // Adds the entries only the SUCCESS itself holds (routing table, hints, patches, fields), so the
  // reuse check below covers their reset as well.
  Map rich = RichSuccess();
  rich.emplace("rt", Map{{"ttl", 300}, {"db", "kiv"}});
  rich.emplace("hints", Map{{"connection.recv_timeout_seconds", 5}});
  rich.emplace("patch_bolt", List{"utc"});
  rich.emplace("fields", List{"n"});
  // The second reply on the reused hydrator is compared with a fresh hydrator's through String,
  // which prints every field. Anything left over from the rich reply therefore shows as a
  // difference.
  hydrator reused(5, true), fresh(5, true);
  ASSERT_FALSE(reused.hydrate(Success(rich)).err);
  Hydrated again = reused.hydrate(Success({{"type", "r"}}));
  Hydrated first = fresh.hydrate(Success({{"type", "r"}}));
  ASSERT_FALSE(again.err);
  EXPECT_EQ(AsSuccess(again).String(), AsSuccess(first).String());
}

// A connection fills the summary object of its last result again: nothing of what that one
// held may remain.
TEST(HydratorTest, SummaryFilledAgainKeepsNothingOfTheLastOne) {
  // Two hydrators are needed because each AsSuccess reference points into its own hydrator's
  // cachedSuccess, and one hydrator would overwrite the rich reply with the plain one.
  hydrator rich_h(5, true), plain_h(5, true);
  Hydrated rich = rich_h.hydrate(Success(RichSuccess()));
  Hydrated plain = plain_h.hydrate(Success({{"type", "r"}}));
  ASSERT_FALSE(rich.err);
  ASSERT_FALSE(plain.err);
  db::Summary reused = AsSuccess(rich).summary();
  // The summary must first hold a plan, a profile and an update flag, or clearing them would go
  // unchecked.
  ASSERT_TRUE(reused.Plan && reused.ProfiledPlan && reused.ContainsUpdates);
  // Filling over the rich summary must give exactly what a new summary() of the plain reply gives.
  AsSuccess(plain).fillSummary(reused);
  EXPECT_EQ(reused, AsSuccess(plain).summary());
}

// The four result entries land in the summary's Bookmark, TLast, StmntType and Database.
TEST(HydratorTest, SummaryTakesTheResultFields) {
  hydrator h(5, true);
  Hydrated r = h.hydrate(Success({{"bookmark", "b"}, {"t_last", 3}, {"type", "w"}, {"db", "d"}}));
  db::Summary sum = AsSuccess(r).summary();
  EXPECT_EQ(sum.Bookmark, "b");
  EXPECT_EQ(sum.TLast, 3);
  EXPECT_EQ(sum.StmntType, db::StatementTypeWrite);
  EXPECT_EQ(sum.Database, "d");
}

// Of the two READ entries only the last one's addresses remain (r2 and r3, not r1). The OTHER role
// and the entry with no role add nothing to the three lists.
TEST(HydratorTest, RoutingTable) {
  hydrator h(5, true);
  const Map rt = {{"ttl", 300},
                  {"db", "neo"},
                  {"servers", List{Map{{"role", "READ"}, {"addresses", List{"r1"}}},
                                   Map{{"role", "READ"}, {"addresses", List{"r2", "r3"}}},
                                   Map{{"role", "WRITE"}, {"addresses", List{"w"}}},
                                   Map{{"role", "ROUTE"}, {"addresses", List{"x"}}},
                                   Map{{"role", "OTHER"}, {"addresses", List{"o"}}},
                                   Map{{"addresses", List{"none"}}}}}};
  Hydrated r = h.hydrate(Success({{"rt", rt}}));
  ASSERT_TRUE(AsSuccess(r).routingTable.has_value());
  const RoutingTable& t = *AsSuccess(r).routingTable;
  EXPECT_EQ(t.TimeToLive, 300);
  EXPECT_EQ(t.DatabaseName, "neo");
  EXPECT_EQ(t.Readers, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(t.Writers, std::vector<std::string>{"w"});
  EXPECT_EQ(t.Routers, std::vector<std::string>{"x"});
}

TEST(HydratorTest, PlansAndProfiles) {
  hydrator h(5, true);
  const Map child = {{"operatorType", "Scan"},   {"pageCacheHits", 4},     {"time", 9},
                     {"pageCacheHitRatio", 0.5}, {"pageCacheMisses", "x"}, {"dbHits", 2}};
  // Of the three plan children only the first becomes a child: neither the empty map nor the
  // integer does. The non-text identifier becomes an empty text.
  Hydrated r =
      h.hydrate(Success({{"plan", Map{{"operatorType", "Produce"},
                                      {"args", Map{{"a", 1}}},
                                      {"identifiers", List{"n", 1}},
                                      {"children", List{Map{{"operatorType", "Scan"}}, Map{}, 5}}}},
                         {"profile", Map{{"operatorType", "Produce"},
                                         {"pageCacheHits", 11},
                                         {"rows", 3},
                                         {"children", List{child}}}}}));
  ASSERT_FALSE(r.err);
  const success& s = AsSuccess(r);
  ASSERT_TRUE(s.plan.has_value());
  EXPECT_EQ(s.plan->Operator, "Produce");
  EXPECT_EQ(s.plan->Arguments, (Map{{"a", 1}}));
  EXPECT_EQ(s.plan->Identifiers, (std::vector<std::string>{"n", ""}));
  ASSERT_EQ(s.plan->Children.size(), 1u);
  EXPECT_EQ(s.plan->Children[0].Operator, "Scan");
  EXPECT_EQ(s.plan->Children[0].Arguments, std::nullopt);  // no "args": absent, not empty
  ASSERT_TRUE(s.profile.has_value());
  EXPECT_EQ(s.profile->PageCacheHits, 0);  // top level keeps 0
  EXPECT_EQ(s.profile->Records, 3);
  ASSERT_EQ(s.profile->Children.size(), 1u);
  EXPECT_EQ(s.profile->Children[0].PageCacheHits, 4);
  EXPECT_EQ(s.profile->Children[0].Time, 9);
  EXPECT_EQ(s.profile->Children[0].PageCacheHitRatio, 0.5);
  EXPECT_EQ(s.profile->Children[0].PageCacheMisses, 0);  // not an integer: ignored
  EXPECT_EQ(s.profile->Children[0].DbHits, 2);
  // String puts the plan and the profile each on a line of its own after the fields.
  EXPECT_THAT(s.String(), testing::HasSubstr(" \nplan: "));
  EXPECT_THAT(s.String(), testing::HasSubstr(" \nprofile: "));
}

// The non-map element 1 in notifications is skipped, and position maps to offset, line and column.
// A status with no diagnostic_record gets a default record, OPERATION empty, OPERATION_CODE "0"
// and CURRENT_SCHEMA "/". A record that was sent is completed with those defaults for its missing
// keys and keeps its own; its _severity also sets Severity.
TEST(HydratorTest, NotificationsAndStatuses) {
  hydrator h(5, true);
  Hydrated r = h.hydrate(Success(
      {{"notifications", List{Map{{"code", "c"},
                                  {"title", "t"},
                                  {"severity", "WARNING"},
                                  {"position", Map{{"offset", 1}, {"line", 2}, {"column", 3}}}},
                              1}},
       {"statuses",
        List{Map{{"gql_status", "01N00"}, {"orvane_code", "c"}},
             Map{{"gql_status", "00000"},
                 {"diagnostic_record", Map{{"OPERATION", "op"}, {"_severity", "INFO"}}}}}}}));
  ASSERT_FALSE(r.err);
  const success& s = AsSuccess(r);
  ASSERT_EQ(s.notifications.size(), 1u);
  EXPECT_EQ(s.notifications[0].Code, "c");
  EXPECT_EQ(s.notifications[0].Severity, "WARNING");
  EXPECT_EQ(s.notifications[0].Position, (db::InputPosition{1, 2, 3}));
  ASSERT_EQ(s.statuses.size(), 2u);
  EXPECT_TRUE(s.statuses[0].IsNotification);
  EXPECT_EQ(s.statuses[0].DiagnosticRecord,
            (Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}}));
  EXPECT_FALSE(s.statuses[1].IsNotification);
  EXPECT_EQ(s.statuses[1].Severity, "INFO");
  EXPECT_EQ(s.statuses[1].DiagnosticRecord, (Map{{"OPERATION", "op"},
                                                 {"OPERATION_CODE", "0"},
                                                 {"CURRENT_SCHEMA", "/"},
                                                 {"_severity", "INFO"}}));
}

// orvane_code is taken as the code. With no code at all, the general unknown-error code and GQL
// status 50N42 are filled in. Neither case is a value error, so h.err stays clear.
TEST(HydratorTest, Failures) {
  hydrator h(5, true);
  Hydrated with_code = h.hydrate(
      Failure({{"orvane_code", "Orv.ClientError.Statement.SyntaxError"}, {"message", "bad"}}));
  const db::OrvaneError& e = AsFailure(with_code);
  EXPECT_EQ(e.Code, "Orv.ClientError.Statement.SyntaxError");
  EXPECT_EQ(e.Msg, "bad");
  Hydrated bare = h.hydrate(Failure({{"message", "m"}}));
  const db::OrvaneError& d = AsFailure(bare);
  EXPECT_EQ(d.Code, "Orv.DatabaseError.General.UnknownError");
  EXPECT_EQ(d.GqlStatus, "50N42");
  EXPECT_FALSE(h.err);
}

// The cause has only a message, so it gets the same default code as a bare failure. It is traced
// as its own FAILURE line, before the outer one.
TEST(HydratorTest, FailureCauseIsCompletedAndTracedFirst) {
  hydrator h(5, true);
  RecordingBoltLogger logger;
  h.boltLogger = &logger;
  h.logId = "c@h";
  Hydrated r = h.hydrate(Failure({{"code", "Orv.ClientError.A.B"},
                                  {"message", "outer"},
                                  {"cause", Map{{"message", "inner"}}}}));
  const db::OrvaneError& e = AsFailure(r);
  ASSERT_NE(e.GqlCause, nullptr);
  EXPECT_EQ(e.GqlCause->Msg, "inner");
  EXPECT_EQ(e.GqlCause->Code, "Orv.DatabaseError.General.UnknownError");
  EXPECT_THAT(logger.server,
              testing::ElementsAre(
                  "c@h S: FAILURE {\"code\":\"Orv.DatabaseError.General.UnknownError\","
                  "\"message\":\"inner\"}",
                  "c@h S: FAILURE {\"code\":\"Orv.ClientError.A.B\",\"message\":\"outer\"}"));
}

// The trace keeps the code exactly as the server sent it, while the returned error carries the
// rewritten client code.
TEST(HydratorTest, FailureTraceShowsTheCodeAsSent) {
  hydrator h(5, true);
  RecordingBoltLogger logger;
  h.boltLogger = &logger;
  h.logId = "c@h";
  Hydrated r = h.hydrate(
      Failure({{"code", "Orv.TransientError.Transaction.Terminated"}, {"message", "stopped"}}));
  EXPECT_EQ(AsFailure(r).Code, "Orv.ClientError.Transaction.Terminated");  // as the caller sees it
  EXPECT_THAT(logger.server,
              testing::ElementsAre("c@h S: FAILURE {\"code\":\"Orv.TransientError.Transaction."
                                   "Terminated\",\"message\":\"stopped\"}"));
}

// A record's list becomes its Values one value per field.
TEST(HydratorTest, RecordsAndTheUtcRule) {
  {
    hydrator h(5, true);
    Hydrated r = h.hydrate(Bytes{0xB1, 0x71, 0x92, 0x01, 0x81, 'a'});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::get<db::Record>(r.msg).Values, (List{1, "a"}));
  }
  {
    hydrator h(5, true);
    // Under version 5 this tag is unknown. The record still comes back, holding a null Value where
    // the structure was, together with a ProtocolError.
    Hydrated r = h.hydrate(Bytes{0xB1, 0x71, 0x91, 0xB3, 0x46, 0x00, 0x00, 0x00});
    EXPECT_EQ(std::get<db::Record>(r.msg).Values, (List{Value()}));
    EXPECT_EQ(r.err.Message(), "ProtocolError: Received unknown struct tag: 70");
  }
  {
    // A version 4 hydrator with useUtc off rejects this other tag the same way.
    hydrator h(4, false);
    Hydrated r = h.hydrate(Bytes{0xB1, 0x71, 0x91, 0xB3, 0x49, 0x00, 0x00, 0x00});
    EXPECT_EQ(r.err.Message(), "ProtocolError: Received unknown struct tag: 73");
  }
  {
    // Version 4 layouts: nodes without element ids.
    hydrator h(4, false);
    // With no element id in the version 4 layout, ElementId is made from the integer id, so 7
    // becomes "7".
    Hydrated r = h.hydrate(Bytes{0xB1, 0x71, 0x91, 0xB3, 0x4E, 0x07, 0x90, 0xA0});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::get<db::Record>(r.msg).Values[0].Get<dbtype::Node>()->ElementId, "7");
  }
}

// Both messages run on one hydrator, and the second reports its own error: read errors are not
// kept the way value errors are. A size larger than the bytes left gives the reader's size text,
// while a key with no value after it gives the unpacker's generic IO error.
TEST(HydratorTest, TruncatedMessagesReportTheReadError) {
  hydrator h(5, true);
  Hydrated r = h.hydrate(Bytes{0xB1, 0x71, 0x92, 0x01});
  EXPECT_EQ(r.err.Message(), "Declared size 2 is larger than the 1 bytes left in the message");
  Hydrated s = h.hydrate(Bytes{0xB1, 0x70, 0xA1, 0x81, 'a'});
  EXPECT_EQ(s.err.Message(), "IO error");
}

// A routing record is the TTL followed by the server list, with no database name, so DatabaseName
// stays empty. Each bad record differs in one part: a text TTL, no server list, a map instead of
// the list, a non-map entry, a non-text role, a non-text address.
TEST(ParseRoutingTableRecordTest, Shapes) {
  db::Record ok{{300, List{Map{{"role", "WRITE"}, {"addresses", List{"w"}}},
                           Map{{"role", "READ"}, {"addresses", List{"r"}}}}},
                {}};
  std::optional<RoutingTable> t = parseRoutingTableRecord(ok);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->TimeToLive, 300);
  EXPECT_EQ(t->Writers, std::vector<std::string>{"w"});
  EXPECT_EQ(t->Readers, std::vector<std::string>{"r"});
  EXPECT_TRUE(t->DatabaseName.empty());

  const db::Record bad[] = {
      {{"300", List{}}, {}},
      {{300}, {}},
      {{300, Map{}}, {}},
      {{300, List{1}}, {}},
      {{300, List{Map{{"role", 1}, {"addresses", List{"w"}}}}}, {}},
      {{300, List{Map{{"role", "READ"}, {"addresses", List{1}}}}}, {}},
  };
  for (const db::Record& rec : bad) EXPECT_FALSE(parseRoutingTableRecord(rec).has_value());
}

}  // namespace
}  // namespace orvane::bolt
