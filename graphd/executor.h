// The query executor: runs a parsed query clause by clause over a table of rows against one
// graph, collecting result rows, counters and the operator tree of its plan.
//
// Each clause consumes every input row before the next clause starts. MATCH anchors each path at
// the best start the planner finds (an element-id lookup, a unique or ordinary index seek on
// equality conjuncts, a bound variable, a label scan, or all nodes), expands relationships from
// there, and filters by WHERE. Updating clauses change the graph through its journal; the
// caller owns savepoints, constraint checks and locking.
//
// Thread safety: one execution per thread; the caller holds the graph's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphd/ast.h"
#include "graphd/eval.h"
#include "graphd/graph.h"
#include "libs/base/context.h"
#include "libs/base/result.h"

namespace graphd {

// The counters of one statement, as the summary reports them.
struct Counters {
  int64_t nodes_created = 0;
  int64_t nodes_deleted = 0;
  int64_t relationships_created = 0;
  int64_t relationships_deleted = 0;
  int64_t properties_set = 0;
  int64_t labels_added = 0;
  int64_t labels_removed = 0;
  int64_t indexes_added = 0;
  int64_t indexes_removed = 0;
  int64_t constraints_added = 0;
  int64_t constraints_removed = 0;
  int64_t system_updates = 0;

  bool ContainsUpdates() const;
  bool ContainsSystemUpdates() const { return system_updates > 0; }
  // "nodes-created" ... for every counter that is not zero, plus "contains-updates" when true.
  dbtype::Map ToMap() const;
};

// One operator of a plan or profile.
struct PlanOperator {
  std::string type;
  dbtype::Map args;
  std::vector<std::string> identifiers;
  int64_t rows = 0;
  int64_t db_hits = 0;
  int64_t time = 0;  // microseconds spent in the operator's clause; 0 for the root
  std::vector<PlanOperator> children;

  // {"operatorType", "args", "identifiers", "children"}, plus "rows", "dbHits", "time",
  // "pageCacheHits", "pageCacheMisses" and "pageCacheHitRatio" when profiled.
  Value ToValue(bool profiled) const;
};

struct QueryOutput {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  Counters counters;
  PlanOperator plan;  // root: ProduceResults
};

// The procedures a query may CALL, given by the engine.
struct Procedures {
  // The kernel version of the dbms.components() row.
  std::string version = "5.26.0";
};

struct QueryEnv {
  Graph* graph = nullptr;
  const dbtype::Map* params = nullptr;
  dbtype::DateTime statement_time;
  bool explain = false;  // plan only: no rows are processed, nothing changes
  // Build the operator tree of the plan (EXPLAIN and PROFILE report it); without it the
  // statement skips that work and QueryOutput::plan stays empty.
  bool plan = true;
  const Procedures* procedures = nullptr;
  // Looked at between rows: once it ends (the client left, the transaction timed out, RESET) the
  // statement fails with a transient error.
  base::Context ctx;
  // The most bytes (an estimate of the rows a statement builds, counted as they are made) one
  // statement may use; past it the statement fails with a transient error. 0: no limit.
  size_t memory_budget = 0;
};

// The result columns a query will have, known before it runs; fails on a malformed query (one
// that does not end in RETURN or an updating clause, duplicate column names).
base::Result<std::vector<std::string>> QueryColumns(const Query& query);
// True when the query may change the graph.
bool IsUpdating(const Query& query);

// `columns` are the query's result columns, as QueryColumns gave them.
base::Result<QueryOutput> ExecuteQuery(const Query& query, std::vector<std::string> columns,
                                       QueryEnv& env);

// The rows of a read-only query made a part at a time instead of whole. It serves queries that
// are a chain of MATCH, WITH and RETURN clauses beginning with a MATCH, where no clause sorts,
// de-duplicates, skips or limits: there every row depends on one row before it, so each part is
// what one start node of the first pattern gives, and between parts the statement keeps only
// the start nodes still to go. The rows come from one state of the graph only if nothing
// changes it from the first part to the last: the caller holds the graph's lock that long.
//
// Thread safety: used by one thread at a time; the graph, parameters and procedures of the
// QueryEnv it was made with must outlive it.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // Appends rows until at least `want` were added or none remain (then *done). `ctx` ends the
  // work as QueryEnv::ctx does; the memory budget counts from this call's start.
  virtual base::Error Fill(const base::Context& ctx, size_t want,
                           std::vector<std::vector<Value>>* rows, bool* done) = 0;
};

// A stream of the query's rows, or null when the query has to run whole (ExecuteQuery). Finds
// the start nodes at once.
base::Result<std::unique_ptr<RowStream>> StreamQuery(const Query& query, const QueryEnv& env);

// Filters and projects rows of named columns as SHOW commands do: YIELD picks and renames
// columns, WHERE filters, RETURN projects. `rows` hold one value per column of `columns`.
base::Result<QueryOutput> ProjectCommandRows(const ShowCommand& cmd,
                                             std::vector<std::string> columns,
                                             std::vector<std::vector<Value>> rows, QueryEnv& env);
// The columns ProjectCommandRows will give.
base::Result<std::vector<std::string>> CommandColumns(const ShowCommand& cmd,
                                                      const std::vector<std::string>& columns);

}  // namespace graphd
