// Explain metrics and debug statistics from the plans the database returns.
//
// A profiled plan is a tree of operators, each with its database hits, rows, time (microseconds,
// as the driver reports it) and arguments; an operator's "UsedIndexes" argument names the index it
// read, possibly followed by ":" and a number. These functions turn such a tree into the explain
// metrics of the message vocabulary (used indexes and execution statistics) and into the debug
// statistics of the query log, whose six counts are decimal texts. No plan gives no metrics and
// sums of 0. The walks are iterative, so any tree depth is safe.
//
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/docstore/docstoredata/docstoredata.h"
#include "orvane/db/summary.h"

namespace orvaneclient {

// Database hits over the whole tree.
int64_t sumProfileDBHits(const orvane::db::ProfiledPlan* plan);
// Rows over the operators without children.
int64_t sumLeafOperatorRows(const orvane::db::ProfiledPlan* plan);

// The bare index name of a "UsedIndexes" text: "name : 12" gives "name"; a text whose part after
// the last colon is not all digits (or empty), or whose only colon comes first, is only trimmed.
std::string normalizeOrvaneProfileUsedIndex(const std::string& text);
// {"name": <normalized name>} for a non-empty text argument "UsedIndexes", else none (also when
// the operator has no arguments).
std::optional<docstoredata::GenericValue::Map> usedIndexesEntryFromArgs(
    const std::optional<orvane::dbtype::Map>& args);
// The distinct used indexes, depth first (an operator before its children), first appearance.
std::vector<docstoredata::GenericValue::Map> indexesUsedFromProfiledPlan(
    const orvane::db::ProfiledPlan* plan);

// The seven-key debug statistics; none for no plan.
std::optional<docstoredata::GenericValue::Map> debugStatsFromProfiledPlan(
    const orvane::db::ProfiledPlan* plan);
// Results and read operations (root rows, leaf rows), the root time as microseconds, and the
// debug statistics; none for no plan.
std::shared_ptr<docstoredata::ExecutionStats> fromExecutionStatsProtoToExecutionStats(
    const orvane::db::ProfiledPlan* plan);
std::shared_ptr<docstoredata::PlanSummary> planSummaryFromProfiledPlan(
    const orvane::db::ProfiledPlan& plan);
// Used indexes and execution statistics of a profiled statement; none for no plan.
std::shared_ptr<docstoredata::ExplainMetrics> fromProfiledPlanToExplainMetrics(
    const orvane::db::ProfiledPlan* plan);

// A statement that was explained, not run: an empty plan summary and no execution statistics.
std::shared_ptr<docstoredata::PlanSummary> planSummaryFromPlan(const orvane::db::Plan& plan);
std::pair<std::shared_ptr<docstoredata::ExplainMetrics>, std::shared_ptr<docstoredata::PlanSummary>>
fromPlanToExplainMetrics(const orvane::db::Plan& plan);

}  // namespace orvaneclient
