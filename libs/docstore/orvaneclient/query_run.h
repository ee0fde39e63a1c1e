// Structured queries run against the storage database, and the query kinds the back end refuses.
//
// runQuery translates the request (query_translate.h), runs the statement as a one-call query,
// reads every row before it returns, and answers one response per row in row order. With explain
// options the statement is explained (EXPLAIN: no rows, a response that carries only the explain
// metrics) or profiled (PROFILE: every response carries the metrics of the profiled plan).
//
// Thread safety: no state; any number of threads at once.
#pragma once

#include <memory>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/orvaneclient/operation_env.h"

namespace orvaneclient {

// The responses of the query, or an Error with Op "orvaneclient.RunQuery"; responses built before
// a failing row are dropped.
base::Result<std::unique_ptr<docstoredata::RunQueryClient>> runQuery(
    const OperationEnv& env, const base::Context& ctx, const docstoredata::RunQueryRequest& req);

// An iterator whose first Next gives errNotImplemented().
std::unique_ptr<CursorIterator> partitionQuery();

}  // namespace orvaneclient
