/*
 * Tests the statement text prepareQuery sends, the parameter names queryParams hands out or
 * refuses, and the debug record logQueryExecution writes, read back as JSON through CapturedLog.
 */
#include "libs/docstore/orvaneclient/statement.h"

#include <gtest/gtest.h>

#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/query_params.h"
#include "libs/docstore/orvaneclient/test_logger_test.h"

namespace orvaneclient {
namespace {

// With profiling off the text only gets the prefix, even if it holds PROFILE itself; with it on,
// PROFILE is added unless the trimmed text begins with "PROFILE " or "EXPLAIN " in any letter
// case.
TEST(PrepareQueryTest, PrefixAndProfileKeyword) {
  struct Case {
    bool profile;
    std::string text;
    std::string want;
  } cases[] = {
      {false, "MATCH (n) RETURN n", "CYPHER 5 MATCH (n) RETURN n"},
      {false, "PROFILE MATCH (n) RETURN n", "CYPHER 5 PROFILE MATCH (n) RETURN n"},
      {true, "MATCH (n) RETURN n", "CYPHER 5 PROFILE MATCH (n) RETURN n"},
      // An explained or profiled statement keeps its own keyword and its blanks.
      {true, "  explain MATCH (n)", "CYPHER 5   explain MATCH (n)"},
      {true, "Profile MATCH (n)", "CYPHER 5 Profile MATCH (n)"},
      // Compared after trimming; PROFILE goes in front of the untrimmed text.
      {true, "\nMATCH (p:__DOC__)", "CYPHER 5 PROFILE \nMATCH (p:__DOC__)"},
      // A keyword followed by a line break instead of a blank does not count.
      {true, "PROFILE\nMATCH (n)", "CYPHER 5 PROFILE PROFILE\nMATCH (n)"},
      {true, "EXPLAIN", "CYPHER 5 PROFILE EXPLAIN"},
      {true, "", "CYPHER 5 PROFILE "},
      {true, "SHOW DATABASES WHERE name = $name",
       "CYPHER 5 PROFILE SHOW DATABASES WHERE name = $name"},
      {false, kDocPathConstraint,
       "CYPHER 5 CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE "
       "(d.__coll_path__, d.__id__) IS UNIQUE"},
      {true, kMetadataConstraint,
       "CYPHER 5 PROFILE CREATE CONSTRAINT docstore_metadata IF NOT EXISTS FOR (m:__METADATA__) "
       "REQUIRE m.singleton_key IS UNIQUE"},
  };
  for (const Case& c : cases) {
    // The input text is streamed into the failure so a broken case can be told apart.
    EXPECT_EQ(prepareQuery(c.profile, c.text), c.want) << c.text;
  }
}

// Each generated name's number equals the count of entries held before it, so after the named
// "coll_path" the first generated name is p1.
TEST(QueryParamsTest, NamesAreUniqueAndGeneratedInOrder) {
  queryParams empty;
  EXPECT_EQ(*empty.New(1), "p0");
  EXPECT_EQ(*empty.New(2), "p1");

  queryParams params;
  ASSERT_EQ(*params.add("coll_path", "stores/s1/col"), "coll_path");
  EXPECT_EQ(*params.New(true), "p1");
  EXPECT_EQ(*params.New("x"), "p2");

  // A repeated name fails and leaves the first value in place; the map still holds the three
  // entries added before.
  base::Result<std::string> again = params.add("coll_path", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "parameter \"coll_path\" already exists");
  EXPECT_EQ(params.map().at("coll_path"), orvane::dbtype::Value("stores/s1/col"));
  EXPECT_EQ(params.map().size(), 3u);
}

// Each case checks only the framing of "query": one line break in front unless present, one always
// at the end.
TEST(QueryLogTest, RecordOfAnExecutedStatement) {
  struct Case {
    std::string text;
    std::string want_query;
  } cases[] = {
      {"CYPHER 5 MATCH (n)", "\nCYPHER 5 MATCH (n)\n"},
      {"\nMATCH (n)\n", "\nMATCH (n)\n\n"},
      {"", "\n\n"},
  };
  for (const Case& c : cases) {
    CapturedLog logged;
    // A text, an integer and a list check that each parameter keeps its JSON form inside the
    // "params" group.
    logQueryExecution(
        logged.log, false, base::Background(), c.text,
        {{"coll_path", "stores/s1/col"}, {"p1", 5}, {"l", orvane::dbtype::List{1, "x"}}}, nullptr);
    ASSERT_EQ(logged.Records().size(), 1u);
    boost::json::object rec = logged.Records()[0];
    EXPECT_EQ(rec.at("level").as_string(), "DEBUG");
    EXPECT_EQ(rec.at("msg").as_string(), "Execute Cypher Query");
    EXPECT_EQ(rec.at("query").as_string(), c.want_query);
    const boost::json::object& params = rec.at("params").as_object();
    EXPECT_EQ(params.at("coll_path").as_string(), "stores/s1/col");
    EXPECT_EQ(params.at("p1").as_int64(), 5);
    EXPECT_EQ(boost::json::serialize(params.at("l")), "[1,\"x\"]");
    // Profiling is off and no plan is passed, so no statistics attribute appears.
    EXPECT_FALSE(rec.contains("profile_debug_stats"));
  }
}

// The same plan is logged with profiling off and then on; only the second record carries the
// statistics.
TEST(QueryLogTest, ProfileStatisticsOnlyWithProfilingOn) {
  orvane::db::ProfiledPlan plan;
  plan.Records = 5;
  plan.DbHits = 7;
  plan.Time = 120;
  plan.Arguments = orvane::dbtype::Map{{"UsedIndexes", "docstore_idx_doc_id:3"}};
  for (bool profile : {false, true}) {
    CapturedLog logged;
    logQueryExecution(logged.log, profile, base::Background(), "CYPHER 5 PROFILE MATCH (n)", {},
                      &plan);
    ASSERT_EQ(logged.Records().size(), 1u);
    boost::json::object rec = logged.Records()[0];
    ASSERT_EQ(rec.contains("profile_debug_stats"), profile);
    if (!profile) continue;
    const boost::json::object& stats = rec.at("profile_debug_stats").as_object();
    // The statistics come out as texts, and the index entry holds only the name, without the ":3"
    // of the UsedIndexes argument.
    EXPECT_EQ(stats.at("records_returned").as_string(), "5");
    EXPECT_EQ(stats.at("root_db_hits").as_string(), "7");
    EXPECT_EQ(stats.at("execution_time_micros").as_string(), "120");
    EXPECT_EQ(boost::json::serialize(stats.at("used_indexes")),
              "[{\"name\":\"docstore_idx_doc_id\"}]");
  }
}

}  // namespace
}  // namespace orvaneclient
