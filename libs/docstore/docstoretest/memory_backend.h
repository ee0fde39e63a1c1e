// MemoryBackend: an in-memory back end of the document store, for tests only.
//
// It implements orvaneclient::Client faithfully enough to stand in for the graph back end in unit
// tests: a document can be created only under an existing parent document (or directly under the
// store), deletes remove everything below the document, preconditions hold, request-time
// transforms set the field to the commit time, queries filter, order, bound by cursors, skip,
// limit and project like the back end does, and failures carry the back end's status codes and
// texts. It also records every request it receives, so tests can assert what was sent.
//
// Every method is virtual so that a test can wrap one (to block, fail or answer oddly) and call
// the original. MakeConnector builds an orvaneclient::ClientOption-ready connector.
//
// Thread safety: every operation may be called from any number of threads at once; one mutex
// guards the stored documents and the records.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/orvaneclient/options.h"

namespace docstoretest {

class MemoryBackend : public orvaneclient::Client {
 public:
  explicit MemoryBackend(std::string store_id);

  base::Result<std::shared_ptr<docstoredata::CommitResponse>> Commit(
      const base::Context& ctx, const docstoredata::CommitRequest& req) override;
  base::Result<std::unique_ptr<docstoredata::BatchGetDocumentsClient>> BatchGetDocuments(
      const base::Context& ctx, const docstoredata::BatchGetDocumentsRequest& req) override;
  std::unique_ptr<orvaneclient::StringIterator> ListCollectionIds(
      const base::Context& ctx, const docstoredata::ListCollectionIdsRequest& req) override;
  std::unique_ptr<orvaneclient::DocumentIterator> ListDocuments(
      const base::Context& ctx, const docstoredata::ListDocumentsRequest& req) override;
  base::Result<std::unique_ptr<docstoredata::RunQueryClient>> RunQuery(
      const base::Context& ctx, const docstoredata::RunQueryRequest& req) override;
  base::Result<std::shared_ptr<docstoredata::BatchWriteResponse>> BatchWrite(
      const base::Context& ctx, const docstoredata::BatchWriteRequest& req) override;
  std::unique_ptr<orvaneclient::CursorIterator> PartitionQuery(
      const base::Context& ctx, const docstoredata::PartitionQueryRequest& req) override;
  base::Error Close() override;

  // The stored document at a full path, or null.
  std::shared_ptr<const docstoredata::Document> Stored(const std::string& path) const;
  // Full paths of every stored document, sorted.
  std::vector<std::string> Paths() const;

  // The requests received so far, in arrival order.
  std::vector<docstoredata::CommitRequest> commits() const;
  std::vector<docstoredata::BatchWriteRequest> batch_writes() const;
  std::vector<docstoredata::BatchGetDocumentsRequest> batch_gets() const;
  std::vector<docstoredata::RunQueryRequest> queries() const;
  std::vector<docstoredata::ListDocumentsRequest> list_documents() const;
  std::vector<docstoredata::ListCollectionIdsRequest> list_collection_ids() const;
  bool closed() const;

 private:
  using Store = std::map<std::string, std::shared_ptr<const docstoredata::Document>>;

  base::Result<std::shared_ptr<docstoredata::WriteResult>> ApplyLocked(
      Store& store, const docstoredata::Write& write, docstoredata::Timestamp now) const;
  docstoredata::Timestamp NextTimeLocked();

  mutable std::mutex mu_;
  Store docs_;
  docstoredata::Timestamp last_time_{};
  bool closed_ = false;
  std::vector<docstoredata::CommitRequest> commits_;
  std::vector<docstoredata::BatchWriteRequest> batch_writes_;
  std::vector<docstoredata::BatchGetDocumentsRequest> batch_gets_;
  std::vector<docstoredata::RunQueryRequest> queries_;
  std::vector<docstoredata::ListDocumentsRequest> list_documents_;
  std::vector<docstoredata::ListCollectionIdsRequest> list_collection_ids_;
};

// A connector that builds a new MemoryBackend for the store and hands it to `created` (when set)
// so the test can inspect it.
orvaneclient::Connector MemoryConnector(std::shared_ptr<MemoryBackend>* created = nullptr);

// Splits a field path in its service form ("a.b", "`x.y`.z") into components.
std::vector<std::string> ParseServicePath(const std::string& path);

}  // namespace docstoretest
