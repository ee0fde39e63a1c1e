/*
 * Reads the two node update counters from a statement's server summary, answering 0 for a counter
 * the summary does not carry.
 */
#include "libs/docstore/orvaneclient/database.h"

namespace orvaneclient {
namespace {

int64_t Counter(const orvane::db::Summary& summary, const char* key) {
  auto it = summary.Counters.find(key);
  return it == summary.Counters.end() ? 0 : it->second;
}

}  // namespace

int64_t StatementSummary::NodesCreated() const { return Counter(Summary, "nodes-created"); }
int64_t StatementSummary::NodesDeleted() const { return Counter(Summary, "nodes-deleted"); }

}  // namespace orvaneclient
