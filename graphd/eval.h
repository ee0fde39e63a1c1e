// The expression evaluator: computes an expression's value over one row of variables, against
// the graph a statement runs on.
//
// Nodes and relationships travel through rows as references (a dbtype::Node or Relationship
// holding only its id); property access reads the graph, so every clause sees the changes of
// the clauses before it. Materialize turns references into full values for results.
//
// Thread safety: an EvalContext belongs to one statement execution on one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graphd/ast.h"
#include "graphd/graph.h"
#include "graphd/values.h"
#include "libs/base/result.h"
#include "orvane/dbtype/datetime.h"

namespace graphd {

// The variables of one row, in binding order.
class Row {
 public:
  const Value* Find(std::string_view name) const;
  void Set(const std::string& name, Value v);
  void Reserve(size_t n) { vars_.reserve(n); }
  const std::vector<std::pair<std::string, Value>>& vars() const { return vars_; }

 private:
  std::vector<std::pair<std::string, Value>> vars_;
};

// What an expression may read while it is evaluated.
struct EvalContext {
  const Graph* graph = nullptr;
  const dbtype::Map* params = nullptr;
  dbtype::DateTime statement_time;  // the statement clock
  int64_t db_hits = 0;              // graph reads, for profiles
};

// References to a node or relationship, as rows hold them.
Value NodeRef(NodeId id);
Value RelRef(RelId id);

base::Result<Value> Eval(EvalContext& ctx, const Expr& e, const Row& row);
// Evaluates a predicate; a null result counts as not true.
base::Result<bool> EvalPredicate(EvalContext& ctx, const Expr& e, const Row& row);

// Full values for results: node and relationship references (also inside lists and maps) become
// nodes and relationships with element ids, labels or type, and properties.
Value Materialize(const Graph& graph, const Value& v);

// The variables an expression reads, without those its comprehensions bind.
void CollectVariables(const Expr& e, std::vector<std::string>& out);

}  // namespace graphd
