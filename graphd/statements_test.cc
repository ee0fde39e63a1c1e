// The statements the storage back end and request authentication send, run word for word
// against the engine, bare and with the prefixes the back end puts in front.
#include <gtest/gtest.h>

#include "graphd/test_util.h"

namespace graphd {
namespace {

using dbtype::List;
using dbtype::Map;

// Each constant below is a statement exactly as sent, with its spaces, tabs and newlines, so the
// tests also cover parsing of that text.
const char kComponents[] =
    "CALL dbms.components() YIELD name, edition, versions RETURN name, edition, versions";
const char kShowDatabase[] = "SHOW DATABASES WHERE name = $name";
const char kCreateDatabase[] = "CREATE DATABASE $name WAIT";
const char kPathConstraint[] =
    "CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE (d.__coll_path__, "
    "d.__id__) IS UNIQUE";
const char kMetadataConstraint[] =
    "CREATE CONSTRAINT docstore_metadata IF NOT EXISTS FOR (m:__METADATA__) REQUIRE "
    "m.singleton_key IS UNIQUE";
// The WHERE owningConstraint IS NULL clause leaves out indexes that back a constraint, so only the
// free indexes with the prefix are listed.
const char kListIndexes[] =
    "SHOW INDEXES YIELD name, labelsOrTypes, properties, type, owningConstraint\n\t\tWHERE name "
    "STARTS WITH $prefix AND owningConstraint IS NULL\n\t\tRETURN name, labelsOrTypes, "
    "properties, type";
const char kIndexCollPath[] =
    "CREATE INDEX `docstore_idx_doc_coll_path` IF NOT EXISTS FOR (n:`__DOC__`) ON "
    "(n.`__coll_path__`)";
const char kIndexId[] =
    "CREATE INDEX `docstore_idx_doc_id` IF NOT EXISTS FOR (n:`__DOC__`) ON (n.`__id__`)";
const char kIndexStore[] =
    "CREATE INDEX `docstore_idx_doc_store_id` IF NOT EXISTS FOR (n:`__DOC__`) ON "
    "(n.`__store__`)";
const char kMetadata[] =
    "\nMERGE (m:__METADATA__ {\n\tsingleton_key: \"metadata\"\n})\nON CREATE SET "
    "m.storage_version = $storage_version\nRETURN m.storage_version as storage_version";
// There is no RETURN clause, so the outcome has no columns and no rows, only counters.
const char kStore[] =
    "\n\t\tMERGE (:__DOC__:__STORES__ {\n\t\t\t__store__: $store_id,\n\t\t\t__id__: $store_id, "
    "\n\t\t\t__coll_path__: \"stores\"\n\t\t})";
const char kProbe[] = "CREATE (n:_kiv_connectivity_check {verified: true}) RETURN n";
// $($coll_id) takes a label and relationship type from a parameter. The MATCH on the parent means
// nothing is created when the parent does not exist.
const char kCreate[] =
    "\nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ = "
    "$parent_doc_id\nCREATE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id))\nSET doc = "
    "$props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
    "$id,\n\tdoc.__create_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__update_time__ = "
    "datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as "
    "update_time";
// MERGE matches the whole pattern from the parent, so a document is reused only under the same
// parent. coalesce keeps an existing create time and takes the current time for a new node.
const char kSetHead[] =
    "\nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ = "
    "$parent_doc_id\nMERGE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id) {\n\t__store__: "
    "$store,\n\t__coll_path__: $coll_path,\n\t__id__: $id\n})\nWITH doc, "
    "coalesce(doc.__create_time__, datetime({timezone: 'UTC'})) AS targetCreateTime";
// Starts with a comma so that it extends the WITH of kSetHead. A key is masked when it equals a
// mask path or starts with that path plus a dot: mask path "m" takes "m" and "m.x" but not "mx".
const char kMask[] =
    ", [k IN keys(doc) WHERE any(m IN $mask_paths WHERE k = m OR k STARTS WITH m + '.')] AS "
    "mask_keys\nFOREACH (k IN mask_keys | SET doc[k] = null)";
// op is "=" to replace every property or "+=" to merge them. create_time names the value the
// preceding WITH computed, either targetCreateTime or createTime. The system fields are written
// after $props in the same SET.
std::string SetTail(const char* op, const char* create_time) {
  return std::string("\nSET doc ") + op +
         " $props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
         "$id,\n\tdoc.__update_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__create_time__ = " +
         create_time + "\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as update_time";
}
const char kUpdateHead[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\tdoc.__id__ "
    "= $id";
// Appended to the WHERE of kUpdateHead. A mismatched time makes the MATCH find nothing, so the
// statement returns no rows rather than an error.
const char kPrecondition[] = " AND doc.__update_time__ = $update_time";
const char kUpdateWith[] = "\nWITH doc, doc.__create_time__ AS createTime";
const char kTransformTail[] =
    "\nSET doc.__update_time__ = datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, "
    "doc.__update_time__ as update_time";
// Ends in a space so that an extra "AND ..." condition can be appended directly.
const char kDeleteHead[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND doc.__id__ = "
    "$id ";
// The variable-length match walks every relationship below doc, and doc repeats once per
// descendant path.
const char kDeleteTail[] =
    "\nOPTIONAL MATCH (doc)-[*]->(descendant)\nDETACH DELETE descendant\nDETACH DELETE doc";
const char kRead[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\tdoc.__id__ "
    "= $id\nRETURN properties(doc) as doc";
const char kList[] =
    "MATCH (doc:__DOC__:$($coll_id)) WHERE doc.__coll_path__=$coll_path\nORDER BY "
    "doc.__id__\nRETURN doc {.`__id__`,.`__coll_path__`,.`__store__`,.`__create_time__`,.`__"
    "update_time__`} as doc";
// DISTINCT collapses several relationships of one type into one row per collection name.
const char kCollections[] =
    "MATCH (d:__DOC__:$($coll_id))-[r]->() WHERE\nd.__coll_path__ = $coll_path AND\nd.__id__ = "
    "$id \nRETURN DISTINCT type(r) as coll_id";

// The document database: Doc and Bare run here, while Sys runs against the system database.
const std::string kDb = "kivstore";

// Parameters of a document path p1/.../pn, as the back end computes them.
Map PathParams(const std::vector<std::string>& p) {
  // Paths alternate collection and id and have at least four parts. For {stores,s1,dashboards,d1},
  // n is 4, so the parent is the store node (coll_path "stores", id "s1"), coll_id is
  // "dashboards", coll_path is "stores/s1/dashboards" and id is "d1". For six parts
  // {stores,s1,c,a,d,b}, the parent is coll_path join(3) = "stores/s1/c" with id "a", coll_id is
  // "d", coll_path is "stores/s1/c/a/d" and id is "b".
  size_t n = p.size();
  auto join = [&](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + p[i];
    return out;
  };
  Map m;
  m["parent_doc_coll_path"] = Value(n < 6 ? std::string("stores") : join(n - 3));
  m["parent_doc_id"] = Value(n < 6 ? p[1] : p[n - 3]);
  m["coll_id"] = Value(p[n - 2]);
  m["store"] = Value(p[1]);
  m["coll_path"] = Value(join(n - 1));
  m["id"] = Value(p[n - 1]);
  return m;
}

// Returns a copy of m with k set, so one base map can feed several calls.
Map With(Map m, const std::string& k, Value v) {
  m[k] = std::move(v);
  return m;
}

class StatementsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Follows the back end's start-up order: the components check, database creation, constraints
  // and indexes sent bare, the metadata node, and the store node s1 that every top-level document
  // hangs under. A created() of 1 proves that s1 is new in each fresh engine.
  void SetUp() override {
    engine_ = std::move(Engine::Open(TestOptions())).value();
    ASSERT_TRUE(Sys(kComponents).ok());
    ASSERT_TRUE(Sys(kCreateDatabase, {{"name", Value(kDb)}}).ok());
    for (const char* s : {kPathConstraint, kMetadataConstraint}) ASSERT_TRUE(Bare(s).ok());
    for (const char* s : {kIndexCollPath, kIndexId, kIndexStore}) ASSERT_TRUE(Bare(s).ok());
    ASSERT_TRUE(Doc(kMetadata, {{"storage_version", Value("v1")}}).ok());
    ASSERT_EQ(Doc(kStore, {{"store_id", Value("s1")}}).created(), 1);
  }

  // With the parameter's prefix ("", "CYPHER 5 ", "CYPHER 5 PROFILE ").
  Outcome Doc(const std::string& text, Map params = {}) {
    return RunAuto(*engine_, kDb, GetParam() + text, std::move(params));
  }
  Outcome Sys(const std::string& text, Map params = {}) {
    return RunAuto(*engine_, "system", GetParam() + text, std::move(params));
  }
  // Schema statements run without the prefix in every variant.
  Outcome Bare(const std::string& text, Map params = {}) {
    return RunAuto(*engine_, kDb, text, std::move(params));
  }

  // The props map becomes the document's properties through SET doc = $props in kCreate.
  Outcome Create(const std::vector<std::string>& path, Map props) {
    return Doc(kCreate, With(PathParams(path), "props", Value(std::move(props))));
  }
  // An empty map stands for a missing document; the row's only column is properties(doc).
  Map Read(const std::vector<std::string>& path) {
    Map p = PathParams(path);
    Outcome o =
        Doc(kRead, {{"coll_id", p["coll_id"]}, {"coll_path", p["coll_path"]}, {"id", p["id"]}});
    EXPECT_TRUE(o.ok()) << o.error().Message();
    if (o.rows.size() != 1) return {};
    return *o.rows[0][0].Get<Map>();
  }

  std::unique_ptr<Engine> engine_;
};

// Test names may hold only letters, digits and underscores, so the empty prefix cannot name its
// case; each index gets a fixed name instead.
INSTANTIATE_TEST_SUITE_P(Prefixes, StatementsTest,
                         ::testing::Values("", "CYPHER 5 ", "CYPHER 5 PROFILE "),
                         [](const auto& info) {
                           return info.index == 0   ? std::string("Bare")
                                  : info.index == 1 ? std::string("Cypher5")
                                                    : std::string("Profile");
                         });

TEST_P(StatementsTest, ComponentsRow) {
  // The columns come in YIELD order, and the statement yields exactly one row.
  Outcome o = Sys(kComponents);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.columns, (std::vector<std::string>{"name", "edition", "versions"}));
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.at(0, "name"), Value("Orvane Kernel"));
  EXPECT_EQ(o.at(0, "edition"), Value("altus"));
  EXPECT_EQ(o.at(0, "versions"), Value(List{Value("5.26.0")}));
}

TEST_P(StatementsTest, DatabasesShowAndCreate) {
  EXPECT_EQ(Sys(kShowDatabase, {{"name", Value("other")}}).rows.size(), 0u);
  EXPECT_EQ(Sys(kShowDatabase, {{"name", Value(kDb)}}).rows.size(), 1u);
  // kDb already exists from SetUp, so creating it again must fail with the existing-database code.
  Outcome again = Sys(kCreateDatabase, {{"name", Value(kDb)}});
  EXPECT_EQ(again.code(), "Orv.ClientError.Database.ExistingDatabaseFound");
  ASSERT_TRUE(Sys(kCreateDatabase, {{"name", Value("other")}}).ok());
  // WAIT: the new database takes statements at once.
  EXPECT_TRUE(RunAuto(*engine_, "other", kMetadata, {{"storage_version", Value("v1")}}).ok());
  // A database that was never created is reported as not found, not as an empty result.
  EXPECT_EQ(RunAuto(*engine_, "missing", "RETURN 1 AS x").code(),
            "Orv.ClientError.Database.DatabaseNotFound");
}

TEST_P(StatementsTest, SchemaIsIdempotentAndListed) {
  // Every statement here already ran in SetUp; IF NOT EXISTS lets the repeat succeed without
  // change.
  for (const char* s : {kPathConstraint, kMetadataConstraint, kIndexCollPath, kIndexId}) {
    EXPECT_TRUE(Bare(s).ok()) << s;
  }
  Outcome o = Bare(kListIndexes, {{"prefix", Value("docstore_idx_")}});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o.columns, (std::vector<std::string>{"name", "labelsOrTypes", "properties", "type"}));
  // Three free indexes; the two indexes backing constraints are filtered out.
  ASSERT_EQ(o.rows.size(), 3u);
  EXPECT_EQ(o.at(0, "name"), Value("docstore_idx_doc_coll_path"));
  EXPECT_EQ(o.at(0, "labelsOrTypes"), Value(List{Value("__DOC__")}));
  EXPECT_EQ(o.at(0, "properties"), Value(List{Value("__coll_path__")}));
  EXPECT_EQ(o.at(0, "type"), Value("RANGE"));
  // IF EXISTS lets the second drop succeed on an index that is already gone.
  EXPECT_TRUE(Bare("DROP INDEX `docstore_idx_doc_id` IF EXISTS").ok());
  EXPECT_TRUE(Bare("DROP INDEX `docstore_idx_doc_id` IF EXISTS").ok());
  EXPECT_EQ(Bare(kListIndexes, {{"prefix", Value("docstore_idx_")}}).rows.size(), 2u);
  EXPECT_TRUE(Bare("CREATE TEXT INDEX `docstore_idx_t` IF NOT EXISTS FOR (n:`__DOC__`) ON "
                   "(n.`title`)")
                  .ok());
  // Waits until the indexes are usable, so every state read next should be ONLINE.
  EXPECT_TRUE(Bare("CALL db.awaitIndexes(20)").ok());
  Outcome states = Bare("SHOW INDEXES YIELD name, state");
  ASSERT_EQ(states.rows.size(), 5u);  // two backing indexes and three free ones
  for (const auto& row : states.rows) EXPECT_EQ(row[1], Value("ONLINE"));
  Outcome owned = Bare(
      "SHOW INDEXES YIELD name, owningConstraint WHERE owningConstraint IS NOT NULL RETURN name");
  ASSERT_EQ(owned.rows.size(), 2u);
  EXPECT_EQ(owned.rows[0][0], Value("docstore_doc_path"));
}

TEST_P(StatementsTest, MetadataAndStoreMerge) {
  // ON CREATE SET runs only when MERGE creates the node, so the v1 from SetUp stays and v2 is
  // ignored.
  Outcome again = Doc(kMetadata, {{"storage_version", Value("v2")}});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_EQ(again.at(0, "storage_version"), Value("v1"));
  EXPECT_EQ(again.created(), 0);
  Outcome store = Doc(kStore, {{"store_id", Value("s1")}});
  EXPECT_TRUE(store.columns.empty());
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(store.created(), 0);
  // A new store id gives a new node.
  EXPECT_EQ(Doc(kStore, {{"store_id", Value("s2")}}).created(), 1);
}

TEST_P(StatementsTest, ProbeIsRolledBack) {
  // An explicit write transaction, not auto-commit, so the probe's node can be rolled back.
  auto tx = std::move(engine_->Begin(kDb, Admin(), AccessMode::kWrite)).value();
  Outcome o = RunIn(*tx, GetParam() + kProbe);
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o.rows.size(), 1u);
  const dbtype::Node* n = o.at(0, "n").Get<dbtype::Node>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Labels, std::vector<std::string>{"_kiv_connectivity_check"});
  EXPECT_EQ(n->Props.at("verified"), Value(true));
  EXPECT_FALSE(n->ElementId.empty());
  // After rollback, a fresh statement must not see the probe node.
  tx->Rollback();
  EXPECT_EQ(Doc("MATCH (n:_kiv_connectivity_check) RETURN n").rows.size(), 0u);
}

TEST_P(StatementsTest, CreateReadAndDuplicate) {
  Map props{{"title", Value("a")}, {"n", Value(int64_t{3})}, {"gone", Value()}};
  Outcome o = Create({"stores", "s1", "dashboards", "d1"}, props);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o.columns, (std::vector<std::string>{"nodeRef", "update_time"}));
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.created(), 1);
  EXPECT_TRUE(o.at(0, "nodeRef").Is<std::string>());
  const dbtype::DateTime* t = o.at(0, "update_time").Get<dbtype::DateTime>();
  ASSERT_NE(t, nullptr);
  // datetime({timezone: 'UTC'}) keeps its zone name through the result.
  EXPECT_EQ(t->zone().name(), "UTC");
  // Read goes through kRead with the same path, so this also checks coll_path and id as PathParams
  // computes them.
  Map doc = Read({"stores", "s1", "dashboards", "d1"});
  EXPECT_EQ(doc.at("title"), Value("a"));
  EXPECT_FALSE(doc.count("gone"));                                  // null entries are not stored
  EXPECT_EQ(doc.at("__create_time__"), doc.at("__update_time__"));  // one clock per statement
  EXPECT_EQ(doc.at("__coll_path__"), Value("stores/s1/dashboards"));

  // The duplicate fails when its rows are collected, not when it is run.
  auto cursor = engine_->RunAutoCommit(
      kDb, Admin(), AccessMode::kWrite, GetParam() + kCreate,
      With(PathParams({"stores", "s1", "dashboards", "d1"}), "props", Value(Map{})));
  // Running yields a cursor. Only fetching executes the CREATE and meets the uniqueness rule that
  // kPathConstraint puts on (__coll_path__, __id__).
  ASSERT_TRUE(cursor.ok());
  std::vector<std::vector<Value>> rows;
  bool more;
  base::Error err = (*cursor)->Fetch(base::Background(), 1000, &rows, &more);
  auto se = base::As<StatementError>(err);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->gql_status(), "22N79");
  EXPECT_EQ(se->classification(), "ClientError");
  // The failed statement left no second node behind.
  EXPECT_EQ(Doc("MATCH (d:dashboards) RETURN d").rows.size(), 1u);

  // Store "nope" does not exist, so the parent MATCH yields no rows and CREATE runs zero times,
  // without an error.
  Outcome orphan = Create({"stores", "nope", "dashboards", "d1"}, {});
  EXPECT_TRUE(orphan.ok());
  EXPECT_EQ(orphan.rows.size(), 0u);
  EXPECT_EQ(orphan.created(), 0);
}

TEST_P(StatementsTest, SetVariants) {
  std::vector<std::string> path{"stores", "s1", "dashboards", "d1"};
  Map base = PathParams(path);
  // On the first run MERGE creates the node, and coalesce gives it the current time as its create
  // time.
  Outcome first = Doc(std::string(kSetHead) + SetTail("=", "targetCreateTime"),
                      With(base, "props", Value(Map{{"a", Value(int64_t{1})}})));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first.created(), 1);
  Map created = Read(path);
  EXPECT_EQ(created.at("__create_time__"), created.at("__update_time__"));

  // Replace: everything not in the map goes; the create time stays.
  Outcome replace = Doc(std::string(kSetHead) + SetTail("=", "targetCreateTime"),
                        With(base, "props", Value(Map{{"b", Value(int64_t{2})}})));
  EXPECT_EQ(replace.created(), 0);
  Map replaced = Read(path);
  EXPECT_FALSE(replaced.count("a"));
  EXPECT_EQ(replaced.at("b"), Value(int64_t{2}));
  EXPECT_EQ(replaced.at("__create_time__"), created.at("__create_time__"));
  // Each statement takes a new clock reading, so the update time moves.
  EXPECT_NE(replaced.at("__update_time__"), created.at("__update_time__"));

  // Merge with null twins: a null entry removes the property.
  Doc(std::string(kSetHead) + SetTail("+=", "targetCreateTime"),
      With(base, "props", Value(Map{{"b", Value()}, {"c", Value("x")}})));
  // The merge kept c, removed b through its null entry and left the other keys as they were.
  Map merged = Read(path);
  EXPECT_FALSE(merged.count("b"));
  EXPECT_EQ(merged.at("c"), Value("x"));

  // The mask clause clears the masked keys and everything below them.
  Doc(std::string(kSetHead) + SetTail("+=", "targetCreateTime"),
      With(base, "props",
           Value(Map{{"m.x", Value(int64_t{1})},
                     {"m.y", Value(int64_t{1})},
                     {"mx", Value(int64_t{1})},
                     {"m", Value(int64_t{1})}})));
  // Trace: mask path "m" selects keys "m", "m.x" and "m.y" (equal to it, or starting with "m."),
  // while "mx" stays. FOREACH nulls the selected keys before SET += adds k.
  Outcome masked = Doc(std::string(kSetHead) + kMask + SetTail("+=", "targetCreateTime"),
                       With(With(base, "props", Value(Map{{"k", Value(true)}})), "mask_paths",
                            Value(List{Value("m")})));
  ASSERT_TRUE(masked.ok()) << masked.error().Message();
  Map after = Read(path);
  EXPECT_FALSE(after.count("m"));
  EXPECT_FALSE(after.count("m.x"));
  EXPECT_FALSE(after.count("m.y"));
  EXPECT_EQ(after.at("mx"), Value(int64_t{1}));
  EXPECT_EQ(after.at("k"), Value(true));

  // A MERGE under another parent that would duplicate (coll_path, id) fails.
  Create({"stores", "s1", "other", "o1"}, {});
  // Six parts put the parent at o1 under stores/s1/other; coll_path is then forced to the one d1
  // already has under dashboards.
  Map clash = PathParams({"stores", "s1", "other", "o1", "dashboards", "d1"});
  clash["coll_path"] = Value("stores/s1/dashboards");
  // The MERGE pattern needs a relationship from o1, which d1 lacks, so MERGE creates a second node
  // with the same (coll_path, id) and the constraint rejects it.
  Outcome dup = Doc(std::string(kSetHead) + SetTail("=", "targetCreateTime"),
                    With(clash, "props", Value(Map{})));
  EXPECT_EQ(dup.gql(), "22N79");
}

TEST_P(StatementsTest, UpdateWithNanosecondPrecondition) {
  std::vector<std::string> path{"stores", "s1", "dashboards", "d1"};
  Outcome c = Create(path, {{"a", Value(int64_t{1})}});
  // The exact update time that Create wrote, used below as the precondition.
  dbtype::DateTime t = *c.at(0, "update_time").Get<dbtype::DateTime>();
  Map p = PathParams(path);
  // store is passed because SetTail writes __store__; update_time is added per call below.
  Map params{{"coll_id", p["coll_id"]},
             {"coll_path", p["coll_path"]},
             {"id", p["id"]},
             {"store", p["store"]},
             {"props", Value(Map{{"a", Value(int64_t{2})}})}};
  std::string update =
      std::string(kUpdateHead) + kPrecondition + kUpdateWith + SetTail("=", "createTime");
  // Differs from the stored time by one nanosecond only, so the comparison must keep full
  // precision.
  dbtype::DateTime off_by_one(t.unix_seconds(), t.nanosecond() + 1, t.zone());
  // A failed precondition matches nothing: zero rows and no error.
  EXPECT_EQ(Doc(update, With(params, "update_time", Value(off_by_one))).rows.size(), 0u);
  Outcome ok = Doc(update, With(params, "update_time", Value(t)));
  ASSERT_EQ(ok.rows.size(), 1u);
  EXPECT_EQ(Read(path).at("a"), Value(int64_t{2}));
  // createTime from kUpdateWith carries the original create time through the replace.
  EXPECT_EQ(Read(path).at("__create_time__"), Value(t));

  // Transform only, without and with the (now stale) precondition.
  Map tparams{{"coll_id", p["coll_id"]}, {"coll_path", p["coll_path"]}, {"id", p["id"]}};
  // Bumping the update time makes t stale, so the guarded transform that follows finds nothing.
  Outcome bump = Doc(std::string(kUpdateHead) + kTransformTail, tparams);
  ASSERT_EQ(bump.rows.size(), 1u);
  EXPECT_EQ(Doc(std::string(kUpdateHead) + kPrecondition + kTransformTail,
                With(tparams, "update_time", Value(t)))
                .rows.size(),
            0u);

  // Field transforms by element id, several SET clauses, keys with dots.
  Outcome fields =
      Doc("MATCH (n) WHERE elementId(n) = $nodeRef\nSET n.`update_time` = datetime({timezone: "
          "'UTC'})\nSET n.`meta.touched` = datetime({timezone: 'UTC'})",
          {{"nodeRef", bump.at(0, "nodeRef")}});
  // Both datetime() calls belong to one statement and read the same clock, so the two values
  // compare equal; the backticks keep "meta.touched" as one flat key.
  ASSERT_TRUE(fields.ok()) << fields.error().Message();
  Map doc = Read(path);
  EXPECT_TRUE(doc.at("update_time").Is<dbtype::DateTime>());
  EXPECT_EQ(doc.at("meta.touched"), doc.at("update_time"));
}

TEST_P(StatementsTest, DeleteCascade) {
  // The tree: a has child b in collection d, and b has children x and y in collection e; z is a
  // sibling of a.
  Create({"stores", "s1", "c", "a"}, {});
  Create({"stores", "s1", "c", "a", "d", "b"}, {});
  Create({"stores", "s1", "c", "a", "d", "b", "e", "x"}, {});
  Create({"stores", "s1", "c", "a", "d", "b", "e", "y"}, {});
  Create({"stores", "s1", "c", "z"}, {});
  Map p = PathParams({"stores", "s1", "c", "a"});
  Map params{{"coll_id", p["coll_id"]}, {"coll_path", p["coll_path"]}, {"id", p["id"]}};
  Outcome o = Doc(std::string(kDeleteHead) + kDeleteTail, params);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Four nodes: a, b, x and y. The OPTIONAL MATCH gives three rows (to b, x and y), each deleting
  // doc again, yet each node counts once.
  EXPECT_EQ(o.deleted(), 4);
  EXPECT_EQ(Doc("MATCH (n:__DOC__) RETURN n").rows.size(), 2u);  // the store and z
  // A second run finds no document, so nothing is deleted.
  EXPECT_EQ(Doc(std::string(kDeleteHead) + kDeleteTail, params).deleted(), 0);
  // A leaf: OPTIONAL MATCH gives a null descendant, which DETACH DELETE skips.
  Map z = PathParams({"stores", "s1", "c", "z"});
  // The precondition time differs from z's update time, so the MATCH fails and z stays.
  Outcome leaf =
      Doc(std::string(kDeleteHead) + "AND doc.__update_time__ = $update_time" + kDeleteTail,
          {{"coll_id", z["coll_id"]},
           {"coll_path", z["coll_path"]},
           {"id", z["id"]},
           {"update_time", Value(dbtype::DateTime(1, 0))}});
  EXPECT_EQ(leaf.deleted(), 0);
  EXPECT_EQ(Doc(std::string(kDeleteHead) + kDeleteTail,
                {{"coll_id", z["coll_id"]}, {"coll_path", z["coll_path"]}, {"id", z["id"]}})
                .deleted(),
            1);
}

TEST_P(StatementsTest, ListAndCollections) {
  // Created out of order, so the ORDER BY in kList is what sorts the ids.
  for (const char* id : {"b", "c", "a"}) Create({"stores", "s1", "dashboards", id}, {});
  Create({"stores", "s1", "widgets", "w"}, {});
  Outcome list =
      Doc(kList, {{"coll_id", Value("dashboards")}, {"coll_path", Value("stores/s1/dashboards")}});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list.rows.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& row : list.rows) {
    const Map& m = *row[0].Get<Map>();
    // The projection keeps just the five named system fields.
    EXPECT_EQ(m.size(), 5u);
    EXPECT_TRUE(m.at("__create_time__").Is<dbtype::DateTime>());
    ids.push_back(*m.at("__id__").Get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // The store node carries label __STORES__, coll_path "stores" and id "s1" from kStore, so its
  // outgoing relationship types are the top-level collections.
  Outcome colls =
      Doc(kCollections,
          {{"coll_id", Value("__STORES__")}, {"coll_path", Value("stores")}, {"id", Value("s1")}});
  ASSERT_TRUE(colls.ok()) << colls.error().Message();
  std::set<std::string> names;
  for (const auto& row : colls.rows) names.insert(*row[0].Get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"dashboards", "widgets"}));
  // Four relationships lead to three dashboards and one widget, which gives two rows after
  // DISTINCT.
  EXPECT_EQ(colls.rows.size(), 2u);
}

TEST_P(StatementsTest, StructuredQueryExamples) {
  // A fixed base time plus s seconds, so the test values are ordered by s.
  auto at = [](int64_t s) { return Value(dbtype::DateTime(1700000000 + s, 0)); };
  struct Dash {
    const char* id;
    const char* deployment;
    bool priv;
    List principals;
    Value update_time;
  };
  std::vector<Dash> dashes = {
      {"d1", "dep", false, {}, at(10)},           {"d2", "dep", true, {Value("u1")}, at(20)},
      {"d3", "dep", true, {Value("u2")}, at(20)}, {"d4", "other", false, {}, at(30)},
      {"d5", "dep", true, {}, Value()},
  };
  for (const Dash& d : dashes) {
    Map props{{"deployment_id", Value(d.deployment)},
              {"private", Value(d.priv)},
              {"policy_principals", Value(d.principals)},
              {"data.title", Value(d.id)}};
    // d5 stores no update_time, and q2's IS NOT NULL test, together with the missing __encoded__
    // twin, leaves it out.
    if (!d.update_time.is_null()) props["update_time"] = d.update_time;
    ASSERT_TRUE(Create({"stores", "s1", "dashboards", d.id}, props).ok());
  }
  std::string q1 =
      "MATCH (doc:__DOC__:`dashboards`) WHERE doc.__coll_path__=$coll_path\n AND "
      "((doc.`deployment_id` = $p1 AND (doc.`private` = $p2 OR any(v IN $p3 WHERE v IN "
      "doc.`policy_principals`))))\nORDER BY doc.`__id__` ASCENDING\nRETURN properties(doc) as "
      "doc";
  Outcome o1 = Doc(q1, {{"coll_path", Value("stores/s1/dashboards")},
                        {"p1", Value("dep")},
                        {"p2", Value(false)},
                        {"p3", Value(List{Value("u1"), Value("u9")})}});
  ASSERT_TRUE(o1.ok()) << o1.error().Message();
  std::vector<std::string> ids;
  for (const auto& row : o1.rows)
    ids.push_back(*row[0].Get<Map>()->at("__id__").Get<std::string>());
  // d1 matches as public in dep; d2 is private but lists u1; d3 lists only u2; d4 is in other; d5
  // is private with no principals.
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2"}));

  std::string q2 =
      "MATCH (doc:__DOC__:`dashboards`) WHERE doc.__coll_path__=$coll_path\n AND "
      "(doc.`deployment_id` = $p1 AND (doc.`update_time` IS NOT NULL OR "
      "doc.`update_time.__encoded__` <> 'null'))\n AND ((doc.`update_time` < $p2) OR "
      "(doc.`update_time` = $p3 AND doc.`__id__` < $p4))\nORDER BY doc.`update_time` "
      "DESCENDING, doc.`__id__` DESCENDING\nSKIP 0\nLIMIT 10\nRETURN doc "
      "{.`__id__`,.`__coll_path__`,.`__store__`,.`__create_time__`,.`__update_time__`,.`data."
      "title`,.`data.title.__encoded__`} as doc";
  // The page cursor is (time 20, id d3); the sort descends by time, then by id.
  Outcome o2 = Doc(q2, {{"coll_path", Value("stores/s1/dashboards")},
                        {"p1", Value("dep")},
                        {"p2", at(20)},
                        {"p3", at(20)},
                        {"p4", Value("d3")}});
  ASSERT_TRUE(o2.ok()) << o2.error().Message();
  ids.clear();
  for (const auto& row : o2.rows) {
    const Map& m = *row[0].Get<Map>();
    EXPECT_TRUE(m.count("data.title.__encoded__"));  // a missing property is a null entry
    EXPECT_TRUE(m.at("data.title.__encoded__").is_null());
    ids.push_back(*m.at("__id__").Get<std::string>());
  }
  // d3 is the cursor itself; d2 shares its time with a smaller id; d1 is older.
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d1"}));
  // The worked example's SKIP 20 pages past everything here.
  std::string skipped = q2;
  // 6 is the length of "SKIP 0".
  skipped.replace(skipped.find("SKIP 0"), 6, "SKIP 20");
  EXPECT_EQ(Doc(skipped, {{"coll_path", Value("stores/s1/dashboards")},
                          {"p1", Value("dep")},
                          {"p2", at(20)},
                          {"p3", at(20)},
                          {"p4", Value("d3")}})
                .rows.size(),
            0u);
}

TEST_P(StatementsTest, CurrentUser) {
  // Runs without the parameter's prefix, so all three cases check the same statement; the admin
  // user carries its own role and PUBLIC.
  Outcome o = RunAuto(*engine_, "system", "SHOW CURRENT USER");
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.at(0, "user"), Value("admin"));
  EXPECT_EQ(o.at(0, "roles"), Value(List{Value("admin"), Value("PUBLIC")}));
}

}  // namespace
}  // namespace graphd
