// graphClient: the graph back end of one store, as the document store sees it (client.h).
//
// Every document operation becomes Cypher on the storage database through a Database: writes in
// sessions without bookmarks (writes.h), reads and queries as one-call queries (reads.h,
// query_run.h). Statements get the language prefix (and PROFILE when query profiling is on)
// before they are sent, and each one that ran is written to the client's logger at debug level.
// The client is made by NewClient once the storage database is prepared, and is read-only
// afterwards.
//
// Thread safety: every operation may run on any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/orvaneclient/database.h"
#include "libs/docstore/orvaneclient/operation_env.h"
#include "libs/logger/logger.h"

namespace orvaneclient {

class graphClient final : public Client {
 public:
  // `close` closes the connections under `database` (the driver); it is called by Close.
  graphClient(std::string store_id, std::unique_ptr<Database> database, bool query_profile,
              logger::Logger log, std::function<base::Error()> close);

  base::Result<std::shared_ptr<docstoredata::CommitResponse>> Commit(
      const base::Context& ctx, const docstoredata::CommitRequest& req) override;
  base::Result<std::unique_ptr<docstoredata::BatchGetDocumentsClient>> BatchGetDocuments(
      const base::Context& ctx, const docstoredata::BatchGetDocumentsRequest& req) override;
  std::unique_ptr<StringIterator> ListCollectionIds(
      const base::Context& ctx, const docstoredata::ListCollectionIdsRequest& req) override;
  std::unique_ptr<DocumentIterator> ListDocuments(
      const base::Context& ctx, const docstoredata::ListDocumentsRequest& req) override;
  base::Result<std::unique_ptr<docstoredata::RunQueryClient>> RunQuery(
      const base::Context& ctx, const docstoredata::RunQueryRequest& req) override;
  base::Result<std::shared_ptr<docstoredata::BatchWriteResponse>> BatchWrite(
      const base::Context& ctx, const docstoredata::BatchWriteRequest& req) override;
  std::unique_ptr<CursorIterator> PartitionQuery(
      const base::Context& ctx, const docstoredata::PartitionQueryRequest& req) override;
  base::Error Close() override;

 private:
  const std::unique_ptr<Database> database_;
  const std::function<base::Error()> close_;
  OperationEnv env_;
};

}  // namespace orvaneclient
