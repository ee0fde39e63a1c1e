// CollectionRef: a reference to one collection of a store, and the query over its documents.
//
// A CollectionRef is a cheap handle; a default-constructed one is the absent reference ("none").
// A top-level collection's parent path is the store path and it has no parent document; a child
// collection's parent path is its document's full path. Every query builder of Query is offered
// here too, working on the collection's own query (see query.h).
//
// Thread safety: a CollectionRef may be shared and used by any number of threads at once, except
// WithReadOptions, which changes the collection's query in place and must not race with other use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/query_builders.h"

namespace docstore {

class Client;
class Query;
class DocumentRefIterator;
class ReadOption;

namespace internal_refs {
struct CollectionRefData;
}

class CollectionRef : public QueryBuilders<CollectionRef> {
 public:
  CollectionRef() = default;  // the absent reference

  explicit operator bool() const { return d_ != nullptr; }
  friend bool operator==(const CollectionRef& a, const CollectionRef& b) { return a.d_ == b.d_; }

  const Client& client() const;
  // Full path of the parent: the store path, or the parent document's full path.
  const std::string& parentPath() const;
  // Short path of the collection.
  const std::string& selfPath() const;
  // The parent document; absent for a top-level collection.
  const DocumentRef& Parent() const;
  // The full path.
  const std::string& Path() const;
  // The collection id.
  const std::string& ID() const;
  // The query over this collection's documents.
  const Query& query() const;
  // Changes the collection's query in place (seen through every copy of this reference).
  Query& WithReadOptions(const std::vector<const ReadOption*>& options) const;

  // The document `id` of this collection; no rule applies to the id. Absent for an absent
  // collection reference.
  DocumentRef Doc(const std::string& id) const;
  // A document with a new random id.
  DocumentRef NewDoc() const;
  // Creates a document with a new id holding data.
  base::Result<std::pair<DocumentRef, WriteResult>> Add(const base::Context& ctx,
                                                        ValueView data) const;
  // References of every document of the collection (no stored fields are read).
  DocumentRefIterator DocumentRefs(const base::Context& ctx) const;

  // Builders used by Client and DocumentRef only.
  static CollectionRef newTopLevelCollRef(const Client& c, const std::string& store_path,
                                          const std::string& id);
  static CollectionRef newCollRefWithParent(const Client& c, const DocumentRef& parent,
                                            const std::string& id);

 private:
  explicit CollectionRef(std::shared_ptr<internal_refs::CollectionRefData> d) : d_(std::move(d)) {}
  std::shared_ptr<internal_refs::CollectionRefData> d_;
};

// A new document id: 20 characters from A-Z, a-z and 0-9, each a random byte of the secure random
// source taken modulo 62. A failing source aborts the process with "docstore: " and the cause.
std::string uniqueID();
// uniqueID with the random bytes read by `read` (tests give a failing one).
std::string uniqueIDFrom(const std::function<base::Error(void* out, size_t n)>& read);

}  // namespace docstore
