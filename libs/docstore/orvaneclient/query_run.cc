/*
 * Runs one structured query and turns its rows into query responses. The request is translated by
 * constructCypherQuery, passed through env.prepareQuery, and run with a single ExecuteQuery call.
 * The summary is logged, and the explain metrics are derived from it once. Each record is then
 * rebuilt into a document response. All responses share the same metrics object. partitionQuery
 * only returns an iterator that yields the not-implemented error.
 */
#include "libs/docstore/orvaneclient/query_run.h"

#include <utility>
#include <vector>

#include "libs/docstore/orvaneclient/auxiliary.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/profile_metrics.h"
#include "libs/docstore/orvaneclient/query_translate.h"
#include "libs/docstore/orvaneclient/records.h"
#include "libs/docstore/orvaneclient/stored_document.h"
#include "libs/docstore/orvaneclient/writes.h"

namespace orvaneclient {
namespace dd = docstoredata;

namespace {

// Without explain options there are no metrics. Analyze reads the profiled plan and may pass null
// when the summary has none. A plain explain needs Plan, and only the first element of the
// converted pair is kept.
std::shared_ptr<dd::ExplainMetrics> ExplainMetricsOf(const dd::RunQueryRequest& req,
                                                     const orvane::db::Summary& summary) {
  if (!req.ExplainOptions) return nullptr;
  if (req.ExplainOptions->Analyze) {
    return fromProfiledPlanToExplainMetrics(summary.ProfiledPlan ? &*summary.ProfiledPlan
                                                                 : nullptr);
  }
  if (!summary.Plan) return nullptr;
  return fromPlanToExplainMetrics(*summary.Plan).first;
}

}  // namespace

base::Result<std::unique_ptr<dd::RunQueryClient>> runQuery(const OperationEnv& env,
                                                           const base::Context& ctx,
                                                           const dd::RunQueryRequest& req) {
  // Every failure in this function is wrapped with the same operation name, so callers see one Op
  // whichever step failed.
  auto fail = [](base::Error err) { return NewError("RunQuery", std::move(err)); };
  base::Result<CypherQuery> query = constructCypherQuery(req);
  if (!query.ok()) return fail(query.error());
  base::Result<EagerResult> result =
      env.database->ExecuteQuery(ctx, env.prepareQuery(query->text), query->params.map());
  if (!result.ok()) return fail(result.error());
  // Logging happens before the rows are converted, so an executed statement is logged even when a
  // later row fails to rebuild.
  env.logQueryExecution(ctx, result->Summary);
  std::shared_ptr<dd::ExplainMetrics> metrics = ExplainMetricsOf(req, result->Summary.Summary);

  std::vector<std::shared_ptr<dd::RunQueryResponse>> responses;
  for (const orvane::db::Record& record : result->Records) {
    base::Result<orvane::dbtype::Map> props = rowProperties(record);
    if (!props.ok()) return fail(props.error());
    base::Result<std::shared_ptr<dd::Document>> doc = rebuildDocument(*props, std::nullopt);
    if (!doc.ok()) return fail(doc.error());
    auto response = std::make_shared<dd::RunQueryResponse>();
    response->Document = std::move(*doc);
    // env.now() is called per row, so the responses of one query can carry different read times.
    response->ReadTime = env.now();
    response->ExplainMetrics = metrics;
    responses.push_back(std::move(response));
  }
  // An EXPLAIN statement returns no rows. Without this single metrics-only response, the caller
  // would never receive the metrics.
  if (responses.empty() && metrics) {
    auto response = std::make_shared<dd::RunQueryResponse>();
    response->ExplainMetrics = metrics;
    responses.push_back(std::move(response));
  }
  return dd::NewRunQueryClient(std::move(responses));
}

std::unique_ptr<CursorIterator> partitionQuery() {
  return newErrorIterator<std::shared_ptr<dd::Cursor>>(errNotImplemented());
}

}  // namespace orvaneclient
