/*
 * Turns a profiled plan tree into sums, the list of used indexes, execution statistics and debug
 * statistics. Every tree pass goes through Walk, a preorder traversal on an explicit stack. The
 * debug and execution statistics are built from the sums and the index list. Plans that were only
 * explained give an empty plan summary.
 */
#include "libs/docstore/orvaneclient/profile_metrics.h"

#include <set>
#include <string_view>

namespace orvaneclient {
namespace {

using docstoredata::GenericValue;
using orvane::db::ProfiledPlan;

// These are the six characters the C isspace function treats as white space in the default locale.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// A text that is all blank gives an empty string. Otherwise the last non-blank position is
// inclusive: "  ab " gives begin 2 and end 3, so length 2 and "ab".
std::string Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::string();
  const size_t end = s.find_last_not_of(kSpace);
  return std::string(s.substr(begin, end - begin + 1));
}

// Calls visit on every operator, depth first, an operator before its children in their order.
template <typename Visit>
void Walk(const ProfiledPlan* plan, const Visit& visit) {
  if (plan == nullptr) return;
  // A vector serves as the stack, so the depth of the tree does not grow the call stack.
  std::vector<const ProfiledPlan*> stack = {plan};
  while (!stack.empty()) {
    const ProfiledPlan* op = stack.back();
    stack.pop_back();
    visit(*op);
    // Children are pushed in reverse so the first child is popped first. For a root with children
    // [A, B], A's whole subtree is visited before B.
    for (auto it = op->Children.rbegin(); it != op->Children.rend(); ++it) stack.push_back(&*it);
  }
}

}  // namespace

int64_t sumProfileDBHits(const ProfiledPlan* plan) {
  int64_t sum = 0;
  // Every operator counts, the root included.
  Walk(plan, [&](const ProfiledPlan& op) { sum += op.DbHits; });
  return sum;
}

int64_t sumLeafOperatorRows(const ProfiledPlan* plan) {
  int64_t sum = 0;
  Walk(plan, [&](const ProfiledPlan& op) {
    // Only operators without children count: in the test tree that is 6 + 8 + 9.
    if (op.Children.empty()) sum += op.Records;
  });
  return sum;
}

std::string normalizeOrvaneProfileUsedIndex(const std::string& text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return trimmed;
  // Only the last colon splits the text, so "a:b:7" keeps "a:b" as the name.
  const size_t colon = trimmed.rfind(':');
  // A leading colon leaves no name before it, so ":12" is only trimmed.
  if (colon == std::string::npos || colon == 0) return trimmed;
  const std::string number = Trim(std::string_view(trimmed).substr(colon + 1));
  // The number part must be non-empty digits after trimming. "name: " trims to "name:", whose
  // number part is empty, so it stays as it is, and "name:1x" stays too.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return trimmed;
  }
  // The name is trimmed again, so " idx_a : 12 " gives "idx_a".
  return Trim(std::string_view(trimmed).substr(0, colon));
}

std::optional<GenericValue::Map> usedIndexesEntryFromArgs(
    const std::optional<orvane::dbtype::Map>& args) {
  if (!args) return std::nullopt;
  auto it = args->find("UsedIndexes");
  if (it == args->end()) return std::nullopt;
  // Lists, numbers and other non-text values give no entry.
  const std::string* text = it->second.Get<std::string>();
  if (text == nullptr || text->empty()) return std::nullopt;
  std::string name = normalizeOrvaneProfileUsedIndex(*text);
  // A text of blanks passes the check above but normalizes to empty, so it is checked again here.
  if (name.empty()) return std::nullopt;
  return GenericValue::Map{{"name", GenericValue{std::move(name)}}};
}

std::vector<GenericValue::Map> indexesUsedFromProfiledPlan(const ProfiledPlan* plan) {
  std::vector<GenericValue::Map> out;
  // Names are deduplicated after normalizing, and the first appearance in preorder wins. "idx_a"
  // and "idx_a:7" in the test give one entry.
  std::set<std::string> seen;
  Walk(plan, [&](const ProfiledPlan& op) {
    std::optional<GenericValue::Map> entry = usedIndexesEntryFromArgs(op.Arguments);
    if (!entry) return;
    // The entry always holds a text under "name" because usedIndexesEntryFromArgs builds it that
    // way.
    if (seen.insert(std::get<std::string>(entry->at("name").v)).second) {
      out.push_back(std::move(*entry));
    }
  });
  return out;
}

std::optional<GenericValue::Map> debugStatsFromProfiledPlan(const ProfiledPlan* plan) {
  if (plan == nullptr) return std::nullopt;
  GenericValue::List used;
  for (GenericValue::Map& entry : indexesUsedFromProfiledPlan(plan)) {
    used.push_back(GenericValue{std::move(entry)});
  }
  // Every count becomes a decimal text, as the query log expects.
  auto text = [](int64_t n) { return GenericValue{std::to_string(n)}; };
  return GenericValue::Map{
      {"total_database_db_hits", text(sumProfileDBHits(plan))},
      {"records_returned", text(plan->Records)},
      {"root_db_hits", text(plan->DbHits)},
      {"execution_time_micros", text(plan->Time)},
      {"documents_scanned", text(sumLeafOperatorRows(plan))},
      // The root's rows again, not a count of index entries.
      {"index_entries_scanned", text(plan->Records)},
      {"used_indexes", GenericValue{std::move(used)}},
  };
}

std::shared_ptr<docstoredata::ExecutionStats> fromExecutionStatsProtoToExecutionStats(
    const ProfiledPlan* plan) {
  if (plan == nullptr) return nullptr;
  auto stats = std::make_shared<docstoredata::ExecutionStats>();
  stats->ResultsReturned = plan->Records;
  stats->ExecutionDuration = std::chrono::microseconds(plan->Time);
  stats->ReadOperations = sumLeafOperatorRows(plan);
  // The plan was checked for null above, so the optional always holds a value here.
  stats->DebugStats = *debugStatsFromProfiledPlan(plan);
  return stats;
}

// This takes a reference and is only reached with a checked plan.
std::shared_ptr<docstoredata::PlanSummary> planSummaryFromProfiledPlan(const ProfiledPlan& plan) {
  auto summary = std::make_shared<docstoredata::PlanSummary>();
  summary->IndexesUsed = indexesUsedFromProfiledPlan(&plan);
  return summary;
}

std::shared_ptr<docstoredata::ExplainMetrics> fromProfiledPlanToExplainMetrics(
    const ProfiledPlan* plan) {
  if (plan == nullptr) return nullptr;
  auto metrics = std::make_shared<docstoredata::ExplainMetrics>();
  // The plan summary and the debug statistics each walk the tree for the used indexes, so both
  // hold the same list.
  metrics->PlanSummary = planSummaryFromProfiledPlan(*plan);
  metrics->ExecutionStats = fromExecutionStatsProtoToExecutionStats(plan);
  return metrics;
}

// The plan's contents are not read; the summary is always empty.
std::shared_ptr<docstoredata::PlanSummary> planSummaryFromPlan(const orvane::db::Plan&) {
  return std::make_shared<docstoredata::PlanSummary>();
}

std::pair<std::shared_ptr<docstoredata::ExplainMetrics>, std::shared_ptr<docstoredata::PlanSummary>>
fromPlanToExplainMetrics(const orvane::db::Plan& plan) {
  auto metrics = std::make_shared<docstoredata::ExplainMetrics>();
  metrics->PlanSummary = planSummaryFromPlan(plan);
  // The pair's second member is the same summary object the metrics hold, and ExecutionStats is
  // left unset.
  return {metrics, metrics->PlanSummary};
}

}  // namespace orvaneclient
