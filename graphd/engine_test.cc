// Engine behaviour: expression semantics through WHERE, ordering, transactions and isolation,
// plans and profiles, refusals, and durability across a crash.
#include "graphd/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

#include "graphd/test_util.h"

namespace graphd {
namespace {

using dbtype::List;
using dbtype::Map;

// A fresh engine for each test, opened with TestOptions() and holding one user database "db"
// beside "system"; the helpers run statements against "db" as Admin().
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open returns a Result; moving it out before value() lets the unique_ptr to the engine be
    // taken rather than copied.
    engine_ = std::move(Engine::Open(TestOptions())).value();
    // CREATE DATABASE is run on "system" because the engine takes database creation only there;
    // every later helper targets "db".
    ASSERT_TRUE(RunAuto(*engine_, "system", "CREATE DATABASE db").ok());
  }
  // Each call is one auto-commit statement on "db", so its changes are committed, or refused and
  // undone, as their own transaction.
  Outcome Run(const std::string& text, Map params = {}) {
    return RunAuto(*engine_, "db", text, std::move(params));
  }
  // An explicit write transaction; the caller commits or rolls it back, and dropping it rolls
  // back, since the Transaction destructor does so while it is open.
  std::unique_ptr<Transaction> Begin() {
    return std::move(engine_->Begin("db", Admin(), AccessMode::kWrite)).value();
  }
  // Counts nodes by fetching one row per match; the label is pasted into the text, so it has to be
  // a plain label name.
  int64_t Count(const std::string& label) {
    return static_cast<int64_t>(Run("MATCH (n:" + label + ") RETURN n").rows.size());
  }

  std::unique_ptr<Engine> engine_;
};

// Each condition goes into WHERE after a one-row WITH, so true keeps that row and false or null
// drops it; the NOT variants tell null from false, since NOT null is still null.
TEST_F(EngineTest, ExpressionSemanticsInWhere) {
  struct Case {
    const char* condition;
    Map params;
    bool kept;
  };
  // Trace of one pair: "$x IN [1, null]" with x = 2 finds no match but meets a null, so it is null
  // and drops the row, and NOT of that null drops it too; with x = 1 the match gives true.
  const Case cases[] = {
      {"null IS :: FLOAT", {}, true},
      {"1.5 IS :: FLOAT", {}, true},
      {"1 IS :: FLOAT", {}, false},
      {"null IS :: FLOAT NOT NULL", {}, false},
      {"[1] <> 'null'", {}, true},
      {"[1] = 'null'", {}, false},
      {"1 = 1.0", {}, true},
      {"'a' < 1", {}, false},
      {"NOT ('a' < 1)", {}, false},  // null stays null under NOT
      {"$x IN [1, null]", {{"x", Value(int64_t{2})}}, false},
      {"NOT $x IN [1, null]", {{"x", Value(int64_t{2})}}, false},
      {"$x IN [1, null]", {{"x", Value(int64_t{1})}}, true},
      {"NOT $x IN $p", {{"x", Value(int64_t{3})}, {"p", Value(List{Value(int64_t{1})})}}, true},
      {"NOT $x IN $p", {{"x", Value(int64_t{1})}, {"p", Value(List{Value(int64_t{1})})}}, false},
      {"$x IN null", {{"x", Value(int64_t{1})}}, false},
      {"NOT (1 IN null)", {}, false},
      {"any(v IN [] WHERE v = 1)", {}, false},
      {"NOT any(v IN [] WHERE v = 1)", {}, true},
      {"any(v IN $p WHERE v IN ['b', 'c'])", {{"p", Value(List{Value("a"), Value("c")})}}, true},
      {"'abc' STARTS WITH 'ab'", {}, true},
      {"NOT (1 STARTS WITH 'a')", {}, false},
      {"'a' + '.' = 'a.'", {}, true},
      {"null = null", {}, false},
      {"NOT (null = null)", {}, false},
      {"null <> 1", {}, false},
      {"true OR null", {}, true},
      {"NOT (false AND null)", {}, true},
      {"0.0/0.0 = 0.0/0.0", {}, false},
      {"NOT (0.0/0.0 < 1)", {}, true},  // NaN comparisons are false, not null
      {"CASE WHEN 1.5 IS :: FLOAT THEN isNaN(1.5) ELSE false END = false", {}, true},
      {"[1, 2] = [1, 2.0]", {}, true},
      {"NOT ([1, null] = [1, 2])", {}, false},
      {"{a: 1} = {a: 1.0}", {}, true},
      {"$t1 = $t2",
       {{"t1", Value(dbtype::DateTime(5, 7))},
        {"t2", Value(dbtype::DateTime(5, 7, dbtype::Zone::Fixed(3600)))}},
       true},
      {"$t1 < $t2",
       {{"t1", Value(dbtype::DateTime(5, 7))}, {"t2", Value(dbtype::DateTime(5, 8))}},
       true},
      {"$t1 = $t2",
       {{"t1", Value(dbtype::DateTime(5, 7))}, {"t2", Value(dbtype::DateTime(5, 8))}},
       false},
      {"'b' > 'a' AND 'é' > 'z'", {}, true},
      {"false < true", {}, true},
  };
  // Every case runs as its own auto-commit statement, so no case's state reaches the next.
  for (const Case& c : cases) {
    Outcome o = Run(std::string("WITH 1 AS one WHERE ") + c.condition + " RETURN one", c.params);
    // A condition that fails to parse or run stops the test, naming the condition and the engine's
    // message.
    ASSERT_TRUE(o.ok()) << c.condition << ": " << o.error().Message();
    EXPECT_EQ(o.rows.size(), c.kept ? 1u : 0u) << c.condition;
  }
}

TEST_F(EngineTest, IndexSeekFiltersAsAScanDoes) {
  // :D is found through its constraint's index, :E (the same nodes) by a label scan; the rest of
  // WHERE must keep the same rows and raise the same errors either way, whether the result is
  // streamed or (ordered) made whole.
  ASSERT_TRUE(Run("CREATE CONSTRAINT c FOR (d:D) REQUIRE (d.p, d.i) IS UNIQUE").ok());
  // The same three nodes are made under :D and :E, so the only difference between the two reads is
  // whether the constraint's index finds them.
  for (const char* label : {"D", "E"}) {
    ASSERT_TRUE(Run(std::string("CREATE (:") + label + " {p: 'a', i: '1', x: 1}), (:" + label +
                    " {p: 'a', i: '2', x: 't'}), (:" + label + " {p: 1, i: 1, x: 2})")
                    .ok());
  }
  struct Case {
    const char* where;
    size_t rows;
    bool fails;
  };
  // Example: "d.p = 1 AND d.i = 1.0" must find the integer node by seek as a scan does, because 1
  // = 1.0 holds in this engine's equality.
  const Case cases[] = {
      {"d.p = 'a' AND d.i = '1'", 1, false},
      {"d.i = '1' AND d.p = 'a' AND d.x > 0", 1, false},
      {"d.p = 'a' AND d.i = '1' AND d.x = 2", 0, false},
      {"d.p = 'a' AND d.i = '2' AND d.x = 1", 0, false},
      {"d.p = 'a' AND d.p = 'b' AND d.i = '1'", 0, false},
      {"d.p = 1 AND d.i = 1.0", 1, false},
      {"d.p = 'a' AND d.i = '1' AND d.x", 0, true},                    // not a boolean
      {"d.p = 'a' AND d.i = '1' AND d.none = 1 AND d.x", 0, true},     // null goes on
      {"d.p = 'a' AND d.i = '1' AND d.x = 2 AND d.x", 0, false},       // false stops
      {"d.p = 'a' AND (d.i = '1' OR d.i = '2')", 2, false},
  };
  for (const Case& c : cases) {
    for (const char* label : {"D", "E"}) {
      // The empty tail leaves a streamed MATCH ... RETURN; the ORDER BY tail makes the result
      // whole, so both execution paths meet the same filter.
      for (const char* tail : {"", " ORDER BY x"}) {
        const std::string query =
            std::string("MATCH (d:") + label + ") WHERE " + c.where + " RETURN d.x AS x" + tail;
        Outcome o = Run(query);
        // Error and row count are checked separately: a failing query must also give no rows, not
        // a partial result.
        EXPECT_EQ(!o.ok(), c.fails) << query;
        EXPECT_EQ(o.rows.size(), c.rows) << query;
      }
    }
  }
}

// Seven nodes whose v values are of different kinds, one of them missing, so ORDER BY has to rank
// across kinds.
TEST_F(EngineTest, OrderByMixedKindsIsTotal) {
  ASSERT_TRUE(Run("CREATE (:T {k: 1, v: 2}), (:T {k: 2, v: 'b'}), (:T {k: 3}), "
                  "(:T {k: 4, v: 1.5}), (:T {k: 5, v: true}), (:T {k: 6, v: 'a'}), "
                  "(:T {k: 7, v: [1]})")
                  .ok());
  // Ties in v are broken by n.k; the dereference of Get<int64_t> relies on every k being an
  // integer.
  auto keys = [&](const char* dir) {
    Outcome o = Run(std::string("MATCH (n:T) RETURN n.k AS k ORDER BY n.v ") + dir + ", n.k");
    std::vector<int64_t> out;
    for (const auto& row : o.rows) out.push_back(*row[0].Get<int64_t>());
    return out;
  };
  // Read from the expected keys, ascending puts the list first, then strings 'a' and 'b', the
  // boolean, the numbers 1.5 and 2, and the missing value last.
  EXPECT_EQ(keys("ASC"), (std::vector<int64_t>{7, 6, 2, 5, 4, 1, 3}));   // null last
  // The descending order is the exact reverse of the ascending one, so the ranking is total and
  // consistent across directions.
  EXPECT_EQ(keys("DESC"), (std::vector<int64_t>{3, 1, 4, 5, 2, 6, 7}));  // null first
}

// A statement that fails partway through a transaction has to undo its own work, fail the
// transaction, and leave rollback to undo the earlier statement too.
TEST_F(EngineTest, FailedSecondStatementLeavesNothing) {
  ASSERT_TRUE(Run("CREATE CONSTRAINT u IF NOT EXISTS FOR (n:U) REQUIRE n.k IS UNIQUE").ok());
  ASSERT_TRUE(Run("CREATE (:U {k: 1})").ok());
  auto tx = Begin();
  EXPECT_TRUE(RunIn(*tx, "CREATE (:U {k: 2})").ok());
  // k 3 is created before the clash with the committed k 1, so the undo must cover work the
  // failing statement had already done.
  Outcome dup = RunIn(*tx, "CREATE (:U {k: 3}) CREATE (:U {k: 1})");
  // The uniqueness clash is reported with this GQL status wherever it appears in these tests.
  EXPECT_EQ(dup.gql(), "22N79");
  EXPECT_FALSE(dup.run_error);  // the statement ran; its rows failed
  EXPECT_TRUE(tx->failed());
  // The transaction has failed, so a statement that cannot itself fail is still refused.
  EXPECT_TRUE(RunIn(*tx, "RETURN 1 AS x").error());
  tx->Rollback();
  // Only the committed k 1 node is left: the first statement's k 2 and the failed statement's k 3
  // are both gone after the rollback.
  EXPECT_EQ(Count("U"), 1);
  // A constraint holds only over nodes that have every property.
  EXPECT_TRUE(Run("CREATE (:U), (:U)").ok());
  // Changing a key into a clash fails too, at the end of the statement.
  EXPECT_EQ(Run("MATCH (n:U) WHERE n.k IS NULL SET n.k = 1").gql(), "22N79");
  // Setting a key twice within one statement is judged by its final value only; 8 is held by no
  // other :U node.
  EXPECT_TRUE(Run("MATCH (n:U) WHERE n.k IS NULL WITH n LIMIT 1 SET n.k = 7 SET n.k = 8").ok());
}

// A uniqueness clash counts only if it is still present when a statement ends, not at each
// intermediate step.
TEST_F(EngineTest, UniquenessIsJudgedAtEachStatementsEnd) {
  ASSERT_TRUE(Run("CREATE CONSTRAINT u FOR (n:U) REQUIRE n.k IS UNIQUE").ok());
  ASSERT_TRUE(Run("CREATE (:U {k: 1}), (:W {k: 1})").ok());
  // A clash the statement itself resolves before it ends is no violation.
  EXPECT_TRUE(Run("CREATE (:U {k: 5}), (b:U {k: 5}) SET b.k = 6").ok());
  // A label that brings a node into the constraint's keys clashes like a property does.
  EXPECT_EQ(Run("MATCH (n:W) SET n:U").gql(), "22N79");
  // A statement after one that resolved its own clash is judged by what it does.
  auto tx = Begin();
  // k 9 and k 10 stand at this statement's end, so it succeeds although two nodes briefly shared k
  // 9.
  EXPECT_TRUE(RunIn(*tx, "CREATE (:U {k: 9}), (b:U {k: 9}) SET b.k = 10").ok());
  EXPECT_TRUE(RunIn(*tx, "CREATE (:U {k: 11})").ok());
  // Renaming 11 to 10 clashes with the k 10 node an earlier statement of the same transaction
  // made, so uncommitted nodes are part of the check.
  EXPECT_EQ(RunIn(*tx, "MATCH (n:U {k: 11}) SET n.k = 10").gql(), "22N79");
  tx->Rollback();
  // After the rollback :U holds k 1, 5 and 6, committed by auto-commit before this transaction
  // began, which makes 3 nodes.
  EXPECT_EQ(Count("U"), 3);
}

TEST_F(EngineTest, WideKeysAreIndexedAndUnique) {
  // Keys of more properties than the few the index keeps at hand while it reads a node's key.
  ASSERT_TRUE(
      Run("CREATE CONSTRAINT w FOR (n:K) REQUIRE (n.a, n.b, n.c, n.d, n.e) IS UNIQUE").ok());
  ASSERT_TRUE(Run("CREATE (:K {a: 1, b: 2, c: 3, d: 4, e: 5, v: 'x'})").ok());
  ASSERT_TRUE(Run("CREATE (:K {a: 1, b: 2, c: 3, d: 4, e: 6, v: 'y'})").ok());
  ASSERT_TRUE(Run("CREATE (:K {a: 1, b: 2, c: 3, d: 4, v: 'z'})").ok());  // not in the index
  // This repeats all five key values of the 'x' node and is refused.
  EXPECT_EQ(Run("CREATE (:K {a: 1, b: 2, c: 3, d: 4, e: 5})").gql(), "22N79");
  // Adding the missing e turns the 'z' node's key into the 'y' node's key, so a SET that completes
  // a key is checked as well.
  EXPECT_EQ(Run("MATCH (n:K {v: 'z'}) SET n.e = 6").gql(), "22N79");
  // An equality on every key property can be answered through the five-property index; only 'y'
  // has e = 6.
  Outcome o = Run(
      "MATCH (n:K) WHERE n.a = 1 AND n.b = 2 AND n.c = 3 AND n.d = 4 AND n.e = 6 RETURN n.v AS v");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.at(0, "v"), Value("y"));
}

TEST_F(EngineTest, DroppedTransactionRollsBackAndReleases) {
  {
    auto tx = Begin();
    ASSERT_TRUE(RunIn(*tx, "CREATE (:P {verified: true})").ok());
    // While the writer holds the database, a reader that cannot wait gets a transient error
    // and sees nothing.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The Context is cancelled before it is used, so any lock wait ends at once instead of
    // blocking the test.
    cancel();
    // A second transaction on the same database, in read mode, while the writer above holds the
    // exclusive lock.
    auto reader = std::move(engine_->Begin("db", Admin(), AccessMode::kRead)).value();
    auto cursor = std::move(reader->Run("MATCH (n:P) RETURN n", {})).value();
    std::vector<std::vector<Value>> rows;
    bool more;
    // The statement runs at its first fetch, so the lock wait and its transient error appear here,
    // not at Run.
    base::Error err = cursor->Fetch(ctx, -1, &rows, &more);
    auto se = base::As<StatementError>(err);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->classification(), "TransientError");
    EXPECT_TRUE(rows.empty());
  }  // the transaction is dropped without commit
  // Leaving the block destroyed the writer's transaction without a commit; its :P node is gone.
  EXPECT_EQ(Count("P"), 0);
  // The dropped transaction also gave up its lock: a new writer proceeds and commits without
  // waiting.
  auto tx = Begin();
  EXPECT_TRUE(RunIn(*tx, "CREATE (:P)").ok());
  EXPECT_TRUE(tx->Commit(base::Background()).ok());
  EXPECT_EQ(Count("P"), 1);
}

TEST_F(EngineTest, ReadModeAndReadOnlyUsersCannotWrite) {
  auto tx = std::move(engine_->Begin("db", Admin(), AccessMode::kRead)).value();
  // A read-mode transaction refuses an updating statement with AccessMode, even though Admin() may
  // write.
  EXPECT_EQ(RunIn(*tx, "CREATE (n)").code(), "Orv.ClientError.Statement.AccessMode");
  // A principal without write permission: user "reader", no roles, can_write false.
  Principal reader{"reader", {}, false};
  // Asking for write mode does not help: the principal's permission is checked too, so the
  // statement fails with Forbidden.
  Outcome o = Collect(engine_->RunAutoCommit("db", reader, AccessMode::kWrite,
                                             "CREATE (n:_kiv_connectivity_check) RETURN n", {}));
  EXPECT_EQ(o.code(), "Orv.ClientError.Security.Forbidden");
  // The refused CREATE left nothing behind, not even part of its work.
  EXPECT_EQ(Count("_kiv_connectivity_check"), 0);
}

// Shows which index the planner reports for a lookup, and that EXPLAIN plans without running the
// statement.
TEST_F(EngineTest, ProfileReportsIndexesAndExplainChangesNothing) {
  ASSERT_TRUE(Run("CREATE CONSTRAINT c FOR (d:D) REQUIRE (d.p, d.i) IS UNIQUE").ok());
  ASSERT_TRUE(Run("CREATE INDEX idx_p FOR (n:D) ON (n.p)").ok());
  ASSERT_TRUE(Run("CREATE (:D {p: 'x', i: '1'}), (:D {p: 'x', i: '2'})").ok());
  // Collects the UsedIndexes argument of every operator by walking the plan tree depth-first; each
  // operator map is expected to hold "args" and "children".
  auto used = [](const Value& plan) {
    std::vector<std::string> out;
    std::function<void(const Value&)> walk = [&](const Value& op) {
      const Map& m = *op.Get<Map>();
      const Map& args = *m.at("args").Get<Map>();
      if (auto it = args.find("UsedIndexes"); it != args.end()) {
        out.push_back(*it->second.Get<std::string>());
      }
      for (const Value& c : *m.at("children").Get<List>()) walk(c);
    };
    walk(plan);
    return out;
  };
  // With both key properties bound, the composite constraint's index c is chosen over the
  // one-property idx_p.
  Outcome both = Run("PROFILE MATCH (d:D) WHERE d.p = $p AND d.i = $i RETURN d.i AS i",
                     {{"p", Value("x")}, {"i", Value("2")}});
  ASSERT_TRUE(both.summary.profile);
  EXPECT_EQ(both.rows.size(), 1u);
  EXPECT_EQ(used(*both.summary.profile), std::vector<std::string>{"c"});
  const Map& root = *both.summary.profile->Get<Map>();
  EXPECT_EQ(root.at("operatorType"), Value("ProduceResults"));
  EXPECT_EQ(root.at("rows"), Value(int64_t{1}));
  EXPECT_TRUE(root.at("dbHits").Is<int64_t>());
  // With only p bound, c cannot be used as a seek and idx_p serves; the CYPHER 5 prefix is taken
  // as well.
  Outcome prefix = Run("CYPHER 5 PROFILE MATCH (d:D) WHERE d.p=$p ORDER BY d.i RETURN d.i AS i",
                       {{"p", Value("x")}});
  EXPECT_EQ(prefix.rows.size(), 2u);
  EXPECT_EQ(used(*prefix.summary.profile), std::vector<std::string>{"idx_p"});

  // EXPLAIN of a writing statement returns a plan and no rows, and its CREATE never runs, which
  // Count("E") confirms.
  Outcome explain =
      Run("EXPLAIN MATCH (d:D) WHERE d.p = $p CREATE (:E) RETURN d", {{"p", Value("x")}});
  ASSERT_TRUE(explain.ok()) << explain.error().Message();
  EXPECT_TRUE(explain.rows.empty());
  ASSERT_TRUE(explain.summary.plan);
  EXPECT_FALSE(explain.summary.profile);
  EXPECT_EQ(Count("E"), 0);
}

// Each text must fail with a StatementError classed ClientError; the list mixes malformed text,
// constructs outside the supported subset, unknown names, a missing parameter and refused property
// values.
TEST_F(EngineTest, RefusalsAreClientErrors) {
  const char* texts[] = {
      "UNWIND [1, 2] AS x RETURN x",
      "MATCH (n) RETURN count(*)",
      "MATCH (n) RETURN count(n) AS c",
      "MATCH (n) REMOVE n.a",
      "MATCH (n) RETURN n UNION MATCH (m) RETURN m",
      "CALL { MATCH (n) RETURN n } RETURN 1",
      "CALL db.labels()",
      "MATCH (n)",
      "MATCH (n RETURN n",
      "RETURN 'unterminated",
      "RETURN nosuch(1)",
      "CREATE USER bob SET PASSWORD 'x'",
      "MATCH p = (n)-->(m) RETURN p",
      "RETURN $missing AS x",
      "CREATE (n {m: {a: 1}})",
      "CREATE (n {m: [1, 'a']})",
      "CREATE (n)-[:A|B]->(m)",
      "MATCH (n) DELETE n RETURN 1 + 'a' AS x",
  };
  ASSERT_TRUE(Run("CREATE (:X)-[:R]->(:X)").ok());
  for (const char* text : texts) {
    Outcome o = Run(text);
    auto se = base::As<StatementError>(o.error());
    ASSERT_TRUE(se) << text;
    EXPECT_EQ(se->classification(), "ClientError") << text << ": " << se->code();
  }
  EXPECT_EQ(Count("X"), 2);
  // Plain DELETE of a connected node fails; DETACH DELETE removes it with its relationship.
  EXPECT_TRUE(Run("MATCH (n:X) DELETE n").error());
  Outcome detach = Run("MATCH (n:X) DETACH DELETE n");
  // DETACH DELETE reports both nodes and the single relationship between them.
  EXPECT_EQ(detach.deleted(), 2);
  EXPECT_EQ(detach.summary.counters.relationships_deleted, 1);
}

// Statements nested a little below the budget run; far past it (a few tens of KB of text) they
// are refused as syntax errors instead of exhausting the stack of the parser, the planner or the
// evaluator.
TEST_F(EngineTest, DeepStatementsAreRefusedWithinTheStack) {
  // Concatenates n copies of s to build deep nesting without recursion in the test itself.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Form {
    const char* name;
    std::function<std::string(int)> text;
  };
  // Each form nests one construct n deep; at 20000 the text is a few tens of KB, as the comment
  // above says.
  const Form forms[] = {
      {"sum", [&](int n) { return "RETURN 1" + repeat(" + 1", n) + " AS x"; }},
      {"product", [&](int n) { return "RETURN 1" + repeat(" * 1", n) + " AS x"; }},
      {"negations", [&](int n) { return "RETURN " + repeat("- ", n) + "1 AS x"; }},
      {"NOT", [&](int n) { return "RETURN " + repeat("NOT ", n) + "true AS x"; }},
      {"AND", [&](int n) { return "RETURN true" + repeat(" AND true", n) + " AS x"; }},
      {"OR", [&](int n) { return "RETURN false" + repeat(" OR false", n) + " AS x"; }},
      {"comparisons", [&](int n) { return "RETURN 1" + repeat(" <= 1", n) + " AS x"; }},
      {"IS NULL", [&](int n) { return "RETURN 1" + repeat(" IS NULL", n) + " AS x"; }},
      {"properties", [&](int n) { return "RETURN $m" + repeat(".a", n) + " AS x"; }},
      {"indexes", [&](int n) { return "RETURN $l" + repeat("[0]", n) + " AS x"; }},
      {"parentheses",
       [&](int n) { return "RETURN " + repeat("(", n) + "1" + repeat(")", n) + " AS x"; }},
      {"lists", [&](int n) { return "RETURN " + repeat("[", n) + "1" + repeat("]", n) + " AS x"; }},
      {"path", [&](int n) { return "MATCH (a)" + repeat("-->()", n) + " RETURN 1 AS x"; }},
      {"FOREACH",
       [&](int n) {
         // FOREACH over an empty list nests clauses rather than expressions and creates nothing at
         // any depth.
         return repeat("FOREACH (x IN [] | ", n) + "CREATE ()" + repeat(")", n);
       }},
  };
  // m and l let the property and index chains resolve at their first step, so the deep forms go
  // through real lookups.
  const Map params = {{"m", Value(Map{{"a", Value(int64_t{1})}})},
                      {"l", Value(List{Value(int64_t{0})})}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    // Just inside the limit a form may still fail for some other reason, but it must not be
    // refused as too deep.
    Outcome within = Run(f.text(kMaxNesting - 10), params);
    EXPECT_NE(within.code(), "Orv.ClientError.Statement.SyntaxError")
        << within.error().Message();
    Outcome past = Run(f.text(20000), params);
    EXPECT_EQ(past.code(), "Orv.ClientError.Statement.SyntaxError");
    // Every construct is refused with the same message, so all six stages share one depth check.
    EXPECT_EQ(past.error().Message(), "Expression nested too deeply");
  }
}

// A variable-length walk is as long as the graph allows, not limited by the stack.
TEST_F(EngineTest, VariableLengthWalksALongChain) {
  // The chain starts as a single node that is both first and last.
  ASSERT_TRUE(Run("CREATE (:C {first: true, last: true})").ok());
  // Each run moves the last mark: it clears the old last node and appends 400 relationships ending
  // in a new last node.
  std::string extend = "MATCH (t:C {last: true}) SET t.last = false CREATE (t)";
  for (int i = 0; i < 399; ++i) extend += "-[:N]->(:C)";
  extend += "-[:N]->(:C {last: true})";
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(Run(extend).ok());
  Outcome o = Run("MATCH (:C {first: true})-[*]->(b:C {last: true}) RETURN b.last AS x");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Only the final node keeps last = true, so the whole chain has to be walked to reach it, giving
  // one row.
  EXPECT_EQ(o.rows.size(), 1u);
}

TEST_F(EngineTest, ShowYieldChecksItsColumnsBeforeReturn) {
  for (const char* text : {"SHOW DATABASES YIELD nosuch RETURN nosuch",
                           "SHOW CURRENT USER YIELD x RETURN x",
                           "SHOW INDEXES YIELD name, nosuch AS n RETURN name"}) {
    // A YIELD naming a column the command lacks is a syntax error before RETURN is looked at, as
    // is YIELD on SHOW CURRENT USER here.
    Outcome o = RunAuto(*engine_, "system", text);
    EXPECT_EQ(o.code(), "Orv.ClientError.Statement.SyntaxError") << text;
  }
  Outcome good = RunAuto(*engine_, "system", "SHOW DATABASES YIELD name AS n RETURN n");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  // YIELD ... AS renames the column, and the result reports the new name.
  EXPECT_EQ(good.columns, std::vector<std::string>{"n"});
}

TEST_F(EngineTest, LiteralsVersionsLabelsAndTextsFromOutside) {
  ASSERT_TRUE(Run("CREATE (:L)").ok());
  // A parameter that arrived unreadable, carrying its kind and the reason; using it must be
  // refused as an argument error.
  dbtype::InvalidValue unreadable{"utcDateTimeNamedZone", base::New("unknown time zone Mars/Base")};
  struct Case {
    std::string text;
    Map params;
    std::string code;  // "" for success
  };
  // The minimum int64 is accepted only as a negative literal, and one past either bound is a
  // syntax error; a dynamic label must be a string; byte strings the engine refuses as text fail
  // in the statement text and in parameters.
  const std::vector<Case> cases = {
      {"RETURN -9223372036854775808 AS x", {}, ""},
      {"RETURN 9223372036854775808 AS x", {}, "Orv.ClientError.Statement.SyntaxError"},
      {"RETURN -9223372036854775809 AS x", {}, "Orv.ClientError.Statement.SyntaxError"},
      {"CYPHER 5 RETURN 1 AS x", {}, ""},
      {"CYPHER 25 RETURN 1 AS x", {}, "Orv.ClientError.Statement.NotSupported"},
      {"CYPHER 5.5 RETURN 1 AS x", {}, "Orv.ClientError.Statement.NotSupported"},
      {"MATCH (n:$($l)) RETURN n", {{"l", Value(int64_t{1})}}, "Orv.ClientError.Statement.TypeError"},
      {"MATCH (n:$($l)) RETURN n", {{"l", Value(List{Value(true)})}},
       "Orv.ClientError.Statement.TypeError"},
      {"MATCH (n:$($l)) RETURN n", {{"l", Value("L")}}, ""},
      {"RETURN 'caf\xc3' AS x", {}, "Orv.ClientError.Statement.SyntaxError"},
      {"RETURN $s AS x", {{"s", Value("caf\xc3")}}, "Orv.ClientError.Statement.ArgumentError"},
      {"RETURN $m AS x", {{"m", Value(Map{{"k", Value(List{Value("\xff")})}})}},
       "Orv.ClientError.Statement.ArgumentError"},
      {"RETURN $m AS x", {{"m", Value(Map{{"\xff", Value(int64_t{1})}})}},
       "Orv.ClientError.Statement.ArgumentError"},
      {"RETURN $d AS x", {{"d", Value(unreadable)}}, "Orv.ClientError.Statement.ArgumentError"},
      {"RETURN $s AS x", {{"s", Value("caf\xc3\xa9")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = Run(c.text, c.params);
    // An empty code means success, so the message is printed only when the statement failed.
    EXPECT_EQ(o.code(), c.code) << (o.ok() ? "" : o.error().Message());
    // Values from outside are refused before the statement runs, not at its first fetch.
    if (c.code == "Orv.ClientError.Statement.ArgumentError") {
      EXPECT_TRUE(o.run_error);
    }
  }
  // The literal yields exactly int64 min, so the minus belongs to the literal; negating
  // 9223372036854775808 would overflow, as the second case shows.
  EXPECT_EQ(Run("RETURN -9223372036854775808 AS x").at(0, "x"),
            Value(std::numeric_limits<int64_t>::min()));
}

// Every kind of change a transaction makes to existing data is undone by its rollback.
TEST_F(EngineTest, RollbackRestoresWhatWasThere) {
  // One :K node with a and c, a relationship with w, and an :L node with n: every kind of change
  // below has something to undo.
  ASSERT_TRUE(Run("CREATE (:K {a: 1, c: 'kept'})-[:R {w: 1}]->(:L {n: 2})").ok());
  // One row summarising all the state the changes touch; deleting r or l would make it return no
  // rows, so the comparison catches that as well.
  const std::string state =
      "MATCH (k:K)-[r:R]->(l:L) RETURN k.a AS a, k.b AS b, k.c AS c, labels(k) AS labels, r.w AS w, "
      "l.n AS n";
  Outcome before = Run(state);
  ASSERT_EQ(before.rows.size(), 1u);
  // Property set, add, remove, full replace, merge, label add, dynamic key, relationship property,
  // relationship delete, detach delete and relationship create.
  const char* changes[] = {
      "MATCH (k:K) SET k.a = 2",
      "MATCH (k:K) SET k.b = 'added'",
      "MATCH (k:K) SET k.c = null",
      "MATCH (k:K) SET k = {z: 1}",
      "MATCH (k:K) SET k += {a: 3, c: 'other'}",
      "MATCH (k:K) SET k:Extra",
      "MATCH (k:K) SET k['a'] = 4",
      "MATCH ()-[r:R]->() SET r.w = 5",
      "MATCH (k:K)-[r:R]->() DELETE r",
      "MATCH (l:L) DETACH DELETE l",
      "MATCH (k:K), (l:L) CREATE (k)-[:R {w: 6}]->(l)",
  };
  // Each change runs in its own transaction and is rolled back before the state is read again by
  // auto-commit.
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    auto tx = Begin();
    Outcome changed = RunIn(*tx, change);
    ASSERT_TRUE(changed.ok()) << changed.error().Message();
    tx->Rollback();
    Outcome after = Run(state);
    EXPECT_EQ(after.rows, before.rows);
  }
}

TEST_F(EngineTest, ClausesBeyondTheBackEnd) {
  // A chain a -> b -> c with w 1 and w 2; cases run in order on one graph, so earlier writes are
  // seen by later cases.
  ASSERT_TRUE(Run("CREATE (a:A {n: 1})-[:R {w: 1}]->(b:A {n: 2})-[:R {w: 2}]->(c:A {n: 3})").ok());
  struct Case {
    const char* query;
    Value want;
  };
  // Each case must give exactly one row whose first value is want; for example [x IN [1, 2, 3]
  // WHERE x > 1 | x * 10] keeps 2 and 3 and gives [20, 30].
  const Case cases[] = {
      {"MATCH (a:A {n: 1})-[*2]->(c) RETURN c.n AS x", Value(int64_t{3})},
      {"MATCH (c:A {n: 3})<-[r:R]-(b) RETURN r.w AS x", Value(int64_t{2})},
      {"MATCH (a:A {n: 2})-[:R]-(o) RETURN o.n AS x ORDER BY x DESC LIMIT 1", Value(int64_t{3})},
      {"MATCH (a:A) WITH a ORDER BY a.n DESC SKIP 1 LIMIT 1 RETURN a.n AS x", Value(int64_t{2})},
      {"MATCH (a:A {n: 1}) RETURN CASE a.n WHEN 1 THEN 'one' ELSE 'other' END AS x", Value("one")},
      {"RETURN [x IN [1, 2, 3] WHERE x > 1 | x * 10] AS x",
       Value(List{Value(int64_t{20}), Value(int64_t{30})})},
      {"MATCH (a:A {n: 1}) RETURN a {.n, .missing, k: 'v'} AS x",
       Value(Map{{"n", Value(int64_t{1})}, {"missing", Value()}, {"k", Value("v")}})},
      {"MATCH (a:A {n: 1}) SET a:B, a += {m: 5} RETURN labels(a) AS x",
       Value(List{Value("A"), Value("B")})},
      {"MATCH (a:A {n: 1}) RETURN keys(a) AS x", Value(List{Value("m"), Value("n")})},
      {"MERGE (z:Z {k: 1}) ON CREATE SET z.c = 1 ON MATCH SET z.m = 1 RETURN z.c AS x",
       Value(int64_t{1})},
      {"MERGE (z:Z {k: 1}) ON CREATE SET z.c = 2 ON MATCH SET z.m = 1 RETURN z.m AS x",
       Value(int64_t{1})},
      {"FOREACH (i IN [1, 2] | CREATE (:F {i: i})) WITH 1 AS one MATCH (f:F) "
       "RETURN f.i AS x ORDER BY x DESC LIMIT 1",
       Value(int64_t{2})},
      {"MATCH (a:A) WHERE a.n = 2 OPTIONAL MATCH (a)-[:NONE]->(m) RETURN m AS x", Value()},
      {"CALL dbms.components() YIELD edition", Value("altus")},
      // One relationship is not matched twice within a MATCH.
      {"OPTIONAL MATCH (a:A {n: 1})-[r1]->(b), (a)-[r2]->(c) RETURN c AS x", Value()},
      {"WITH [1, 1.0, 2] AS l RETURN [x IN l WHERE x < 2] = [1, 1] AS x", Value(true)},
      {"MATCH (a:A) WITH a.n % 2 AS odd RETURN DISTINCT odd AS x ORDER BY x LIMIT 1",
       Value(int64_t{0})},
      {"OPTIONAL MATCH (n) WHERE elementId(n) = 'r:0' OR elementId(n) = 'junk' RETURN n AS x",
       Value()},
      {"MATCH (a:$($l)) WHERE a.n = 3 RETURN a.n AS x", Value(int64_t{3})},
  };
  for (const Case& c : cases) {
    // Every query gets l = ["A"], which only the dynamic-label case reads.
    Outcome o = Run(c.query, {{"l", Value(List{Value("A")})}});
    ASSERT_TRUE(o.ok()) << c.query << ": " << o.error().Message();
    ASSERT_EQ(o.rows.size(), 1u) << c.query;
    EXPECT_EQ(o.rows[0][0], c.want) << c.query << ": " << Describe(o.rows[0][0]);
  }
}

TEST_F(EngineTest, ConcurrentWritingTransactionsSerialise) {
  // The uniqueness constraint makes any key written twice fail a commit, which would be counted as
  // an error.
  ASSERT_TRUE(Run("CREATE CONSTRAINT c FOR (n:W) REQUIRE n.k IS UNIQUE").ok());
  // 4 threads of 30 transactions each, so 120 :W nodes in the end.
  constexpr int kThreads = 4, kWrites = 30;
  std::vector<std::thread> threads;
  std::atomic<int> anomalies{0}, errors{0};
  // Threads cannot use gtest assertions, so they count what went wrong.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto tx = std::move(engine_->Begin("db", Admin(), AccessMode::kWrite)).value();
        // The key t * 1000 + i is distinct across threads because i stays below 1000.
        Outcome w = RunIn(*tx, "CREATE (n:W {k: $k})", {{"k", Value(int64_t{t * 1000 + i})}});
        // Once a transaction has written, what it reads stays true until it commits.
        Outcome first = RunIn(*tx, "MATCH (n:W) RETURN n.k AS k");
        Outcome second = RunIn(*tx, "MATCH (n:W) RETURN n.k AS k");
        if (!w.ok() || !first.ok() || !second.ok()) ++errors;
        // A different count between the two reads would mean another writer's commit became
        // visible in between, which the held exclusive lock rules out.
        if (first.rows.size() != second.rows.size()) ++anomalies;
        if (!tx->Commit(base::Background()).ok()) ++errors;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(anomalies.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  // Every transaction committed: 4 * 30 = 120 nodes.
  EXPECT_EQ(Count("W"), kThreads * kWrites);
}

// A transaction that only read holds nothing between statements: a writer goes ahead at once.
TEST_F(EngineTest, IdleReaderDoesNotBlockAWriter) {
  auto reader = Begin();
  // Having only read, and with its rows already collected, the reader holds no lock now.
  ASSERT_TRUE(RunIn(*reader, "MATCH (n) RETURN n").ok());
  // The five-minute limit bounds the writer's commit, so a wrongly held lock ends the test with an
  // error rather than a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
  auto writer = Begin();
  Outcome w = Collect(writer->Run("CREATE (:AfterReader)", {}));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(writer->Commit(ctx).ok());
  cancel();
  EXPECT_EQ(Count("AfterReader"), 1);
  // The reader's next statement runs after the writer committed and is not blocked by it.
  EXPECT_TRUE(RunIn(*reader, "MATCH (n:AfterReader) RETURN n").ok());
}

// A lock wait ends with the waiter's Context, as a transient error, and leaves the holder alone:
// for a writer, a reader, and a statement that runs with its transaction's commit in the writer
// queue, of which nothing is done.
TEST_F(EngineTest, LockWaitEndsWithTheContext) {
  auto holder = Begin();
  ASSERT_TRUE(RunIn(*holder, "CREATE (:Held)").ok());  // holds the exclusive lock now
  enum class Waiter { kWriter, kReader, kStatementThenCommit };
  for (Waiter kind : {Waiter::kWriter, Waiter::kReader, Waiter::kStatementThenCommit}) {
    SCOPED_TRACE(kind == Waiter::kWriter   ? "writer"
                 : kind == Waiter::kReader ? "reader"
                                           : "statement then commit");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto waiter = Begin();
    // Three kinds of waiter: a writer, a reader, and a write whose commit is queued with it
    // through RunThenCommit.
    auto cursor = kind == Waiter::kReader ? waiter->Run("MATCH (n) RETURN n", {})
                  : kind == Waiter::kWriter
                      ? waiter->Run("CREATE (:Waiter)", {})
                      : waiter->RunThenCommit("CREATE (:Waiter)", {});
    ASSERT_TRUE(cursor.ok());
    // The cancel comes from another thread, so the Fetch may already be waiting on the lock when
    // its Context ends.
    std::thread stopper([&, cancel = cancel] { cancel(); });
    std::vector<std::vector<Value>> rows;
    bool more = false;
    base::Error err = (*cursor)->Fetch(ctx, -1, &rows, &more);
    stopper.join();
    auto se = base::As<StatementError>(err);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->classification(), "TransientError") << se->code();
    if (kind == Waiter::kStatementThenCommit) {
      // The failed RunThenCommit statement has rolled the transaction back, so its Commit cannot
      // succeed.
      EXPECT_FALSE(waiter->Commit(base::Background()).ok());
    }
  }
  // The holder is untouched by the cancelled waiters and still commits.
  ASSERT_TRUE(holder->Commit(base::Background()).ok());
  EXPECT_EQ(Count("Held"), 1);
  // No waiter's CREATE took effect.
  EXPECT_EQ(Count("Waiter"), 0);
}

// A statement followed at once by its transaction's commit runs with it as one job: the same
// results and commit as one by one, and a failure leaves nothing, not even the lock.
TEST_F(EngineTest, StatementThenCommitActsAsOneByOne) {
  // The constraint lets one case fail on a duplicate k.
  ASSERT_TRUE(Run("CREATE CONSTRAINT c FOR (n:U) REQUIRE n.k IS UNIQUE").ok());
  ASSERT_TRUE(Run("CREATE (:U {k: 1})").ok());
  struct Case {
    const char* name;
    AccessMode mode;
    const char* statement;
    size_t rows;
    int64_t created;    // nodes once it is over
    const char* fails;  // the statement's error code, or null
  };
  // Cases share the database in order: the read finds 2 rows, k 1 and the k 2 the first case
  // committed.
  const Case cases[] = {
      {"a write", AccessMode::kWrite, "CREATE (n:U {k: 2}) RETURN n.k AS k", 1, 1, nullptr},
      {"a read", AccessMode::kWrite, "MATCH (n:U) RETURN n.k AS k", 2, 0, nullptr},
      {"a write that breaks a constraint", AccessMode::kWrite, "CREATE (:U {k: 1})", 0, 0,
       "Orv.ClientError.Schema.ConstraintValidationFailed"},
      {"a write in a read transaction", AccessMode::kRead, "CREATE (:U {k: 3})", 0, 0,
       "Orv.ClientError.Statement.AccessMode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count("U");
    auto tx = std::move(engine_->Begin("db", Admin(), c.mode)).value();
    Outcome o = Collect(tx->RunThenCommit(c.statement, {}));
    // A statement run this way carries no bookmark; the bookmark comes from Commit.
    EXPECT_TRUE(o.summary.bookmark.empty());  // the bookmark is the commit's
    base::Result<std::string> committed = tx->Commit(base::Background());
    if (c.fails != nullptr) {
      EXPECT_EQ(o.code(), c.fails);
      EXPECT_FALSE(committed.ok());
    } else {
      ASSERT_TRUE(o.ok()) << o.error().Message();
      EXPECT_EQ(o.rows.size(), c.rows);
      ASSERT_TRUE(committed.ok()) << committed.error().Message();
      EXPECT_FALSE(committed->empty());
    }
    // Destroying the transaction must not undo a commit nor leave anything open.
    tx.reset();
    EXPECT_EQ(Count("U"), before + c.created);
    // Nothing is left holding the lock.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
    auto next = Begin();
    ASSERT_TRUE(RunIn(*next, "CREATE (:Next)").ok());
    ASSERT_TRUE(next->Commit(ctx).ok());
    cancel();
  }
}

// A statement sees its Context between rows, and a statement over its memory budget fails.
TEST_F(EngineTest, StatementsStopOnTheirContextAndBudget) {
  std::string create = "CREATE (:P)";
  for (int i = 0; i < 59; ++i) create += ", (:P)";
  ASSERT_TRUE(Run(create).ok());
  const std::string product = "MATCH (a:P), (b:P), (c:P) RETURN a, b, c";
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();  // the client has gone before the statement runs
    auto tx = Begin();
    auto cursor = tx->Run(product, {});
    ASSERT_TRUE(cursor.ok());
    std::vector<std::vector<Value>> rows;
    bool more = false;
    auto se = base::As<StatementError>((*cursor)->Fetch(ctx, -1, &rows, &more));
    ASSERT_TRUE(se);
    // A Context that has already ended stops the statement with Terminated before it gives any
    // row.
    EXPECT_EQ(se->code(), "Orv.TransientError.Transaction.Terminated");
  }
  EngineOptions options = TestOptions();
  options.statement_memory = 1 << 20;
  auto small = std::move(Engine::Open(options)).value();
  ASSERT_TRUE(RunAuto(*small, "system", "CREATE DATABASE db").ok());
  ASSERT_TRUE(RunAuto(*small, "db", create).ok());
  // A separate engine, so the budget does not touch the fixture's.
  Outcome over = RunAuto(*small, "db", product);
  EXPECT_EQ(over.code(), "Orv.TransientError.General.MemoryPoolOutOfMemoryError");
  EXPECT_EQ(RunAuto(*small, "db", "MATCH (a:P) RETURN a").rows.size(), 60u);
}

// ---- streamed results ----

class StreamTest : public EngineTest {
 protected:
  // 60 :P nodes with i from 0 to 59, each linked by :NEXT to its successor, giving 59
  // relationships.
  void SetUp() override {
    EngineTest::SetUp();
    List ids;
    for (int64_t i = 0; i < 60; ++i) ids.push_back(Value(i));
    ASSERT_TRUE(Run("FOREACH (i IN $ids | CREATE (:P {i: i}))", {{"ids", Value(ids)}}).ok());
    ASSERT_TRUE(Run("MATCH (a:P), (b:P) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)").ok());
  }
  // Only parses; the statement runs at the cursor's first fetch.
  static std::unique_ptr<Cursor> Start(Transaction& tx, const std::string& text) {
    return std::move(tx.Run(text, {})).value();
  }
  // Fetches with a Context that never ends and records any error as a test failure.
  static std::vector<std::vector<Value>> Fetch(Cursor& cursor, int64_t n, bool* more) {
    std::vector<std::vector<Value>> rows;
    base::Error err = cursor.Fetch(base::Background(), n, &rows, more);
    EXPECT_FALSE(err) << err.Message();
    return rows;
  }
  // True when a writer gets the database's lock before its Context ends.
  bool WriterGetsIn() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto writer = Begin();
    auto cursor = Start(*writer, "CREATE (:Writer)");
    std::thread stopper([cancel = cancel] { cancel(); });
    std::vector<std::vector<Value>> rows;
    bool more = false;
    base::Error err = cursor->Fetch(ctx, -1, &rows, &more);
    stopper.join();
    if (err) return false;
    // Rolling back removes the :Writer node and frees the lock for the next check.
    writer->Rollback();
    return true;
  }
};

// A fetch of n rows gives n, and the rows in parts are the rows of the whole.
TEST_F(StreamTest, PartsMakeTheWholeResult) {
  // All four shapes are streamed: MATCH ... RETURN with no ORDER BY, DISTINCT, SKIP or LIMIT.
  const char* queries[] = {
      "MATCH (a:P) RETURN a.i AS i",
      "MATCH (a:P), (b:P) WHERE a.i + 2 = b.i RETURN a.i AS a, b.i AS b",
      "MATCH (a:P)-[:NEXT]->(b) WITH b AS c WHERE c.i > 10 MATCH (c)-[:NEXT]->(d) RETURN d.i AS d",
      "MATCH (a:P) WITH a.i AS i RETURN i",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    Outcome whole = Run(std::string("PROFILE ") + query);  // profiled statements run whole
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    // More than 7 rows ensures at least one fetch leaves rows behind.
    ASSERT_GT(whole.rows.size(), 7u);
    auto tx = Begin();
    auto cursor = Start(*tx, query);
    std::vector<std::vector<Value>> parts;
    bool more = true;
    // While rows remain, every fetch gives exactly 7; the first query's 60 rows come as eight
    // fetches of 7 and a ninth of 4.
    while (more) {
      auto rows = Fetch(*cursor, 7, &more);
      if (more) {
        EXPECT_EQ(rows.size(), 7u);
      }
      parts.insert(parts.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(parts, whole.rows);
  }
}

// A result still being read keeps its shared lock: writers wait until its last row was made, or
// it was discarded, or its transaction ended.
TEST_F(StreamTest, PartlyReadResultHoldsTheLockUntilItEnds) {
  const std::string query = "MATCH (a:P) RETURN a.i AS i";
  // The four ways a partly read stream can end its hold on the shared lock.
  for (const char* end : {"read to the end", "discarded", "rolled back", "auto-commit"}) {
    SCOPED_TRACE(end);
    const bool auto_commit = std::string(end) == "auto-commit";
    // Begun in every case; in the auto-commit case the cursor owns its own transaction and this
    // one does nothing.
    auto tx = Begin();
    std::unique_ptr<Cursor> cursor =
        auto_commit
            ? std::move(engine_->RunAutoCommit("db", Admin(), AccessMode::kWrite, query, {}))
                  .value()
            : Start(*tx, query);
    bool more = false;
    // One row read and more remain, so the stream still holds the shared lock.
    ASSERT_EQ(Fetch(*cursor, 1, &more).size(), 1u);
    ASSERT_TRUE(more);
    // A writer cannot get in while the stream is unfinished.
    EXPECT_FALSE(WriterGetsIn());
    if (std::string(end) == "discarded") {
      ASSERT_FALSE(cursor->Discard(base::Background()));
    } else if (std::string(end) == "rolled back") {
      // Ending the transaction ends its streaming cursor and releases the lock, though the cursor
      // object still exists.
      tx->Rollback();
    } else {
      Fetch(*cursor, -1, &more);
      EXPECT_FALSE(more);
      if (auto_commit) {
        // An auto-commit cursor commits after its last row, so the summary then carries a
        // bookmark.
        EXPECT_FALSE(cursor->summary().bookmark.empty());
      }
    }
    EXPECT_TRUE(WriterGetsIn());
  }
}

// A statement of the same transaction first makes the rest of a streaming result: the result
// does not see its change, and it does not wait for its own transaction's lock.
TEST_F(StreamTest, NextStatementOfTheTransactionCompletesTheStream) {
  auto tx = Begin();
  auto reading = Start(*tx, "MATCH (a:P) RETURN a.i AS i");
  bool more = false;
  ASSERT_EQ(Fetch(*reading, 1, &more).size(), 1u);
  // Before writing, the transaction's own stream is completed in memory and its shared lock
  // released, so the write does not wait on its own transaction.
  Outcome write = RunIn(*tx, "CREATE (:P {i: 100})");
  ASSERT_TRUE(write.ok()) << write.error().Message();
  auto rest = Fetch(*reading, -1, &more);
  // 60 rows minus the one already fetched; the new i 100 node is not among them.
  EXPECT_EQ(rest.size(), 59u);
  EXPECT_FALSE(more);
  ASSERT_TRUE(tx->Commit(base::Background()).ok());
  // 60 from setup plus the committed i 100 node.
  EXPECT_EQ(Count("P"), 61);
}

// The memory budget holds for each fetch: a small one succeeds where the whole fails.
TEST_F(StreamTest, BudgetAppliesToEachFetch) {
  EngineOptions options = TestOptions();
  options.statement_memory = 256 << 10;
  auto small = std::move(Engine::Open(options)).value();
  ASSERT_TRUE(RunAuto(*small, "system", "CREATE DATABASE db").ok());
  std::string create = "CREATE (:P)";
  for (int i = 0; i < 59; ++i) create += ", (:P)";
  ASSERT_TRUE(RunAuto(*small, "db", create).ok());
  const std::string product = "MATCH (a:P), (b:P) RETURN a, b";
  // A read-mode transaction so the product streams and the budget applies per fetch.
  auto tx = std::move(small->Begin("db", Admin(), AccessMode::kRead)).value();
  auto cursor = Start(*tx, product);
  bool more = false;
  EXPECT_EQ(Fetch(*cursor, 10, &more).size(), 10u);
  std::vector<std::vector<Value>> rows;
  // Fetching the rest in one call goes over the budget, and the failure fails the transaction.
  auto se = base::As<StatementError>(cursor->Fetch(base::Background(), -1, &rows, &more));
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code(), "Orv.TransientError.General.MemoryPoolOutOfMemoryError");
  EXPECT_TRUE(tx->failed());
}

// ---- durability ----

// Where the log's records end: the first frame with a zero length (the preallocated zeros), or
// the end of the file.
uint64_t RecordsEnd(const std::filesystem::path& log) {
  // Reads the whole log file into memory.
  std::ifstream in(log, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  uint64_t pos = 0;
  // Each frame is an 8-byte header whose first 4 bytes hold the payload length, then the payload;
  // lengths 20 and then 0 give 28.
  while (pos + 8 <= bytes.size()) {
    uint32_t len = 0;
    std::memcpy(&len, bytes.data() + pos, 4);
    if (len == 0) break;
    pos += 8 + len;
  }
  return pos;
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per process and test name, so runs in parallel and different tests never share a
    // log; it is removed before and after.
    dir_ = std::filesystem::temp_directory_path() /
           ("graphd_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Engine> Open() {
    auto e = Engine::Open(TestOptions(dir_.string()));
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return std::move(e).value();
  }

  std::filesystem::path dir_;
};

TEST_F(DurabilityTest, CommittedWriteSurvivesACrashAndUncommittedDoesNot) {
  // The child process does the writes and is killed, so the parent reopens a log written by a
  // process that never shut down.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child commits one write, leaves another open, and dies without cleaning up.
    auto e = Engine::Open(TestOptions(dir_.string()));
    if (!e.ok()) ::_exit(2);
    Engine& engine = **e;
    if (!RunAuto(engine, "system", "CREATE DATABASE store").ok()) ::_exit(3);
    if (!RunAuto(engine, "store", "CREATE CONSTRAINT c FOR (n:D) REQUIRE n.id IS UNIQUE").ok()) {
      ::_exit(4);
    }
    if (!RunAuto(engine, "store", "CREATE (:D {id: 'kept', t: datetime({timezone: 'UTC'})})")
             .ok()) {
      ::_exit(5);
    }
    auto tx = std::move(engine.Begin("store", Admin(), AccessMode::kWrite)).value();
    // A write left uncommitted; SIGKILL runs no destructor, so nothing rolls it back or logs it.
    if (!RunIn(*tx, "CREATE (:D {id: 'lost'})").ok()) ::_exit(6);
    ::kill(::getpid(), SIGKILL);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal is expected; a normal exit means one of the child's steps failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

  // Opening replays the child's log.
  auto engine = Open();
  Outcome o = RunAuto(*engine, "store", "MATCH (n:D) RETURN n.id AS id, n.t AS t");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.rows[0][0], Value("kept"));
  // The datetime property keeps its type through the log and replay.
  EXPECT_TRUE(o.rows[0][1].Is<dbtype::DateTime>());
  // The constraint came back with the data.
  EXPECT_EQ(RunAuto(*engine, "store", "CREATE (:D {id: 'kept'})").gql(), "22N79");
}

TEST_F(DurabilityTest, TornLastRecordIsSkipped) {
  {
    auto engine = Open();
    ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
    ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D {n: 1})").ok());
    ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D {n: 2})").ok());
  }
  std::filesystem::path log = dir_ / "graphd.log";
  // Cutting 3 bytes from the last record tears it; replay keeps n 1 and skips n 2.
  std::filesystem::resize_file(log, RecordsEnd(log) - 3);  // the last record loses its tail
  {
    auto engine = Open();
    Outcome o = RunAuto(*engine, "store", "MATCH (n:D) RETURN n.n AS n");
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_EQ(o.rows[0][0], Value(int64_t{1}));
    // A commit after the replay is written where the torn record began.
    ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D {n: 3})").ok());
  }
  {
    // A frame whose payload never came, where the next record goes.
    std::fstream garbage(log, std::ios::in | std::ios::out | std::ios::binary);
    // The bytes go right after the n 3 record, where the next commit would be written, so replay
    // has to stop before them.
    garbage.seekp(static_cast<std::streamoff>(RecordsEnd(log)));
    garbage << "\x10\x00\x00\x00garbage";
  }
  auto engine = Open();
  Outcome o = RunAuto(*engine, "store", "MATCH (n:D) RETURN n.n AS n ORDER BY n");
  ASSERT_EQ(o.rows.size(), 2u);
  // Ordered by n, the rows are 1 and 3.
  EXPECT_EQ(o.rows[1][0], Value(int64_t{3}));
  // Ids are not reused after replay.
  Outcome created = RunAuto(*engine, "store", "CREATE (n:D) RETURN elementId(n) AS e");
  Outcome all = RunAuto(*engine, "store", "MATCH (n:D) RETURN elementId(n) AS e");
  std::set<std::string> ids;
  for (const auto& row : all.rows) ids.insert(*row[0].Get<std::string>());
  // Three distinct ids, the new node's among them: the new node did not reuse an id from replay.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.count(*created.rows[0][0].Get<std::string>()));
}

TEST_F(DurabilityTest, CommitOverTheRecordLimitFailsAndChangesNothing) {
  EngineOptions options = TestOptions(dir_.string());
  options.max_commit_bytes = 4096;
  {
    auto engine = std::move(Engine::Open(options)).value();
    ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
    ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D {n: 1})").ok());
    // Refused by the log as TransactionTooLarge, a ClientError.
    Outcome big = RunAuto(*engine, "store", "CREATE (:D {n: 2, text: $t})",
                          {{"t", Value(std::string(8192, 'x'))}});
    EXPECT_EQ(big.code(), "Orv.ClientError.Transaction.TransactionTooLarge");
    // The refused commit is undone in memory: only n 1 remains.
    EXPECT_EQ(RunAuto(*engine, "store", "MATCH (n:D) RETURN n").rows.size(), 1u);
    ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D {n: 3})").ok());  // the log goes on
  }
  auto engine = std::move(Engine::Open(options)).value();
  Outcome o = RunAuto(*engine, "store", "MATCH (n:D) RETURN n.n AS n ORDER BY n");
  ASSERT_EQ(o.rows.size(), 2u);
  // After a restart n 1 and n 3 come back, so the refused commit never reached the file.
  EXPECT_EQ(o.rows[1][0], Value(int64_t{3}));
}

// A commit made with its transaction's last statement is refused by the log at the COMMIT, as
// any commit is: the statement's rows come first, and the refusal changes nothing.
TEST_F(DurabilityTest, StatementThenCommitOverTheRecordLimitFailsAtCommit) {
  EngineOptions options = TestOptions(dir_.string());
  options.max_commit_bytes = 4096;
  auto engine = std::move(Engine::Open(options)).value();
  ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
  auto tx = std::move(engine->Begin("store", Admin(), AccessMode::kWrite)).value();
  // With no lock held yet, the statement and its commit run together through the writer queue; the
  // statement's row is still given even though the log then refuses.
  Outcome big = Collect(tx->RunThenCommit("CREATE (n:D {text: $t}) RETURN 1 AS one",
                                          {{"t", Value(std::string(8192, 'x'))}}));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big.rows.size(), 1u);
  // The refusal is reported here, at Commit, not by the statement.
  base::Result<std::string> committed = tx->Commit(base::Background());
  ASSERT_FALSE(committed.ok());
  auto se = base::As<StatementError>(committed.error());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code(), "Orv.ClientError.Transaction.TransactionTooLarge");
  // The refused transaction left no node.
  EXPECT_TRUE(RunAuto(*engine, "store", "MATCH (n:D) RETURN n").rows.empty());
}

// Only the end of the log may be torn; damage before it stops the start and keeps the file.
TEST_F(DurabilityTest, DamageBeforeTheEndStopsTheStart) {
  {
    auto engine = Open();
    ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D)").ok());
  }
  const std::filesystem::path log = dir_ / "graphd.log";
  // Offset just past the three records; the file may continue with zeros after it.
  const size_t end = RecordsEnd(log);
  std::string original;
  {
    std::ifstream in(log, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole file with the given bytes.
  auto write = [&](const std::string& bytes) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
    bool starts;
    // nodes doubles as the offset the error message must name when the start fails.
    size_t nodes;  // when it starts; else the damaged record's offset
  };
  const std::vector<Case> cases = {
      {"a flipped byte in the first record",
       [](std::string s) {
         // Byte 10 lies past the first frame's 8-byte header, inside its payload, so a record that
         // is not the last is damaged.
         s[10] ^= 0x01;
         return s;
       },
       false, 0},
      {"an impossible length in the first record",
       [](std::string s) {
         // Setting all four length bytes gives a length far past the file's end, in the first
         // record.
         s[0] = s[1] = s[2] = s[3] = '\xff';
         return s;
       },
       false, 0},
      {"a zero-filled tail", [](std::string s) { return s + std::string(64, '\0'); }, true, 3},
      {"a flipped byte in the last record",
       [end](std::string s) {
         // Inside the last record: only the last record is lost, leaving 2 nodes.
         s[end - 2] ^= 0x01;
         return s;
       },
       true, 2},
      {"a flipped byte in the zeros after the records",
       [end](std::string s) {
         // A nonzero byte 100 bytes into the space after the records is damage, reported at the
         // records' end.
         s[end + 100] = 'x';
         return s;
       },
       false, end},
      {"the last record cut short, the file ending there",
       [end](std::string s) { return s.substr(0, end - 3); }, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.damage(original);
    write(damaged);
    auto engine = Engine::Open(TestOptions(dir_.string()));
    if (c.starts) {
      ASSERT_TRUE(engine.ok()) << engine.error().Message();
      EXPECT_EQ(RunAuto(**engine, "store", "MATCH (n:D) RETURN n").rows.size(), c.nodes);
    } else {
      ASSERT_FALSE(engine.ok());
      // The message names the log file and the offset of the damage.
      EXPECT_NE(engine.error().Message().find(log.string()), std::string::npos);
      EXPECT_NE(engine.error().Message().find(fmt::format("offset {} ", c.nodes)),
                std::string::npos)
          << engine.error().Message();
      // A refused start leaves the damaged file at its full size.
      EXPECT_EQ(std::filesystem::file_size(log), damaged.size());  // nothing was cut
    }
  }
}

// Writers that commit at once share flushes; every acknowledged commit is replayed.
TEST_F(DurabilityTest, ConcurrentCommitsAreAllReplayed) {
  EngineOptions options = TestOptions(dir_.string());
  options.clock = [] { return dbtype::DateTime(1700000000, 0); };  // read from every thread
  // 8 writers of 25 commits each, 200 in all.
  constexpr int kWriters = 8;
  constexpr int kCommits = 25;
  {
    auto engine = std::move(Engine::Open(options)).value();
    ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kCommits; ++i) {
          const Map params{{"w", Value(int64_t{w})}, {"i", Value(int64_t{i})}};
          // Half the writers use explicit transactions, half auto-commit.
          if (w % 2 == 0) {
            if (!RunAuto(*engine, "store", "CREATE (:D {w: $w, i: $i})", params).ok()) ++failed;
            continue;
          }
          auto tx = std::move(engine->Begin("store", Admin(), AccessMode::kWrite)).value();
          if (!RunIn(*tx, "CREATE (:D {w: $w, i: $i})", params).ok() ||
              !tx->Commit(base::Background()).ok()) {
            ++failed;
          }
        }
      });
    }
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(failed.load(), 0);
  }
  auto engine = std::move(Engine::Open(options)).value();
  // DISTINCT over (w, i) merges duplicates, so a count of 200 means every acknowledged pair was
  // replayed.
  Outcome o = RunAuto(*engine, "store", "MATCH (n:D) RETURN DISTINCT n.w AS w, n.i AS i");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o.rows.size(), size_t{kWriters * kCommits});
}

// Auto-commit writers queued behind a transaction that holds the lock: each commits in turn (the
// counter they raise hands out every value once), one whose statement fails leaves nothing, one
// whose caller gave up while queued runs nothing, and the log replays to the same graph.
TEST_F(DurabilityTest, QueuedAutoCommitWritersCommitInLogOrder) {
  EngineOptions options = TestOptions(dir_.string());
  options.clock = [] { return dbtype::DateTime(1700000000, 0); };  // read from every thread
  // Writer 3 always fails, writer 7 gives up before fetching, and the other 8 commit 20 times
  // each, so 160 commits.
  constexpr int kWriters = 10, kRounds = 20, kFailing = 3, kGivingUp = 7;
  constexpr int kCommits = (kWriters - 2) * kRounds;
  const std::string kSteps = "MATCH (s:Step) RETURN s.w AS w, s.n AS n ORDER BY n";
  const std::string kCounter = "MATCH (c:Counter) RETURN c.n AS n, c.last AS last";
  Outcome steps, counter;
  {
    auto engine = std::move(Engine::Open(options)).value();
    ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
    ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:Counter {n: 0})").ok());
    auto holder = std::move(engine->Begin("store", Admin(), AccessMode::kWrite)).value();
    ASSERT_TRUE(RunIn(*holder, "MATCH (c:Counter) SET c.held = true").ok());
    std::vector<std::vector<int64_t>> seen(kWriters);
    std::atomic<int> wrong{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          auto [ctx, cancel] = base::WithCancel(base::Background());
          // This writer's Context has ended before its Fetch, so its queued statement should run
          // nothing.
          if (w == kGivingUp) cancel();
          // The failing text divides by $w - $w = 0; the other text raises the counter and records
          // the new value on a :Step node.
          const char* text = w == kFailing
                                 ? "MATCH (c:Counter) SET c.n = c.n + 1 CREATE (:Step {w: $w}) "
                                   "RETURN 1 / ($w - $w) AS x"
                                 : "MATCH (c:Counter) SET c.n = c.n + 1, c.last = $w "
                                   "CREATE (:Step {w: $w, n: c.n}) RETURN c.n AS n";
          auto cursor = engine->RunAutoCommit("store", Admin(), AccessMode::kWrite, text,
                                              {{"w", Value(int64_t{w})}});
          std::vector<std::vector<Value>> rows;
          bool more = false;
          // A RunAutoCommit that could not even return a cursor counts through its error.
          base::Error err = cursor.ok() ? (*cursor)->Fetch(ctx, -1, &rows, &more) : cursor.error();
          auto se = base::As<StatementError>(err);
          if (w == kFailing || w == kGivingUp) {
            const char* want = w == kFailing ? "ClientError" : "TransientError";
            // A failure must have the expected class and give no row.
            if (!se || se->classification() != want || !rows.empty()) ++wrong;
          } else if (err || rows.size() != 1 || !rows[0][0].Get<int64_t>()) {
            ++wrong;
          } else {
            seen[w].push_back(*rows[0][0].Get<int64_t>());
          }
          // Releases the Context before the next round.
          cancel();
        }
      });
    }
    // The holder's commit lets the queued writers run.
    ASSERT_TRUE(holder->Commit(base::Background()).ok());
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(wrong.load(), 0);
    std::vector<int64_t> all;
    for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    std::vector<int64_t> want(kCommits);
    std::iota(want.begin(), want.end(), 1);
    // The counter values 1 to 160 each appear once: every increment saw the one before it.
    EXPECT_EQ(all, want);
    steps = RunAuto(*engine, "store", kSteps);
    counter = RunAuto(*engine, "store", kCounter);
    ASSERT_TRUE(steps.ok() && counter.ok());
    ASSERT_EQ(steps.rows.size(), size_t{kCommits});
    EXPECT_EQ(counter.at(0, "n"), Value(int64_t{kCommits}));
    // The last writer recorded on the counter is the writer of the step with n 160, so the last
    // applied commit is also the highest step.
    EXPECT_EQ(counter.at(0, "last"), steps.at(kCommits - 1, "w"));
  }
  auto engine = std::move(Engine::Open(options)).value();
  Outcome replayed_steps = RunAuto(*engine, "store", kSteps);
  Outcome replayed_counter = RunAuto(*engine, "store", kCounter);
  // Replay rebuilds the same steps and counter, so log order matches the order the commits were
  // applied.
  EXPECT_EQ(replayed_steps.rows, steps.rows);
  EXPECT_EQ(replayed_counter.rows, counter.rows);
}

// A failed flush fails the commits it carried, and nothing read from them reaches a client:
// the database's readers and writers fail from then on, while a database whose commits were
// all durable is still read.
TEST_F(DurabilityTest, FailedFlushFailsItsCommitsAndWhatCouldReadThem) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  EngineOptions options = TestOptions(dir_.string());
  // The log's flush succeeds through fdatasync until fail is set; after that it returns -1 with
  // EIO.
  options.log_flush = [fail](int fd) {
    if (!fail->load()) return ::fdatasync(fd);
    errno = EIO;
    return -1;
  };
  auto engine = std::move(Engine::Open(options)).value();
  for (const char* db : {"CREATE DATABASE store", "CREATE DATABASE other"}) {
    ASSERT_TRUE(RunAuto(*engine, "system", db).ok());
  }
  // Both databases have one durable commit before the failure.
  ASSERT_TRUE(RunAuto(*engine, "other", "CREATE (:D {n: 0})").ok());
  ASSERT_TRUE(RunAuto(*engine, "store", "CREATE (:D {n: 1})").ok());

  fail->store(true);
  // This commit's flush fails, so it is reported as a DatabaseError that mentions the flush.
  Outcome lost = RunAuto(*engine, "store", "CREATE (:D {n: 2})");
  EXPECT_EQ(lost.code(), "Orv.DatabaseError.General.UnknownError");
  EXPECT_NE(lost.error().Message().find("flush"), std::string::npos) << lost.error().Message();
  fail->store(false);  // the disk is back, but what the file holds is not known

  struct Case {
    const char* name;
    std::function<Outcome()> run;
    bool ok;
  };
  // The failed commit may be in "store"'s graph, so every later read or write of "store" must
  // fail; "other" had nothing in the failed flush.
  const Case cases[] = {
      {"a read that could see the failed commit",
       [&] { return RunAuto(*engine, "store", "MATCH (n:D) RETURN n.n AS n"); }, false},
      {"a read in a read transaction",
       [&] {
         auto tx = std::move(engine->Begin("store", Admin(), AccessMode::kRead)).value();
         return RunIn(*tx, "MATCH (n:D) RETURN n.n AS n");
       },
       false},
      {"a later write", [&] { return RunAuto(*engine, "store", "CREATE (:D {n: 3})"); }, false},
      {"a read of a database whose commits were durable",
       [&] { return RunAuto(*engine, "other", "MATCH (n:D) RETURN n.n AS n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.run();
    EXPECT_EQ(o.ok(), c.ok) << (o.ok() ? "" : o.error().Message());
    if (!o.ok()) {
      // A failed statement gives no row that could carry the failed commit's data.
      EXPECT_TRUE(o.rows.empty());
    }
  }
}

TEST_F(DurabilityTest, RolledBackAndFailedWorkIsNotLogged) {
  {
    auto engine = Open();
    ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
    auto tx = std::move(engine->Begin("store", Admin(), AccessMode::kWrite)).value();
    ASSERT_TRUE(RunIn(*tx, "CREATE (:D {n: 1})").ok());
    // Rolled back, so the first write is never logged.
    tx->Rollback();
    EXPECT_TRUE(
        RunAuto(*engine, "store", "CREATE (:D {n: 2}) WITH 1 AS x RETURN 1 + 'a' AS y").error());
  }
  auto engine = Open();
  // After replay the store is empty: neither change was logged.
  EXPECT_EQ(RunAuto(*engine, "store", "MATCH (n:D) RETURN n").rows.size(), 0u);
}

// A commit that only read writes nothing and has the bookmark of the last commit that wrote.
TEST_F(DurabilityTest, ReadOnlyCommitsWriteNothing) {
  auto engine = Open();
  ASSERT_TRUE(RunAuto(*engine, "system", "CREATE DATABASE store").ok());
  Outcome created = RunAuto(*engine, "store", "CREATE (:D {n: 1})");
  ASSERT_TRUE(created.ok());
  const std::string written = created.summary.bookmark;
  ASSERT_FALSE(written.empty());
  // Sums the sizes of every file under the data directory, so any new log write would show.
  auto logged = [&] {
    uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  };
  const uintmax_t before = logged();
  // An explicit transaction in either mode that only reads, and an auto-commit read.
  for (AccessMode mode : {AccessMode::kRead, AccessMode::kWrite}) {
    auto tx = std::move(engine->Begin("store", Admin(), mode)).value();
    ASSERT_TRUE(RunIn(*tx, "MATCH (n:D) RETURN n.n AS n").ok());
    auto bookmark = tx->Commit(base::Background());
    ASSERT_TRUE(bookmark.ok()) << bookmark.error().Message();
    // A commit that only read gives the bookmark of the last commit that wrote.
    EXPECT_EQ(*bookmark, written);
  }
  Outcome read = RunAuto(*engine, "store", "MATCH (n:D) RETURN n");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.summary.bookmark, written);
  EXPECT_EQ(logged(), before);
  Outcome next = RunAuto(*engine, "store", "CREATE (:D {n: 2})");
  ASSERT_TRUE(next.ok());
  // A commit that wrote gets a new bookmark.
  EXPECT_NE(next.summary.bookmark, written);
}

}  // namespace
}  // namespace graphd
