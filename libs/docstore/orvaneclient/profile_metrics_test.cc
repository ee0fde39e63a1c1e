/*
 * Checks the profile conversions on hand-built plan trees. Op builds an operator and Text reads a
 * text statistic. The tests cover a single operator, a tree with repeated and malformed index
 * arguments, no plan, and a statement that was only explained. Tables cover index-name
 * normalization and argument parsing.
 */
#include "libs/docstore/orvaneclient/profile_metrics.h"

#include <gtest/gtest.h>

namespace orvaneclient {
namespace {

using docstoredata::GenericValue;
using orvane::db::ProfiledPlan;

// The arguments are always assigned, so even the default empty map leaves Arguments holding a
// value.
ProfiledPlan Op(int64_t rows, int64_t hits, int64_t time, orvane::dbtype::Map args = {},
                std::vector<ProfiledPlan> children = {}) {
  ProfiledPlan p;
  p.Records = rows;
  p.DbHits = hits;
  p.Time = time;
  p.Arguments = std::move(args);
  p.Children = std::move(children);
  return p;
}

// map::at throws for a missing key and std::get throws for a non-text value, so a wrong shape
// fails the test.
std::string Text(const GenericValue::Map& m, const std::string& key) {
  return std::get<std::string>(m.at(key).v);
}

std::vector<std::string> Names(const std::vector<GenericValue::Map>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Each used-index entry must hold only its "name" key.
    EXPECT_EQ(e.size(), 1u);
    out.push_back(Text(e, "name"));
  }
  return out;
}

TEST(ProfileMetricsTest, OneOperator) {
  ProfiledPlan plan = Op(5, 7, 120);
  std::optional<GenericValue::Map> stats = debugStatsFromProfiledPlan(&plan);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->size(), 7u);
  // A lone operator is both root and leaf, so root rows, leaf rows and index entries all give 5.
  for (const char* key : {"records_returned", "index_entries_scanned", "documents_scanned"}) {
    EXPECT_EQ(Text(*stats, key), "5") << key;
  }
  EXPECT_EQ(Text(*stats, "total_database_db_hits"), "7");
  EXPECT_EQ(Text(*stats, "root_db_hits"), "7");
  EXPECT_EQ(Text(*stats, "execution_time_micros"), "120");
  EXPECT_TRUE(std::get<GenericValue::List>(stats->at("used_indexes").v).empty());

  auto metrics = fromProfiledPlanToExplainMetrics(&plan);
  ASSERT_TRUE(metrics && metrics->ExecutionStats && metrics->PlanSummary);
  EXPECT_EQ(metrics->ExecutionStats->ResultsReturned, 5);
  EXPECT_EQ(metrics->ExecutionStats->ReadOperations, 5);
  EXPECT_EQ(metrics->ExecutionStats->ExecutionDuration, std::chrono::microseconds(120));
  EXPECT_EQ(metrics->ExecutionStats->DebugStats.size(), 7u);
  EXPECT_TRUE(metrics->PlanSummary->IndexesUsed.empty());
}

TEST(ProfileMetricsTest, TreeSumsAndUsedIndexes) {
  // root(2 rows, 1 hit) -> [filter(3, 4) -> [seek A(6, 10)], seek B(8, 20), scan(1, 2) -> [seek A]]
  ProfiledPlan plan = Op(2, 1, 50, {},
                         {
                             Op(3, 4, 0, {{"UsedIndexes", " idx_a : 12 "}},
                                {
                                    Op(6, 10, 0, {{"UsedIndexes", "idx_b:3"}}),
                                }),
                             Op(8, 20, 0, {{"UsedIndexes", "idx_a:7"}}),
                             Op(1, 2, 0, {{"UsedIndexes", orvane::dbtype::List{"idx_c"}}},
                                {
                                    Op(9, 0, 0, {{"UsedIndexes", "idx_c"}}),
                                }),
                         });
  // The operators' hits sum to 37; the seek under the scan adds 0.
  EXPECT_EQ(sumProfileDBHits(&plan), 1 + 4 + 10 + 20 + 2);
  // The leaves are the seek under the filter (6), seek B (8) and the seek under the scan (9); the
  // rows of the filter and the scan are skipped.
  EXPECT_EQ(sumLeafOperatorRows(&plan), 6 + 8 + 9);
  // In preorder: the filter gives idx_a, its child gives idx_b, and seek B's idx_a is dropped as a
  // repeat. The scan's list argument is ignored and its child gives idx_c.
  EXPECT_EQ(Names(indexesUsedFromProfiledPlan(&plan)),
            (std::vector<std::string>{"idx_a", "idx_b", "idx_c"}));
  auto stats = fromExecutionStatsProtoToExecutionStats(&plan);
  EXPECT_EQ(stats->ResultsReturned, 2);
  EXPECT_EQ(stats->ReadOperations, 23);
  EXPECT_EQ(Text(stats->DebugStats, "documents_scanned"), "23");
  // index_entries_scanned repeats the root's 2 rows.
  EXPECT_EQ(Text(stats->DebugStats, "index_entries_scanned"), "2");
}

TEST(ProfileMetricsTest, NoPlan) {
  // No plan gives zero sums, an empty index list and null metrics.
  EXPECT_EQ(sumProfileDBHits(nullptr), 0);
  EXPECT_EQ(sumLeafOperatorRows(nullptr), 0);
  EXPECT_TRUE(indexesUsedFromProfiledPlan(nullptr).empty());
  EXPECT_FALSE(debugStatsFromProfiledPlan(nullptr));
  EXPECT_EQ(fromExecutionStatsProtoToExecutionStats(nullptr), nullptr);
  EXPECT_EQ(fromProfiledPlanToExplainMetrics(nullptr), nullptr);
}

TEST(ProfileMetricsTest, ExplainedPlanHasNoStatistics) {
  auto [metrics, summary] = fromPlanToExplainMetrics(orvane::db::Plan{});
  ASSERT_TRUE(metrics && summary);
  // Both members of the pair are the same summary object.
  EXPECT_EQ(metrics->PlanSummary, summary);
  EXPECT_TRUE(summary->IndexesUsed.empty());
  EXPECT_EQ(metrics->ExecutionStats, nullptr);
}

// The cases cover a trailing blank after the colon, non-digit or empty numbers, a leading colon,
// inner colons and all-blank input.
TEST(ProfileMetricsTest, NormalizeUsedIndex) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"docstore_idx_doc_id:12", "docstore_idx_doc_id"},
      {"  docstore_idx_doc_id : 12  ", "docstore_idx_doc_id"},
      {"name :12", "name"},
      {"a:b:7", "a:b"},
      {"name:1x", "name:1x"},
      {":12", ":12"},
      {"name:", "name:"},
      {"name: ", "name:"},
      {"  plain  ", "plain"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeOrvaneProfileUsedIndex(c.in), c.want) << c.in;
}

// An entry comes only from a text "UsedIndexes" argument that is still non-empty after
// normalizing.
TEST(ProfileMetricsTest, UsedIndexEntryFromArguments) {
  struct Case {
    std::string name;
    orvane::dbtype::Map args;
    std::optional<std::string> want;
  } cases[] = {
      {"no arguments", {}, std::nullopt},
      {"another argument", {{"Details", "x"}}, std::nullopt},
      {"a list", {{"UsedIndexes", orvane::dbtype::List{"idx"}}}, std::nullopt},
      {"a number", {{"UsedIndexes", 3}}, std::nullopt},
      {"an empty text", {{"UsedIndexes", ""}}, std::nullopt},
      {"blanks only", {{"UsedIndexes", "   "}}, std::nullopt},
      {"a name and a number", {{"UsedIndexes", "idx:4"}}, "idx"},
  };
  // The table's plain maps always convert to an engaged optional, so the disengaged case is
  // checked separately.
  EXPECT_FALSE(usedIndexesEntryFromArgs(std::nullopt));
  for (const Case& c : cases) {
    auto got = usedIndexesEntryFromArgs(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(Text(*got, "name"), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvaneclient
