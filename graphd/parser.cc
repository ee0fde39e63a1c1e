/*
 * Builds a Statement from a Cypher text by recursive descent over the token vector that Lex
 * produces. ParseStatement takes the optional CYPHER version and the EXPLAIN or PROFILE prefix.
 * ParseBody then picks a schema or administration command by looking up to two tokens ahead, or
 * else reads a query as a run of clauses. Clauses read patterns and expressions, and expressions
 * descend one precedence level per method, from OR down to primaries, with postfix access binding
 * tightest. One cursor pos_ only moves forward. depth_ bounds the parser's own recursion, and
 * every built Expr's height is checked against kMaxNesting.
 */
#include "graphd/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "graphd/errors.h"
#include "graphd/lexer.h"

namespace graphd {
namespace {

// Keywords are matched by uppercasing the token text byte by byte and comparing it with an
// upper-case literal.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Gives procedure, function and quantifier names one canonical spelling, whatever case the user
// wrote.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Early-return helpers for the recursive-descent functions, which all return base::Error or
// base::Result.
#define PARSE_TRY(expr) KIV_RETURN_IF_ERROR(expr)

// Holds the whole token list of one statement; it parses once and is then dropped.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens)
      : text_(text), toks_(std::move(tokens)) {}

  base::Result<Statement> ParseStatement() {
    Statement st;
    if (IsKeyword("CYPHER")) {
      ++pos_;
      // Only Cypher 5 is served; any other version is refused rather than run as 5.
      if (Peek().kind == TokenKind::kInt || Peek().kind == TokenKind::kFloat) {
        // Accepts only the integer literal 5. "CYPHER 5.0" is a float and "CYPHER 25" another
        // integer; both are refused, with the literal's source text in the message.
        if (Peek().kind != TokenKind::kInt || Peek().int_value != 5 || Peek().min_magnitude) {
          return NotSupported(fmt::format("Cypher version '{}' is not supported",
                                          TextAt(pos_)));
        }
        ++pos_;
      }
      // An unquoted name followed by "=" right after CYPHER is a query option, as in "CYPHER
      // key=value".
      if (Peek().kind == TokenKind::kIdent && !Peek().quoted &&
          Peek(1).kind == TokenKind::kSymbol && Peek(1).text == "=") {
        return NotSupported("Cypher query options are not supported");
      }
    }
    if (AcceptKeyword("EXPLAIN")) {
      st.mode = ExecutionMode::kExplain;
    } else if (AcceptKeyword("PROFILE")) {
      st.mode = ExecutionMode::kProfile;
    }
    PARSE_TRY(ParseBody(st));
    // One trailing semicolon is allowed. Anything after it, such as a second statement, fails as
    // unexpected input.
    AcceptSymbol(";");
    if (Peek().kind != TokenKind::kEnd) return Unexpected();
    return st;
  }

 private:
  // ---- token access ----
  const Token& Peek(size_t ahead = 0) const {
    // Lex always ends with a kEnd token, so toks_ is never empty. Looking past the end keeps
    // returning that kEnd token rather than reading out of range.
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  bool IsKeyword(std::string_view kw, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    // Backtick-quoted identifiers are never keywords, so `MATCH` can be used as a name.
    return t.kind == TokenKind::kIdent && !t.quoted && Upper(t.text) == kw;
  }
  bool AcceptKeyword(std::string_view kw) {
    if (!IsKeyword(kw)) return false;
    ++pos_;
    return true;
  }
  bool IsSymbol(std::string_view sym, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.kind == TokenKind::kSymbol && t.text == sym;
  }
  bool AcceptSymbol(std::string_view sym) {
    if (!IsSymbol(sym)) return false;
    ++pos_;
    return true;
  }
  base::Error Unexpected() const {
    const Token& t = Peek();
    // At the end of input the kEnd token's offset is the text length.
    if (t.kind == TokenKind::kEnd) {
      return SyntaxError(fmt::format("Unexpected end of input (offset: {})", t.offset));
    }
    // String tokens are shown in single quotes around their decoded text, so they can be told
    // apart from names.
    std::string shown = t.kind == TokenKind::kString ? "'" + t.text + "'" : t.text;
    return SyntaxError(fmt::format("Invalid input '{}' (offset: {})", shown, t.offset));
  }
  base::Error ExpectKeyword(std::string_view kw) {
    return AcceptKeyword(kw) ? base::Error() : Unexpected();
  }
  base::Error ExpectSymbol(std::string_view sym) {
    return AcceptSymbol(sym) ? base::Error() : Unexpected();
  }
  // A name: any identifier, keywords included (labels, keys, aliases).
  base::Error ExpectName(std::string& out) {
    // Only the token kind is checked, so keywords are accepted: a label named Match parses.
    if (Peek().kind != TokenKind::kIdent) return Unexpected();
    out = toks_[pos_++].text;
    return base::Error();
  }
  base::Error ExpectInt(int64_t& out) {
    if (Peek().kind != TokenKind::kInt) return Unexpected();
    out = toks_[pos_++].int_value;
    return base::Error();
  }
  // The source text of token `i`.
  std::string TextAt(size_t i) const {
    // Tokens keep byte offsets into text_, so this returns the original spelling rather than the
    // decoded text.
    return std::string(text_.substr(toks_[i].offset, toks_[i].end - toks_[i].offset));
  }
  // The source text from token `from` up to the last consumed token.
  std::string TextFrom(size_t from) const {
    // Needs at least one token consumed since `from`. Spaces and comments between the tokens are
    // kept, so RETURN n.x  +  1 gets the alias "n.x  +  1".
    size_t start = toks_[from].offset;
    size_t end = toks_[pos_ - 1].end;
    return std::string(text_.substr(start, end - start));
  }

  // ---- statement bodies ----
  base::Error ParseBody(Statement& st) {
    // Commands are recognised by lookahead without consuming tokens, so each Parse function skips
    // its own leading keywords. A CREATE that matches none of them, such as CREATE (n), falls
    // through and is read as a clause.
    if (IsKeyword("SHOW")) return ParseShow(st);
    if (IsKeyword("CREATE")) {
      if (IsKeyword("DATABASE", 1)) return ParseCreateDatabase(st);
      if (IsKeyword("CONSTRAINT", 1)) return ParseCreateConstraint(st);
      // The index type word must be followed by INDEX: CREATE TEXT INDEX comes here, while CREATE
      // TEXT (n) does not.
      if (IsKeyword("INDEX", 1) ||
          ((IsKeyword("RANGE", 1) || IsKeyword("TEXT", 1) || IsKeyword("POINT", 1)) &&
           IsKeyword("INDEX", 2))) {
        return ParseCreateIndex(st);
      }
      if (IsKeyword("OR", 1) || IsKeyword("USER", 1) || IsKeyword("ROLE", 1) ||
          IsKeyword("ALIAS", 1) || IsKeyword("COMPOSITE", 1) || IsKeyword("FULLTEXT", 1) ||
          IsKeyword("VECTOR", 1) || IsKeyword("LOOKUP", 1)) {
        return NotSupported("This administration command is not supported");
      }
    }
    if (IsKeyword("DROP")) return ParseDrop(st);
    // Statements starting with these keywords are refused outright; the message names the keyword.
    for (std::string_view kw : {"ALTER", "GRANT", "REVOKE", "DENY", "START", "STOP", "USE", "LOAD",
                                "TERMINATE", "ENABLE", "DEALLOCATE", "REALLOCATE"}) {
      if (IsKeyword(kw)) return NotSupported(fmt::format("{} is not supported", kw));
    }
    Query q;
    PARSE_TRY(ParseClauses(q.clauses, /*in_foreach=*/false));
    // A body with no clause, such as a lone ";", is unexpected input.
    if (q.clauses.empty()) return Unexpected();
    st.body = std::move(q);
    return base::Error();
  }

  base::Error ParseShow(Statement& st) {
    ++pos_;  // SHOW
    ShowCommand cmd;
    if (AcceptKeyword("DATABASES")) {
      cmd.what = ShowCommand::What::kDatabases;
    } else if (IsKeyword("CURRENT") && IsKeyword("USER", 1)) {
      pos_ += 2;
      cmd.what = ShowCommand::What::kCurrentUser;
    } else {
      // The index type word is consumed and not recorded, so SHOW TEXT INDEXES builds the same
      // command as SHOW INDEXES.
      AcceptKeyword("ALL") || AcceptKeyword("RANGE") || AcceptKeyword("TEXT") ||
          AcceptKeyword("POINT");
      if (!AcceptKeyword("INDEXES") && !AcceptKeyword("INDEX")) {
        return NotSupported("This SHOW command is not supported");
      }
      cmd.what = ShowCommand::What::kIndexes;
    }
    // YIELD * and a list of named columns are alternatives. A column without AS keeps its own name
    // as its alias.
    if (AcceptKeyword("YIELD")) {
      cmd.has_yield = true;
      if (AcceptSymbol("*")) {
        cmd.yield_star = true;
      } else {
        do {
          std::string col, alias;
          PARSE_TRY(ExpectName(col));
          alias = col;
          if (AcceptKeyword("AS")) PARSE_TRY(ExpectName(alias));
          cmd.yields.emplace_back(col, alias);
        } while (AcceptSymbol(","));
      }
    }
    if (AcceptKeyword("WHERE")) {
      KIV_ASSIGN_OR_RETURN(cmd.where, ParseExpr());
    }
    // RETURN here gets the full projection tail, including ORDER BY, SKIP and LIMIT.
    if (AcceptKeyword("RETURN")) {
      cmd.returns = std::make_unique<ProjectionClause>();
      cmd.returns->is_return = true;
      if (AcceptKeyword("DISTINCT")) cmd.returns->distinct = true;
      PARSE_TRY(ParseItems(cmd.returns->items));
      PARSE_TRY(ParseOrderSkipLimit(*cmd.returns));
    }
    st.body = std::move(cmd);
    return base::Error();
  }

  base::Error ParseCreateDatabase(Statement& st) {
    pos_ += 2;  // CREATE DATABASE
    CreateDatabaseCommand cmd;
    // The name is either a parameter or a dotted name joined back together: CREATE DATABASE a.b
    // gives the string "a.b".
    if (Peek().kind == TokenKind::kParam) {
      cmd.name = std::make_unique<Expr>(ExprKind::kParam);
      cmd.name->name = toks_[pos_++].text;
    } else {
      std::string name;
      PARSE_TRY(ExpectName(name));
      while (AcceptSymbol(".")) {
        std::string part;
        PARSE_TRY(ExpectName(part));
        name += "." + part;
      }
      cmd.name = std::make_unique<Expr>(ExprKind::kString);
      cmd.name->string_value = name;
    }
    if (AcceptKeyword("IF")) {
      PARSE_TRY(ExpectKeyword("NOT"));
      PARSE_TRY(ExpectKeyword("EXISTS"));
      cmd.if_not_exists = true;
    }
    if (AcceptKeyword("WAIT")) {
      cmd.wait = true;
      // A time-out after WAIT, with or without a unit word, is consumed and not kept; only the
      // wait flag is recorded.
      if (Peek().kind == TokenKind::kInt) {
        ++pos_;
        AcceptKeyword("SEC") || AcceptKeyword("SECOND") || AcceptKeyword("SECONDS");
      }
    } else {
      AcceptKeyword("NOWAIT");
    }
    st.body = std::move(cmd);
    return base::Error();
  }

  // FOR (v:Label) followed by REQUIRE or ON and the property list; returns the variable.
  base::Error ParseSchemaTarget(std::string& label, std::string& var) {
    PARSE_TRY(ExpectKeyword("FOR"));
    PARSE_TRY(ExpectSymbol("("));
    // An empty node pattern, as in FOR ()-[r:T]-(), marks a relationship target and is refused.
    // The check after ")" catches a node followed by an arrow, such as FOR (n:L)-.
    if (IsSymbol(")")) return NotSupported("Relationship indexes are not supported");
    PARSE_TRY(ExpectName(var));
    PARSE_TRY(ExpectSymbol(":"));
    // Exactly one label is taken.
    PARSE_TRY(ExpectName(label));
    PARSE_TRY(ExpectSymbol(")"));
    if (IsSymbol("-") || IsSymbol("<")) {
      return NotSupported("Relationship indexes are not supported");
    }
    return base::Error();
  }

  base::Error ParsePropRef(const std::string& var, std::vector<std::string>& props) {
    std::string v, p;
    PARSE_TRY(ExpectName(v));
    // The property must belong to the variable named in FOR. With FOR (n:L), m.x fails as an
    // undefined variable.
    if (v != var) return SemanticError(fmt::format("Variable `{}` not defined", v));
    PARSE_TRY(ExpectSymbol("."));
    PARSE_TRY(ExpectName(p));
    props.push_back(std::move(p));
    return base::Error();
  }

  base::Error ParseIfNotExists(bool& flag) {
    if (!AcceptKeyword("IF")) return base::Error();
    PARSE_TRY(ExpectKeyword("NOT"));
    PARSE_TRY(ExpectKeyword("EXISTS"));
    flag = true;
    return base::Error();
  }

  base::Error ParseCreateConstraint(Statement& st) {
    pos_ += 2;  // CREATE CONSTRAINT
    CreateConstraintCommand cmd;
    // A name is read only when IF or FOR does not come next. A backtick-quoted `IF` is still a
    // name, since quoted tokens are never keywords. Without a name the command is refused.
    if (!IsKeyword("IF") && !IsKeyword("FOR")) PARSE_TRY(ExpectName(cmd.name));
    if (cmd.name.empty()) return NotSupported("Constraints must be named");
    PARSE_TRY(ParseIfNotExists(cmd.if_not_exists));
    std::string var;
    PARSE_TRY(ParseSchemaTarget(cmd.label, var));
    if (!AcceptKeyword("REQUIRE")) return Unexpected();
    // Properties come either as a parenthesised list, (n.a, n.b), or as one bare reference, n.a.
    if (AcceptSymbol("(")) {
      do {
        PARSE_TRY(ParsePropRef(var, cmd.properties));
      } while (AcceptSymbol(","));
      PARSE_TRY(ExpectSymbol(")"));
    } else {
      PARSE_TRY(ParsePropRef(var, cmd.properties));
    }
    PARSE_TRY(ExpectKeyword("IS"));
    // Only IS UNIQUE is accepted. Other constraint kinds are refused only after the whole target
    // has parsed.
    if (!AcceptKeyword("UNIQUE")) return NotSupported("Only uniqueness constraints are supported");
    st.body = std::move(cmd);
    return base::Error();
  }

  base::Error ParseCreateIndex(Statement& st) {
    ++pos_;  // CREATE
    CreateIndexCommand cmd;
    // Without a type word the index is a range index.
    if (AcceptKeyword("TEXT")) {
      cmd.type = IndexType::kText;
    } else if (AcceptKeyword("POINT")) {
      cmd.type = IndexType::kPoint;
    } else {
      AcceptKeyword("RANGE");
    }
    PARSE_TRY(ExpectKeyword("INDEX"));
    if (!IsKeyword("IF") && !IsKeyword("FOR")) PARSE_TRY(ExpectName(cmd.name));
    if (cmd.name.empty()) return NotSupported("Indexes must be named");
    PARSE_TRY(ParseIfNotExists(cmd.if_not_exists));
    std::string var;
    PARSE_TRY(ParseSchemaTarget(cmd.label, var));
    PARSE_TRY(ExpectKeyword("ON"));
    PARSE_TRY(ExpectSymbol("("));
    do {
      PARSE_TRY(ParsePropRef(var, cmd.properties));
    } while (AcceptSymbol(","));
    PARSE_TRY(ExpectSymbol(")"));
    // A range index may cover several properties; text and point indexes take exactly one.
    if (cmd.type != IndexType::kRange && cmd.properties.size() != 1) {
      return NotSupported("Text and point indexes cover exactly one property");
    }
    // OPTIONS is checked only after the property list, so an error earlier in the statement is
    // reported first.
    if (IsKeyword("OPTIONS")) return NotSupported("Index options are not supported");
    st.body = std::move(cmd);
    return base::Error();
  }

  base::Error ParseDrop(Statement& st) {
    ++pos_;  // DROP
    DropSchemaCommand cmd;
    if (AcceptKeyword("CONSTRAINT")) {
      cmd.constraint = true;
    } else if (!AcceptKeyword("INDEX")) {
      return NotSupported("This DROP command is not supported");
    }
    // The name comes before IF EXISTS, as in DROP INDEX idx IF EXISTS.
    PARSE_TRY(ExpectName(cmd.name));
    if (AcceptKeyword("IF")) {
      PARSE_TRY(ExpectKeyword("EXISTS"));
      cmd.if_exists = true;
    }
    st.body = std::move(cmd);
    return base::Error();
  }

  // ---- clauses ----
  base::Error ParseClauses(std::vector<Clause>& out, bool in_foreach) {
    // Reads clauses until end of input, a semicolon, or, inside FOREACH, the closing parenthesis,
    // which the caller then consumes.
    while (true) {
      const Token& t = Peek();
      if (t.kind == TokenKind::kEnd || IsSymbol(";") || (in_foreach && IsSymbol(")"))) break;
      // Every clause starts with an unquoted name; anything else here is unexpected.
      if (t.kind != TokenKind::kIdent || t.quoted) return Unexpected();
      std::string kw = Upper(t.text);
      Clause c;
      if (kw == "MATCH" || (kw == "OPTIONAL" && IsKeyword("MATCH", 1))) {
        PARSE_TRY(ParseMatch(c));
      } else if (kw == "CREATE") {
        ++pos_;
        CreateClause cc;
        PARSE_TRY(ParsePatternList(cc.patterns));
        c.v = std::move(cc);
      } else if (kw == "MERGE") {
        PARSE_TRY(ParseMerge(c));
      } else if (kw == "SET") {
        ++pos_;
        SetClause sc;
        PARSE_TRY(ParseSetItems(sc.items));
        c.v = std::move(sc);
      } else if (kw == "DELETE" || (kw == "DETACH" && IsKeyword("DELETE", 1))) {
        DeleteClause dc;
        dc.detach = kw == "DETACH";
        // DETACH DELETE takes two tokens, DELETE one.
        pos_ += dc.detach ? 2 : 1;
        do {
          KIV_ASSIGN_OR_RETURN(ExprPtr e, ParseExpr());
          dc.targets.push_back(std::move(e));
        } while (AcceptSymbol(","));
        c.v = std::move(dc);
      } else if (kw == "WITH" || kw == "RETURN") {
        PARSE_TRY(ParseProjection(c, kw == "RETURN"));
      } else if (kw == "ORDER" || kw == "SKIP" || kw == "OFFSET" || kw == "LIMIT") {
        ProjectionClause pc;
        pc.pass_through = true;
        PARSE_TRY(ParseOrderSkipLimit(pc));
        c.v = std::move(pc);
      } else if (kw == "FOREACH") {
        PARSE_TRY(ParseForeach(c));
      } else if (kw == "CALL") {
        PARSE_TRY(ParseCall(c));
      } else if (kw == "UNWIND" || kw == "UNION" || kw == "REMOVE" || kw == "LOAD" || kw == "USE" ||
                 kw == "FINISH" || kw == "FILTER" || kw == "LET" || kw == "INSERT" ||
                 kw == "NEXT") {
        return NotSupported(fmt::format("{} is not supported", kw));
      } else {
        return Unexpected();
      }
      // Each clause of a FOREACH body is checked after it is parsed, so MATCH or RETURN inside
      // FOREACH fails with this message.
      if (in_foreach && !std::holds_alternative<SetClause>(c.v) &&
          !std::holds_alternative<CreateClause>(c.v) && !std::holds_alternative<MergeClause>(c.v) &&
          !std::holds_alternative<DeleteClause>(c.v) &&
          !std::holds_alternative<ForeachClause>(c.v)) {
        return SyntaxError("Only updating clauses may be used inside FOREACH");
      }
      out.push_back(std::move(c));
    }
    return base::Error();
  }

  base::Error ParseMatch(Clause& c) {
    MatchClause m;
    // The caller has already seen MATCH or OPTIONAL MATCH. After the optional OPTIONAL, the next
    // token is therefore MATCH and is skipped without checking.
    if (AcceptKeyword("OPTIONAL")) m.optional = true;
    ++pos_;  // MATCH
    PARSE_TRY(ParsePatternList(m.patterns));
    if (AcceptKeyword("WHERE")) {
      KIV_ASSIGN_OR_RETURN(m.where, ParseExpr());
    }
    c.v = std::move(m);
    return base::Error();
  }

  base::Error ParseMerge(Clause& c) {
    ++pos_;  // MERGE
    MergeClause m;
    // MERGE takes one path, not a comma-separated list.
    PARSE_TRY(ParsePath(m.pattern));
    // ON CREATE SET and ON MATCH SET may repeat in any order; each adds its items to its own list.
    while (AcceptKeyword("ON")) {
      bool create;
      if (AcceptKeyword("CREATE")) {
        create = true;
      } else if (AcceptKeyword("MATCH")) {
        create = false;
      } else {
        return Unexpected();
      }
      PARSE_TRY(ExpectKeyword("SET"));
      PARSE_TRY(ParseSetItems(create ? m.on_create : m.on_match));
    }
    c.v = std::move(m);
    return base::Error();
  }

  base::Error ParseProjection(Clause& c, bool is_return) {
    ++pos_;  // WITH or RETURN
    ProjectionClause p;
    p.is_return = is_return;
    if (AcceptKeyword("DISTINCT")) p.distinct = true;
    // WITH *, x AS y keeps every variable and adds y.
    if (AcceptSymbol("*")) {
      p.star = true;
      if (AcceptSymbol(",")) PARSE_TRY(ParseItems(p.items));
    } else {
      PARSE_TRY(ParseItems(p.items));
    }
    // In WITH, every item except a bare variable needs AS. WITH n.x fails, and the message shows
    // the item's source text, which ParseItems made its alias.
    if (!is_return) {
      for (const ProjectionItem& item : p.items) {
        if (item.expr->kind != ExprKind::kVar && !item.has_alias) {
          return SemanticError(
              fmt::format("Expression in WITH must be aliased (use AS): {}", item.alias));
        }
      }
    }
    PARSE_TRY(ParseOrderSkipLimit(p));
    // For WITH, WHERE comes after ORDER BY, SKIP and LIMIT. RETURN takes no WHERE, so a WHERE
    // after RETURN is left to ParseClauses, which finds it unexpected.
    if (!is_return && AcceptKeyword("WHERE")) {
      KIV_ASSIGN_OR_RETURN(p.where, ParseExpr());
    }
    c.v = std::move(p);
    return base::Error();
  }

  base::Error ParseOrderSkipLimit(ProjectionClause& p) {
    if (AcceptKeyword("ORDER")) {
      PARSE_TRY(ExpectKeyword("BY"));
      do {
        SortItem s;
        KIV_ASSIGN_OR_RETURN(s.expr, ParseExpr());
        // Ascending is the default; ASC and ASCENDING are accepted and change nothing.
        if (AcceptKeyword("DESC") || AcceptKeyword("DESCENDING")) {
          s.descending = true;
        } else {
          AcceptKeyword("ASC") || AcceptKeyword("ASCENDING");
        }
        p.order.push_back(std::move(s));
      } while (AcceptSymbol(","));
    }
    // SKIP and OFFSET mean the same. Both SKIP and LIMIT are stored as expressions, not as
    // numbers.
    if (AcceptKeyword("SKIP") || AcceptKeyword("OFFSET")) {
      KIV_ASSIGN_OR_RETURN(p.skip, ParseExpr());
    }
    if (AcceptKeyword("LIMIT")) {
      KIV_ASSIGN_OR_RETURN(p.limit, ParseExpr());
    }
    return base::Error();
  }

  base::Error ParseItems(std::vector<ProjectionItem>& items) {
    do {
      ProjectionItem item;
      size_t start = pos_;
      KIV_ASSIGN_OR_RETURN(item.expr, ParseExpr());
      if (AcceptKeyword("AS")) {
        PARSE_TRY(ExpectName(item.alias));
        item.has_alias = true;
      } else {
        // An unaliased item is named by its variable or, failing that, by its source text: RETURN
        // n.x + 1 yields a column "n.x + 1".
        item.alias = item.expr->kind == ExprKind::kVar ? item.expr->name : TextFrom(start);
      }
      items.push_back(std::move(item));
    } while (AcceptSymbol(","));
    return base::Error();
  }

  base::Error ParseForeach(Clause& c) {
    ++pos_;  // FOREACH
    ForeachClause f;
    PARSE_TRY(ExpectSymbol("("));
    PARSE_TRY(ExpectName(f.var));
    PARSE_TRY(ExpectKeyword("IN"));
    KIV_ASSIGN_OR_RETURN(f.list, ParseExpr());
    PARSE_TRY(ExpectSymbol("|"));
    // A nested FOREACH recurses into ParseClauses, so its body counts toward the depth budget.
    // Leave runs before the body's error is checked, so depth_ stays balanced either way.
    PARSE_TRY(Enter());
    base::Error body = ParseClauses(f.body, /*in_foreach=*/true);
    Leave();
    PARSE_TRY(body);
    // An empty body, as in FOREACH (x IN l | ), is unexpected.
    if (f.body.empty()) return Unexpected();
    PARSE_TRY(ExpectSymbol(")"));
    c.v = std::move(f);
    return base::Error();
  }

  base::Error ParseCall(Clause& c) {
    ++pos_;  // CALL
    // CALL { ... } and CALL ( ... ) subqueries are refused before any name is read.
    if (IsSymbol("{") || IsSymbol("(")) return NotSupported("CALL subqueries are not supported");
    CallClause call;
    std::string part;
    PARSE_TRY(ExpectName(part));
    // Each dotted part is lower-cased: CALL Db.Labels() names the procedure "db.labels".
    call.procedure = Lower(part);
    while (AcceptSymbol(".")) {
      PARSE_TRY(ExpectName(part));
      call.procedure += "." + Lower(part);
    }
    PARSE_TRY(ExpectSymbol("("));
    if (!IsSymbol(")")) {
      do {
        KIV_ASSIGN_OR_RETURN(ExprPtr e, ParseExpr());
        call.args.push_back(std::move(e));
      } while (AcceptSymbol(","));
    }
    PARSE_TRY(ExpectSymbol(")"));
    if (AcceptKeyword("YIELD")) {
      call.has_yield = true;
      if (AcceptSymbol("*")) return NotSupported("YIELD * is not supported");
      do {
        std::string col, alias;
        PARSE_TRY(ExpectName(col));
        alias = col;
        if (AcceptKeyword("AS")) PARSE_TRY(ExpectName(alias));
        call.yields.emplace_back(col, alias);
      } while (AcceptSymbol(","));
      // WHERE is read only after a YIELD list.
      if (AcceptKeyword("WHERE")) {
        KIV_ASSIGN_OR_RETURN(call.where, ParseExpr());
      }
    }
    c.v = std::move(call);
    return base::Error();
  }

  base::Error ParseSetItems(std::vector<SetItem>& items) {
    do {
      SetItem item;
      std::string var;
      PARSE_TRY(ExpectName(var));
      item.target = std::make_unique<Expr>(ExprKind::kVar);
      item.target->name = var;
      // Five forms can follow the variable: n.key = v, n[expr] = v, n += map, n = map, and n:A:B.
      if (AcceptSymbol(".")) {
        item.kind = SetKind::kProperty;
        PARSE_TRY(ExpectName(item.key));
        // n.a.b = v is refused here rather than parsed as a property of a property.
        if (IsSymbol(".")) return NotSupported("SET of a nested property is not supported");
        PARSE_TRY(ExpectSymbol("="));
      } else if (AcceptSymbol("[")) {
        item.kind = SetKind::kDynamicProperty;
        KIV_ASSIGN_OR_RETURN(item.key_expr, ParseExpr());
        PARSE_TRY(ExpectSymbol("]"));
        PARSE_TRY(ExpectSymbol("="));
      } else if (AcceptSymbol("+=")) {
        item.kind = SetKind::kMerge;
      } else if (AcceptSymbol("=")) {
        item.kind = SetKind::kReplace;
      } else if (IsSymbol(":")) {
        item.kind = SetKind::kLabels;
        // Every label after a colon is added: SET n:A:B adds A and B. The continue jumps to the
        // loop condition, so a comma can still start another item.
        while (AcceptSymbol(":")) {
          LabelRef l;
          PARSE_TRY(ParseLabel(l));
          item.labels.push_back(std::move(l));
        }
        items.push_back(std::move(item));
        continue;
      } else {
        return Unexpected();
      }
      KIV_ASSIGN_OR_RETURN(item.value, ParseExpr());
      items.push_back(std::move(item));
    } while (AcceptSymbol(","));
    return base::Error();
  }

  // ---- patterns ----
  base::Error ParsePatternList(std::vector<PathPattern>& out) {
    do {
      PathPattern p;
      PARSE_TRY(ParsePath(p));
      out.push_back(std::move(p));
    } while (AcceptSymbol(","));
    return base::Error();
  }

  base::Error ParsePath(PathPattern& p) {
    // An identifier followed by "=" at the start of a path is a named path, p = (...), which is
    // refused.
    if (Peek().kind == TokenKind::kIdent && IsSymbol("=", 1)) {
      return NotSupported("Named paths are not supported");
    }
    NodePattern first;
    PARSE_TRY(ParseNode(first));
    p.nodes.push_back(std::move(first));
    // Nodes and relationships alternate, so nodes ends up one longer than rels. Each step starts
    // with "-" or "<-".
    while (IsSymbol("-") || (IsSymbol("<") && IsSymbol("-", 1))) {
      // A path with more than kMaxNesting relationships fails as nested too deeply.
      if (p.rels.size() >= static_cast<size_t>(kMaxNesting)) return TooDeep();
      RelPattern r;
      PARSE_TRY(ParseRel(r));
      NodePattern n;
      PARSE_TRY(ParseNode(n));
      p.rels.push_back(std::move(r));
      p.nodes.push_back(std::move(n));
    }
    return base::Error();
  }

  base::Error ParseLabel(LabelRef& l) {
    // "$(" opens a dynamic label or type, whose expression runs up to the matching ")".
    if (Peek().kind == TokenKind::kDollarParen) {
      ++pos_;
      KIV_ASSIGN_OR_RETURN(l.dynamic, ParseExpr());
      return ExpectSymbol(")");
    }
    return ExpectName(l.name);
  }

  base::Error ParseNode(NodePattern& n) {
    PARSE_TRY(ExpectSymbol("("));
    // The variable is optional, and any identifier is taken, whether quoted or a keyword.
    if (Peek().kind == TokenKind::kIdent) n.var = toks_[pos_++].text;
    // Labels after separate colons, as in (n:A:B), all go into the same list.
    while (AcceptSymbol(":")) {
      do {
        LabelRef l;
        PARSE_TRY(ParseLabel(l));
        n.labels.push_back(std::move(l));
      } while (AcceptSymbol("&"));
      if (IsSymbol("|")) return NotSupported("Label disjunctions are not supported");
    }
    // Properties are a map literal or a parameter, both read by ParsePrimary.
    if (IsSymbol("{") || Peek().kind == TokenKind::kParam) {
      KIV_ASSIGN_OR_RETURN(n.props, ParsePrimary());
    }
    if (AcceptKeyword("WHERE")) return NotSupported("WHERE inside a node pattern is not supported");
    return ExpectSymbol(")");
  }

  base::Error ParseRel(RelPattern& r) {
    bool left = false;
    if (AcceptSymbol("<")) left = true;
    PARSE_TRY(ExpectSymbol("-"));
    if (AcceptSymbol("[")) {
      if (Peek().kind == TokenKind::kIdent) r.var = toks_[pos_++].text;
      if (AcceptSymbol(":")) {
        // Types are separated by "|", with an optional colon after it, so [:A|B] and [:A|:B] give
        // the same two types. The "|| true" makes the colon optional without ending the loop.
        do {
          LabelRef l;
          PARSE_TRY(ParseLabel(l));
          r.types.push_back(std::move(l));
        } while (AcceptSymbol("|") && (AcceptSymbol(":") || true));
      }
      // *3 gives min and max 3, *2.. gives min 2 and no max, *..5 gives only max 5, and *2..5
      // gives both. The lexer reads 1..3 as 1, "..", 3. A bare * leaves the RelPattern defaults as
      // they are.
      if (AcceptSymbol("*")) {
        r.var_length = true;
        if (Peek().kind == TokenKind::kInt) {
          PARSE_TRY(ExpectInt(r.min_hops));
          if (!IsSymbol("..")) r.max_hops = r.min_hops;
        }
        if (AcceptSymbol("..")) {
          if (Peek().kind == TokenKind::kInt) {
            int64_t max = 0;
            PARSE_TRY(ExpectInt(max));
            r.max_hops = max;
          }
        }
        // The literal 9223372036854775808 arrives as INT64_MIN and fails here as a negative min.
        // *5..2 fails because its max is below its min.
        if (r.min_hops < 0 || (r.max_hops && *r.max_hops < r.min_hops)) {
          return SyntaxError("Invalid variable-length relationship bounds");
        }
      }
      if (IsSymbol("{") || Peek().kind == TokenKind::kParam) {
        KIV_ASSIGN_OR_RETURN(r.props, ParsePrimary());
      }
      PARSE_TRY(ExpectSymbol("]"));
    }
    PARSE_TRY(ExpectSymbol("-"));
    bool right = AcceptSymbol(">");
    if (left && right) return SyntaxError("A relationship cannot point both ways");
    // <-- is incoming, --> outgoing, and -- either way; <--> has already failed above.
    r.direction = left ? Direction::kIncoming : right ? Direction::kOutgoing : Direction::kBoth;
    return base::Error();
  }

  // ---- expressions ----
  using ExprResult = base::Result<ExprPtr>;

  static base::Error TooDeep() { return SyntaxError("Expression nested too deeply"); }

  // Operator chains build their trees in loops: each new node is checked against the budget, so
  // no tree is ever higher than kMaxNesting (plus the few levels a single step adds).
  static ExprResult Bounded(ExprPtr e) {
    // A tree whose height passes kMaxNesting is refused as a whole.
    if (e->height > kMaxNesting) return TooDeep();
    return e;
  }

  // The operator text, such as "+" or "<=", goes in name; kinds without an operator leave name
  // empty.
  static ExprResult Binary(ExprKind kind, ExprPtr a, ExprPtr b, std::string op = "") {
    auto e = std::make_unique<Expr>(kind);
    e->name = std::move(op);
    e->Add(std::move(a));
    e->Add(std::move(b));
    return Bounded(std::move(e));
  }

  // Counts one level of the parser's own recursion; Leave undoes it.
  base::Error Enter() { return ++depth_ > kMaxNesting ? TooDeep() : base::Error(); }
  void Leave() { --depth_; }

  // Every nested expression comes through here, whether in parentheses, lists, arguments or
  // subscripts, so depth_ bounds recursion. Leave runs before the result is checked, which keeps
  // depth_ balanced on failure.
  ExprResult ParseExpr() {
    PARSE_TRY(Enter());
    ExprResult r = ParseOr();
    Leave();
    if (!r.ok()) return r;
    return Bounded(std::move(*r));
  }

  ExprResult ParseOr() {
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParseXorLevel());
    // Chains are built left to right: a OR b OR c becomes OR(OR(a, b), c).
    while (AcceptKeyword("OR")) {
      KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseXorLevel());
      KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kOr, std::move(left), std::move(right)));
    }
    return left;
  }

  ExprResult ParseXorLevel() {
    // XOR with no left operand is a syntax error; XOR after an operand is refused as unsupported.
    if (IsKeyword("XOR")) return Unexpected();
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParseAnd());
    if (IsKeyword("XOR")) return NotSupported("XOR is not supported");
    return left;
  }

  ExprResult ParseAnd() {
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParseNot());
    while (AcceptKeyword("AND")) {
      KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseNot());
      KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kAnd, std::move(left), std::move(right)));
    }
    return left;
  }

  ExprResult ParseNot() {
    if (AcceptKeyword("NOT")) {
      PARSE_TRY(Enter());
      // NOT NOT x recurses once per NOT, and each level counts against the depth budget.
      ExprResult inner = ParseNot();
      Leave();
      if (!inner.ok()) return inner;
      auto e = std::make_unique<Expr>(ExprKind::kNot);
      e->Add(std::move(*inner));
      return Bounded(std::move(e));
    }
    return ParseComparison();
  }

  ExprResult ParseComparison() {
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParsePredicate());
    ExprPtr chain;
    while (IsSymbol("=") || IsSymbol("<>") || IsSymbol("<") || IsSymbol("<=") || IsSymbol(">") ||
           IsSymbol(">=")) {
      // Trace of a < b <= c: after the first round, chain is a < b and left is a copy of b. The
      // second round builds b <= c, and chain becomes AND(a < b, b <= c). With a single comparison
      // no AND is built.
      std::string op = toks_[pos_++].text;
      KIV_ASSIGN_OR_RETURN(ExprPtr right, ParsePredicate());
      // a < b < c means a < b AND b < c: the middle operand is parsed once and re-read.
      ExprPtr next_left = Clone(*right);
      KIV_ASSIGN_OR_RETURN(ExprPtr cmp,
                           Binary(ExprKind::kCompare, std::move(left), std::move(right), op));
      if (chain) {
        KIV_ASSIGN_OR_RETURN(chain, Binary(ExprKind::kAnd, std::move(chain), std::move(cmp)));
      } else {
        chain = std::move(cmp);
      }
      left = std::move(next_left);
    }
    // Without any comparison operator, the operand is returned unchanged.
    return chain ? std::move(chain) : std::move(left);
  }

  // Deep copy: every child is cloned, and null children, such as map projection placeholders, stay
  // null.
  static ExprPtr Clone(const Expr& e) {
    auto c = std::make_unique<Expr>(e.kind);
    c->name = e.name;
    c->bool_value = e.bool_value;
    c->int_value = e.int_value;
    c->float_value = e.float_value;
    c->string_value = e.string_value;
    for (const ExprPtr& a : e.args) c->Add(a ? Clone(*a) : nullptr);
    c->keys = e.keys;
    c->selectors = e.selectors;
    c->var = e.var;
    c->negated = e.negated;
    c->not_null = e.not_null;
    c->distinct = e.distinct;
    c->has_subject = e.has_subject;
    c->has_else = e.has_else;
    c->has_where = e.has_where;
    c->has_projection = e.has_projection;
    return c;
  }

  ExprResult ParsePredicate() {
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParseAdditive());
    while (true) {
      // These operators chain left to right at one level, so x IN a IN b is (x IN a) IN b.
      if (AcceptKeyword("IN")) {
        KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseAdditive());
        KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kIn, std::move(left), std::move(right)));
      } else if (IsKeyword("STARTS") && IsKeyword("WITH", 1)) {
        pos_ += 2;
        KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseAdditive());
        KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kStartsWith, std::move(left), std::move(right)));
      } else if (IsKeyword("ENDS") && IsKeyword("WITH", 1)) {
        pos_ += 2;
        KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseAdditive());
        KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kEndsWith, std::move(left), std::move(right)));
      } else if (AcceptKeyword("CONTAINS")) {
        KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseAdditive());
        KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kContains, std::move(left), std::move(right)));
      } else if (IsSymbol("=~")) {
        return NotSupported("Regular expressions are not supported");
      } else if (IsKeyword("IS")) {
        ++pos_;
        // Accepts IS [NOT] NULL, IS [NOT] :: TYPE and IS [NOT] TYPED TYPE; anything else after IS
        // fails.
        bool negated = AcceptKeyword("NOT");
        if (AcceptKeyword("NULL")) {
          auto e = std::make_unique<Expr>(negated ? ExprKind::kIsNotNull : ExprKind::kIsNull);
          e->Add(std::move(left));
          KIV_ASSIGN_OR_RETURN(left, Bounded(std::move(e)));
          continue;
        }
        if (!AcceptSymbol("::") && !AcceptKeyword("TYPED")) return Unexpected();
        KIV_ASSIGN_OR_RETURN(left, ParseTypeTest(std::move(left), negated));
      } else if (IsSymbol("::")) {
        ++pos_;
        KIV_ASSIGN_OR_RETURN(left, ParseTypeTest(std::move(left), false));
      } else {
        return left;
      }
    }
  }

  ExprResult ParseTypeTest(ExprPtr subject, bool negated) {
    auto e = std::make_unique<Expr>(ExprKind::kIsType);
    e->negated = negated;
    std::string type;
    PARSE_TRY(ExpectName(type));
    type = Upper(type);
    // ZONED and LOCAL take a second word, as in ZONED DATETIME. On their own they are not in
    // kTypes and fail as unknown.
    if ((type == "ZONED" || type == "LOCAL") && (IsKeyword("DATETIME") || IsKeyword("TIME"))) {
      type += " " + Upper(toks_[pos_++].text);
    }
    // Parameterised types, such as LIST<INT>, and unions, such as INT | STRING, are refused.
    if (IsSymbol("<") || IsSymbol("|"))
      return NotSupported("This type expression is not supported");
    static constexpr std::string_view kTypes[] = {
        "BOOLEAN",        "BOOL",           "STRING",     "INTEGER",    "INT",
        "SIGNED",         "FLOAT",          "LIST",       "ARRAY",      "MAP",
        "NODE",           "RELATIONSHIP",   "EDGE",       "PATH",       "DATE",
        "ZONED DATETIME", "LOCAL DATETIME", "ZONED TIME", "LOCAL TIME", "DURATION",
        "POINT",          "BYTES",          "ANY",        "NULL",       "NOTHING"};
    if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
      return SyntaxError(fmt::format("Unknown type '{}'", type));
    }
    // SIGNED must be followed by INTEGER and is stored as INTEGER. Other synonyms, such as INT or
    // BOOL, are stored as written.
    if (type == "SIGNED") {
      PARSE_TRY(ExpectKeyword("INTEGER"));
      type = "INTEGER";
    }
    // A trailing NOT NULL sets not_null, as in x :: INTEGER NOT NULL.
    if (IsKeyword("NOT") && IsKeyword("NULL", 1)) {
      pos_ += 2;
      e->not_null = true;
    }
    e->name = type;
    e->Add(std::move(subject));
    return Bounded(std::move(e));
  }

  ExprResult ParseAdditive() {
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParseMultiplicative());
    // Left-associative: a - b + c is (a - b) + c.
    while (IsSymbol("+") || IsSymbol("-")) {
      std::string op = toks_[pos_++].text;
      KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseMultiplicative());
      KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kArith, std::move(left), std::move(right), op));
    }
    return left;
  }

  ExprResult ParseMultiplicative() {
    KIV_ASSIGN_OR_RETURN(ExprPtr left, ParseUnary());
    while (IsSymbol("*") || IsSymbol("/") || IsSymbol("%")) {
      std::string op = toks_[pos_++].text;
      KIV_ASSIGN_OR_RETURN(ExprPtr right, ParseUnary());
      KIV_ASSIGN_OR_RETURN(left, Binary(ExprKind::kArith, std::move(left), std::move(right), op));
    }
    return left;
  }

  ExprResult ParseUnary() {
    if (AcceptSymbol("-")) {
      // -9223372036854775808 is built here directly as INT64_MIN, since negating the token's value
      // would overflow.
      if (Peek().kind == TokenKind::kInt && Peek().min_magnitude) {
        auto e = std::make_unique<Expr>(ExprKind::kInt);
        e->int_value = toks_[pos_++].int_value;  // already the smallest integer
        return e;
      }
      // A numeric literal is parsed together with its postfix operators and negated in place if it
      // is still a bare literal, so -5 becomes the literal -5. If postfix access turned it into
      // something else, such as 5.x, it is wrapped in kNeg, so the minus applies after the access.
      if (Peek().kind == TokenKind::kInt || Peek().kind == TokenKind::kFloat) {
        KIV_ASSIGN_OR_RETURN(ExprPtr lit, ParsePostfix());
        if (lit->kind == ExprKind::kInt) {
          lit->int_value = -lit->int_value;
          return lit;
        }
        if (lit->kind == ExprKind::kFloat) {
          lit->float_value = -lit->float_value;
          return lit;
        }
        auto e = std::make_unique<Expr>(ExprKind::kNeg);
        e->Add(std::move(lit));
        return e;
      }
      // Other operands recurse, so - - x nests one kNeg per minus under the depth budget.
      PARSE_TRY(Enter());
      ExprResult inner = ParseUnary();
      Leave();
      if (!inner.ok()) return inner;
      auto e = std::make_unique<Expr>(ExprKind::kNeg);
      e->Add(std::move(*inner));
      return Bounded(std::move(e));
    }
    // A unary plus is dropped.
    AcceptSymbol("+");
    return ParsePostfix();
  }

  ExprResult ParsePostfix() {
    KIV_ASSIGN_OR_RETURN(ExprPtr e, ParsePrimary());
    while (true) {
      // Postfix operators bind tighter than unary minus and repeat in a loop: a.b[0].c builds a
      // property, an index and a property, in that order.
      if (AcceptSymbol(".")) {
        auto p = std::make_unique<Expr>(ExprKind::kProperty);
        PARSE_TRY(ExpectName(p->name));
        p->Add(std::move(e));
        KIV_ASSIGN_OR_RETURN(e, Bounded(std::move(p)));
      } else if (AcceptSymbol("[")) {
        // A slice is refused whether ".." opens the brackets or follows the index.
        if (IsSymbol("..")) return NotSupported("List slices are not supported");
        KIV_ASSIGN_OR_RETURN(ExprPtr index, ParseExpr());
        if (IsSymbol("..")) return NotSupported("List slices are not supported");
        PARSE_TRY(ExpectSymbol("]"));
        KIV_ASSIGN_OR_RETURN(e, Binary(ExprKind::kIndex, std::move(e), std::move(index)));
      } else if (IsSymbol("{") && e->kind == ExprKind::kVar) {
        KIV_ASSIGN_OR_RETURN(e, ParseMapProjection(std::move(e)));
        KIV_ASSIGN_OR_RETURN(e, Bounded(std::move(e)));
      } else if (IsSymbol(":") && e->kind == ExprKind::kVar) {
        return NotSupported("Label expressions are not supported");
      } else {
        return e;
      }
    }
  }

  // args holds the subject first, then one entry per item, alongside one key and one selector per
  // item. For n{.name, .*, age: 3, x}, the items are property name with a null arg, all properties
  // with an empty key and a null arg, literal age with its expression, and variable x with a kVar
  // for x.
  ExprResult ParseMapProjection(ExprPtr subject) {
    ++pos_;  // {
    auto e = std::make_unique<Expr>(ExprKind::kMapProjection);
    e->Add(std::move(subject));
    if (!IsSymbol("}")) {
      do {
        std::string key;
        if (AcceptSymbol(".")) {
          if (AcceptSymbol("*")) {
            e->selectors.push_back(MapSelector::kAllProperties);
            e->keys.emplace_back();
            e->Add(nullptr);
            continue;
          }
          PARSE_TRY(ExpectName(key));
          e->selectors.push_back(MapSelector::kProperty);
          e->keys.push_back(std::move(key));
          e->Add(nullptr);
          continue;
        }
        PARSE_TRY(ExpectName(key));
        if (AcceptSymbol(":")) {
          KIV_ASSIGN_OR_RETURN(ExprPtr value, ParseExpr());
          e->selectors.push_back(MapSelector::kLiteral);
          e->keys.push_back(std::move(key));
          e->Add(std::move(value));
        } else {
          auto var = std::make_unique<Expr>(ExprKind::kVar);
          var->name = key;
          e->selectors.push_back(MapSelector::kVariable);
          e->keys.push_back(std::move(key));
          e->Add(std::move(var));
        }
      } while (AcceptSymbol(","));
    }
    PARSE_TRY(ExpectSymbol("}"));
    return e;
  }

  ExprResult ParsePrimary() {
    const Token& t = Peek();
    switch (t.kind) {
      case TokenKind::kInt: {
        // The INT64_MIN magnitude is valid only after a unary minus, which ParseUnary handles
        // before reaching here.
        if (t.min_magnitude) return SyntaxError("Integer literal is too large");
        auto e = std::make_unique<Expr>(ExprKind::kInt);
        e->int_value = toks_[pos_++].int_value;
        return e;
      }
      case TokenKind::kFloat: {
        auto e = std::make_unique<Expr>(ExprKind::kFloat);
        e->float_value = toks_[pos_++].float_value;
        return e;
      }
      case TokenKind::kString: {
        auto e = std::make_unique<Expr>(ExprKind::kString);
        e->string_value = toks_[pos_++].text;
        return e;
      }
      case TokenKind::kParam: {
        auto e = std::make_unique<Expr>(ExprKind::kParam);
        e->name = toks_[pos_++].text;
        return e;
      }
      case TokenKind::kSymbol:
        // Parentheses add no node: (a + b) returns the inner tree itself.
        if (AcceptSymbol("(")) {
          KIV_ASSIGN_OR_RETURN(ExprPtr inner, ParseExpr());
          PARSE_TRY(ExpectSymbol(")"));
          return inner;
        }
        if (IsSymbol("[")) return ParseListOrComprehension();
        if (IsSymbol("{")) return ParseMapLiteral();
        return Unexpected();
      case TokenKind::kIdent:
        return ParseNameAtom();
      default:
        return Unexpected();
    }
  }

  ExprResult ParseMapLiteral() {
    ++pos_;  // {
    auto e = std::make_unique<Expr>(ExprKind::kMap);
    if (!IsSymbol("}")) {
      do {
        std::string key;
        PARSE_TRY(ExpectName(key));
        PARSE_TRY(ExpectSymbol(":"));
        KIV_ASSIGN_OR_RETURN(ExprPtr value, ParseExpr());
        // Keys and values are kept in two parallel lists in source order; a repeated key is kept
        // twice.
        e->keys.push_back(std::move(key));
        e->Add(std::move(value));
      } while (AcceptSymbol(","));
    }
    PARSE_TRY(ExpectSymbol("}"));
    return e;
  }

  ExprResult ParseListOrComprehension() {
    ++pos_;  // [
    // A name followed by IN right after "[" makes a comprehension, so [x IN l] is always read as
    // one, never as a list holding a membership test. Its args are the list, then the WHERE
    // predicate, then the projection, each of the last two present only when its flag is set.
    if (Peek().kind == TokenKind::kIdent && IsKeyword("IN", 1)) {
      auto e = std::make_unique<Expr>(ExprKind::kListComp);
      e->var = toks_[pos_].text;
      pos_ += 2;
      KIV_ASSIGN_OR_RETURN(ExprPtr list, ParseExpr());
      e->Add(std::move(list));
      if (AcceptKeyword("WHERE")) {
        e->has_where = true;
        KIV_ASSIGN_OR_RETURN(ExprPtr where, ParseExpr());
        e->Add(std::move(where));
      }
      if (AcceptSymbol("|")) {
        e->has_projection = true;
        KIV_ASSIGN_OR_RETURN(ExprPtr proj, ParseExpr());
        e->Add(std::move(proj));
      }
      PARSE_TRY(ExpectSymbol("]"));
      return e;
    }
    // [] gives an empty list.
    auto e = std::make_unique<Expr>(ExprKind::kList);
    if (!IsSymbol("]")) {
      do {
        KIV_ASSIGN_OR_RETURN(ExprPtr item, ParseExpr());
        e->Add(std::move(item));
      } while (AcceptSymbol(","));
    }
    PARSE_TRY(ExpectSymbol("]"));
    return e;
  }

  ExprResult ParseNameAtom() {
    const Token& t = Peek();
    // A quoted name is never a literal or keyword: `true` is a variable.
    std::string up = t.quoted ? "" : Upper(t.text);
    if (up == "TRUE" || up == "FALSE") {
      ++pos_;
      auto e = std::make_unique<Expr>(ExprKind::kBool);
      e->bool_value = up == "TRUE";
      return e;
    }
    if (up == "NULL") {
      ++pos_;
      return std::make_unique<Expr>(ExprKind::kNull);
    }
    if (up == "CASE") return ParseCase();
    // any(x IN l WHERE p) needs the name, IN and WHERE. An any( not followed by a name and IN is
    // parsed below as a function call.
    if ((up == "ANY" || up == "ALL" || up == "NONE" || up == "SINGLE") && IsSymbol("(", 1) &&
        Peek(2).kind == TokenKind::kIdent && IsKeyword("IN", 3)) {
      auto e = std::make_unique<Expr>(ExprKind::kQuantifier);
      e->name = Lower(up);
      pos_ += 2;
      e->var = toks_[pos_].text;
      pos_ += 2;
      KIV_ASSIGN_OR_RETURN(ExprPtr list, ParseExpr());
      PARSE_TRY(ExpectKeyword("WHERE"));
      KIV_ASSIGN_OR_RETURN(ExprPtr pred, ParseExpr());
      PARSE_TRY(ExpectSymbol(")"));
      e->Add(std::move(list));
      e->Add(std::move(pred));
      return e;
    }
    if ((up == "EXISTS" || up == "COUNT" || up == "COLLECT") && IsSymbol("{", 1)) {
      return NotSupported("Subquery expressions are not supported");
    }
    // A function call: a possibly dotted name followed by "(".
    size_t look = 1;
    while (IsSymbol(".", look) && Peek(look + 1).kind == TokenKind::kIdent) look += 2;
    // look counts the name's tokens: for a.b.c( it is 5, so the loop reads tokens 0, 2 and 4 and
    // builds the name "a.b.c", and pos_ then skips them and the "(". Without a "(", the first name
    // becomes a variable and ParsePostfix handles the dots.
    if (IsSymbol("(", look)) {
      auto e = std::make_unique<Expr>(ExprKind::kCall);
      for (size_t i = 0; i < look; i += 2) {
        if (i > 0) e->name += ".";
        e->name += Lower(toks_[pos_ + i].text);
      }
      pos_ += look + 1;
      if (AcceptKeyword("DISTINCT")) e->distinct = true;
      // count(*) and any other * argument are refused.
      if (AcceptSymbol("*")) {
        return NotSupported("Aggregating functions are not supported");
      }
      if (!IsSymbol(")")) {
        do {
          KIV_ASSIGN_OR_RETURN(ExprPtr arg, ParseExpr());
          e->Add(std::move(arg));
        } while (AcceptSymbol(","));
      }
      PARSE_TRY(ExpectSymbol(")"));
      return e;
    }
    auto e = std::make_unique<Expr>(ExprKind::kVar);
    e->name = toks_[pos_++].text;
    return e;
  }

  ExprResult ParseCase() {
    ++pos_;  // CASE
    auto e = std::make_unique<Expr>(ExprKind::kCase);
    // Without WHEN right after CASE, the first expression is the subject of a simple CASE. args is
    // then the subject (when has_subject), the WHEN and THEN pairs, and the ELSE value (when
    // has_else).
    if (!IsKeyword("WHEN")) {
      e->has_subject = true;
      KIV_ASSIGN_OR_RETURN(ExprPtr subject, ParseExpr());
      e->Add(std::move(subject));
    }
    // At least one WHEN is required.
    if (!IsKeyword("WHEN")) return Unexpected();
    while (AcceptKeyword("WHEN")) {
      KIV_ASSIGN_OR_RETURN(ExprPtr when, ParseExpr());
      PARSE_TRY(ExpectKeyword("THEN"));
      KIV_ASSIGN_OR_RETURN(ExprPtr then, ParseExpr());
      e->Add(std::move(when));
      e->Add(std::move(then));
    }
    if (AcceptKeyword("ELSE")) {
      e->has_else = true;
      KIV_ASSIGN_OR_RETURN(ExprPtr otherwise, ParseExpr());
      e->Add(std::move(otherwise));
    }
    PARSE_TRY(ExpectKeyword("END"));
    return e;
  }

  // Tokens hold offsets into this text; Parse passes the same text that was lexed.
  std::string_view text_;
  std::vector<Token> toks_;
  // Index of the next unread token.
  size_t pos_ = 0;
  // Current recursion depth, raised by Enter and lowered by Leave.
  int depth_ = 0;
};

}  // namespace

// Lexer errors are returned as they are, before any parsing starts.
base::Result<Statement> Parse(std::string_view text) {
  KIV_ASSIGN_OR_RETURN(std::vector<Token> tokens, Lex(text));
  return Parser(text, std::move(tokens)).ParseStatement();
}

}  // namespace graphd
