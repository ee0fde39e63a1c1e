/*
 * Tests bootstrapStorage and versionGreaterOrEqual against FakeServer, a description of a storage
 * server that Graph turns into a ScriptedGraph. The script matches each call's prepared text
 * against the known statements and answers with the server's rows, and the graph records every
 * call with its database, text and parameters. The tests check the exact call sequence on a fresh
 * server, that a second start creates nothing, and which statements carry the profiling prefix.
 * They also cover version comparisons, the kernel checks and the storage version check, and that
 * each step's failure ends the run at that step's call with its wrapped message.
 */
#include "libs/docstore/orvaneclient/bootstrap.h"

#include <gtest/gtest.h>

#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/scripted_graph_test.h"
#include "libs/docstore/orvaneclient/test_logger_test.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using orvane::db::Record;
using Rows = std::vector<Record>;

// Builds a component row from raw values, so tests can give any column a wrong type.
Record Component(dbtype::Value name, dbtype::Value edition, dbtype::Value versions) {
  return Row({{"name", std::move(name)},
              {"edition", std::move(edition)},
              {"versions", std::move(versions)}});
}
// A kernel row that passes the edition check, with one version text.
Record Kernel(const std::string& version) {
  return Component("Orvane Kernel", "altus", dbtype::List{version});
}

// A storage server as the bootstrap sees it.
struct FakeServer {
  // The defaults pass every step: a new-enough kernel, an existing database and a metadata node at
  // the target's version v1.
  Rows components = {Kernel("5.26.0")};
  bool database_exists = true;
  Rows metadata = {Row({{"storage_version", "v1"}})};
  // Empty by default, so reconciliation finds no managed index and creates the built-in ones.
  Rows indexes;  // the managed indexes the listing answers
  // The call whose text begins with this fails with "boom".
  std::string failing;

  // The server is copied into the script, so changing this FakeServer after Graph() does not
  // affect the graph.
  ScriptedGraph Graph() const {
    FakeServer s = *this;
    return ScriptedGraph([s](const GraphCall& c) -> base::Result<Rows> {
      // This is a prefix match on the full prepared text, so failing statements are named with
      // their "CYPHER 5 " prefix. The other statements are matched by suffix, which holds with or
      // without profiling.
      if (!s.failing.empty() && c.text.starts_with(s.failing)) return base::New("boom");
      if (c.text.ends_with(kComponentsQuery)) return s.components;
      if (c.text.ends_with(kShowDatabaseQuery)) {
        // Echoes the asked name back as the one row, which is all the existence check looks at.
        return s.database_exists ? Rows{Row({{"name", c.params.at("name")}})} : Rows{};
      }
      if (c.text.ends_with(kMetadataQuery)) return s.metadata;
      // The index listing is compared whole because it is sent unprepared.
      if (c.text == kListManagedIndexesQuery) return s.indexes;
      // Every other statement, including constraints, index creation, the store node, the probe
      // and transaction control, succeeds with no rows.
      return Rows();
    });
  }
};

// One listing row for each built-in index, under its canonical name with its label and first
// property, so reconciliation sees them all as present.
Rows BuiltInIndexes() {
  Rows rows;
  for (const indexSpec& spec : docstoreIndexes()) {
    rows.push_back(Row({{"name", spec.canonicalName()},
                        {"labelsOrTypes", dbtype::List{spec.Label}},
                        {"properties", dbtype::List{spec.Properties[0]}},
                        {"type", "RANGE"}}));
  }
  return rows;
}

// Database "kiv", store "main", expected version "v1", no extra indexes and no waiting; profile
// turns on the profiling prefix.
bootstrapTarget Target(bool profile = false) {
  return bootstrapTarget{"kiv", "main", "v1", profile, {}, false};
}

// On a server without the database, checks every call in order, including the creation, the three
// built-in index creations after an empty listing, and the probe's BEGIN and ROLLBACK.
TEST(BootstrapTest, FreshServer) {
  FakeServer server;
  server.database_exists = false;
  ScriptedGraph graph = server.Graph();
  CapturedLog captured;
  base::Error err = bootstrapStorage(graph, Target(), captured.log, base::Background());
  ASSERT_TRUE(err.ok()) << err.Message();

  // VERIFY with no database is the authentication check. The listing and the three CREATE INDEX
  // lines carry no CYPHER 5 prefix because index statements are not prepared.
  struct Want {
    std::string database, text;
    dbtype::Map params;
  } want[] = {
      {"", "VERIFY", {}},
      {"system",
       "CYPHER 5 CALL dbms.components() YIELD name, edition, versions RETURN name, edition, "
       "versions",
       {}},
      {"system", "CYPHER 5 SHOW DATABASES WHERE name = $name", {{"name", "kiv"}}},
      {"system", "CYPHER 5 CREATE DATABASE $name WAIT", {{"name", "kiv"}}},
      {"kiv",
       "CYPHER 5 \nMERGE (m:__METADATA__ {\n\tsingleton_key: \"metadata\"\n})\nON CREATE SET "
       "m.storage_version = $storage_version\nRETURN m.storage_version as storage_version",
       {{"storage_version", "v1"}}},
      {"kiv",
       "CYPHER 5 CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE "
       "(d.__coll_path__, d.__id__) IS UNIQUE",
       {}},
      {"kiv",
       "CYPHER 5 CREATE CONSTRAINT docstore_metadata IF NOT EXISTS FOR (m:__METADATA__) REQUIRE "
       "m.singleton_key IS UNIQUE",
       {}},
      {"kiv", kListManagedIndexesQuery, {{"prefix", "docstore_idx_"}}},
      {"kiv",
       "CREATE INDEX `docstore_idx_doc_coll_path` IF NOT EXISTS FOR (n:`__DOC__`) ON "
       "(n.`__coll_path__`)",
       {}},
      {"kiv",
       "CREATE INDEX `docstore_idx_doc_id` IF NOT EXISTS FOR (n:`__DOC__`) ON (n.`__id__`)",
       {}},
      {"kiv",
       "CREATE INDEX `docstore_idx_doc_store_id` IF NOT EXISTS FOR (n:`__DOC__`) ON "
       "(n.`__store__`)",
       {}},
      {"kiv",
       "CYPHER 5 \n\t\tMERGE (:__DOC__:__STORES__ {\n\t\t\t__store__: $store_id,\n\t\t\t__id__: "
       "$store_id, \n\t\t\t__coll_path__: \"stores\"\n\t\t})",
       {{"store_id", "main"}}},
      {"kiv", "BEGIN", {}},
      {"kiv", "CYPHER 5 CREATE (n:_kiv_connectivity_check {verified: true}) RETURN n", {}},
      {"kiv", "ROLLBACK", {}},
  };
  // The count is asserted first so the loop below indexes both sequences within bounds.
  ASSERT_EQ(graph.calls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(graph.calls[i].database, want[i].database) << i;
    EXPECT_EQ(graph.calls[i].text, want[i].text) << i;
    EXPECT_TRUE(graph.calls[i].params == want[i].params) << i;
  }

  // The first log record must report the database as created; the last two messages come from the
  // probe and the final connection log.
  std::vector<boost::json::object> records = captured.Records();
  std::vector<std::string> messages = captured.Messages();
  ASSERT_EQ(messages.front(), "Storage database is ready");
  EXPECT_EQ(records.front().at("status").as_string(), "created");
  EXPECT_EQ(records.front().at("database").as_string(), "kiv");
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 2], "Verified write access to storage database");
  EXPECT_EQ(messages.back(), "Connected to storage database");
  EXPECT_EQ(records.back().at("database").as_string(), "kiv");
}

// With the database present and every built-in index listed, no statement creates a database or
// index or drops anything, and the readiness log says existing.
TEST(BootstrapTest, SecondStartCreatesNothing) {
  FakeServer server;
  server.indexes = BuiltInIndexes();
  ScriptedGraph graph = server.Graph();
  CapturedLog captured;
  ASSERT_TRUE(bootstrapStorage(graph, Target(), captured.log, base::Background()).ok());
  for (const std::string& text : graph.Texts()) {
    // Searched anywhere in the text because database creation carries a prefix; index statements
    // are unprepared and start the text.
    EXPECT_FALSE(text.find("CREATE DATABASE") != std::string::npos) << text;
    EXPECT_FALSE(text.starts_with("CREATE INDEX") || text.starts_with("DROP")) << text;
  }
  std::vector<boost::json::object> records = captured.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().at("status").as_string(), "existing");
}

TEST(BootstrapTest, ProfilingPrefixesEveryStatementButTheIndexStatements) {
  FakeServer server;
  ScriptedGraph graph = server.Graph();
  ASSERT_TRUE(bootstrapStorage(graph, Target(true), logger::Logger(), base::Background()).ok());
  int profiled = 0;
  for (const std::string& text : graph.Texts()) {
    if (text == "VERIFY" || text == "BEGIN" || text == "ROLLBACK") continue;
    if (text.starts_with("SHOW INDEXES") || text.starts_with("CREATE INDEX")) continue;
    EXPECT_TRUE(text.starts_with("CYPHER 5 PROFILE ")) << text;
    ++profiled;
  }
  // The database exists here, so no creation statement is counted.
  EXPECT_EQ(profiled, 7);  // components, database, metadata, two constraints, store node, probe
}

// "10.0" fails against "2025" at 10 < 2025, and "5.26.0-rc1" passes because the suffix is cut.
// "2025.x" passes against "2025.1" because the non-numeric part makes the cut texts compare
// bytewise, and 'x' sorts after '1'.
TEST(BootstrapTest, KernelVersions) {
  struct Case {
    std::string version, required;
    bool ok;
  } cases[] = {
      {"5.26.0", "5.26", true},    {"5.25.3", "5.26", false},    {"5", "5.26", true},
      {"2025.01.0", "2025", true}, {"2024.12.1", "2025", false}, {"4.4.12", "2025", false},
      {"10.0", "2025", false},     {"5.26.0-rc1", "5.26", true}, {"dev", "2025", true},
      {"5.100", "5.26", true},     {"5.3", "5.26", false},       {"2025.x", "2025.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versionGreaterOrEqual(c.version, c.required), c.ok) << c.version;
  }
}

TEST(BootstrapTest, ServerCheck) {
  const std::string kTooOld =
      "failed to verify Orvane components: the Orvane kernel version %s failed to meet the "
      "minimum required version (semver: 5.26, calver: 2025)";
  // The prefix of failures from inside getComponentsInfo, which NewError wraps with the operation
  // name.
  const std::string kInfo =
      "failed to verify Orvane components: failed to get Orvane components info: operation "
      "'orvaneclient.getComponentsInfo' failed: ";
  // The numeric 7 in a version list is skipped, so "2025.1" is the version compared. A list
  // holding only a number leaves no version. A second row with an integer name fails the read even
  // though the first row is a good kernel.
  struct Case {
    std::string name;
    Rows components;
    std::string want;  // empty: passes
  } cases[] = {
      {"5.26.0", {Kernel("5.26.0")}, ""},
      {"5.25.3", {Kernel("5.25.3")}, base::Sprintf(kTooOld, "5.25.3")},
      {"4.4.12 against 2025", {Kernel("4.4.12")}, base::Sprintf(kTooOld, "4.4.12")},
      {"2025.01.0", {Kernel("2025.01.0")}, ""},
      {"the first kernel row counts",
       {Component("Other", "x", dbtype::List{}), Kernel("5.26.1"), Kernel("1.0")},
       ""},
      {"text versions only", {Component("Orvane Kernel", "altus", dbtype::List{7, "2025.1"})}, ""},
      {"no rows", {}, kInfo + "no results returned from dbms.components()"},
      {"no kernel row",
       {Component("Orvane Kernel Extra", "altus", dbtype::List{"5.26"})},
       "failed to verify Orvane components: Orvane Kernel component info not found"},
      {"another edition",
       {Component("Orvane Kernel", "community", dbtype::List{"5.26"})},
       "failed to verify Orvane components: unsupported Orvane edition: community (required: "
       "altus)"},
      {"no version",
       {Component("Orvane Kernel", "altus", dbtype::List{1})},
       "failed to verify Orvane components: Orvane Kernel component reports no version"},
      {"a missing column",
       {Row({{"name", "Orvane Kernel"}, {"versions", dbtype::List{}}})},
       kInfo + "record value edition not found"},
      {"versions not a list",
       {Component("Orvane Kernel", "altus", "5.26")},
       kInfo + "expected value to have type List but found type String"},
      {"any row is read whole",
       {Kernel("5.26"), Component(3, "altus", dbtype::List{})},
       kInfo + "expected value to have type String but found type Integer"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.components = c.components;
    ScriptedGraph graph = server.Graph();
    base::Error err = bootstrapStorage(graph, Target(), logger::Logger(), base::Background());
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // A failing kernel check stops the run after VERIFY and the components query, so the graph
    // holds exactly two calls.
    if (!c.want.empty()) {
      EXPECT_EQ(graph.calls.size(), 2u) << c.name;
    }
  }
}

// A null stored version and a missing row both read as an empty text and fail as a mismatch; two
// rows fail the count check; an integer fails the type read.
TEST(BootstrapTest, StorageVersion) {
  struct Case {
    std::string name;
    Rows metadata;
    std::string want;
  } cases[] = {
      {"v2", {Row({{"storage_version", "v2"}})}, "storage version mismatch: expected v1, got v2"},
      {"no version on the node",
       {Row({{"storage_version", nullptr}})},
       "storage version mismatch: expected v1, got "},
      {"no row", {}, "storage version mismatch: expected v1, got "},
      {"two rows",
       {Row({{"storage_version", "v1"}}), Row({{"storage_version", "v1"}})},
       "failed to get metadata: expected at most one metadata node, got 2"},
      {"not a text",
       {Row({{"storage_version", 1}})},
       "failed to get metadata: operation 'orvaneclient.getMetadata' failed: expected value to "
       "have type String but found type Integer"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.metadata = c.metadata;
    ScriptedGraph graph = server.Graph();
    base::Error err = bootstrapStorage(graph, Target(), logger::Logger(), base::Background());
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // No case reaches the constraints, since the version check comes before them.
    for (const std::string& text : graph.Texts()) {
      EXPECT_EQ(text.find("CONSTRAINT"), std::string::npos) << c.name;
    }
  }
}

TEST(BootstrapTest, EveryStepStopsAtItsFailure) {
  const std::string kProbe = "failed to verify write access to database \"kiv\": ";
  // Failing prefixes include "CYPHER 5 " except for the unprepared statements. The metadata and
  // store-node MERGEs are told apart by the text after "CYPHER 5 ". Only the second constraint
  // fails, so the first one has already run. The CREATE DATABASE case needs a missing database and
  // shows no "boom", because that error is replaced.
  struct Case {
    std::string failing;
    bool database_exists;
    std::string want;
    std::string last_call;
  } cases[] = {
      {"VERIFY", true, "failed to connect to Orvane: boom", "VERIFY"},
      {"CYPHER 5 CALL", true,
       "failed to verify Orvane components: failed to get Orvane components info: operation "
       "'orvaneclient.getComponentsInfo' failed: boom",
       "CYPHER 5 CALL"},
      {"CYPHER 5 SHOW DATABASES", true,
       "failed to ensure Orvane database exists: failed to check database existence: failed to "
       "execute SHOW DATABASES: boom",
       "CYPHER 5 SHOW DATABASES"},
      {"CYPHER 5 CREATE DATABASE", false,
       "failed to ensure Orvane database exists: storage database \"kiv\" not found; set "
       "assetStore.default.database (in config or KIV_assetStore_default_database env) to an "
       "existing database (or create it in Orvane) before starting Altus Atrium",
       "CYPHER 5 CREATE DATABASE"},
      {"CYPHER 5 \nMERGE (m:__METADATA__", true,
       "failed to get metadata: failed to get metadata node: boom", "CYPHER 5 \nMERGE"},
      {"CYPHER 5 CREATE CONSTRAINT docstore_metadata", true,
       "failed to create Orvane constraints: failed to create constraints: boom",
       "CYPHER 5 CREATE CONSTRAINT docstore_metadata"},
      {"SHOW INDEXES", true,
       "failed to reconcile Orvane indexes: failed to list existing managed indexes: SHOW INDEXES "
       "failed: boom",
       "SHOW INDEXES"},
      {"CYPHER 5 \n\t\tMERGE", true,
       "failed to create store node: failed to create store node: boom", "CYPHER 5 \n\t\tMERGE"},
      {"BEGIN", true, kProbe + "failed to begin transaction: boom", "BEGIN"},
      {"CYPHER 5 CREATE (n:_kiv", true, kProbe + "failed to create test node: boom", "ROLLBACK"},
      {"ROLLBACK", true, kProbe + "failed to rollback test transaction: boom", "ROLLBACK"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.failing = c.failing;
    server.database_exists = c.database_exists;
    // Listing every built-in index keeps reconciliation from adding index creations after the
    // listing, so the last call is the failing one.
    server.indexes = BuiltInIndexes();
    ScriptedGraph graph = server.Graph();
    base::Error err = bootstrapStorage(graph, Target(), logger::Logger(), base::Background());
    EXPECT_EQ(err.Message(), c.want) << c.failing;
    ASSERT_FALSE(graph.calls.empty());
    // When the probe fails, the last call is ROLLBACK, since the transaction is still rolled back.
    EXPECT_TRUE(graph.calls.back().text.starts_with(c.last_call)) << c.failing;
  }
}

}  // namespace
}  // namespace orvaneclient
