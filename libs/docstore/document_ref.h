// DocumentRef: a reference to one document of a store, by path.
//
// A DocumentRef is a cheap handle; a default-constructed one is the absent reference ("none"),
// which every operation accepts and refuses with its own error. References are made by Client,
// CollectionRef and the decoder; copies share the same immutable data.
//
// Paths: the full path is the store path ("stores/" and the store id) followed by collection and
// document ids in turn, joined with "/"; the short path is the same without the store path and its
// "/". The document id is the last component.
//
// Thread safety: a DocumentRef may be shared and used by any number of threads at once; every
// operation runs on the caller's thread and blocks until the back end answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/write_options.h"
#include "libs/fields/type.h"

namespace docstore {

class Client;
class CollectionRef;
class CollectionIterator;
class DocumentSnapshot;

// A snapshot together with an error: Get of a missing document answers both.
struct SnapshotAndError {
  std::shared_ptr<const DocumentSnapshot> snapshot;
  base::Error err;
};

namespace internal_refs {
struct DocumentRefData;
}

class DocumentRef {
 public:
  DocumentRef() = default;  // the absent reference

  explicit operator bool() const { return d_ != nullptr; }
  friend bool operator==(const DocumentRef& a, const DocumentRef& b) { return a.d_ == b.d_; }

  // The collection that holds the document.
  const CollectionRef& Parent() const;
  // The full path.
  const std::string& Path() const;
  // The short path (the path below the store path).
  const std::string& shortPath() const;
  // The document id.
  const std::string& ID() const;
  // The client of the reference's collection.
  const Client& client() const;

  // The child collection `id` of this document (no rule applies to the id). Absent for an absent
  // reference.
  CollectionRef Collection(const std::string& id) const;
  // The document's child collections.
  CollectionIterator Collections(const base::Context& ctx) const;

  // Reads the document. A missing document gives the snapshot (Exists() false) together with a
  // status error of code NotFound and the message "\"<full path>\" not found"; other failures
  // give no snapshot.
  SnapshotAndError Get(const base::Context& ctx) const;

  // Writes of this one document, each one commit (see writes.h for what each sends).
  base::Result<WriteResult> Create(const base::Context& ctx, ValueView data) const;
  base::Result<WriteResult> Set(const base::Context& ctx, ValueView data,
                                const std::vector<const SetOption*>& options = {}) const;
  base::Result<WriteResult> Update(
      const base::Context& ctx, const std::vector<struct Update>& updates,
      const std::vector<const Precondition*>& preconditions = {}) const;
  base::Result<WriteResult> Delete(
      const base::Context& ctx, const std::vector<const Precondition*>& preconditions = {}) const;

  // "docstore: nil DocumentRef" for an absent reference, "docstore: ID in DocumentRef contains
  // invalid UTF-8 characters" for an id that is not UTF-8; no error otherwise.
  base::Error isValid() const;

  // Builds a reference (used by CollectionRef and Client only).
  static DocumentRef newDocRef(const CollectionRef& parent, const std::string& id);

 private:
  explicit DocumentRef(std::shared_ptr<const internal_refs::DocumentRefData> d)
      : d_(std::move(d)) {}
  std::shared_ptr<const internal_refs::DocumentRefData> d_;
};

}  // namespace docstore
