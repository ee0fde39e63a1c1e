// Lexing and parsing: token forms, the statement preamble, precedence, and what is refused.
#include "graphd/parser.h"

#include <gtest/gtest.h>

#include "graphd/errors.h"
#include "graphd/lexer.h"

namespace graphd {
namespace {

TEST(LexerTest, TokenForms) {
  struct Case {
    const char* text;
    TokenKind kind;
    std::string value;
  };
  const Case cases[] = {
      {"'a\\'b\\\"c\\\\d\\n\\t'", TokenKind::kString, "a'b\"c\\d\n\t"},
      {"\"metadata\"", TokenKind::kString, "metadata"},
      {"'\\u00e9'", TokenKind::kString, "\xc3\xa9"},
      {"`a``b c`", TokenKind::kIdent, "a`b c"},
      {"`__coll_path__`", TokenKind::kIdent, "__coll_path__"},
      {"$coll_id", TokenKind::kParam, "coll_id"},
      {"$`odd name`", TokenKind::kParam, "odd name"},
      {"$(", TokenKind::kDollarParen, "$("},
      {"<>", TokenKind::kSymbol, "<>"},
      {"!=", TokenKind::kSymbol, "<>"},
      {"+=", TokenKind::kSymbol, "+="},
      {"::", TokenKind::kSymbol, "::"},
      {"  // comment\n /* block */ x", TokenKind::kIdent, "x"},
  };
  for (const Case& c : cases) {
    auto toks = Lex(c.text);
    ASSERT_TRUE(toks.ok()) << c.text;
    // One token of text gives two tokens here, so whitespace and comments must yield none, as the
    // last case checks.
    ASSERT_EQ(toks->size(), 2u) << c.text;
    EXPECT_EQ((*toks)[0].kind, c.kind) << c.text;
    EXPECT_EQ((*toks)[0].text, c.value) << c.text;
  }
  // "1..3" must split as 1, "..", 3 rather than a float 1. followed by .3; 0x1F gives 31 and 2e3
  // gives 2000.
  auto nums = Lex("12 0x1F 1.5 2e3 .5 1..3");
  ASSERT_TRUE(nums.ok());
  EXPECT_EQ((*nums)[0].int_value, 12);
  EXPECT_EQ((*nums)[1].int_value, 31);
  EXPECT_EQ((*nums)[2].float_value, 1.5);
  EXPECT_EQ((*nums)[3].float_value, 2000);
  EXPECT_EQ((*nums)[4].float_value, 0.5);
  EXPECT_EQ((*nums)[5].int_value, 1);
  EXPECT_EQ((*nums)[6].text, "..");
  EXPECT_EQ((*nums)[7].int_value, 3);
  // Each bad text fails lexing with a SyntaxError: an unclosed string, name and block comment, an
  // unknown escape, a literal past the 64-bit signed range, a bare $ and a character no token
  // starts with.
  for (const char* bad : {"'open", "`open", "/* open", "'\\q'", "99999999999999999999", "$", "#"}) {
    auto t = Lex(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(base::As<StatementError>(t.error())->code(), "Orv.ClientError.Statement.SyntaxError");
  }
}

// Precondition: the statement is a query whose first clause is a MATCH with a WHERE; otherwise
// std::get throws or a missing WHERE is dereferenced.
const Expr& WhereOf(const Statement& st) {
  const auto& m = std::get<MatchClause>(std::get<Query>(st.body).clauses[0].v);
  return *m.where;
}

// The preamble's keywords are matched in any case and across newlines and tabs, and EXPLAIN or
// PROFILE may come before admin commands and procedure calls as well as queries.
TEST(ParserTest, PreambleAndModes) {
  struct Case {
    const char* text;
    ExecutionMode mode;
  };
  const Case cases[] = {
      {"RETURN 1", ExecutionMode::kNormal},
      {"CYPHER 5 RETURN 1", ExecutionMode::kNormal},
      {"cypher 5\n\tprofile\nRETURN 1", ExecutionMode::kProfile},
      {"CYPHER 5 EXPLAIN MATCH (n) RETURN n", ExecutionMode::kExplain},
      {"PROFILE SHOW DATABASES WHERE name = $name", ExecutionMode::kProfile},
      {"CYPHER 5 PROFILE CALL dbms.components() YIELD name, edition, versions RETURN name, "
       "edition, versions",
       ExecutionMode::kProfile},
  };
  for (const Case& c : cases) {
    auto st = Parse(c.text);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().Message();
    EXPECT_EQ(st->mode, c.mode) << c.text;
  }
}

// NOT binds looser than IN, so the first WHERE is NOT (doc.f IN $p), not (NOT doc.f) IN $p.
TEST(ParserTest, Precedence) {
  auto st = Parse("MATCH (doc) WHERE NOT doc.f IN $p RETURN doc");
  ASSERT_TRUE(st.ok());
  const Expr& w = WhereOf(*st);
  ASSERT_EQ(w.kind, ExprKind::kNot);
  EXPECT_EQ(w.args[0]->kind, ExprKind::kIn);

  // AND binds tighter than OR: this parses as a = 1 OR (b = 2 AND (c IS NOT NULL)), so the OR's
  // right argument is the AND and the AND's right argument is the null test.
  st = Parse("MATCH (d) WHERE d.a = 1 OR d.b = 2 AND d.c IS NOT NULL RETURN d");
  ASSERT_TRUE(st.ok());
  const Expr& o = WhereOf(*st);
  ASSERT_EQ(o.kind, ExprKind::kOr);
  EXPECT_EQ(o.args[1]->kind, ExprKind::kAnd);
  EXPECT_EQ(o.args[1]->args[1]->kind, ExprKind::kIsNotNull);

  // Arithmetic binds tighter than STARTS WITH, so the prefix is the whole of $m + '.'.
  st = Parse("MATCH (d) WHERE d.k STARTS WITH $m + '.' RETURN d");
  ASSERT_TRUE(st.ok());
  const Expr& s = WhereOf(*st);
  ASSERT_EQ(s.kind, ExprKind::kStartsWith);
  EXPECT_EQ(s.args[1]->kind, ExprKind::kArith);

  // IS :: takes a type name, kept in name as written.
  st = Parse("MATCH (d) WHERE d.f IS :: FLOAT RETURN d");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(WhereOf(*st).kind, ExprKind::kIsType);
  EXPECT_EQ(WhereOf(*st).name, "FLOAT");
}

TEST(ParserTest, ClauseShapes) {
  // Standalone ORDER BY, SKIP and LIMIT before RETURN are pass-through projections.
  auto st = Parse(
      "MATCH (doc:__DOC__:`dashboards`) WHERE doc.x=$p\nORDER BY doc.`a` DESCENDING, "
      "doc.`__id__` ASCENDING\nSKIP 20\nLIMIT 10\nRETURN doc {.`a`} as doc");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  const Query& q = std::get<Query>(st->body);
  // Three clauses: the MATCH, which keeps its WHERE inside it, then one projection holding ORDER
  // BY, SKIP and LIMIT together, then RETURN.
  ASSERT_EQ(q.clauses.size(), 3u);
  const auto& order = std::get<ProjectionClause>(q.clauses[1].v);
  EXPECT_TRUE(order.pass_through);
  EXPECT_TRUE(order.skip && order.limit);
  ASSERT_EQ(order.order.size(), 2u);
  // The long forms DESCENDING and ASCENDING are read as sort directions, one per ORDER BY item in
  // order.
  EXPECT_TRUE(order.order[0].descending);
  EXPECT_FALSE(order.order[1].descending);
  const auto& ret = std::get<ProjectionClause>(q.clauses[2].v);
  EXPECT_TRUE(ret.is_return);
  EXPECT_EQ(ret.items[0].alias, "doc");

  // Dynamic labels and types, variable-length relationships.
  st = Parse("MATCH (p)-[:$($t)]->(d:A:$($l))-[*]->(x) RETURN x");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  const auto& m = std::get<MatchClause>(std::get<Query>(st->body).clauses[0].v);
  const PathPattern& path = m.patterns[0];
  // Two relationships join three nodes; the second node's dynamic label is its second label, after
  // the static A.
  ASSERT_EQ(path.rels.size(), 2u);
  EXPECT_TRUE(path.rels[0].types[0].dynamic);
  EXPECT_TRUE(path.nodes[1].labels[1].dynamic);
  EXPECT_TRUE(path.rels[1].var_length);
  // An unbounded [*] leaves max_hops empty.
  EXPECT_FALSE(path.rels[1].max_hops);

  // Unaliased items are named by their text.
  st = Parse("RETURN 1 + 2, $p");
  ASSERT_TRUE(st.ok());
  const auto& r = std::get<ProjectionClause>(std::get<Query>(st->body).clauses[0].v);
  // The alias is the item's text as written: "1 + 2" with its spaces, and "$p" with its dollar
  // sign.
  EXPECT_EQ(r.items[0].alias, "1 + 2");
  EXPECT_EQ(r.items[1].alias, "$p");

  // Commands.
  st = Parse(
      "CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE "
      "(d.__coll_path__, d.__id__) IS UNIQUE");
  ASSERT_TRUE(st.ok());
  const auto& c = std::get<CreateConstraintCommand>(st->body);
  // The properties keep the order of the REQUIRE list.
  EXPECT_EQ(c.properties, (std::vector<std::string>{"__coll_path__", "__id__"}));
  EXPECT_TRUE(c.if_not_exists);
  st = Parse("CREATE POINT INDEX `i` IF NOT EXISTS FOR (n:`L`) ON (n.`loc`)");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(std::get<CreateIndexCommand>(st->body).type, IndexType::kPoint);
  st = Parse("CREATE DATABASE $name WAIT");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(std::get<CreateDatabaseCommand>(st->body).wait);
}

// The codes separate malformed text (SyntaxError), well-formed text refused on meaning
// (SemanticError, here an unaliased expression in WITH) and Cypher outside the subset
// (NotSupported); FOREACH holding a MATCH and a relationship with arrows at both ends both count
// as malformed.
TEST(ParserTest, Refusals) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"MATCH (n RETURN n", "Orv.ClientError.Statement.SyntaxError"},
      {"RETURN", "Orv.ClientError.Statement.SyntaxError"},
      {"", "Orv.ClientError.Statement.SyntaxError"},
      {"MATCH (n) RETURN n extra", "Orv.ClientError.Statement.SyntaxError"},
      {"WITH 1 + 1 RETURN 1", "Orv.ClientError.Statement.SemanticError"},
      {"FOREACH (x IN [1] | MATCH (n) SET n.a = x)", "Orv.ClientError.Statement.SyntaxError"},
      {"MATCH (a)<-[]->(b) RETURN a", "Orv.ClientError.Statement.SyntaxError"},
      {"UNWIND [1] AS x RETURN x", "Orv.ClientError.Statement.NotSupported"},
      {"MATCH (n) REMOVE n.a", "Orv.ClientError.Statement.NotSupported"},
      {"RETURN count(*)", "Orv.ClientError.Statement.NotSupported"},
      {"MATCH (n) WHERE n.a =~ 'x' RETURN n", "Orv.ClientError.Statement.NotSupported"},
      {"CYPHER runtime=slotted RETURN 1", "Orv.ClientError.Statement.NotSupported"},
      {"GRANT ROLE r TO u", "Orv.ClientError.Statement.NotSupported"},
      {"CREATE FULLTEXT INDEX f FOR (n:L) ON EACH [n.a]", "Orv.ClientError.Statement.NotSupported"},
  };
  for (const Case& c : cases) {
    auto st = Parse(c.text);
    ASSERT_FALSE(st.ok()) << c.text;
    auto se = base::As<StatementError>(st.error());
    ASSERT_TRUE(se) << c.text;
    EXPECT_EQ(se->code(), c.code) << c.text << ": " << se->Message();
  }
  // 2000 nested parentheses must come back as an error, which bounds how deep parsing may recurse.
  auto deep = Parse(std::string(2000, '(') + "1" + std::string(2000, ')'));
  EXPECT_FALSE(deep.ok());  // refused, not a stack overflow
}

}  // namespace
}  // namespace graphd
