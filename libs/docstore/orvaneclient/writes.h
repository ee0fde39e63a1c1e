// Document writes: Commit applies the writes of one document-store operation in one managed
// write transaction; BatchWrite applies each write of a bulk-writer batch in a transaction of its
// own and reports one status per write.
//
// Each write is one statement on the storage database, plus a second one in the same transaction
// when it carries field transforms:
//   - create (precondition exists = false): a new node below its parent document (or the store
//     node), refused with AlreadyExists "document already exists" when the path is taken;
//   - set (no precondition): MERGE of the node below its parent, replacing its fields ("=") or,
//     with a mask, merging them ("+=") after clearing the masked properties;
//   - update (exists = true, or an update-time precondition): the existing node's fields, as set;
//   - transform: only the update time;
//   - delete: the node and every node below it, at any depth.
// Stored times are the database server's clock in UTC; the commit time is this process's clock.
// Mask and transform paths arrive in their service form and are converted to stored keys.
//
// Failures that name what went wrong carry status codes of the canonical set (InvalidArgument,
// NotFound, AlreadyExists, FailedPrecondition, Unimplemented, Internal); a failure of the database
// itself (a lost connection, a server error) is returned as it is, so the database client retries
// what is retryable and the caller sees the cause.
//
// Thread safety: the operations keep no state and may run on any number of threads at once.
#pragma once

#include <memory>
#include <optional>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/orvaneclient/operation_env.h"

namespace orvaneclient {

// All writes of req in one transaction, in order; the first failure rolls everything back and is
// returned as an Error with Op "orvaneclient.Commit".
base::Result<std::shared_ptr<docstoredata::CommitResponse>> commitWrites(
    const OperationEnv& env, const base::Context& ctx, const docstoredata::CommitRequest& req);

// Each write of req on its own, in order; never fails as a whole.
std::shared_ptr<docstoredata::BatchWriteResponse> batchWrite(
    const OperationEnv& env, const base::Context& ctx, const docstoredata::BatchWriteRequest& req);

// One write inside a transaction: the document's update time after the write (none for a
// delete), or the failure.
base::Result<std::optional<docstoredata::Timestamp>> applyWriteTx(const OperationEnv& env,
                                                                  const base::Context& ctx,
                                                                  Transaction& tx,
                                                                  const docstoredata::Write* write);

// The error of the operations the back end does not offer; text "not implemented".
const base::Error& errNotImplemented();

}  // namespace orvaneclient
