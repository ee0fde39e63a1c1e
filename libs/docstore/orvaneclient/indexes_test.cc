/*
 * Tests index reconciliation against a ScriptedGraph, which answers each statement through a
 * callback and records every call's database, text and parameters in order. The row builders fake
 * the rows the listing statement returns. Listing makes a graph that answers that statement with
 * given rows and every other statement with no rows. Reconcile always targets database "kiv" with
 * a background context, so each test checks only the statements sent and their order, the log
 * records, or the error text for bad rows, failing statements, invalid specs and awaiting.
 */
#include "libs/docstore/orvaneclient/indexes.h"

#include <gtest/gtest.h>

#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/scripted_graph_test.h"
#include "libs/docstore/orvaneclient/test_logger_test.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using orvane::db::Record;
using Rows = std::vector<Record>;

// Expected creation statements of the three built-in specs. A RANGE spec gets no type keyword
// (compare the TEXT and POINT statements in the "extra specs" case), and label and property are
// backtick-quoted.
const char kCreateCollPath[] =
    "CREATE INDEX `docstore_idx_doc_coll_path` IF NOT EXISTS FOR (n:`__DOC__`) ON "
    "(n.`__coll_path__`)";
const char kCreateId[] =
    "CREATE INDEX `docstore_idx_doc_id` IF NOT EXISTS FOR (n:`__DOC__`) ON (n.`__id__`)";
const char kCreateStoreId[] =
    "CREATE INDEX `docstore_idx_doc_store_id` IF NOT EXISTS FOR (n:`__DOC__`) ON (n.`__store__`)";

// Builds a row with the four columns the listing statement returns. The values are passed as they
// stand, so a test can give a wrong kind (an integer name, a null type) and reach the decoding
// errors.
Record IndexRow(dbtype::Value name, dbtype::Value labels, dbtype::Value props, dbtype::Value type) {
  return Row({{"name", std::move(name)},
              {"labelsOrTypes", std::move(labels)},
              {"properties", std::move(props)},
              {"type", std::move(type)}});
}
// A well-formed RANGE row on "__DOC__" with one property, the shape a built-in spec reads back as.
Record RangeRow(const std::string& name, const std::string& prop) {
  return IndexRow(name, dbtype::List{"__DOC__"}, dbtype::List{prop}, "RANGE");
}
// The listing of a database that already holds exactly the built-in indexes, so reconciliation
// sends nothing after the listing.
Rows BuiltIns() {
  return {RangeRow("docstore_idx_doc_coll_path", "__coll_path__"),
          RangeRow("docstore_idx_doc_id", "__id__"),
          RangeRow("docstore_idx_doc_store_id", "__store__")};
}

// A graph whose index listing answers `listing`.
ScriptedGraph Listing(Rows listing) {
  // The lambda captures `listing` by value, so the graph keeps its own copy after Listing returns;
  // statements are matched by exact text.
  return ScriptedGraph([listing](const GraphCall& c) -> base::Result<Rows> {
    if (c.text == kListManagedIndexesQuery) return listing;
    return Rows();
  });
}

// Defaults mean no extra specs, no waiting and a default logger; only `graph` is needed for the
// common case.
base::Error Reconcile(ScriptedGraph& graph, const std::vector<indexSpec>& extra = {},
                      bool await = false, const logger::Logger& log = logger::Logger()) {
  return reconcileOrvaneIndexes(graph, "kiv", log, base::Background(), extra, await);
}

TEST(IndexesTest, ListingStatementIsSentAsItStands) {
  ScriptedGraph graph = Listing(BuiltIns());
  ASSERT_TRUE(Reconcile(graph).ok());
  // With the built-ins already in place, the listing is the only statement, which lets the test
  // read it as calls[0].
  ASSERT_EQ(graph.calls.size(), 1u);
  EXPECT_EQ(graph.calls[0].database, "kiv");
  EXPECT_EQ(graph.calls[0].text,
            "SHOW INDEXES YIELD name, labelsOrTypes, properties, type, owningConstraint\n\t\tWHERE "
            "name STARTS WITH $prefix AND owningConstraint IS NULL\n\t\tRETURN name, "
            "labelsOrTypes, properties, type");
  EXPECT_EQ(graph.calls[0].params, (dbtype::Map{{"prefix", "docstore_idx_"}}));
}

// `want` leaves out the listing statement, which the loop strips. The case "changed ones are
// dropped first" traces as follows: desired order is coll_path, id, store_id. coll_path lists with
// property "x", so it is dropped first. zzz and aaa are unwanted and are dropped in listing order,
// not name order. Only then is coll_path created again.
TEST(IndexesTest, Reconciliation) {
  struct Case {
    std::string name;
    Rows listing;
    std::vector<indexSpec> extra;
    std::vector<std::string> want;  // the statements after the listing
  } cases[] = {
      {"an empty database", {}, {}, {kCreateCollPath, kCreateId, kCreateStoreId}},
      {"the built-in indexes in place", BuiltIns(), {}, {}},
      {"an index on another property is dropped and created again",
       {RangeRow("docstore_idx_doc_coll_path", "__coll_path__"),
        RangeRow("docstore_idx_doc_id", "__store__"),
        RangeRow("docstore_idx_doc_store_id", "__store__")},
       {},
       {"DROP INDEX `docstore_idx_doc_id` IF EXISTS", kCreateId}},
      {"changed ones are dropped first, then unwanted ones in listing order",
       {RangeRow("docstore_idx_zzz", "a"), RangeRow("docstore_idx_doc_coll_path", "x"),
        RangeRow("docstore_idx_doc_id", "__id__"), RangeRow("docstore_idx_aaa", "b"),
        RangeRow("docstore_idx_doc_store_id", "__store__")},
       {},
       {"DROP INDEX `docstore_idx_doc_coll_path` IF EXISTS",
        "DROP INDEX `docstore_idx_zzz` IF EXISTS", "DROP INDEX `docstore_idx_aaa` IF EXISTS",
        kCreateCollPath}},
      {"another type or label counts as a change",
       {IndexRow("docstore_idx_doc_coll_path", dbtype::List{"__DOC__"},
                 dbtype::List{"__coll_path__"}, "TEXT"),
        IndexRow("docstore_idx_doc_id", dbtype::List{"Other"}, dbtype::List{"__id__"}, "RANGE"),
        RangeRow("docstore_idx_doc_store_id", "__store__")},
       {},
       {"DROP INDEX `docstore_idx_doc_coll_path` IF EXISTS",
        "DROP INDEX `docstore_idx_doc_id` IF EXISTS", kCreateCollPath, kCreateId}},
      {"an existing text index equal to a desired one is left alone",
       [] {
         Rows r = BuiltIns();
         r.push_back(
             IndexRow("docstore_idx_title", dbtype::List{"col"}, dbtype::List{"title"}, "TEXT"));
         return r;
       }(),
       {{"title", "col", {"title"}, "TEXT"}},
       {}},
      {"extra specs of every type, quoted",
       BuiltIns(),
       {{"t", "c`l", {"a`b", "c"}, "TEXT"},
        {"p", "col", {"loc"}, "POINT"},
        {"r", "col", {"x"}, "RANGE"}},
       {"CREATE TEXT INDEX `docstore_idx_t` IF NOT EXISTS FOR (n:`c``l`) ON (n.`a``b`, n.`c`)",
        "CREATE POINT INDEX `docstore_idx_p` IF NOT EXISTS FOR (n:`col`) ON (n.`loc`)",
        "CREATE INDEX `docstore_idx_r` IF NOT EXISTS FOR (n:`col`) ON (n.`x`)"}},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph = Listing(c.listing);
    base::Error err = Reconcile(graph, c.extra);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
    std::vector<std::string> texts = graph.Texts();
    // The listing is always the first call, and its text is checked in
    // ListingStatementIsSentAsItStands.
    texts.erase(texts.begin());
    EXPECT_EQ(texts, c.want) << c.name;
    for (const GraphCall& call : graph.calls) {
      EXPECT_EQ(call.database, "kiv") << c.name;
      // Only the listing carries parameters (the prefix); drop and create statements are sent with
      // none.
      if (call.text != kListManagedIndexesQuery) {
        EXPECT_TRUE(call.params.empty()) << c.name;
      }
    }
  }
}

// The listing holds only "old", so there is one drop and all three built-ins are created, giving 4
// records. records[1] is the first creation, coll_path, and it carries label, properties as a JSON
// array, and the type.
TEST(IndexesTest, CreationRecordNamesTheIndex) {
  CapturedLog captured;
  ScriptedGraph graph = Listing({RangeRow("docstore_idx_old", "x")});
  ASSERT_TRUE(Reconcile(graph, {}, false, captured.log).ok());
  std::vector<boost::json::object> records = captured.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].at("msg").as_string(), "Dropping managed Orvane index");
  EXPECT_EQ(records[0].at("name").as_string(), "docstore_idx_old");
  EXPECT_EQ(records[1].at("msg").as_string(), "Creating managed Orvane index");
  EXPECT_EQ(records[1].at("name").as_string(), "docstore_idx_doc_coll_path");
  EXPECT_EQ(records[1].at("label").as_string(), "__DOC__");
  EXPECT_EQ(boost::json::serialize(records[1].at("properties")), "[\"__coll_path__\"]");
  EXPECT_EQ(records[1].at("type").as_string(), "RANGE");
}

// Any row that does not decode fails the whole reconciliation under the "failed to list existing
// managed indexes" prefix. The name is read first, so name errors carry no index prefix. A missing
// labelsOrTypes column counts as zero labels, the same as an empty list.
TEST(IndexesTest, ListingRowsThatDoNotFit) {
  struct Case {
    std::string name;
    Record row;
    std::string want;
  } cases[] = {
      {"no label", IndexRow("docstore_idx_x", dbtype::List{}, dbtype::List{"a"}, "RANGE"),
       "index \"docstore_idx_x\": expected exactly one label, got 0"},
      {"two labels", IndexRow("docstore_idx_x", dbtype::List{"A", "B"}, dbtype::List{"a"}, "RANGE"),
       "index \"docstore_idx_x\": expected exactly one label, got 2"},
      {"missing labels", Row({{"name", "docstore_idx_x"}, {"properties", dbtype::List{}}}),
       "index \"docstore_idx_x\": expected exactly one label, got 0"},
      {"a name that is not a text", IndexRow(5, dbtype::List{"A"}, dbtype::List{"a"}, "RANGE"),
       "expected name to be string, got Integer"},
      {"no name", Row({}), "expected name to be string, got <nil>"},
      {"labels that are not a list", IndexRow("docstore_idx_x", "A", dbtype::List{"a"}, "RANGE"),
       "index \"docstore_idx_x\": failed to read labelsOrTypes: expected list, got String"},
      {"a property that is not a text",
       IndexRow("docstore_idx_x", dbtype::List{"A"}, dbtype::List{"a", 1}, "RANGE"),
       "index \"docstore_idx_x\": failed to read properties: expected element to be string, got "
       "Integer"},
      {"a type that is not a text",
       IndexRow("docstore_idx_x", dbtype::List{"A"}, dbtype::List{"a"}, nullptr),
       "index \"docstore_idx_x\": expected type to be string, got <nil>"},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph = Listing({c.row});
    base::Error err = Reconcile(graph);
    EXPECT_EQ(err.Message(), "failed to list existing managed indexes: " + c.want) << c.name;
  }
}

// A null properties value reads as an empty list, and the reported type is kept as is, even one
// ("FULLTEXT") that desired specs could not use.
TEST(IndexesTest, ListingKeepsWhatTheServerReports) {
  auto specs = managedIndexesFromRecords(
      {IndexRow("docstore_idx_a", dbtype::List{"L"}, nullptr, "FULLTEXT")});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].Name, "a");
  EXPECT_EQ((*specs)[0].Label, "L");
  EXPECT_TRUE((*specs)[0].Properties.empty());
  EXPECT_EQ((*specs)[0].Type, "FULLTEXT");
}

// `calls` counts the statements sent before stopping. A failing listing gives 1. A failing drop
// gives the listing plus that drop, 2. A failing doc_id creation gives the listing, the coll_path
// creation and the failing one, 3, so doc_store_id is never sent. base::Is checks that the graph's
// error stays wrapped inside the message.
TEST(IndexesTest, StatementFailures) {
  const base::Error boom = base::New("boom");
  struct Case {
    std::string failing_prefix;
    Rows listing;
    std::string want;
    size_t calls;
  } cases[] = {
      {"SHOW", {}, "failed to list existing managed indexes: SHOW INDEXES failed: boom", 1},
      {"DROP",
       {RangeRow("docstore_idx_old", "x")},
       "failed to drop index \"docstore_idx_old\": boom",
       2},
      {"CREATE INDEX `docstore_idx_doc_id`",
       {},
       "failed to create index \"docstore_idx_doc_id\": boom",
       3},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph([&](const GraphCall& call) -> base::Result<Rows> {
      // The prefix test runs before the listing match, so the "SHOW" case makes the listing itself
      // fail.
      if (call.text.starts_with(c.failing_prefix)) return boom;
      if (call.text == kListManagedIndexesQuery) return c.listing;
      return Rows();
    });
    base::Error err = Reconcile(graph);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, boom));
    EXPECT_EQ(graph.calls.size(), c.calls) << c.want;
  }
}

// Validation runs before any statement, so the graph sees no calls. Extra names clash with
// built-in names too ("doc_id"). A lowercase "text" type is rejected. For "doc_id" with no
// properties, the missing-properties problem is reported rather than the duplicate name.
TEST(IndexesTest, Validation) {
  struct Case {
    std::vector<indexSpec> extra;
    std::string want;
  } cases[] = {
      {{{"", "L", {"a"}, ""}}, "index spec has empty Name"},
      {{{"x", "", {"a"}, ""}}, "index \"x\" has empty Label"},
      {{{"doc_id", "L", {}, ""}}, "index \"doc_id\" has no Properties"},
      {{{"x", "L", {"a", ""}, ""}}, "index \"x\" has an empty property name"},
      {{{"x", "L", {"a"}, "text"}}, "index \"x\" has unsupported Type \"text\""},
      {{{"doc_id", "L", {"a"}, ""}}, "duplicate index name \"doc_id\""},
      {{{"x", "L", {"a"}, "TEXT"}, {"x", "M", {"b"}, "POINT"}}, "duplicate index name \"x\""},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph;
    base::Error err = Reconcile(graph, c.extra);
    EXPECT_EQ(err.Message(), "invalid index spec: " + c.want);
    EXPECT_TRUE(graph.calls.empty());
  }
  EXPECT_TRUE(validateIndexSpecs(docstoreIndexes()).ok());
}

// Waiting sends db.awaitIndexes(20) and then the name/state listing. The states of all indexes go
// into one INFO record, in row order.
TEST(IndexesTest, AwaitingReportsTheStates) {
  CapturedLog captured;
  ScriptedGraph graph([](const GraphCall& c) -> base::Result<Rows> {
    if (c.text == kListManagedIndexesQuery) return BuiltIns();
    if (c.text == "SHOW INDEXES YIELD name, state") {
      return Rows{Row({{"name", "a"}, {"state", "ONLINE"}}),
                  Row({{"name", "b"}, {"state", "POPULATING"}})};
    }
    return Rows();
  });
  ASSERT_TRUE(Reconcile(graph, {}, true, captured.log).ok());
  std::vector<std::string> texts = graph.Texts();
  EXPECT_EQ(texts, (std::vector<std::string>{kListManagedIndexesQuery, "CALL db.awaitIndexes(20)",
                                             "SHOW INDEXES YIELD name, state"}));
  std::vector<boost::json::object> records = captured.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("msg").as_string(), "Waiting for indexes to come online");
  EXPECT_EQ(records[1].at("msg").as_string(), "Indexes [a: ONLINE b: POPULATING]");
  EXPECT_EQ(records[1].at("level").as_string(), "INFO");
}

// Every awaiting failure is wrapped in an Error whose Op is "orvaneclient.awaitIndexes", and that
// Op shows in the message.
TEST(IndexesTest, AwaitingFailures) {
  struct Case {
    std::string failing;
    Rows states;
    std::string want;
  } cases[] = {
      {"CALL db.awaitIndexes(20)", {}, "failed to await indexes: boom"},
      {"SHOW INDEXES YIELD name, state", {}, "failed to show indexes: boom"},
      {"", {Row({{"state", "ONLINE"}})}, "failed to get index name: record value name not found"},
      {"",
       {Row({{"name", "a"}, {"state", 3}})},
       "failed to get index state: expected value to have type String but found type Integer"},
  };
  for (const Case& c : cases) {
    ScriptedGraph graph([&](const GraphCall& call) -> base::Result<Rows> {
      // An empty `failing` matches no statement, so those cases fail only on the state rows: a
      // missing name, or a state that is not a text.
      if (call.text == c.failing) return base::New("boom");
      if (call.text == kListManagedIndexesQuery) return BuiltIns();
      if (call.text == "SHOW INDEXES YIELD name, state") return c.states;
      return Rows();
    });
    base::Error err = Reconcile(graph, {}, true);
    ASSERT_TRUE(base::As<Error>(err)) << c.want;
    EXPECT_EQ(base::As<Error>(err)->Op, "orvaneclient.awaitIndexes");
    EXPECT_EQ(err.Message(), "operation 'orvaneclient.awaitIndexes' failed: " + c.want);
  }
}

}  // namespace
}  // namespace orvaneclient
