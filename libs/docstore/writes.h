// The write builders of single-document writes and the commit of their writes.
//
// Each builder turns its input into the one Write it sends (as a list, for the bulk writer's
// checks); DocumentRef::Create/Set/Update/Delete commit it, the bulk writer queues it:
//
//   Create  update of the encoded document; no mask (a present, empty one when the data yields
//           only transforms); the encoder's transforms; precondition Exists false.
//   Set     update of the encoded document; no mask; the encoder's transforms; no precondition.
//   Update  update of the plain values at their paths; a mask of the paths of the plain values
//           and Delete markers (sorted); ServerTimestamp markers as request-time transforms;
//           precondition Exists true unless one is given.
//   Delete  delete of the full path; no precondition unless one is given.
//
// Every check runs before anything is sent.
//
// Thread safety: pure functions; commit runs on the caller's thread.
#pragma once

#include <memory>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/client.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/write_options.h"
#include "libs/fields/type.h"

namespace docstore {

using Writes = std::vector<std::shared_ptr<docstoredata::Write>>;

base::Result<Writes> newCreateWrites(const DocumentRef& ref, ValueView data);
base::Result<Writes> newSetWrites(const DocumentRef& ref, ValueView data,
                                  const std::vector<const SetOption*>& options);
base::Result<Writes> newUpdatePathWrites(const DocumentRef& ref,
                                         const std::vector<struct Update>& updates,
                                         const std::vector<const Precondition*>& preconditions);
base::Result<Writes> newDeleteWrites(const DocumentRef& ref,
                                     const std::vector<const Precondition*>& preconditions);

// Commits the writes in one request; one result per write.
base::Result<std::vector<WriteResult>> commit(const Client& c, const base::Context& ctx,
                                              const Writes& writes);
// The first result of commit.
base::Result<WriteResult> commit1(const Client& c, const base::Context& ctx, const Writes& writes);

}  // namespace docstore
