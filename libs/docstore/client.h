// Client: the document store's handle on one store.
//
// A Client holds the back-end client of its store (orvaneclient::Client) and names collections
// and documents by path below the store path "stores/<store id>". The shared storage API opens one
// per deployment with NewClientWithStore and keeps it for the life of the process. Client is a
// cheap handle; a default-constructed one is the absent client.
//
// Relative paths given to Collection and Doc are split at every "/" with empty pieces kept; an
// odd number of ids names a collection, an even number a document, and a path with an empty id
// (leading, trailing or doubled "/", or the empty path) names nothing: the answer is the absent
// reference, not an error.
//
// Thread safety: a Client may be shared by any number of threads; it does not change after
// construction and its back end serves concurrent calls. Every call runs on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/collection_ref.h"
#include "libs/docstore/docstoredata/value.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/orvaneclient/options.h"

namespace docstore {

class BulkWriter;
class Clock;
class CollectionGroupRef;
class CollectionIterator;

// Read settings: one point in time to read at; the zero time counts as absent. Nothing in this
// system sets them, so reads carry no read time.
struct ReadSettings {
  docstoredata::Timestamp readTime{};
};

namespace internal_refs {
struct ClientData;
}

class Client {
 public:
  Client() = default;  // the absent client

  // A client holding an existing back-end client (NewClientWithStore builds the back end first).
  explicit Client(std::shared_ptr<orvaneclient::Client> backend);

  explicit operator bool() const { return d_ != nullptr; }
  friend bool operator==(const Client& a, const Client& b) { return a.d_ == b.d_; }

  // The store path: "stores/" and the back end's store id.
  const std::string& path() const;
  // The back-end client.
  const std::shared_ptr<orvaneclient::Client>& backend() const;
  // The default read settings (never set by this system).
  const ReadSettings* readSettings() const;

  // Closes the back end's database driver. No error for the absent client.
  base::Error Close() const;

  CollectionRef Collection(std::string_view path) const;
  DocumentRef Doc(std::string_view path) const;
  // A document from its full path, which must lie below this client's store path.
  DocumentRef DocFromFullPath(std::string_view full_path) const;
  // A query over every collection with the given id (collection group).
  CollectionGroupRef CollectionGroup(const std::string& id) const;
  // The store's top-level collections.
  CollectionIterator Collections(const base::Context& ctx) const;

  // Reads several documents in one back-end request. The snapshots answer in input order; a
  // missing document is a snapshot without data.
  base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>> GetAll(
      const base::Context& ctx, const std::vector<DocumentRef>& refs) const;

  // A bulk writer for this store, bound to ctx for its whole life. `clock` paces it (the system
  // clock when null; tests inject their own).
  std::shared_ptr<docstore::BulkWriter> BulkWriter(const base::Context& ctx,
                                                   Clock* clock = nullptr) const;

  // Builds the references named by alternating collection and document ids below store_path
  // (used by the decoder for stored paths, which may name another store).
  std::pair<CollectionRef, DocumentRef> idsToRef(const std::vector<std::string>& ids,
                                                 const std::string& store_path) const;

  // Reads refs with the given read settings (none: the client's own).
  base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>> getAll(
      const base::Context& ctx, const std::vector<DocumentRef>& refs,
      const ReadSettings* read_settings) const;

 private:
  std::shared_ptr<const internal_refs::ClientData> d_;
};

// Opens the client of one store: builds the back-end client with the options, unchanged.
// An empty store id fails with "docstore: To create a client using the (default) store, please
// use NewClient"; a back-end failure is returned unchanged.
base::Result<Client> NewClientWithStore(const base::Context& ctx, const std::string& store_id,
                                        const std::vector<orvaneclient::ClientOption>& options);

}  // namespace docstore
