// Client: the back end of the document store for one store, as the document store sees it.
//
// The document store hands every storage operation to a Client by direct call, with requests and
// responses of the message vocabulary (docstoredata), and never talks to the database itself. The
// graph back end implements this interface; tests use the in-memory back end of
// libs/docstore/docstoretest. Every failure is an orvaneclient::Error (Op "orvaneclient." and the
// operation) unless an operation says otherwise.
//
// Iterators hand out items in order; a held error is answered again on every call; after the last
// item they answer docstoredata::IteratorDone() for ever.
//
// Thread safety: implementations must serve every operation from any number of threads at once.
// An iterator or stream belongs to the one thread that asked for it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/docstoredata.h"

namespace orvaneclient {

template <typename T>
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual base::Result<T> Next() = 0;
};

using StringIterator = Iterator<std::string>;
using DocumentIterator = Iterator<std::shared_ptr<docstoredata::Document>>;
using CursorIterator = Iterator<std::shared_ptr<docstoredata::Cursor>>;

class Client {
 public:
  explicit Client(std::string store_id) : StoreID(std::move(store_id)) {}
  virtual ~Client() = default;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The store id; the document store builds every path from it ("stores/" and the id).
  const std::string StoreID;

  // Applies every write of the request together or not at all, in order.
  virtual base::Result<std::shared_ptr<docstoredata::CommitResponse>> Commit(
      const base::Context& ctx, const docstoredata::CommitRequest& req) = 0;

  // One response per requested path, in request order (a repeated path is answered again).
  virtual base::Result<std::unique_ptr<docstoredata::BatchGetDocumentsClient>> BatchGetDocuments(
      const base::Context& ctx, const docstoredata::BatchGetDocumentsRequest& req) = 0;

  // The distinct ids of the collections directly below req.Parent.
  virtual std::unique_ptr<StringIterator> ListCollectionIds(
      const base::Context& ctx, const docstoredata::ListCollectionIdsRequest& req) = 0;

  // The documents of one collection, ordered by document id.
  virtual std::unique_ptr<DocumentIterator> ListDocuments(
      const base::Context& ctx, const docstoredata::ListDocumentsRequest& req) = 0;

  // Runs a structured query; the whole result is read before the call returns.
  virtual base::Result<std::unique_ptr<docstoredata::RunQueryClient>> RunQuery(
      const base::Context& ctx, const docstoredata::RunQueryRequest& req) = 0;

  // Applies the writes one by one, each on its own; one result and one status per write.
  virtual base::Result<std::shared_ptr<docstoredata::BatchWriteResponse>> BatchWrite(
      const base::Context& ctx, const docstoredata::BatchWriteRequest& req) = 0;

  // Partitioned queries.
  virtual std::unique_ptr<CursorIterator> PartitionQuery(
      const base::Context& ctx, const docstoredata::PartitionQueryRequest& req) = 0;

  // Closes the back end's database connections.
  virtual base::Error Close() = 0;
};

}  // namespace orvaneclient
