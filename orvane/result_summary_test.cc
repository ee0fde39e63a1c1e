/*
 * Checks that ResultSummary, built by Over from a db::Summary plus a fixed query text and empty
 * parameters, exposes what the server reported. The areas covered are update counters and their
 * flags, GQL status objects, notifications, timings, server and database, statement types, and
 * plan trees. Status objects are either derived from notifications and the stream's outcome or
 * passed through from the server, and notifications are derived back from them. Each test fills
 * only the db::Summary fields it needs and compares the derived views to literal values, so the
 * expected strings pin the exact text the summary produces.
 */
#include "orvane/result_summary.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Wraps a summary as a ResultSummary in shared immutable parts; the query text and empty parameter
// map are fixed because no test in this file reads them.
ResultSummary Over(db::Summary s) {
  return ResultSummary(std::make_shared<const db::Summary>(std::move(s)),
                       std::make_shared<const std::string>("RETURN 1"),
                       std::make_shared<const dbtype::Map>());
}

// Flattens the status objects to their status codes, so a whole ordering can be compared in one
// assertion.
std::vector<std::string> Statuses(const ResultSummary& s) {
  std::vector<std::string> out;
  for (const GqlStatusObject& g : s.GqlStatusObjects()) out.push_back(g.GqlStatus());
  return out;
}

// Explicit server flags win over counters. In the fourth case nodes-created 2 and system-updates 3
// would each imply true, but false flags make both answers false. With no flags, a nonzero
// ordinary counter means updates, system-updates means only system updates, and a zero count such
// as labels-removed 0 adds nothing.
TEST(ResultSummaryTest, ContainsUpdates) {
  struct Case {
    std::map<std::string, int64_t> counters;
    std::optional<bool> updates_flag, system_flag;
    bool updates, system;
  };
  const Case cases[] = {
      {{{"nodes-created", 2}}, {}, {}, true, false},
      {{{"system-updates", 1}}, {}, {}, false, true},
      {{{"properties-set", 1}, {"labels-removed", 0}}, {}, {}, true, false},
      {{{"nodes-created", 2}, {"system-updates", 3}}, false, false, false, false},
      {{}, true, true, true, true},
      {{}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    db::Summary s;
    s.Counters = c.counters;
    s.ContainsUpdates = c.updates_flag;
    s.ContainsSystemUpdates = c.system_flag;
    Counters counters = Over(s).Counters();
    EXPECT_EQ(counters.ContainsUpdates(), c.updates);
    EXPECT_EQ(counters.ContainsSystemUpdates(), c.system);
  }
}

// Each getter reads its own hyphenated key; an absent key, such as properties-set here, reads as 0
// instead of failing.
TEST(ResultSummaryTest, CountersReadTheirKeys) {
  db::Summary s;
  s.Counters = {{"nodes-created", 4},
                {"nodes-deleted", 2},
                {"relationships-created", 1},
                {"system-updates", 7}};
  Counters c = Over(s).Counters();
  EXPECT_EQ(c.NodesCreated(), 4);
  EXPECT_EQ(c.NodesDeleted(), 2);
  EXPECT_EQ(c.RelationshipsCreated(), 1);
  EXPECT_EQ(c.SystemUpdates(), 7);
  EXPECT_EQ(c.PropertiesSet(), 0);
}

TEST(ResultSummaryTest, StatusObjectsDerivedFromNotifications) {
  db::Summary s;
  // The first notification has a position and a classification, and the second has neither, so the
  // pair shows how the optional fields reach the diagnostic record.
  s.Notifications = {
      {"Orv.ClientNotification.Statement.CartesianProduct", "cartesian", "",
       db::InputPosition{7, 1, 8}, "WARNING", "PERFORMANCE"},
      {"Orv.ClientNotification.Statement.Hint", "hint", "use an index", std::nullopt, "INFORMATION",
       ""},
  };
  // With both stream flags true, the stream adds its own status between the two
  // notification-derived ones: the warning comes first and the information one last.
  s.StreamSummary = {true, true};
  ResultSummary summary = Over(s);
  EXPECT_EQ(Statuses(summary), (std::vector<std::string>{"01N42", "00000", "03N42"}));

  std::vector<GqlStatusObject> objects = summary.GqlStatusObjects();
  const GqlStatusObject& warning = objects[0];
  // The warning's empty description falls back to a generic text, while the information
  // notification below keeps its own description.
  EXPECT_EQ(warning.StatusDescription(), "warn: unknown warning");
  EXPECT_TRUE(warning.IsNotification());
  EXPECT_EQ(warning.Classification(), "PERFORMANCE");
  EXPECT_EQ(warning.Severity(), "WARNING");
  EXPECT_EQ(warning.Line(), 1);
  // The three base entries that StreamStatusAlone sees on their own are joined here by _position,
  // _severity and _classification, all taken from the notification.
  EXPECT_EQ(warning.DiagnosticRecord(),
            (dbtype::Map{{"OPERATION", ""},
                         {"OPERATION_CODE", "0"},
                         {"CURRENT_SCHEMA", "/"},
                         {"_position", dbtype::Map{{"offset", 7}, {"line", 1}, {"column", 8}}},
                         {"_severity", "WARNING"},
                         {"_classification", "PERFORMANCE"}}));
  // The raw form prints the same map with keys in byte order, so uppercase keys come before
  // underscored ones, and the nested position map is sorted too.
  EXPECT_EQ(warning.RawDiagnosticRecord(),
            "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0 _classification:PERFORMANCE "
            "_position:map[column:8 line:1 offset:7] _severity:WARNING]");

  const GqlStatusObject& success = objects[1];
  EXPECT_EQ(success.StatusDescription(), "note: successful completion");
  EXPECT_FALSE(success.IsNotification());
  // A status object not derived from a notification has no position and reports UNKNOWN as its
  // classification.
  EXPECT_FALSE(success.Position().has_value());
  EXPECT_EQ(success.Classification(), "UNKNOWN");

  const GqlStatusObject& info = objects[2];
  EXPECT_EQ(info.StatusDescription(), "use an index");
  // An empty classification string leaves no _classification entry at all, not an empty one.
  EXPECT_EQ(info.DiagnosticRecord().count("_classification"), 0u);
}

// Without notifications, the two stream flags alone pick one of three statuses, and the diagnostic
// record then holds only its three base entries.
TEST(ResultSummaryTest, StreamStatusAlone) {
  struct Case {
    db::StreamSummary stream;
    std::string status, description;
  };
  const Case cases[] = {
      {{true, true}, "00000", "note: successful completion"},
      {{false, true}, "02000", "note: no data"},
      {{false, false}, "00001", "note: successful completion - omitted result"},
  };
  for (const Case& c : cases) {
    db::Summary s;
    s.StreamSummary = c.stream;
    std::vector<GqlStatusObject> objects = Over(s).GqlStatusObjects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].GqlStatus(), c.status);
    EXPECT_EQ(objects[0].StatusDescription(), c.description);
    EXPECT_EQ(objects[0].DiagnosticRecord().size(), 3u);
  }
}

// Status objects sent by the server are used as given and in their order, not derived. Only the
// one marked IsNotification becomes a Notification, whose Category comes from the status object's
// Classification.
TEST(ResultSummaryTest, ServerStatusObjectsKeepTheirOrderAndMakeNotifications) {
  db::Summary s;
  db::GqlStatusObject info;
  info.GqlStatus = "03N90";
  info.Code = "Orv.ClientNotification.Statement.Hint";
  info.Severity = "INFORMATION";
  info.Classification = "HINT";
  info.IsNotification = true;
  db::GqlStatusObject done;
  done.GqlStatus = "00000";
  s.GqlStatusObjects = {info, done};
  ResultSummary summary = Over(s);
  EXPECT_EQ(Statuses(summary), (std::vector<std::string>{"03N90", "00000"}));
  std::vector<Notification> notes = summary.Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Code(), "Orv.ClientNotification.Statement.Hint");
  EXPECT_EQ(notes[0].Category(), "HINT");
  EXPECT_EQ(notes[0].SeverityLevel(), "INFORMATION");

  // An empty summary yields an empty notification list, not an error.
  EXPECT_TRUE(Over(db::Summary{}).Notifications().empty());
}

// Lowercase spellings of known words map to UNKNOWN in SeverityLevel and Category, while Severity
// and the Raw getters return the text exactly as sent.
TEST(ResultSummaryTest, NotificationWordsOutsideTheKnownOnesAreUnknown) {
  Notification n(db::Notification{"c", "t", "d", std::nullopt, "warning", "hint"});
  EXPECT_EQ(n.SeverityLevel(), "UNKNOWN");
  EXPECT_EQ(n.RawSeverityLevel(), "warning");
  EXPECT_EQ(n.Severity(), "warning");
  EXPECT_EQ(n.Category(), "UNKNOWN");
  EXPECT_EQ(n.RawCategory(), "hint");
  EXPECT_FALSE(n.Position().has_value());
}

// TFirst and TLast become millisecond durations, so 25 gives ResultAvailableAfter of 25 ms and 40
// gives ResultConsumedAfter of 40 ms; Major 5 and Minor 4 form the protocol version {5, 4}.
TEST(ResultSummaryTest, TimingsDatabaseServerAndType) {
  db::Summary s;
  s.TFirst = 25;
  s.TLast = 40;
  s.ServerName = "kiv-db:7687";
  s.Agent = "kiv-graphd/1.0";
  s.Major = 5;
  s.Minor = 4;
  s.StmntType = StatementTypeReadWrite;
  ResultSummary summary = Over(s);
  EXPECT_EQ(summary.ResultAvailableAfter(), std::chrono::milliseconds(25));
  EXPECT_EQ(summary.ResultConsumedAfter(), std::chrono::milliseconds(40));
  // Database stays empty until the summary names one.
  EXPECT_FALSE(summary.Database().has_value());
  EXPECT_EQ(summary.Server().Address(), "kiv-db:7687");
  EXPECT_EQ(summary.Server().ProtocolVersion(), (db::ProtocolVersion{5, 4}));
  EXPECT_EQ(summary.QueryType(), QueryTypeReadWrite);
  EXPECT_EQ(StatementTypeString(summary.StatementType()), "rw");

  s.Database = "kiv";
  ASSERT_TRUE(Over(s).Database().has_value());
  EXPECT_EQ(Over(s).Database()->Name(), "kiv");
}

// Each known statement type has a short code; unknown, and a value outside the named constants
// such as 9, both print as an empty string.
TEST(ResultSummaryTest, StatementTypeTexts) {
  const std::pair<StatementType, std::string> cases[] = {
      {StatementTypeUnknown, ""},      {StatementTypeReadOnly, "r"},
      {StatementTypeReadWrite, "rw"},  {StatementTypeWriteOnly, "w"},
      {StatementTypeSchemaWrite, "s"}, {9, ""}};
  for (const auto& [t, want] : cases) EXPECT_EQ(StatementTypeString(t), want);
}

TEST(ResultSummaryTest, PlansAndProfiles) {
  db::Summary s;
  // With no plan or profile in the summary, both accessors are empty.
  EXPECT_FALSE(Over(s).Plan().has_value());
  EXPECT_FALSE(Over(s).Profile().has_value());

  s.Plan = db::Plan{"ProduceResults",
                    dbtype::Map{{"planner", "COST"}},
                    {"n"},
                    {db::Plan{"AllNodesScan", std::nullopt, {"n"}, {}}}};
  // String() prints the profiled fields in the same order as this initializer, with children
  // nested in braces, so its text fixes where each of these numbers appears.
  db::ProfiledPlan scan{"AllNodesScan", std::nullopt, {"n"}, 3, 2, {}, 0, 4, 0.5, 9};
  s.ProfiledPlan =
      db::ProfiledPlan{"ProduceResults", dbtype::Map{}, {"n"}, 1, 2, {scan}, 0, 0, 0, 0};
  ResultSummary summary = Over(s);

  std::optional<Plan> plan = summary.Plan();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Operator(), "ProduceResults");
  EXPECT_EQ(plan->Arguments(), (dbtype::Map{{"planner", "COST"}}));
  ASSERT_EQ(plan->Children().size(), 1u);
  // A child plan built without arguments keeps Arguments empty, unlike the root's map.
  EXPECT_FALSE(plan->Children()[0].Arguments().has_value());

  std::optional<ProfiledPlan> profile = summary.Profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->Children()[0].PageCacheHits(), 4);
  // The child's missing arguments and the root's empty map both print as map[].
  EXPECT_EQ(profile->String(),
            "{ProduceResults map[] [n] 1 2 [{AllNodesScan map[] [n] 3 2 [] 0 4 0.5 9}] 0 0 0 0}");
}

}  // namespace
}  // namespace orvane
