/*
 * Tests the protocol trace at three levels. First, serializeTrace on each value kind, through a
 * table of inputs and expected texts. Second, the wrappers' handling of credentials and of empty
 * or null inputs. Third, the whole trace lines that the outgoing encoder and the hydrator hand to
 * a RecordingBoltLogger. The line tests fix the order of the lines as well as their text.
 */
#include "orvane/internal/bolt/trace.h"

#include <cmath>
#include <functional>
#include <limits>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/dbtype/graph.h"
#include "orvane/internal/bolt/hydrator.h"
#include "orvane/internal/bolt/outgoing.h"
#include "orvane/internal/bolt/server/responses.h"
#include "orvane/internal/bolt/test_logger.h"
#include "orvane/internal/bolt/trace_json.h"

namespace orvane::bolt {
namespace {

using dbtype::List;
using dbtype::Map;
using dbtype::Value;

TEST(TraceJsonTest, ValueForms) {
  // The named zone feeds the last date-time case; without it the table cannot be built.
  auto berlin = dbtype::Zone::Named("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  struct Case {
    Value v;
    std::string want;
  };
  // The float cases mark the thresholds of the form: 1e21 is the first magnitude in scientific
  // form and 1e20 stays fixed. Likewise 0.000001 stays fixed, while 1e-7 switches and loses its
  // exponent's zero.
  const Case cases[] = {
      {Value(), "null"},
      {true, "true"},
      {-5, "-5"},
      {1.5, "1.5"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {"a\"b\\c\n\x01<>&", "\"a\\\"b\\\\c\\n\\u0001<>&\""},
      {std::string("\xff") + "é", "\"\\ufffdé\""},
      {dbtype::Bytes{1, 2, 3, 4}, "\"AQIDBA==\""},
      {List{1, "x"}, "[1,\"x\"]"},
      {Map{{"b", 1}, {"a", 2}}, "{\"a\":2,\"b\":1}"},
      {dbtype::Node{1, "e1", {"L"}, {{"p", 1}}},
       "{\"Id\":1,\"ElementId\":\"e1\",\"Labels\":[\"L\"],\"Props\":{\"p\":1}}"},
      {dbtype::Relationship{1, "r", 2, "s", 3, "e", "T", {}},
       "{\"Id\":1,\"ElementId\":\"r\",\"StartId\":2,\"StartElementId\":\"s\",\"EndId\":3,"
       "\"EndElementId\":\"e\",\"Type\":\"T\",\"Props\":{}}"},
      {dbtype::Path{}, "{\"Nodes\":[],\"Relationships\":[]}"},
      {dbtype::Point2D{1, 2, 7}, "{\"X\":1,\"Y\":2,\"SpatialRefId\":7}"},
      {dbtype::Point3D{1, 2, 3, 9}, "{\"X\":1,\"Y\":2,\"Z\":3,\"SpatialRefId\":9}"},
      {dbtype::Duration{1, 2, 3, 4}, "{\"Months\":1,\"Days\":2,\"Seconds\":3,\"Nanos\":4}"},
      {dbtype::Vector<float>{{0.1f}}, "{\"Elems\":[0.1]}"},
      {dbtype::Vector<int8_t>{{-1, 2}}, "{\"Elems\":[-1,2]}"},
      {dbtype::Date::FromEpochDays(3), "{}"},
      {dbtype::LocalTime::FromNanosOfDay(5), "{}"},
      {dbtype::RelNode{}, "{}"},
      {dbtype::DateTime(0, 0), "\"1970-01-01T00:00:00Z\""},
      {dbtype::DateTime(0, 500000000, dbtype::Zone::Fixed(-5400)),
       "\"1969-12-31T22:30:00.5-01:30\""},
      {dbtype::DateTime(0, 1, *berlin), "\"1970-01-01T01:00:00.000000001+01:00\""},
      {dbtype::InvalidValue{"m", base::New("x")}, "{\"Message\":\"m\",\"Err\":{}}"},
      {dbtype::UnsupportedType{"T", {6, 0}, std::nullopt},
       "{\"Name\":\"T\",\"MinimumProtocolVersion\":{\"Major\":6,\"Minor\":0},\"Message\":null}"},
  };
  for (const Case& c : cases) EXPECT_EQ(serializeTrace(c.v), c.want);
}

TEST(TraceJsonTest, UnrepresentableValuesRenderEmpty) {
  // Each fails at a different depth: at the top level, inside a list after a good element, and in
  // a date-time whose year falls below 0. Each gives the empty text, not a partial one.
  EXPECT_EQ(serializeTrace(std::numeric_limits<double>::infinity()), "");
  EXPECT_EQ(serializeTrace(List{1, std::nan("")}), "");
  EXPECT_EQ(serializeTrace(dbtype::DateTime(-70000000000, 0)), "");
}

TEST(TraceTest, DictionariesHideCredentials) {
  const Map hello = {{"scheme", "basic"}, {"principal", "u"}, {"credentials", "secret"}};
  EXPECT_EQ(loggableDictionary(hello).String(),
            "{\"credentials\":\"<redacted>\",\"principal\":\"u\",\"scheme\":\"basic\"}");
  // Rendering leaves the traced map as it was; only the text is redacted.
  EXPECT_EQ(hello.at("credentials"), Value("secret"));
  // Only the top level is searched.
  EXPECT_EQ(loggableDictionary(Map{{"x", Map{{"credentials", 1}}}}).String(),
            "{\"x\":{\"credentials\":1}}");
  EXPECT_EQ(loggableDictionary(Map{}).String(), "{}");
  const std::map<std::string, std::string> sd = {{"credentials", "s"}};
  EXPECT_EQ(loggableStringDictionary(sd).String(), "{\"credentials\":\"<redacted>\"}");
  // A null string list prints the JSON literal null, while an empty value list prints [].
  EXPECT_EQ(loggableStringList(nullptr).String(), "null");
  const std::vector<std::string> b = {"x"};
  EXPECT_EQ(loggableStringList(&b).String(), "[\"x\"]");
  EXPECT_EQ(loggableList(List{}).String(), "[]");
}

TEST(TraceTest, ClientLines) {
  RecordingBoltLogger logger;
  outgoing out([](base::Error) {}, nullptr, &logger, true);
  // Every expected line begins with this id and the direction marker C:.
  out.logId = "id";
  const std::map<std::string, std::string> ctx = {{"address", "h"}};
  const std::vector<std::string> bm = {"b"};
  out.appendHello({{"scheme", "basic"}, {"credentials", "pw"}});
  out.appendLogon({{"credentials", "pw"}});
  out.appendLogoff();
  out.appendBegin({{"db", "x"}});
  out.appendCommit();
  out.appendRollback();
  out.appendRun("MATCH (n) RETURN \"n\"", {{"p", 1}}, {});
  out.appendPullN(10);
  out.appendDiscardNQid(-1, 3);
  out.appendPullAll();
  out.appendRouteToV43(ctx, nullptr, "db");
  out.appendRoute(ctx, &bm, {{"db", "x"}});
  out.appendTelemetry(2);
  out.appendReset();
  out.appendGoodbye();
  // Besides redaction and sorted keys, the lines show several other forms. The query appears as a
  // JSON string with escaped quotes, and PULL and DISCARD appear as maps of n and qid. A pull of
  // all prints as PULL ALL, and a null bookmark list prints as null.
  EXPECT_THAT(
      logger.client,
      testing::ElementsAre("id C: HELLO {\"credentials\":\"<redacted>\",\"scheme\":\"basic\"}",
                           "id C: LOGON {\"credentials\":\"<redacted>\"}", "id C: LOGOFF",
                           "id C: BEGIN {\"db\":\"x\"}", "id C: COMMIT", "id C: ROLLBACK",
                           "id C: RUN \"MATCH (n) RETURN \\\"n\\\"\" {\"p\":1} {}",
                           "id C: PULL {\"n\":10}", "id C: DISCARD {\"n\":-1,\"qid\":3}",
                           "id C: PULL ALL", "id C: ROUTE {\"address\":\"h\"} null \"db\"",
                           "id C: ROUTE {\"address\":\"h\"} [\"b\"] {\"db\":\"x\"}",
                           "id C: TELEMETRY 2", "id C: RESET", "id C: GOODBYE"));
}

TEST(TraceTest, RefusedRequestIsStillTraced) {
  RecordingBoltLogger logger;
  int refusals = 0;
  outgoing out([&](base::Error) { ++refusals; }, nullptr, &logger, true);
  // A node among the RUN parameters makes the encoder call the refusal callback once, yet the line
  // is still traced. No logId was set, so the line starts with a space.
  out.appendRun("", {{"n", dbtype::Node{}}}, {});
  EXPECT_EQ(refusals, 1);
  ASSERT_EQ(logger.client.size(), 1u);
  EXPECT_THAT(logger.client[0], testing::StartsWith(" C: RUN \"\" {\"n\":{\"Id\":0"));
}

// Encodes a SUCCESS message with the given metadata; the encoder's result is expected to be false.
std::vector<uint8_t> Success(const Map& meta) {
  std::vector<uint8_t> b;
  EXPECT_FALSE(server::EncodeSuccess(meta, {5, true}, &b));
  return b;
}

TEST(TraceTest, ServerLines) {
  RecordingBoltLogger logger;
  hydrator h(5, true);
  h.boltLogger = &logger;
  h.logId = "id";
  h.hydrate(Success({}));
  // Its expected line sorts the keys and leaves out qid 0, while the next message keeps qid 4.
  h.hydrate(Success({{"t_first", 5}, {"t_last", 7}, {"qid", 0}, {"fields", List{"<a&b>"}}}));
  // The expected line for this message keeps the entries in the order given. It shows rt as
  // routing_table, listing only the readers' addresses.
  h.hydrate(
      Success({{"server", "s"},
               {"connection_id", "c"},
               {"bookmark", "bm"},
               {"has_more", true},
               {"db", "d"},
               {"qid", 4},
               {"hints", Map{{"h", 1}}},
               {"stats", Map{{"nodes-created", 1}}},
               {"rt", Map{{"ttl", 9},
                          {"servers", List{Map{{"role", "READ"}, {"addresses", List{"r"}}}}}}}}));
  // These raw messages match the last three expected lines. The last of those has nothing after
  // RECORD, the empty text of an argument that could not be rendered.
  h.hydrate(std::vector<uint8_t>{0xB0, 0x7E});
  h.hydrate(std::vector<uint8_t>{0xB1, 0x71, 0x90});
  h.hydrate(std::vector<uint8_t>{0xB1, 0x71, 0x91, 0xC1, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0});
  EXPECT_THAT(
      logger.server,
      testing::ElementsAre(
          "id S: SUCCESS {}", "id S: SUCCESS {\"fields\":[\"<a&b>\"],\"t_first\":5,\"t_last\":7}",
          "id S: SUCCESS {\"server\":\"s\",\"connection_id\":\"c\",\"bookmark\":\"bm\","
          "\"has_more\":true,\"db\":\"d\",\"qid\":4,\"hints\":{\"h\":1},"
          "\"routing_table\":{\"ttl\":9,\"readers\":[\"r\"]}}",
          "id S: IGNORED", "id S: RECORD []", "id S: RECORD "));
}

TEST(TraceTest, NoLoggerNoLines) {
  // Without a logger the encoder and decoder run without tracing; nothing to observe but that
  // they work.
  hydrator h(5, true);
  // Only the absence of an error in the hydration result is checked.
  EXPECT_FALSE(h.hydrate(Success({{"fields", List{"a"}}})).err);
}

}  // namespace
}  // namespace orvane::bolt
