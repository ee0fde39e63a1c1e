// The syntax tree of graphd's Cypher subset, as the parser builds it and the executor reads it.
//
// Expressions are one tagged node type (Expr) with owned children; clauses and commands are plain
// structs held in variants. A tree is immutable once parsed and may be shared by threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace graphd {

// How deep a statement may nest: the height of an expression tree, the nesting of parentheses,
// lists, maps and FOREACH, and the relationships of one path pattern. The parser refuses deeper
// statements ("Expression nested too deeply"), so every recursive walk of a parsed tree (the
// planner, the evaluator, copies and destruction) stays well within a thread's stack.
inline constexpr int kMaxNesting = 500;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind {
  kNull,
  kBool,
  kInt,
  kFloat,
  kString,    // literals
  kParam,     // name = parameter name
  kVar,       // name = variable
  kProperty,  // args[0].name
  kIndex,     // args[0][args[1]]
  kMap,       // keys[i]: args[i]
  kList,      // [args...]
  kCall,      // name(args...); name lower-cased; distinct for count(DISTINCT ...)
  kNot,
  kNeg,
  kAnd,
  kOr,
  kCompare,  // op in {"=", "<>", "<", "<=", ">", ">="}
  kIn,       // args[0] IN args[1]
  kStartsWith,
  kEndsWith,
  kContains,
  kIsNull,
  kIsNotNull,
  kIsType,         // args[0] IS :: name (upper-cased type); negated for IS NOT ::, not_null
  kArith,          // op in {"+", "-", "*", "/", "%", "^"}
  kCase,           // args = [subject?] when, then, when, then, ... [else]; see has_subject/has_else
  kQuantifier,     // name = "any" | "all" | "none" | "single"; var; args = [list, predicate]
  kListComp,       // var; args = [list, where?, projection?]; has_where / has_projection
  kMapProjection,  // args[0] {keys[i]...}: selectors; see MapSelector
};

// One entry of a map projection: `.key` (property), `key: expr` (literal entry), `var` (a
// variable), or `.*` (all properties).
enum class MapSelector { kProperty, kLiteral, kVariable, kAllProperties };

struct Expr {
  ExprKind kind;
  std::string name;  // parameter, variable, property key, function, operator, or type name
  bool bool_value = false;
  int64_t int_value = 0;
  double float_value = 0;
  std::string string_value;
  std::vector<ExprPtr> args;
  std::vector<std::string> keys;       // map literal keys, map projection keys
  std::vector<MapSelector> selectors;  // map projection selectors (args hold literal values)
  std::string var;                     // quantifier and comprehension variable
  bool negated = false;
  bool not_null = false;
  bool distinct = false;
  bool has_subject = false, has_else = false, has_where = false, has_projection = false;
  int height = 1;  // 1 + the height of the highest child

  explicit Expr(ExprKind k) : kind(k) {}
  // Appends a child (null for an absent one) and keeps `height` up to date.
  void Add(ExprPtr child) {
    if (child && child->height >= height) height = child->height + 1;
    args.push_back(std::move(child));
  }
};

// A label or relationship type: a static name or `$(expr)` giving a text or a list of texts.
struct LabelRef {
  std::string name;
  ExprPtr dynamic;  // set for $(...)
};

struct NodePattern {
  std::string var;               // empty when anonymous
  std::vector<LabelRef> labels;  // all must hold
  ExprPtr props;                 // map literal or parameter, or null
};

enum class Direction { kOutgoing, kIncoming, kBoth };

struct RelPattern {
  std::string var;
  std::vector<LabelRef> types;  // alternatives (a|b); empty = any type
  ExprPtr props;
  Direction direction = Direction::kOutgoing;
  bool var_length = false;
  int64_t min_hops = 1;
  std::optional<int64_t> max_hops;  // unbounded when absent
};

struct PathPattern {
  std::string path_var;            // p = (...)...; empty when absent
  std::vector<NodePattern> nodes;  // nodes.size() == rels.size() + 1
  std::vector<RelPattern> rels;
};

enum class SetKind { kProperty, kDynamicProperty, kReplace, kMerge, kLabels };

// n.p = v (kProperty: target=n-expr, key=p) · n[k] = v (kDynamicProperty: key_expr) ·
// n = map (kReplace) · n += map (kMerge) · n:L (kLabels)
struct SetItem {
  SetKind kind;
  ExprPtr target;  // the entity expression
  std::string key;
  ExprPtr key_expr;
  ExprPtr value;
  std::vector<LabelRef> labels;
};

struct SortItem {
  ExprPtr expr;
  bool descending = false;
};

struct ProjectionItem {
  ExprPtr expr;
  std::string alias;  // the column name: the alias, or the expression's text
  bool has_alias = false;
};

struct MatchClause {
  bool optional = false;
  std::vector<PathPattern> patterns;
  ExprPtr where;
};
struct CreateClause {
  std::vector<PathPattern> patterns;
};
struct MergeClause {
  PathPattern pattern;
  std::vector<SetItem> on_create;
  std::vector<SetItem> on_match;
};
struct SetClause {
  std::vector<SetItem> items;
};
struct DeleteClause {
  bool detach = false;
  std::vector<ExprPtr> targets;
};
// WITH and RETURN share this shape; standalone ORDER BY / SKIP / LIMIT are a projection with
// `pass_through` set (every variable kept).
struct ProjectionClause {
  bool is_return = false;
  bool pass_through = false;
  bool distinct = false;
  bool star = false;
  std::vector<ProjectionItem> items;
  std::vector<SortItem> order;
  ExprPtr skip;
  ExprPtr limit;
  ExprPtr where;  // WITH ... WHERE
};
struct Clause;
struct ForeachClause {
  std::string var;
  ExprPtr list;
  std::vector<Clause> body;
};
struct CallClause {
  std::string procedure;  // lower-cased dotted name
  std::vector<ExprPtr> args;
  bool has_yield = false;
  std::vector<std::pair<std::string, std::string>> yields;  // column, alias
  ExprPtr where;
};

struct Clause {
  std::variant<MatchClause, CreateClause, MergeClause, SetClause, DeleteClause, ProjectionClause,
               ForeachClause, CallClause>
      v;
};

struct Query {
  std::vector<Clause> clauses;
};

// SHOW DATABASES | INDEXES | CURRENT USER [YIELD ...] [WHERE ...] [RETURN ...]
struct ShowCommand {
  enum class What { kDatabases, kIndexes, kCurrentUser } what;
  bool has_yield = false;
  bool yield_star = false;
  std::vector<std::pair<std::string, std::string>> yields;
  ExprPtr where;
  std::unique_ptr<ProjectionClause> returns;  // RETURN ..., or null
};

struct CreateDatabaseCommand {
  ExprPtr name;  // string literal (from a name) or parameter
  bool if_not_exists = false;
  bool wait = false;
};

enum class IndexType { kRange, kText, kPoint };

struct CreateIndexCommand {
  IndexType type = IndexType::kRange;
  std::string name;
  bool if_not_exists = false;
  std::string label;
  std::vector<std::string> properties;
};

struct CreateConstraintCommand {
  std::string name;
  bool if_not_exists = false;
  std::string label;
  std::vector<std::string> properties;
};

struct DropSchemaCommand {
  bool constraint = false;  // DROP CONSTRAINT, else DROP INDEX
  std::string name;
  bool if_exists = false;
};

enum class ExecutionMode { kNormal, kExplain, kProfile };

struct Statement {
  ExecutionMode mode = ExecutionMode::kNormal;
  std::variant<Query, ShowCommand, CreateDatabaseCommand, CreateIndexCommand,
               CreateConstraintCommand, DropSchemaCommand>
      body;
};

}  // namespace graphd
