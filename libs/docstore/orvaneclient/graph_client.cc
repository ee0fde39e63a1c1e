/*
 * Adapts the document-store Client interface to the graph back end. The constructor fills an
 * OperationEnv with the database, statement preparation, query logging and a clock. Every
 * operation forwards that environment, together with its context and request, to the matching free
 * function in writes.h, reads.h or query_run.h. Close runs the callback supplied by the creator.
 */
#include "libs/docstore/orvaneclient/graph_client.h"

#include <chrono>
#include <utility>

#include "libs/docstore/orvaneclient/query_run.h"
#include "libs/docstore/orvaneclient/reads.h"
#include "libs/docstore/orvaneclient/statement.h"
#include "libs/docstore/orvaneclient/writes.h"

namespace orvaneclient {
namespace dd = docstoredata;

graphClient::graphClient(std::string store_id, std::unique_ptr<Database> database,
                         bool query_profile, logger::Logger log, std::function<base::Error()> close)
    : Client(std::move(store_id)), database_(std::move(database)), close_(std::move(close)) {
  // The environment borrows the pointer. database_ is const and owned by the client, so the
  // pointer stays valid for as long as env_ is used.
  env_.database = database_.get();
  // Captures query_profile by value, so every statement from every operation is prepared with the
  // same profiling choice.
  env_.prepareQuery = [query_profile](const std::string& text) {
    return prepareQuery(query_profile, text);
  };
  // The logger is moved into the closure. The profiled plan is passed only when the summary holds
  // one, and nullptr otherwise.
  env_.logQueryExecution = [query_profile, log = std::move(log)](const base::Context& ctx,
                                                                 const StatementSummary& summary) {
    const orvane::db::Summary& raw = summary.Summary;
    logQueryExecution(log, query_profile, ctx, summary.Text, summary.Parameters,
                      raw.ProfiledPlan ? &*raw.ProfiledPlan : nullptr);
  };
  // The system clock is read and then cast to nanosecond precision.
  env_.now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

base::Result<std::shared_ptr<dd::CommitResponse>> graphClient::Commit(
    const base::Context& ctx, const dd::CommitRequest& req) {
  return commitWrites(env_, ctx, req);
}

base::Result<std::unique_ptr<dd::BatchGetDocumentsClient>> graphClient::BatchGetDocuments(
    const base::Context& ctx, const dd::BatchGetDocumentsRequest& req) {
  return batchGetDocuments(env_, ctx, req);
}

std::unique_ptr<StringIterator> graphClient::ListCollectionIds(
    const base::Context& ctx, const dd::ListCollectionIdsRequest& req) {
  return listCollectionIds(env_, ctx, req);
}

std::unique_ptr<DocumentIterator> graphClient::ListDocuments(const base::Context& ctx,
                                                             const dd::ListDocumentsRequest& req) {
  return listDocuments(env_, ctx, req);
}

base::Result<std::unique_ptr<dd::RunQueryClient>> graphClient::RunQuery(
    const base::Context& ctx, const dd::RunQueryRequest& req) {
  return runQuery(env_, ctx, req);
}

base::Result<std::shared_ptr<dd::BatchWriteResponse>> graphClient::BatchWrite(
    const base::Context& ctx, const dd::BatchWriteRequest& req) {
  return batchWrite(env_, ctx, req);
}

// The context and request are ignored. As the test checks, the returned iterator's Next fails with
// "not implemented".
std::unique_ptr<CursorIterator> graphClient::PartitionQuery(const base::Context&,
                                                            const dd::PartitionQueryRequest&) {
  return partitionQuery();
}

// With no callback set, closing succeeds and does nothing.
base::Error graphClient::Close() { return close_ ? close_() : base::Error(); }

}  // namespace orvaneclient
