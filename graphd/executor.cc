/*
 * Runs a parsed query clause by clause over a table of rows: each row holds the variables bound so
 * far, and each clause turns the table into a new one while reading and changing the graph.
 * Executor keeps the state the clauses share: the ordered scope of bound variable names (used to
 * plan later patterns), the update counters, the profile operators, and a running memory count
 * checked against the statement's budget. RunClauses visits each clause with the matching Do
 * overload. MATCH first picks the cheapest start for each path and then walks relationships depth
 * first. CREATE, MERGE, SET and DELETE change the graph directly, and WITH or RETURN projection
 * handles DISTINCT, ORDER BY, SKIP, LIMIT and WHERE. StreamQuery instead reruns a simple query
 * once per start node, and ProjectCommandRows applies YIELD, WHERE and RETURN to rows a SHOW
 * command produced.
 */
#include "graphd/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "graphd/errors.h"

namespace graphd {

// True when any data or schema counter is nonzero; system_updates is not part of this test and is
// reported through ContainsSystemUpdates.
bool Counters::ContainsUpdates() const {
  return nodes_created || nodes_deleted || relationships_created || relationships_deleted ||
         properties_set || labels_added || labels_removed || indexes_added || indexes_removed ||
         constraints_added || constraints_removed;
}

// Only nonzero counters get an entry. For example, a statement that created 2 nodes and set 3
// properties yields {nodes-created: 2, properties-set: 3, contains-updates: true}.
dbtype::Map Counters::ToMap() const {
  dbtype::Map m;
  auto put = [&m](const char* name, int64_t v) {
    if (v) m.emplace(name, Value(v));
  };
  put("nodes-created", nodes_created);
  put("nodes-deleted", nodes_deleted);
  put("relationships-created", relationships_created);
  put("relationships-deleted", relationships_deleted);
  put("properties-set", properties_set);
  put("labels-added", labels_added);
  put("labels-removed", labels_removed);
  put("indexes-added", indexes_added);
  put("indexes-removed", indexes_removed);
  put("constraints-added", constraints_added);
  put("constraints-removed", constraints_removed);
  put("system-updates", system_updates);
  if (ContainsUpdates()) m.emplace("contains-updates", Value(true));
  if (ContainsSystemUpdates()) m.emplace("contains-system-updates", Value(true));
  return m;
}

// Builds the operator and its children as nested maps, recursing with the same flag. Profiled
// output adds the counted rows, reads and microseconds; the three page cache entries are fixed
// zeros.
Value PlanOperator::ToValue(bool profiled) const {
  dbtype::Map m;
  m.emplace("operatorType", Value(type));
  m.emplace("args", Value(args));
  dbtype::List ids;
  for (const std::string& id : identifiers) ids.push_back(Value(id));
  m.emplace("identifiers", Value(std::move(ids)));
  dbtype::List kids;
  for (const PlanOperator& c : children) kids.push_back(c.ToValue(profiled));
  m.emplace("children", Value(std::move(kids)));
  if (profiled) {
    m.emplace("rows", Value(rows));
    m.emplace("dbHits", Value(db_hits));
    m.emplace("time", Value(time));
    m.emplace("pageCacheHits", Value(int64_t{0}));
    m.emplace("pageCacheMisses", Value(int64_t{0}));
    m.emplace("pageCacheHitRatio", Value(0.0));
  }
  return Value(std::move(m));
}

namespace {

using Table = std::vector<Row>;
using Clock = std::chrono::steady_clock;

// ---- static analysis ----

bool ClauseUpdates(const Clause& c) {
  // MATCH, projections and CALL never count as updating; FOREACH counts whatever its body holds.
  return std::holds_alternative<CreateClause>(c.v) || std::holds_alternative<MergeClause>(c.v) ||
         std::holds_alternative<SetClause>(c.v) || std::holds_alternative<DeleteClause>(c.v) ||
         std::holds_alternative<ForeachClause>(c.v);
}

// Output columns of the procedures this executor knows, compared against the stored name exactly
// as written. An empty list marks a procedure that yields nothing, which Do(CallClause) treats as
// passing each input row through; any other name is refused here, before any row is read.
base::Result<std::vector<std::string>> ProcedureColumns(const CallClause& call) {
  if (call.procedure == "dbms.components")
    return std::vector<std::string>{"name", "versions", "edition"};
  if (call.procedure == "db.awaitindexes") return std::vector<std::string>{};
  return NotSupported(
      fmt::format("There is no procedure with the name `{}` registered for this "
                  "database instance",
                  call.procedure));
}

// ---- planning of one path's start ----

enum class AnchorKind { kBound, kElementId, kUniqueIndex, kIndex, kLabelScan, kAllNodes };

// How a path's first node finds its candidate ids; kind decides which fields are read: id_expr for
// an element id seek, index and keys for index seeks, label or dynamic_label for a label scan.
struct Anchor {
  AnchorKind kind = AnchorKind::kAllNodes;
  const Expr* id_expr = nullptr;
  const IndexDef* index = nullptr;     // the graph's, which no query clause changes
  // The equality values of the index's leading properties, each with the WHERE conjunct it came
  // from (null for a pattern's property map).
  struct KeyPart {
    const Expr* value;
    const Expr* conjunct;
  };
  // In the index's property order, always a leading prefix of index->properties; their count is
  // how many properties the seek fixes.
  std::vector<KeyPart> keys;
  std::string label;                   // static label scanned
  const Expr* dynamic_label = nullptr;
};

// Lower ranks are preferred when PlanPath chooses which end of a path to start from; an element id
// seek ranks even above a variable already bound in the row.
int Rank(AnchorKind k) {
  switch (k) {
    case AnchorKind::kElementId:
      return 0;
    case AnchorKind::kUniqueIndex:
      return 1;
    case AnchorKind::kBound:
      return 2;
    case AnchorKind::kIndex:
      return 3;
    case AnchorKind::kLabelScan:
      return 4;
    case AnchorKind::kAllNodes:
      return 5;
  }
  return 5;
}

// Flattens nested ANDs into their conjuncts, left to right: (a AND b) AND c gives [a, b, c]. A
// null expression adds nothing, and OR or any other operator stays whole as one conjunct.
void SplitAnd(const Expr* e, std::vector<const Expr*>& out) {
  if (!e) return;
  if (e->kind == ExprKind::kAnd) {
    SplitAnd(e->args[0].get(), out);
    SplitAnd(e->args[1].get(), out);
    return;
  }
  out.push_back(e);
}

// Whether `e` can be evaluated before the pattern binds anything, that is, whether it reads only
// variables already in `scope`. Null argument slots count as fine.
bool DependsOnlyOn(const Expr& e, const std::vector<std::string>& scope) {
  // Most operands are parameters, literals or property reads of one variable: walked directly.
  // Comprehensions bind variables of their own, which CollectVariables leaves out.
  if (e.kind == ExprKind::kVar) return std::find(scope.begin(), scope.end(), e.name) != scope.end();
  if (e.kind != ExprKind::kQuantifier && e.kind != ExprKind::kListComp) {
    return std::all_of(e.args.begin(), e.args.end(),
                       [&](const ExprPtr& a) { return !a || DependsOnlyOn(*a, scope); });
  }
  std::vector<std::string> vars;
  CollectVariables(e, vars);
  return std::all_of(vars.begin(), vars.end(), [&](const std::string& v) {
    return std::find(scope.begin(), scope.end(), v) != scope.end();
  });
}

bool IsVar(const Expr& e, const std::string& var) {
  return e.kind == ExprKind::kVar && e.name == var;
}

Anchor PlanAnchor(const Graph& g, const NodePattern& node, const std::vector<const Expr*>& conj,
                  const std::vector<std::string>& scope) {
  Anchor a;
  // A node whose variable an earlier clause or pattern bound is taken from the row; nothing else
  // is planned for it.
  if (!node.var.empty() && std::find(scope.begin(), scope.end(), node.var) != scope.end()) {
    a.kind = AnchorKind::kBound;
    return a;
  }
  // Equality values per property: the inline map, then WHERE conjuncts var.p = expr.
  struct Equality {
    std::string_view key;
    Anchor::KeyPart part;
  };
  std::vector<Equality> equal;
  equal.reserve(conj.size() + (node.props ? node.props->keys.size() : 0));
  // Only a literal map gives per-key values; a parameter or other map expression contributes no
  // equalities.
  if (node.props && node.props->kind == ExprKind::kMap) {
    for (size_t i = 0; i < node.props->keys.size(); ++i) {
      // An entry that reads a variable the pattern itself introduces cannot be evaluated before
      // the seek, so it is left out.
      if (DependsOnlyOn(*node.props->args[i], scope)) {
        equal.push_back({node.props->keys[i], {node.props->args[i].get(), nullptr}});
      }
    }
  }
  if (!node.var.empty()) {
    for (const Expr* c : conj) {
      // Only `=` comparisons qualify. Both sides are tried, so `n.p = x` and `x = n.p` both give
      // an equality on p.
      if (c->kind != ExprKind::kCompare || c->name != "=") continue;
      for (int side = 0; side < 2; ++side) {
        const Expr& lhs = *c->args[side];
        const Expr& rhs = *c->args[1 - side];
        if (!DependsOnlyOn(rhs, scope)) continue;
        if (lhs.kind == ExprKind::kProperty && IsVar(*lhs.args[0], node.var)) {
          equal.push_back({lhs.name, {&rhs, c}});
        } else if (lhs.kind == ExprKind::kCall && lhs.name == "elementid" && lhs.args.size() == 1 &&
                   IsVar(*lhs.args[0], node.var)) {
          a.kind = AnchorKind::kElementId;
          a.id_expr = &rhs;
          return a;
        }
      }
    }
  }
  // The index whose leading properties are covered best: a fully covered constraint (unique)
  // first, then the most covered properties, then a fully covered index.
  std::tuple<bool, size_t, bool> best{false, 0, false};
  for (const LabelRef& l : node.labels) {
    if (l.dynamic) continue;
    for (const auto& [name, def] : g.indexes()) {
      // Only range indexes on static labels of this node are candidates.
      if (def.label != l.name || def.type != IndexType::kRange) continue;
      std::vector<Anchor::KeyPart> keys;
      keys.reserve(def.properties.size());
      for (const std::string& p : def.properties) {
        auto it =
            std::find_if(equal.begin(), equal.end(), [&](const auto& e) { return e.key == p; });
        // Only leading properties count, so the first one without an equality ends the prefix.
        // Given an index on (a, b, c) and equalities on a and c, the keys are [a].
        if (it == equal.end()) break;
        keys.push_back(it->part);
      }
      if (keys.empty()) continue;
      bool full = keys.size() == def.properties.size();
      // A constraint-owned index is treated as unique only when every one of its properties is
      // fixed; a prefix can still match many nodes.
      bool unique = !def.owning_constraint.empty() && full;
      std::tuple<bool, size_t, bool> score{unique, keys.size(), full};
      // Strict comparison, so on a tie the index met first in g.indexes() order is kept.
      if (score > best) {
        best = score;
        a.kind = unique ? AnchorKind::kUniqueIndex : AnchorKind::kIndex;
        a.index = &def;
        a.keys = std::move(keys);
      }
    }
  }
  // Any index covering at least one property wins over every kind of label scan.
  if (std::get<1>(best) > 0) return a;
  // The smallest static label, else a dynamic one.
  size_t smallest = SIZE_MAX;
  for (const LabelRef& l : node.labels) {
    if (l.dynamic) {
      if (a.kind == AnchorKind::kAllNodes) {
        a.kind = AnchorKind::kLabelScan;
        a.dynamic_label = l.dynamic.get();
      }
      continue;
    }
    const std::set<NodeId>* ids = g.NodesWithLabel(l.name);
    size_t n = ids ? ids->size() : 0;
    if (n < smallest) {
      smallest = n;
      a.kind = AnchorKind::kLabelScan;
      a.label = l.name;
      a.dynamic_label = nullptr;
    }
  }
  return a;
}

// Gives the direction as seen when walking a path from its last node back to its first; an
// undirected relationship stays undirected.
Direction Flip(Direction d) {
  switch (d) {
    case Direction::kOutgoing:
      return Direction::kIncoming;
    case Direction::kIncoming:
      return Direction::kOutgoing;
    default:
      return Direction::kBoth;
  }
}

// One planned path: where it starts and in which direction it is walked.
struct PathPlan {
  const PathPattern* path = nullptr;
  Anchor anchor;
  bool reverse = false;  // start at the last node and walk back
};

// ---- the executor ----

class Executor {
 public:
  // The evaluation context shares the statement's graph, parameters and clock, so expressions and
  // clauses read the same graph state.
  explicit Executor(QueryEnv& env) : env_(env), g_(*env.graph) {
    ec_.graph = env.graph;
    ec_.params = env.params;
    ec_.statement_time = env.statement_time;
    scope_.reserve(8);  // room for the variables of most statements
  }

  // Called between rows and steps of a walk: every 256th call looks at the statement's context,
  // so a statement whose client left, or whose transaction ran out of time, stops soon.
  base::Error Tick() {
    // ticks_ counts every call. Calls 1 to 255 return at once, and call 256 reads the context;
    // after that, every further multiple of 256 does.
    if ((++ticks_ & 255) != 0) return base::Error();
    base::Error err = env_.ctx.Err();
    if (!err) return err;
    // A passed deadline gets its own message; any other context error, such as a cancelled client,
    // passes its message on.
    if (base::Is(err, base::DeadlineExceeded())) {
      return Terminated("The statement was stopped: its transaction reached its time-out.");
    }
    return Terminated("The statement was stopped: " + err.Message());
  }

  // Counts the memory of a row (or value) the statement keeps, against its budget.
  base::Error Charge(size_t bytes) {
    // A budget of 0 means no limit. Each charge also counts as a tick, so heavy allocation checks
    // for cancellation too.
    used_ += bytes;
    if (env_.memory_budget > 0 && used_ > env_.memory_budget) {
      return OutOfMemory(fmt::format(
          "The statement needs more memory than its budget of {} bytes allows.",
          env_.memory_budget));
    }
    return Tick();
  }
  // An estimate, not an exact size: the Row itself plus, for each variable, a string header, its
  // name's characters and ApproxBytes of its value.
  static size_t RowBytes(const Row& r) {
    size_t n = sizeof(Row);
    for (const auto& [name, v] : r.vars()) n += sizeof(std::string) + name.size() + ApproxBytes(v);
    return n;
  }

  // Runs the query; `columns` are its result columns (QueryColumns).
  base::Result<QueryOutput> Run(const Query& q, std::vector<std::string> columns) {
    // With EXPLAIN the table starts empty, so every clause plans its operators but does no work
    // for any row. Otherwise one empty row seeds the first clause.
    Table table;
    if (!env_.explain) table.emplace_back();
    KIV_RETURN_IF_ERROR(RunClauses(q.clauses, table));
    QueryOutput out;
    // Counters are copied before Emit, which changes none of them.
    out.counters = counters_;
    out.columns = std::move(columns);
    out.rows.reserve(table.size());
    KIV_RETURN_IF_ERROR(Emit(table, out.columns, &out.rows));
    if (!env_.plan) return out;
    out.plan.type = "ProduceResults";
    out.plan.identifiers = out.columns;
    out.plan.rows = static_cast<int64_t>(out.rows.size());
    out.plan.args.emplace("Details", Value(JoinNames(out.columns)));
    // The clauses' operators form a chain: each takes the one before it as its child.
    PlanOperator* parent = &out.plan;
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
      parent->children.push_back(std::move(*it));
      parent = &parent->children.back();
    }
    return out;
  }

  // The start nodes of the first pattern of `m`, as its MATCH takes them for the first row.
  base::Result<std::vector<NodeId>> StartNodes(const MatchClause& m) {
    // Planned with the scope as it is at construction, which is empty, and an empty row, so
    // nothing counts as bound and only literals and parameters feed the anchor. NodeAt(plan, 0)
    // picks the node the anchor belongs to, which is the last node when the plan walks backwards.
    std::vector<const Expr*> conj;
    SplitAnd(m.where.get(), conj);
    PathPlan plan = PlanPath(m.patterns.front(), conj);
    return Candidates(plan, plan.path->nodes[NodeAt(plan, 0)], Row());
  }

  // Runs a query that begins with a MATCH from one start node of its first pattern only, and
  // appends the result rows.
  base::Error RunFrom(const Query& q, NodeId start, const std::vector<std::string>& columns,
                      std::vector<std::vector<Value>>* rows) {
    // Each run plans afresh, so the scope and operators of the previous start node must not leak
    // in. start_ is taken by the first MatchPath and replaces that pattern's candidates.
    scope_.clear();
    ops_.clear();
    start_ = start;
    // The rows kept count against the budget; the work behind them only while it is held.
    const size_t held = used_;
    Table table(1);
    KIV_RETURN_IF_ERROR(RunClauses(q.clauses, table));
    const size_t before = used_;
    KIV_RETURN_IF_ERROR(Emit(table, columns, rows));
    // Charges made during the clause work are released and only the emitted rows stay charged. For
    // example, with held = 1000, clause work raising used_ to 5000, and Emit adding 300, used_
    // becomes 1300.
    used_ = held + (used_ - before);
    return base::Error();
  }

  // Starts the memory count again.
  void ResetMemory() { used_ = 0; }

  // Each clause rewrites `table` in place, so a clause sees the rows, and through the graph the
  // changes, of every clause before it.
  base::Error RunClauses(const std::vector<Clause>& clauses, Table& table) {
    for (const Clause& c : clauses) {
      if (!env_.plan) {
        KIV_RETURN_IF_ERROR(std::visit([&](const auto& clause) { return Do(clause, table); }, c.v));
        continue;
      }
      // Reads and time are measured around the whole clause, since one clause may add several
      // operators.
      int64_t hits_before = ec_.db_hits;
      Clock::time_point start = Clock::now();
      size_t ops_before = ops_.size();
      KIV_RETURN_IF_ERROR(std::visit([&](const auto& clause) { return Do(clause, table); }, c.v));
      int64_t elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      // The clause's operators share its output rows; the last one takes its reads and time.
      for (size_t i = ops_before; i < ops_.size(); ++i) {
        // Every operator the clause added reports the clause's output row count, not a count of
        // its own.
        ops_[i].rows = static_cast<int64_t>(table.size());
      }
      if (ops_.size() > ops_before) {
        ops_.back().db_hits = ec_.db_hits - hits_before;
        ops_.back().time = elapsed;
      }
    }
    return base::Error();
  }

 private:
  static std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out;
  }

  // Appends the result columns of every row, with graph entities read out, to *rows.
  base::Error Emit(const Table& table, const std::vector<std::string>& columns,
                   std::vector<std::vector<Value>>* rows) {
    // An update-only statement has no columns and emits no rows, even when the table has some.
    if (columns.empty()) return base::Error();
    for (const Row& row : table) {
      std::vector<Value> values;
      values.reserve(columns.size());
      for (const std::string& col : columns) {
        const Value* v = row.Find(col);
        // A column missing from a row is emitted as null.
        values.push_back(v ? Materialize(g_, *v) : Value());
        KIV_RETURN_IF_ERROR(Charge(ApproxBytes(values.back())));
      }
      rows->push_back(std::move(values));
    }
    return base::Error();
  }

  // Adds an operator to the plan; when no plan is wanted it is a scratch one, left unused (and
  // no text is copied).
  PlanOperator& AddOp(std::string_view type, std::string_view details = {}) {
    // The scratch operator is handed back so callers may write to it without checking whether a
    // plan is being built; nothing reads it.
    if (!env_.plan) return scratch_op_;
    PlanOperator op;
    op.type = std::string(type);
    if (!details.empty()) op.args.emplace("Details", Value(std::string(details)));
    // The identifiers are a copy of the scope at this moment, so an operator added before its
    // clause binds variables lists only the earlier ones.
    op.identifiers = scope_;
    ops_.push_back(std::move(op));
    return ops_.back();
  }

  // Keeps the scope in first-binding order without duplicates; anonymous (empty) names are never
  // added.
  void Bind(const std::string& var) {
    if (!var.empty() && std::find(scope_.begin(), scope_.end(), var) == scope_.end()) {
      scope_.push_back(var);
    }
  }

  // ---- labels, properties ----

  // The labels a label reference stands for in a row: a static name, or the text or texts of a
  // dynamic one.
  base::Error ResolveLabels(const LabelRef& l, const Row& row, std::vector<std::string>& out) {
    if (!l.dynamic) {
      out.push_back(l.name);
      return base::Error();
    }
    return ResolveDynamicLabels(*l.dynamic, row, out);
  }

  // The labels of a `$(expr)`: a text or a list of texts; anything else is a type error.
  base::Error ResolveDynamicLabels(const Expr& dynamic, const Row& row,
                                   std::vector<std::string>& out) {
    // Evaluated for each row, so one pattern may mean different labels from row to row.
    KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, dynamic, row));
    if (const std::string* s = v.Get<std::string>()) {
      out.push_back(*s);
      return base::Error();
    }
    if (const dbtype::List* list = v.Get<dbtype::List>()) {
      for (const Value& item : *list) {
        const std::string* s = item.Get<std::string>();
        // Each list item must be a text; an empty list yields no labels at all.
        if (!s) return TypeError("A dynamic label must be a text or a list of texts");
        out.push_back(*s);
      }
      return base::Error();
    }
    return TypeError(fmt::format(
        "A dynamic label or type must be a text or a list of texts, but got: {}", Describe(v)));
  }

  // Empty names are checked after resolving, so an empty static name and an empty dynamic text are
  // both refused.
  base::Result<std::vector<std::string>> Labels(const std::vector<LabelRef>& refs, const Row& row) {
    std::vector<std::string> out;
    out.reserve(refs.size());
    for (const LabelRef& l : refs) KIV_RETURN_IF_ERROR(ResolveLabels(l, row, out));
    for (const std::string& s : out) {
      if (s.empty()) return ArgumentError("A label or relationship type cannot be empty");
    }
    return out;
  }

  // A missing expression or a null value both give an empty map, which PropsMatch accepts for any
  // entity. The returned map is a copy.
  base::Result<dbtype::Map> PropsOf(const Expr* e, const Row& row) {
    if (!e) return dbtype::Map();
    KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *e, row));
    if (v.is_null()) return dbtype::Map();
    const dbtype::Map* m = v.Get<dbtype::Map>();
    if (!m) return TypeError(fmt::format("Expected a map of properties, but got: {}", Describe(v)));
    return *m;
  }

  // Every wanted key must be present, and the comparison must give true; false or unknown both
  // reject. An empty `want` matches everything.
  bool PropsMatch(const dbtype::Map& have, const dbtype::Map& want) {
    for (const auto& [k, v] : want) {
      auto it = have.find(k);
      if (it == have.end() || Equals(it->second, v) != Tri::kTrue) return false;
    }
    return true;
  }

  // Counts one read per node tested. An id no longer in the graph, for example one deleted earlier
  // in the statement, does not match.
  base::Result<bool> NodeMatches(NodeId id, const NodePattern& p, const Row& row) {
    ++ec_.db_hits;
    const NodeRecord* n = g_.FindNode(id);
    if (!n) return false;
    // With static labels only, nothing needs evaluating, so the names are tested directly.
    if (std::none_of(p.labels.begin(), p.labels.end(),
                     [](const LabelRef& l) { return l.dynamic != nullptr; })) {
      // Static labels are checked as they are written.
      for (const LabelRef& l : p.labels) {
        // The empty-name check covers all labels before any label test, so the error appears even
        // for a node that would fail another label.
        if (l.name.empty()) return ArgumentError("A label or relationship type cannot be empty");
      }
      for (const LabelRef& l : p.labels) {
        if (!n->HasLabel(l.name)) return false;
      }
    } else {
      KIV_ASSIGN_OR_RETURN(std::vector<std::string> labels, Labels(p.labels, row));
      for (const std::string& l : labels) {
        if (!n->HasLabel(l)) return false;
      }
    }
    // Property values are evaluated per candidate against the row so far, so they may read
    // variables bound earlier in the same path.
    if (p.props) {
      KIV_ASSIGN_OR_RETURN(dbtype::Map want, PropsOf(p.props.get(), row));
      if (!PropsMatch(n->props, want)) return false;
    }
    return true;
  }

  // ---- MATCH ----

  base::Result<std::vector<NodeId>> Candidates(const PathPlan& plan, const NodePattern& node,
                                               const Row& row) {
    // Ids to try for the path's first node. Candidates may be a superset of what matches, because
    // BindNode then checks every label and property of the pattern.
    std::vector<NodeId> ids;
    const Anchor& a = plan.anchor;
    switch (a.kind) {
      case AnchorKind::kBound: {
        const Value* v = row.Find(node.var);
        // A bound variable that is null, as OPTIONAL MATCH leaves it, gives no candidates.
        if (v && !v->is_null()) {
          const dbtype::Node* n = v->Get<dbtype::Node>();
          if (!n) return TypeError(fmt::format("Variable `{}` is not a node", node.var));
          ids.push_back(n->Id);
        }
        break;
      }
      case AnchorKind::kElementId: {
        KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *a.id_expr, row));
        // A value that is not a text, or a text that is not a node element id, gives no candidates
        // instead of an error.
        if (const std::string* s = v.Get<std::string>()) {
          if (auto id = Graph::ParseNodeElementId(*s)) ids.push_back(*id);
        }
        break;
      }
      case AnchorKind::kUniqueIndex:
      case AnchorKind::kIndex: {
        std::vector<Value> key;
        key.reserve(a.keys.size());
        bool texts = true;
        for (const Anchor::KeyPart& part : a.keys) {
          KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *part.value, row));
          // A null in any key part ends the seek with no ids before any lookup.
          if (v.is_null()) return ids;  // equality with null holds for no node
          texts = texts && v.Is<std::string>();
          key.push_back(std::move(v));
        }
        g_.IndexLookup(a.index->name, key, ids);
        // Index keys equal a text only when they are the same text, just as `=` has it.
        seek_proved_ = texts;
        // One read for the lookup plus one per node found; 3 matches count 4.
        ec_.db_hits += static_cast<int64_t>(ids.size()) + 1;
        break;
      }
      case AnchorKind::kLabelScan: {
        std::vector<std::string> labels;
        if (a.dynamic_label) {
          KIV_RETURN_IF_ERROR(ResolveDynamicLabels(*a.dynamic_label, row, labels));
          // An empty list of dynamic labels scans every node. Otherwise only the first label's set
          // is read, and NodeMatches tests the rest.
          if (labels.empty()) {
            ids = g_.NodeIds();
            break;
          }
        } else {
          labels.push_back(a.label);
        }
        // A label no node carries gives a null set and no candidates.
        const std::set<NodeId>* set = g_.NodesWithLabel(labels.front());
        if (set) ids.assign(set->begin(), set->end());
        break;
      }
      case AnchorKind::kAllNodes:
        ids = g_.NodeIds();
        break;
    }
    return ids;
  }

  // A partial match: its row and the relationships it uses (unique within one MATCH).
  struct Partial {
    Row row;
    // Carried from pattern to pattern within one MATCH, so no relationship is matched twice in it.
    std::vector<RelId> used;
  };

  // The mutable state of one walk: the row and the list of used relationships grow as Extend goes
  // deeper and are restored as it backs out; complete matches are appended to *out.
  struct PathState {
    const PathPlan* plan;
    Row row;
    std::vector<RelId> used;
    std::vector<Partial>* out;
  };

  // Node index and relationship index of step `step` of a path walked forwards or backwards.
  static size_t NodeAt(const PathPlan& p, size_t step) {
    // With 3 nodes walked backwards, step 0 is node 2 and step 2 is node 0; walked forwards, step
    // is the index itself.
    return p.reverse ? p.path->nodes.size() - 1 - step : step;
  }
  static size_t RelAt(const PathPlan& p, size_t step) {
    // With 2 relationships walked backwards, step 0 is relationship 1.
    return p.reverse ? p.path->rels.size() - 1 - step : step;
  }

  // No types means any type; several types are alternatives, and a match on any one suffices.
  // Dynamic types are resolved against the row so far.
  base::Result<bool> TypeMatches(const RelPattern& r, const RelRecord& rec, const Row& row) {
    if (r.types.empty()) return true;
    KIV_ASSIGN_OR_RETURN(std::vector<std::string> types, Labels(r.types, row));
    return std::find(types.begin(), types.end(), rec.type) != types.end();
  }

  // Tries to bind node pattern `node` to `id` in the state's row; false when it does not fit.
  base::Result<bool> BindNode(PathState& s, const NodePattern& node, NodeId id) {
    if (!node.var.empty()) {
      if (const Value* v = s.row.Find(node.var)) {
        const dbtype::Node* n = v->Get<dbtype::Node>();
        if (!n || n->Id != id) return false;
      }
    }
    KIV_ASSIGN_OR_RETURN(bool ok, NodeMatches(id, node, s.row));
    if (ok && !node.var.empty()) s.row.Set(node.var, NodeRef(id));
    return ok;
  }

  // Counts one read per expanded node; a missing node adds nothing. kBoth lists outgoing
  // relationships first, then incoming ones, each paired with its far end.
  void Adjacent(NodeId node, Direction d, std::vector<std::pair<RelId, NodeId>>& out) {
    const NodeRecord* n = g_.FindNode(node);
    if (!n) return;
    ++ec_.db_hits;
    if (d != Direction::kIncoming) {
      for (RelId r : n->out) out.emplace_back(r, g_.FindRel(r)->end);
    }
    if (d != Direction::kOutgoing) {
      for (RelId r : n->in) out.emplace_back(r, g_.FindRel(r)->start);
    }
  }

  // Matches the relationships from `step` on, recursing once per fixed-length relationship, so the
  // depth of recursion is bounded by the pattern's length. `at` is the node reached by the steps
  // before.
  base::Error Extend(PathState& s, size_t step, NodeId at) {
    const PathPlan& p = *s.plan;
    KIV_RETURN_IF_ERROR(Tick());
    // Every relationship is matched, so the row is a complete match; it is charged before it is
    // kept.
    if (step == p.path->rels.size()) {
      KIV_RETURN_IF_ERROR(Charge(RowBytes(s.row) + s.used.size() * sizeof(RelId)));
      // The row moves: every caller sets s.row again before it reads it.
      s.out->push_back(Partial{std::move(s.row), s.used});
      return base::Error();
    }
    const RelPattern& rel = p.path->rels[RelAt(p, step)];
    const NodePattern& next = p.path->nodes[NodeAt(p, step + 1)];
    Direction dir = p.reverse ? Flip(rel.direction) : rel.direction;
    // The relationship's property map is evaluated once per step, against the row as bound up to
    // here.
    KIV_ASSIGN_OR_RETURN(dbtype::Map rel_props, PropsOf(rel.props.get(), s.row));
    if (!rel.var_length) {
      std::vector<std::pair<RelId, NodeId>> adj;
      Adjacent(at, dir, adj);
      for (const auto& [rid, other] : adj) {
        // A relationship already used in this MATCH is skipped, so no match uses one twice.
        if (std::find(s.used.begin(), s.used.end(), rid) != s.used.end()) continue;
        const RelRecord& rec = *g_.FindRel(rid);
        KIV_ASSIGN_OR_RETURN(bool type_ok, TypeMatches(rel, rec, s.row));
        if (!type_ok || !PropsMatch(rec.props, rel_props)) continue;
        if (!rel.var.empty()) {
          // A relationship variable bound earlier must name this very relationship.
          if (const Value* v = s.row.Find(rel.var)) {
            const dbtype::Relationship* r = v->Get<dbtype::Relationship>();
            if (!r || r->Id != rid) continue;
          }
        }
        // BindNode, Set and the final move all change s.row, so a copy is restored after each
        // candidate before the next is tried.
        Row saved = s.row;
        KIV_ASSIGN_OR_RETURN(bool ok, BindNode(s, next, other));
        if (ok) {
          if (!rel.var.empty()) s.row.Set(rel.var, RelRef(rid));
          s.used.push_back(rid);
          KIV_RETURN_IF_ERROR(Extend(s, step + 1, other));
          s.used.pop_back();
        }
        s.row = std::move(saved);
      }
      return base::Error();
    }
    // The trail holds the relationships of the variable-length walk, in walk order.
    std::vector<RelId> trail;
    return VarLength(s, step, rel, rel_props, next, dir, at, trail);
  }

  // The end of a variable-length walk at `at` after `trail`: completes the path there when the
  // walk is long enough; *expand tells whether the walk may go further.
  base::Error VarLengthStop(PathState& s, size_t step, const RelPattern& rel,
                            const NodePattern& next, NodeId at, const std::vector<RelId>& trail,
                            bool* expand) {
    // Called at each depth the walk reaches. With *2..3: depths 0 and 1 complete nothing but
    // expand, depth 2 completes a path and expands, and depth 3 completes a path and stops.
    // Without a maximum the walk keeps expanding, limited only by never reusing a relationship.
    int64_t depth = static_cast<int64_t>(trail.size());
    if (depth >= rel.min_hops) {
      Row saved = s.row;
      KIV_ASSIGN_OR_RETURN(bool ok, BindNode(s, next, at));
      if (ok) {
        if (!rel.var.empty()) {
          dbtype::List refs;
          for (RelId r : trail) refs.push_back(RelRef(r));
          // The list is bound in pattern order, so a walk from the path's end is reversed first.
          if (s.plan->reverse) std::reverse(refs.begin(), refs.end());
          s.row.Set(rel.var, Value(std::move(refs)));
        }
        KIV_RETURN_IF_ERROR(Extend(s, step + 1, at));
      }
      // Restores the row even when the node did not fit, since BindNode may have changed it only
      // on success but the later Extend moves it.
      s.row = std::move(saved);
    }
    *expand = !rel.max_hops || depth < *rel.max_hops;
    return base::Error();
  }

  // Walks every trail of distinct relationships from `at`, depth first with a stack of its own
  // (a walk may be as long as the graph has relationships).
  base::Error VarLength(PathState& s, size_t step, const RelPattern& rel,
                        const dbtype::Map& rel_props, const NodePattern& next, Direction dir,
                        NodeId at, std::vector<RelId>& trail) {
    // The neighbours of one node reached by the walk, and the index of the next one to try.
    struct Frame {
      std::vector<std::pair<RelId, NodeId>> adj;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    bool expand = false;
    // Depth 0 is handled first, so a minimum of 0 completes a path at the start node itself.
    KIV_RETURN_IF_ERROR(VarLengthStop(s, step, rel, next, at, trail, &expand));
    if (expand) {
      stack.emplace_back();
      Adjacent(at, dir, stack.back().adj);
    }
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.adj.size()) {
        stack.pop_back();
        // The bottom frame belongs to the start node, which no step of the trail reached, so
        // popping it removes nothing.
        if (!stack.empty()) {  // every frame but the first was reached by the trail's last step
          trail.pop_back();
          s.used.pop_back();
        }
        continue;
      }
      const auto [rid, other] = top.adj[top.next++];
      KIV_RETURN_IF_ERROR(Tick());
      // s.used holds the relationships of earlier steps, earlier patterns and the current trail,
      // so a trail never repeats a relationship.
      if (std::find(s.used.begin(), s.used.end(), rid) != s.used.end()) continue;
      const RelRecord& rec = *g_.FindRel(rid);
      KIV_ASSIGN_OR_RETURN(bool type_ok, TypeMatches(rel, rec, s.row));
      if (!type_ok || !PropsMatch(rec.props, rel_props)) continue;
      s.used.push_back(rid);
      trail.push_back(rid);
      KIV_RETURN_IF_ERROR(VarLengthStop(s, step, rel, next, other, trail, &expand));
      if (expand) {
        stack.emplace_back();
        Adjacent(other, dir, stack.back().adj);
      } else {
        trail.pop_back();
        s.used.pop_back();
      }
    }
    return base::Error();
  }

  // Appends to out every extension of `in` that matches the path.
  base::Error MatchPath(const PathPlan& plan, const Partial& in, std::vector<Partial>& out) {
    // Appends to `out` every extension of `in` by this path, trying each candidate start node in
    // turn.
    const NodePattern& first = plan.path->nodes[NodeAt(plan, 0)];
    std::vector<NodeId> ids;
    // start_ is used once: later patterns and later MATCH clauses in the same run find their own
    // candidates.
    if (start_) {  // RunFrom: the first pattern starts at the one node given
      ids.push_back(*start_);
      start_.reset();
    } else {
      KIV_ASSIGN_OR_RETURN(ids, Candidates(plan, first, in.row));
    }
    // The used relationships of `in` come along, so the earlier patterns' relationships stay
    // excluded.
    PathState s{&plan, Row(), in.used, &out};
    for (NodeId id : ids) {
      KIV_RETURN_IF_ERROR(Tick());
      // Each candidate starts from the input row, since the previous candidate's walk moved or
      // changed s.row.
      s.row = in.row;
      KIV_ASSIGN_OR_RETURN(bool ok, BindNode(s, first, id));
      if (!ok) continue;
      KIV_RETURN_IF_ERROR(Extend(s, 0, id));
    }
    return base::Error();
  }

  // Plans both ends of a path and walks backwards only when the last node's anchor ranks strictly
  // better; ties keep the forward walk.
  PathPlan PlanPath(const PathPattern& path, const std::vector<const Expr*>& conj) {
    PathPlan plan;
    plan.path = &path;
    // scope_ decides which variables count as bound, so each pattern must be planned before its
    // own variables are bound.
    plan.anchor = PlanAnchor(g_, path.nodes.front(), conj, scope_);
    if (path.nodes.size() > 1) {
      Anchor last = PlanAnchor(g_, path.nodes.back(), conj, scope_);
      if (Rank(last.kind) < Rank(plan.anchor.kind)) {
        plan.anchor = std::move(last);
        plan.reverse = true;
      }
    }
    return plan;
  }

  // Describes the plan's start, and then the whole path as a single expand operator, when a plan
  // is being built.
  void AddAnchorOp(const PathPlan& plan) {
    if (!env_.plan) return;
    const NodePattern& n = plan.path->nodes[NodeAt(plan, 0)];
    std::string var = n.var.empty() ? "anon" : n.var;
    switch (plan.anchor.kind) {
      case AnchorKind::kBound:
        AddOp("Argument", var);
        break;
      case AnchorKind::kElementId:
        AddOp("NodeByElementIdSeek", fmt::format("{} WHERE elementId({}) = ...", var, var));
        break;
      case AnchorKind::kUniqueIndex:
      case AnchorKind::kIndex: {
        const IndexDef& def = *plan.anchor.index;
        std::string props;
        // Names the leading index properties the seek fixes, in index order.
        for (size_t i = 0; i < plan.anchor.keys.size(); ++i) {
          if (i) props += ", ";
          props += def.properties[i] + " = ...";
        }
        PlanOperator& op = AddOp(
            plan.anchor.kind == AnchorKind::kUniqueIndex ? "NodeUniqueIndexSeek" : "NodeIndexSeek",
            fmt::format("RANGE INDEX {}:{}({})", var, def.label, props));
        op.args.emplace("UsedIndexes", Value(def.name));
        break;
      }
      case AnchorKind::kLabelScan:
        AddOp("NodeByLabelScan",
              plan.anchor.dynamic_label ? var + ":$(...)" : var + ":" + plan.anchor.label);
        break;
      case AnchorKind::kAllNodes:
        AddOp("AllNodesScan", var);
        break;
    }
    // One expand operator stands for all relationships of the path; it is marked variable-length
    // when any of them is.
    if (!plan.path->rels.empty()) {
      bool var_length = std::any_of(plan.path->rels.begin(), plan.path->rels.end(),
                                    [](const RelPattern& r) { return r.var_length; });
      AddOp(var_length ? "VarLengthExpand(All)" : "Expand(All)");
    }
  }

  // Adds the path's named nodes and relationships to the scope, in pattern order, skipping those
  // already bound.
  void BindPath(const PathPattern& path) {
    for (const NodePattern& n : path.nodes) Bind(n.var);
    for (const RelPattern& r : path.rels) Bind(r.var);
  }

  // Matches the clause's patterns for each input row, joins them, then applies WHERE and OPTIONAL.
  base::Error Do(const MatchClause& m, Table& table) {
    std::vector<const Expr*> conj;
    conj.reserve(4);
    SplitAnd(m.where.get(), conj);
    // Binding only appends to the scope: what the patterns introduce follows this point.
    const size_t scope_before = scope_.size();
    std::vector<PathPlan> plans;
    plans.reserve(m.patterns.size());
    // Planning and binding alternate, so a later pattern that reuses an earlier pattern's variable
    // is planned as bound.
    for (const PathPattern& path : m.patterns) {
      plans.push_back(PlanPath(path, conj));
      AddAnchorOp(plans.back());
      BindPath(path);
    }
    if (m.where) AddOp("Filter");
    if (m.optional) AddOp("Optional");
    // With one pattern found by an index seek on texts, the conjuncts the seek used hold for
    // every node it found: only the others are evaluated.
    std::vector<const Expr*> residual;
    // Possible only with a single pattern, a WHERE, and an index seek that used at least one WHERE
    // conjunct; `residual` then holds the conjuncts the seek did not use.
    const bool may_prove = plans.size() == 1 && m.where &&
                           std::any_of(plans[0].anchor.keys.begin(), plans[0].anchor.keys.end(),
                                       [](const auto& k) { return k.conjunct != nullptr; });
    if (may_prove) {
      const std::vector<Anchor::KeyPart>& used = plans[0].anchor.keys;
      for (const Expr* c : conj) {
        if (std::none_of(used.begin(), used.end(), [&](const auto& k) { return k.conjunct == c; })) {
          residual.push_back(c);
        }
      }
    }
    Table out;
    for (const Row& row : table) {
      std::vector<Partial> rows;
      rows.push_back(Partial{row, {}});
      // Cleared per input row, since a row whose seek had a non-text key must evaluate the whole
      // WHERE.
      seek_proved_ = false;
      for (const PathPlan& plan : plans) {
        std::vector<Partial> next;
        // Each pattern extends every partial match of the patterns before it, so unrelated
        // patterns give the product of their matches.
        for (const Partial& r : rows) KIV_RETURN_IF_ERROR(MatchPath(plan, r, next));
        rows = std::move(next);
      }
      // For example, with WHERE n.name = $x AND n.age > 3, an index on name, and a text $x, only
      // n.age > 3 is evaluated for the nodes found.
      const bool proved = may_prove && seek_proved_;
      size_t kept = 0;
      for (auto& [r, used] : rows) {
        KIV_RETURN_IF_ERROR(Tick());
        if (proved) {
          // An empty residual gives true, so every match is kept.
          KIV_ASSIGN_OR_RETURN(bool keep, AllTrue(residual, r));
          if (!keep) continue;
        } else if (m.where) {
          KIV_ASSIGN_OR_RETURN(bool keep, EvalPredicate(ec_, *m.where, r));
          if (!keep) continue;
        }
        out.push_back(std::move(r));
        ++kept;
      }
      // OPTIONAL with no match kept yields the input row once, with every variable this MATCH
      // introduced set to null.
      if (kept == 0 && m.optional) {
        Row r = row;
        for (size_t i = scope_before; i < scope_.size(); ++i) r.Set(scope_[i], Value());
        out.push_back(std::move(r));
      }
    }
    table = std::move(out);
    return base::Error();
  }

  // Whether the conjunction of `conj` is true, evaluated as the AND of them would be: in order,
  // stopping at the first false one, so the same errors surface.
  base::Result<bool> AllTrue(const std::vector<const Expr*>& conj, const Row& row) {
    // A null conjunct makes the result false without stopping evaluation. For [null, false] the
    // call returns at the second conjunct; for [null, true] it evaluates both and returns false.
    bool all = true;
    for (const Expr* c : conj) {
      KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *c, row));
      Tri t;
      KIV_RETURN_IF_ERROR(ToTri(v, &t));
      if (t == Tri::kFalse) return false;
      all = all && t == Tri::kTrue;
    }
    return all;
  }

  // ---- CREATE ----

  base::Result<NodeId> CreateNode(const NodePattern& n, Row& row) {
    KIV_ASSIGN_OR_RETURN(std::vector<std::string> labels, Labels(n.labels, row));
    KIV_ASSIGN_OR_RETURN(dbtype::Map props, PropsOf(n.props.get(), row));
    KIV_RETURN_IF_ERROR(CheckProps(props));
    counters_.nodes_created++;
    counters_.properties_set += static_cast<int64_t>(props.size());
    NodeId id = g_.CreateNode(std::move(labels), std::move(props));
    // The node holds each label once.
    counters_.labels_added += static_cast<int64_t>(g_.FindNode(id)->labels.size());
    if (!n.var.empty()) row.Set(n.var, NodeRef(id));
    return id;
  }

  // Drops null entries (never stored) and refuses values that cannot be stored.
  base::Error CheckProps(dbtype::Map& props) {
    for (auto it = props.begin(); it != props.end();) {
      if (it->second.is_null()) {
        it = props.erase(it);
        continue;
      }
      KIV_RETURN_IF_ERROR(CheckStorable(it->second));
      ++it;
    }
    return base::Error();
  }

  // Creates the parts of a path that are not bound in the row.
  base::Error CreatePath(const PathPattern& path, Row& row) {
    // Node variables already in the row are reused; the others are created and bound at once. So
    // in CREATE (a)-[:R]->(b), (a)-[:S]->(c), the second path reuses the a made by the first.
    std::vector<NodeId> ids;
    ids.reserve(path.nodes.size());
    for (const NodePattern& n : path.nodes) {
      const Value* bound = n.var.empty() ? nullptr : row.Find(n.var);
      if (bound) {
        const dbtype::Node* node = bound->Get<dbtype::Node>();
        if (!node) {
          return SemanticError(fmt::format("Variable `{}` is not a node", n.var));
        }
        // A reused node may not carry labels or properties in the pattern.
        if (!n.labels.empty() || n.props) {
          return SemanticError(fmt::format(
              "Can't create node `{}` with labels or properties here. The variable is already "
              "declared in this context",
              n.var));
        }
        // A node deleted earlier in the statement cannot be an end of a new relationship.
        if (!g_.FindNode(node->Id))
          return SemanticError(
              "Cannot create a relationship to a "
              "deleted node");
        ids.push_back(node->Id);
        continue;
      }
      KIV_ASSIGN_OR_RETURN(NodeId id, CreateNode(n, row));
      ids.push_back(id);
    }
    // Relationships are created only after all nodes of the path exist; relationship i joins nodes
    // i and i+1.
    for (size_t i = 0; i < path.rels.size(); ++i) {
      const RelPattern& r = path.rels[i];
      if (r.var_length) return SemanticError("Variable length relationships cannot be created");
      if (r.direction == Direction::kBoth) {
        return SemanticError("Only directed relationships are supported in CREATE");
      }
      KIV_ASSIGN_OR_RETURN(std::vector<std::string> types, Labels(r.types, row));
      // Exactly one type is needed, so [:A|B], or a dynamic list of two texts, is refused.
      if (types.size() != 1) {
        return SemanticError("A relationship must have exactly one type to be created");
      }
      KIV_ASSIGN_OR_RETURN(dbtype::Map props, PropsOf(r.props.get(), row));
      KIV_RETURN_IF_ERROR(CheckProps(props));
      NodeId start = ids[i], end = ids[i + 1];
      // For (a)<-[:R]-(b), b is stored as the relationship's start.
      if (r.direction == Direction::kIncoming) std::swap(start, end);
      counters_.relationships_created++;
      counters_.properties_set += static_cast<int64_t>(props.size());
      RelId id = g_.CreateRel(std::move(types.front()), start, end, std::move(props));
      if (!r.var.empty()) row.Set(r.var, RelRef(id));
    }
    return base::Error();
  }

  // Creates the patterns once per row, in order, so a later row sees the entities earlier rows
  // created.
  base::Error Do(const CreateClause& c, Table& table) {
    AddOp("Create");
    for (const PathPattern& p : c.patterns) BindPath(p);
    for (Row& row : table) {
      KIV_RETURN_IF_ERROR(Tick());
      for (const PathPattern& p : c.patterns) KIV_RETURN_IF_ERROR(CreatePath(p, row));
    }
    return base::Error();
  }

  // ---- MERGE ----

  base::Error Do(const MergeClause& m, Table& table) {
    // MERGE plans without WHERE conjuncts. For each row, it either applies ON MATCH to every match
    // found or creates the pattern's unbound parts and applies ON CREATE to the one new row. Since
    // matching reads the live graph, an entity created for one row can be matched for a later row.
    PathPlan plan = PlanPath(m.pattern, {});
    AddAnchorOp(plan);
    AddOp("Merge");
    BindPath(m.pattern);
    Table out;
    for (Row& row : table) {
      std::vector<Partial> matches;
      KIV_RETURN_IF_ERROR(MatchPath(plan, Partial{row, {}}, matches));
      if (matches.empty()) {
        KIV_RETURN_IF_ERROR(CreatePath(m.pattern, row));
        KIV_RETURN_IF_ERROR(ApplySet(m.on_create, row));
        out.push_back(std::move(row));
        continue;
      }
      for (Partial& match : matches) {
        KIV_RETURN_IF_ERROR(ApplySet(m.on_match, match.row));
        out.push_back(std::move(match.row));
      }
    }
    table = std::move(out);
    return base::Error();
  }

  // ---- SET ----

  // The node or relationship a SET item changes; nullopt for null (a no-op).
  struct Target {
    bool is_node = true;
    int64_t id = 0;
  };

  // A null value, or an entity no longer in the graph, gives nullopt; anything else that is
  // neither a node nor a relationship is a type error.
  base::Result<std::optional<Target>> TargetOf(const Expr& e, const Row& row) {
    // The usual target is a variable: read in place, not copied.
    const Value* bound = e.kind == ExprKind::kVar ? row.Find(e.name) : nullptr;
    Value evaluated;
    if (!bound) {
      KIV_ASSIGN_OR_RETURN(evaluated, Eval(ec_, e, row));
    }
    const Value& v = bound ? *bound : evaluated;
    if (v.is_null()) return std::optional<Target>();
    if (const dbtype::Node* n = v.Get<dbtype::Node>()) {
      if (!g_.FindNode(n->Id)) return std::optional<Target>();
      return std::optional<Target>(Target{true, n->Id});
    }
    if (const dbtype::Relationship* r = v.Get<dbtype::Relationship>()) {
      if (!g_.FindRel(r->Id)) return std::optional<Target>();
      return std::optional<Target>(Target{false, r->Id});
    }
    return TypeError(fmt::format(
        "Expected a node or relationship to set properties on, but got: {}", Describe(v)));
  }

  // Expects a target TargetOf found, whose entity still exists.
  const dbtype::Map& PropsOfTarget(const Target& t) {
    return t.is_node ? g_.FindNode(t.id)->props : g_.FindRel(t.id)->props;
  }

  // A null value removes the key when it is present and does nothing otherwise. Each write or
  // removal counts once, even when the value does not change.
  base::Error SetProp(const Target& t, const std::string& key, Value v) {
    if (!v.is_null()) {
      KIV_RETURN_IF_ERROR(CheckStorable(v));
    } else if (!PropsOfTarget(t).count(key)) {
      return base::Error();
    }
    counters_.properties_set++;
    if (t.is_node) {
      g_.SetNodeProperty(t.id, key, std::move(v));
    } else {
      g_.SetRelProperty(t.id, key, std::move(v));
    }
    return base::Error();
  }

  // A map value to set properties from: the map itself (shared, not copied), or a copy of an
  // entity's properties (the SET may change them while it reads them).
  base::Result<Value> MapForSet(const Expr& e, const Row& row) {
    KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, e, row));
    if (v.Is<dbtype::Map>()) return v;
    if (v.Is<dbtype::Node>() || v.Is<dbtype::Relationship>()) {
      KIV_ASSIGN_OR_RETURN(std::optional<Target> t, TargetOf(e, row));
      if (!t) return Value(dbtype::Map());
      return Value(PropsOfTarget(*t));
    }
    if (v.is_null()) return Value(dbtype::Map());
    return TypeError(
        fmt::format("Expected a map to set properties from, but got: {}", Describe(v)));
  }

  base::Error ApplySet(const std::vector<SetItem>& items, Row& row) {
    for (const SetItem& item : items) {
      KIV_ASSIGN_OR_RETURN(std::optional<Target> target, TargetOf(*item.target, row));
      switch (item.kind) {
        case SetKind::kProperty: {
          KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *item.value, row));
          if (target) KIV_RETURN_IF_ERROR(SetProp(*target, item.key, std::move(v)));
          break;
        }
        case SetKind::kDynamicProperty: {
          KIV_ASSIGN_OR_RETURN(Value key, Eval(ec_, *item.key_expr, row));
          KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *item.value, row));
          const std::string* k = key.Get<std::string>();
          if (!k) return TypeError("A dynamic property key must be a text");
          if (target) KIV_RETURN_IF_ERROR(SetProp(*target, *k, std::move(v)));
          break;
        }
        case SetKind::kReplace:
        case SetKind::kMerge: {
          KIV_ASSIGN_OR_RETURN(Value map, MapForSet(*item.value, row));
          // MapForSet returns only maps or an error, so the pointer is set.
          const dbtype::Map& m = *map.Get<dbtype::Map>();
          // The value is evaluated before this check, so its errors appear even when the target is
          // null.
          if (!target) break;  // SET on a null entity does nothing
          // Keys absent from the map, or null in it, are removed first, then every entry is set.
          // For example, {a: 1, b: 2} with SET n = {b: 3, c: null}: a is removed and b becomes 3,
          // while c is a no-op because it is absent, so properties-set grows by 2.
          if (item.kind == SetKind::kReplace) {
            std::vector<std::string> drop;
            for (const auto& kv : PropsOfTarget(*target)) {
              auto it = m.find(kv.first);
              if (it == m.end() || it->second.is_null()) drop.push_back(kv.first);
            }
            for (const std::string& k : drop) KIV_RETURN_IF_ERROR(SetProp(*target, k, Value()));
          }
          // For += only the map's entries change; a null entry removes its key.
          for (auto& [k, v] : m) KIV_RETURN_IF_ERROR(SetProp(*target, k, v));
          break;
        }
        case SetKind::kLabels: {
          KIV_ASSIGN_OR_RETURN(std::vector<std::string> labels, Labels(item.labels, row));
          if (!target) break;
          // Setting labels on a relationship is an error, but only once a non-null target is
          // found.
          if (!target->is_node) return TypeError("Labels can only be set on nodes");
          for (const std::string& l : labels) {
            // Labels the node already has are neither added nor counted.
            if (!g_.FindNode(target->id)->HasLabel(l)) {
              counters_.labels_added++;
              g_.AddLabel(target->id, l);
            }
          }
          break;
        }
      }
    }
    return base::Error();
  }

  // Applies the items to each row in order, so each item sees the graph changes of the items
  // before it.
  base::Error Do(const SetClause& s, Table& table) {
    AddOp("SetProperties");
    for (Row& row : table) {
      KIV_RETURN_IF_ERROR(Tick());
      KIV_RETURN_IF_ERROR(ApplySet(s.items, row));
    }
    return base::Error();
  }

  // ---- DELETE ----

  base::Error DeleteValue(const Value& v, bool detach) {
    // Null values, and entities already deleted in this statement, are skipped without error;
    // lists are deleted item by item.
    if (v.is_null()) return base::Error();
    if (const dbtype::Node* n = v.Get<dbtype::Node>()) {
      const NodeRecord* rec = g_.FindNode(n->Id);
      if (!rec) return base::Error();  // deleted earlier in this statement
      if (detach) {
        // The relationship ids are copied before any deletion, since deleting relationships may
        // change the node's lists. An id found in both lists is deleted and counted once, because
        // the second lookup finds it gone.
        std::vector<RelId> rels = rec->out;
        rels.insert(rels.end(), rec->in.begin(), rec->in.end());
        for (RelId r : rels) {
          if (g_.FindRel(r)) {
            counters_.relationships_deleted++;
            g_.DeleteRel(r);
          }
        }
      }
      // An error from DeleteNode ends the statement; the counter grows only on success.
      KIV_RETURN_IF_ERROR(g_.DeleteNode(n->Id));
      counters_.nodes_deleted++;
      return base::Error();
    }
    if (const dbtype::Relationship* r = v.Get<dbtype::Relationship>()) {
      if (g_.FindRel(r->Id)) {
        counters_.relationships_deleted++;
        g_.DeleteRel(r->Id);
      }
      return base::Error();
    }
    if (const dbtype::List* l = v.Get<dbtype::List>()) {
      for (const Value& item : *l) KIV_RETURN_IF_ERROR(DeleteValue(item, detach));
      return base::Error();
    }
    return TypeError(
        fmt::format("Expected a node or relationship to delete, but got: {}", Describe(v)));
  }

  // Evaluates and deletes the targets row by row, in the order written.
  base::Error Do(const DeleteClause& d, Table& table) {
    AddOp(d.detach ? "DetachDelete" : "Delete");
    for (const Row& row : table) {
      for (const ExprPtr& e : d.targets) {
        KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *e, row));
        KIV_RETURN_IF_ERROR(DeleteValue(v, d.detach));
      }
    }
    return base::Error();
  }

  // ---- WITH, RETURN, ORDER BY, SKIP, LIMIT ----

  base::Result<size_t> Count(const Expr* e, const char* what) {
    // SKIP or LIMIT, evaluated with an empty row, so only literals and parameters are usable. A
    // missing expression gives SIZE_MAX, meaning no bound; LIMIT -1 or a float is refused.
    if (!e) return SIZE_MAX;
    KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *e, Row()));
    const int64_t* n = v.Get<int64_t>();
    if (!n || *n < 0) {
      return ArgumentError(fmt::format("Invalid input. '{}' is not a valid value. Must be a "
                                       "non-negative integer.",
                                       Describe(v))
                               .append(" (")
                               .append(what)
                               .append(")"));
    }
    return static_cast<size_t>(*n);
  }

 public:
  // Puts each alias into the scope, so a following projection's pass-through or star sees them.
  void SetScope(const std::vector<std::pair<std::string, std::string>>& columns) {
    for (const auto& c : columns) Bind(c.second);
  }

  // Carries out WITH and RETURN: builds each output row, then DISTINCT, ORDER BY, SKIP, LIMIT and
  // WHERE in that order, and finally replaces the scope with the output columns.
  base::Error Project(const ProjectionClause& p, Table& table) {
    if (!env_.plan) {
      // No operators to add.
    } else if (p.pass_through) {
      if (!p.order.empty()) AddOp("Sort");
      if (p.skip) AddOp("Skip");
      if (p.limit) AddOp("Limit");
    } else {
      AddOp(p.distinct ? "Distinct" : "Projection", ItemsText(p));
      if (!p.order.empty()) AddOp("Sort");
      if (p.skip) AddOp("Skip");
      if (p.limit) AddOp("Limit");
      if (p.where) AddOp("Filter");
    }
    std::vector<std::string> columns;
    // Star and pass-through keep every variable in scope and append the items. A duplicate name is
    // skipped under star but is an error otherwise.
    if (p.star || p.pass_through) {
      columns = scope_;
    } else {
      columns.reserve(p.items.size());
    }
    for (const ProjectionItem& item : p.items) {
      if (std::find(columns.begin(), columns.end(), item.alias) != columns.end()) {
        if (p.star) continue;
        return SyntaxError(fmt::format(
            "Multiple result columns with the same name are not supported: {}", item.alias));
      }
      columns.push_back(item.alias);
    }
    Table out;
    out.reserve(table.size());
    for (const Row& row : table) {
      Row r;
      if (p.star || p.pass_through) {
        // Star and pass-through start from the whole input row; otherwise the row holds only the
        // items.
        r = row;
      } else {
        r.Reserve(p.items.size());
      }
      for (const ProjectionItem& item : p.items) {
        // Items are evaluated against the input row, so an item cannot read an alias defined
        // earlier in the same projection.
        KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *item.expr, row));
        r.Set(item.alias, std::move(v));
      }
      KIV_RETURN_IF_ERROR(Charge(RowBytes(r)));
      out.push_back(std::move(r));
    }
    // With nothing to dedupe, sort or cut, rows keep their order and only WHERE can drop some.
    if (!p.distinct && p.order.empty() && !p.skip && !p.limit) {
      // Every row goes on in its order: only WHERE may drop some.
      if (p.where) KIV_RETURN_IF_ERROR(Filter(*p.where, out));
      table = std::move(out);
      // Variables not projected leave the scope, so later clauses plan as if they were unbound.
      scope_ = std::move(columns);
      return base::Error();
    }
    // Indexes into `out`; DISTINCT and sorting reorder or drop indexes instead of moving rows.
    std::vector<size_t> order(out.size());
    std::iota(order.begin(), order.end(), 0);
    if (p.distinct) {
      // Rows are the same when every column is equal in the total order of values.
      std::set<std::vector<Value>, KeyLess> seen;
      std::vector<size_t> kept;
      for (size_t i : order) {
        std::vector<Value> key;
        key.reserve(columns.size());
        for (const std::string& c : columns) key.push_back(*out[i].Find(c));
        // The first row with a given key is kept, in input order.
        if (seen.insert(std::move(key)).second) kept.push_back(i);
      }
      order = std::move(kept);
    }
    if (!p.order.empty()) {
      // Sort keys see the projected columns and, unless DISTINCT, the variables before them.
      std::vector<std::vector<Value>> keys(out.size());
      for (size_t i : order) {
        // The input row is taken first and the projected values are laid over it, so ORDER BY may
        // read variables the projection dropped, but only without DISTINCT. table[i] and out[i]
        // are the same row because `out` was built in table order.
        Row scope = p.distinct ? out[i] : table[i];
        if (!p.distinct) {
          for (const auto& [name, v] : out[i].vars()) scope.Set(name, v);
        }
        for (const SortItem& s : p.order) {
          KIV_ASSIGN_OR_RETURN(Value v, Eval(ec_, *s.expr, scope));
          keys[i].push_back(std::move(v));
        }
      }
      // A stable sort, so rows equal on every key keep their earlier order; each key may be
      // descending on its own.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        for (size_t k = 0; k < p.order.size(); ++k) {
          int c = OrderCompare(keys[a][k], keys[b][k]);
          if (c != 0) return p.order[k].descending ? c > 0 : c < 0;
        }
        return false;
      });
    }
    KIV_ASSIGN_OR_RETURN(size_t skip, Count(p.skip.get(), "SKIP"));
    KIV_ASSIGN_OR_RETURN(size_t limit, Count(p.limit.get(), "LIMIT"));
    // No SKIP means start at 0, while no LIMIT stays SIZE_MAX.
    if (skip == SIZE_MAX) skip = 0;
    Table result;
    // For example, 10 rows with SKIP 3 LIMIT 4 keep sorted positions 3 through 6.
    for (size_t k = skip; k < order.size() && result.size() < limit; ++k) {
      result.push_back(std::move(out[order[k]]));
    }
    // WHERE runs after SKIP and LIMIT, so it can leave fewer rows than the limit.
    if (p.where) KIV_RETURN_IF_ERROR(Filter(*p.where, result));
    table = std::move(result);
    scope_ = std::move(columns);
    return base::Error();
  }

  // Keeps the rows for which `where` is true.
  base::Error Filter(const Expr& where, Table& rows) {
    Table kept;
    for (Row& r : rows) {
      KIV_ASSIGN_OR_RETURN(bool keep, EvalPredicate(ec_, where, r));
      if (keep) kept.push_back(std::move(r));
    }
    rows = std::move(kept);
    return base::Error();
  }

 private:
  static std::string ItemsText(const ProjectionClause& p) {
    std::string out;
    for (const ProjectionItem& item : p.items) {
      if (!out.empty()) out += ", ";
      out += item.alias;
    }
    return out;
  }

  base::Error Do(const ProjectionClause& p, Table& table) { return Project(p, table); }

  // ---- FOREACH ----

  base::Error Do(const ForeachClause& f, Table& table) {
    // Runs the body once per list item on a one-row copy of the outer row. The body's graph
    // changes persist, but its rows are discarded and the outer table is unchanged. The body's
    // operators and scope are kept apart and the outer ones restored, so they do not join the main
    // operator chain.
    AddOp("Foreach", f.var);
    std::vector<std::string> saved_scope = scope_;
    std::vector<PlanOperator> saved_ops = std::move(ops_);
    ops_.clear();
    scope_.push_back(f.var);
    for (const Row& row : table) {
      KIV_ASSIGN_OR_RETURN(Value list, Eval(ec_, *f.list, row));
      // A null list skips the row; a value that is neither null nor a list is an error.
      if (list.is_null()) continue;
      const dbtype::List* items = list.Get<dbtype::List>();
      if (!items) return TypeError("FOREACH needs a list");
      for (const Value& item : *items) {
        Table inner{row};
        inner.front().Set(f.var, item);
        KIV_RETURN_IF_ERROR(RunClauses(f.body, inner));
      }
    }
    ops_ = std::move(saved_ops);
    scope_ = std::move(saved_scope);
    return base::Error();
  }

  // ---- CALL ----

  base::Result<Table> ProcedureRows(const CallClause& call) {
    // The rows a procedure returns, keyed by its output column names.
    Table rows;
    if (call.procedure == "dbms.components") {
      if (!call.args.empty()) return SyntaxError("dbms.components() takes no arguments");
      Row r;
      r.Set("name", Value("Orvane Kernel"));
      r.Set("versions", Value(dbtype::List{Value(env_.procedures->version)}));
      r.Set("edition", Value("altus"));
      rows.push_back(std::move(r));
      return rows;
    }
    // db.awaitIndexes: every index is online as soon as it exists.
    if (call.args.size() > 1) return SyntaxError("db.awaitIndexes() takes one argument");
    return rows;
  }

  // Calls the procedure once per input row and joins each of its rows with the input row under the
  // yielded aliases, then filters with WHERE.
  base::Error Do(const CallClause& call, Table& table) {
    KIV_ASSIGN_OR_RETURN(std::vector<std::string> outputs, ProcedureColumns(call));
    AddOp("ProcedureCall", call.procedure);
    std::vector<std::pair<std::string, std::string>> yields = call.yields;
    // Without YIELD every output column appears under its own name.
    if (!call.has_yield) {
      for (const std::string& c : outputs) yields.emplace_back(c, c);
    }
    for (const auto& [col, alias] : yields) {
      if (std::find(outputs.begin(), outputs.end(), col) == outputs.end()) {
        return SyntaxError(fmt::format("Unknown procedure output: `{}`", col));
      }
    }
    // A procedure with no outputs passes each input row through unchanged.
    bool void_proc = outputs.empty();
    Table out;
    for (const Row& row : table) {
      KIV_ASSIGN_OR_RETURN(Table rows, ProcedureRows(call));
      if (void_proc) {
        out.push_back(row);
        continue;
      }
      for (const Row& pr : rows) {
        Row r = row;
        // Every yielded column was checked against the outputs above, so Find does not miss.
        for (const auto& [col, alias] : yields) r.Set(alias, *pr.Find(col));
        if (call.where) {
          KIV_ASSIGN_OR_RETURN(bool keep, EvalPredicate(ec_, *call.where, r));
          if (!keep) continue;
        }
        out.push_back(std::move(r));
      }
    }
    table = std::move(out);
    // Aliases join the scope only after the rows are built, so the operator's identifiers leave
    // them out.
    for (const auto& [col, alias] : yields) Bind(alias);
    return base::Error();
  }

  QueryEnv& env_;
  std::optional<NodeId> start_;  // set by RunFrom until the first pattern takes it
  // Set by an index seek whose key values were all texts, so its nodes satisfy the equalities
  // it was planned from; cleared before each row's MATCH.
  bool seek_proved_ = false;
  size_t used_ = 0;     // bytes charged so far
  uint32_t ticks_ = 0;  // calls of Tick
  Graph& g_;
  EvalContext ec_;
  Counters counters_;
  std::vector<std::string> scope_;
  std::vector<PlanOperator> ops_;
  // What AddOp gives when no plan is built.
  PlanOperator scratch_op_;
};

// A query RowStream serves (see executor.h).
bool Streamable(const Query& q) {
  if (q.clauses.empty()) return false;
  const auto* first = std::get_if<MatchClause>(&q.clauses.front().v);
  if (first == nullptr || first->optional || first->patterns.empty()) return false;
  for (const Clause& c : q.clauses) {
    if (std::holds_alternative<MatchClause>(c.v)) continue;
    const auto* p = std::get_if<ProjectionClause>(&c.v);
    if (p == nullptr || p->pass_through || p->distinct || !p->order.empty() || p->skip ||
        p->limit) {
      return false;
    }
  }
  const auto* last = std::get_if<ProjectionClause>(&q.clauses.back().v);
  return last != nullptr && last->is_return;
}

// Serves a streamable query in batches: start nodes are found once, and each Fill runs the whole
// query from as many of them as it takes to reach the wanted row count.
class QueryStream : public RowStream {
 public:
  // env_ is declared before ex_, so it is initialized first and ex_ can keep a reference to it.
  QueryStream(const Query& query, const QueryEnv& env, std::vector<std::string> columns)
      : query_(query), env_(env), columns_(std::move(columns)), ex_(env_) {}

  // The start nodes are fixed here, so a node created later by another statement is not among
  // them.
  base::Error Start() {
    KIV_ASSIGN_OR_RETURN(starts_, ex_.StartNodes(std::get<MatchClause>(query_.clauses[0].v)));
    return base::Error();
  }

  base::Error Fill(const base::Context& ctx, size_t want, std::vector<std::vector<Value>>* rows,
                   bool* done) override {
    // The Executor refers to env_, so its ticks see the context of the current request.
    env_.ctx = ctx;
    // The budget applies to each batch separately.
    ex_.ResetMemory();
    const size_t before = rows->size();
    // One start node may yield many rows, so a batch can exceed `want`: with want 100, 90 rows so
    // far, and a next start giving 30, the batch has 120.
    while (rows->size() - before < want && next_ < starts_.size()) {
      KIV_RETURN_IF_ERROR(ex_.RunFrom(query_, starts_[next_++], columns_, rows));
    }
    *done = next_ == starts_.size();
    return base::Error();
  }

 private:
  const Query& query_;
  QueryEnv env_;
  std::vector<std::string> columns_;
  Executor ex_;  // refers to env_
  std::vector<NodeId> starts_;
  size_t next_ = 0;
};

}  // namespace

// A null stream, which is not an error, means the query is not streamed: EXPLAIN, or a query
// Streamable refuses. Column errors and errors while finding the start nodes come back as errors.
base::Result<std::unique_ptr<RowStream>> StreamQuery(const Query& query, const QueryEnv& env) {
  if (env.explain || !Streamable(query)) return std::unique_ptr<RowStream>();
  KIV_ASSIGN_OR_RETURN(std::vector<std::string> columns, QueryColumns(query));
  auto stream = std::make_unique<QueryStream>(query, env, std::move(columns));
  KIV_RETURN_IF_ERROR(stream->Start());
  return std::unique_ptr<RowStream>(std::move(stream));
}

// True when any top-level clause creates, merges, sets, deletes or runs FOREACH.
bool IsUpdating(const Query& query) {
  return std::any_of(query.clauses.begin(), query.clauses.end(), ClauseUpdates);
}

// A trailing RETURN gives its aliases, which must be distinct, and RETURN is allowed nowhere else.
// A lone CALL gives its outputs or its yielded aliases, and an update clause at the end gives no
// columns. Any other ending is an error.
base::Result<std::vector<std::string>> QueryColumns(const Query& query) {
  const Clause& last = query.clauses.back();
  if (const auto* p = std::get_if<ProjectionClause>(&last.v); p && p->is_return) {
    std::vector<std::string> cols;
    if (p->star) return NotSupported("RETURN * is not supported");
    for (const ProjectionItem& item : p->items) {
      if (std::find(cols.begin(), cols.end(), item.alias) != cols.end()) {
        return SyntaxError(fmt::format(
            "Multiple result columns with the same name are not supported: {}", item.alias));
      }
      cols.push_back(item.alias);
    }
    // Every clause before the last is checked for a RETURN.
    for (size_t i = 0; i + 1 < query.clauses.size(); ++i) {
      const auto* q = std::get_if<ProjectionClause>(&query.clauses[i].v);
      if (q && q->is_return) return SyntaxError("RETURN can only be used at the end of the query");
    }
    return cols;
  }
  for (const Clause& c : query.clauses) {
    const auto* q = std::get_if<ProjectionClause>(&c.v);
    if (q && q->is_return) return SyntaxError("RETURN can only be used at the end of the query");
  }
  if (const auto* call = std::get_if<CallClause>(&last.v)) {
    KIV_ASSIGN_OR_RETURN(std::vector<std::string> outputs, ProcedureColumns(*call));
    if (!call->has_yield) return outputs;
    // CALL with YIELD may end a query only when it is the query's one clause.
    if (query.clauses.size() == 1) {
      std::vector<std::string> cols;
      for (const auto& y : call->yields) cols.push_back(y.second);
      return cols;
    }
    return SyntaxError("Query cannot conclude with CALL together with YIELD");
  }
  if (ClauseUpdates(last)) return std::vector<std::string>{};
  return SyntaxError(
      "Query cannot conclude with MATCH, WITH, ORDER BY, SKIP or LIMIT (must be a RETURN clause, "
      "a FINISH clause, an update clause, a unit subquery call, or a procedure call with no "
      "YIELD).");
}

base::Result<QueryOutput> ExecuteQuery(const Query& query, std::vector<std::string> columns,
                                       QueryEnv& env) {
  Executor ex(env);
  return ex.Run(query, std::move(columns));
}

// The result columns of a SHOW command. For example, with columns [name, type] and YIELD name AS
// n, this gives [n]; a RETURN replaces them with its own aliases. Yielded names are checked even
// when a RETURN follows.
base::Result<std::vector<std::string>> CommandColumns(const ShowCommand& cmd,
                                                      const std::vector<std::string>& columns) {
  std::vector<std::string> cols;
  // The yielded columns must exist whether or not a RETURN follows.
  if (cmd.has_yield && !cmd.yield_star) {
    for (const auto& [col, alias] : cmd.yields) {
      if (std::find(columns.begin(), columns.end(), col) == columns.end()) {
        return SyntaxError(fmt::format("Trying to YIELD non-existing column: `{}`", col));
      }
      cols.push_back(alias);
    }
  }
  if (cmd.returns) {
    cols.clear();
    for (const ProjectionItem& item : cmd.returns->items) cols.push_back(item.alias);
    return cols;
  }
  if (!cmd.has_yield || cmd.yield_star) return columns;
  return cols;
}

// Applies a SHOW command's YIELD, WHERE and RETURN to rows it produced, where each row's values
// line up with `columns`.
base::Result<QueryOutput> ProjectCommandRows(const ShowCommand& cmd,
                                             std::vector<std::string> columns,
                                             std::vector<std::vector<Value>> rows, QueryEnv& env) {
  KIV_ASSIGN_OR_RETURN(std::vector<std::string> out_cols, CommandColumns(cmd, columns));
  std::vector<std::pair<std::string, std::string>> picked;
  if (!cmd.has_yield || cmd.yield_star) {
    for (const std::string& c : columns) picked.emplace_back(c, c);
  } else {
    picked = cmd.yields;
  }
  EvalContext ec;
  ec.graph = env.graph;
  ec.params = env.params;
  ec.statement_time = env.statement_time;
  Table table;
  for (const std::vector<Value>& values : rows) {
    Row all;
    // Values are matched to columns by position, so each row needs at least as many values as
    // there are columns.
    for (size_t i = 0; i < columns.size(); ++i) all.Set(columns[i], values[i]);
    Row r;
    for (const auto& [col, alias] : picked) {
      const Value* v = all.Find(col);  // CommandColumns checked every yielded name
      r.Set(alias, v ? *v : Value());
    }
    // WHERE sees only the yielded aliases, not the other columns.
    if (cmd.where) {
      KIV_ASSIGN_OR_RETURN(bool keep, EvalPredicate(ec, *cmd.where, r));
      if (!keep) continue;
    }
    table.push_back(std::move(r));
  }
  QueryOutput out;
  out.columns = out_cols;
  if (cmd.returns) {
    // A fresh Executor runs only the projection, with the scope set to the yielded aliases so
    // RETURN * and pass-through see them; its memory count starts at zero.
    Executor ex(env);
    ex.SetScope(picked);
    KIV_RETURN_IF_ERROR(ex.Project(*cmd.returns, table));
  }
  for (const Row& r : table) {
    std::vector<Value> values;
    for (const std::string& c : out_cols) {
      const Value* v = r.Find(c);
      values.push_back(v ? *v : Value());
    }
    out.rows.push_back(std::move(values));
  }
  // The plan is a single ProduceResults with no children and no profile reads.
  out.plan.type = "ProduceResults";
  out.plan.identifiers = out_cols;
  out.plan.rows = static_cast<int64_t>(out.rows.size());
  return out;
}

}  // namespace graphd
