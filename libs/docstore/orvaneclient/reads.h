// Document reads: documents by path, the documents of one collection in id order, and the ids of
// the collections below a document or below the store.
//
// Each read is one statement (one per requested path for batchGetDocuments) run as a one-call
// query on the storage database, whose whole result is read before the call returns. A missing
// document is not a failure: batchGetDocuments answers it as missing.
//
// Thread safety: the operations keep no state and may run on any number of threads at once; the
// iterators and streams they return belong to the caller.
#pragma once

#include <memory>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/orvaneclient/operation_env.h"

namespace orvaneclient {

// One response per requested path, in request order (found, or missing), each with the read
// time; any failure ends the whole call with an Error (Op "orvaneclient.BatchGetDocuments").
base::Result<std::unique_ptr<docstoredata::BatchGetDocumentsClient>> batchGetDocuments(
    const OperationEnv& env, const base::Context& ctx,
    const docstoredata::BatchGetDocumentsRequest& req);

// The documents of req.CollectionId below req.Parent in id order (at most PageSize of them when
// it is positive); with a mask only the system properties and the masked keys are read. A failure
// of the query is held as it is; a failure to rebuild a document as an Error (Op
// "orvaneclient.ListDocuments").
std::unique_ptr<DocumentIterator> listDocuments(const OperationEnv& env, const base::Context& ctx,
                                                const docstoredata::ListDocumentsRequest& req);

// The distinct ids of the collections that hold a document directly below req.Parent, in the
// server's order. Failures are held as Errors (Op "orvaneclient.ListCollectionIds").
std::unique_ptr<StringIterator> listCollectionIds(
    const OperationEnv& env, const base::Context& ctx,
    const docstoredata::ListCollectionIdsRequest& req);

}  // namespace orvaneclient
