// Iterators over collection ids and document references.
//
// Next answers the next item, or docstoredata::IteratorDone() ("no more items in iterator") after
// the last one and for ever after; an error of the back end is answered unchanged and again on
// every later call. GetAll collects the remaining items.
//
// Thread safety: an iterator belongs to one thread.
#pragma once

#include <memory>
#include <vector>

#include "libs/base/result.h"
#include "libs/docstore/client.h"
#include "libs/docstore/collection_ref.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/orvaneclient/client.h"

namespace docstore {

// The end-of-iteration marker, shared with the back end.
inline const base::Error& Done() { return docstoredata::IteratorDone(); }

class CollectionIterator {
 public:
  // `parent` is absent when listing the store's top-level collections.
  CollectionIterator(Client client, DocumentRef parent,
                     std::unique_ptr<orvaneclient::StringIterator> it);
  // An iterator that answers err.
  explicit CollectionIterator(base::Error err) : err_(std::move(err)) {}

  base::Result<CollectionRef> Next();
  base::Result<std::vector<CollectionRef>> GetAll();

 private:
  Client client_;
  DocumentRef parent_;
  std::unique_ptr<orvaneclient::StringIterator> it_;
  base::Error err_;
};

class DocumentRefIterator {
 public:
  DocumentRefIterator(Client client, std::unique_ptr<orvaneclient::DocumentIterator> it);
  // An iterator that answers err.
  explicit DocumentRefIterator(base::Error err) : err_(std::move(err)) {}

  // The next reference; it is absent when a component of the stored name is empty.
  base::Result<DocumentRef> Next();
  base::Result<std::vector<DocumentRef>> GetAll();

 private:
  Client client_;
  std::unique_ptr<orvaneclient::DocumentIterator> it_;
  base::Error err_;
};

}  // namespace docstore
