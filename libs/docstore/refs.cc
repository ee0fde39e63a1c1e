/*
 * Builds and navigates the reference handles. CollectionRef and DocumentRef keep their strings in
 * shared internal_refs data, and each child's full path, store-relative path and id are built from
 * the parent's strings. Query, child, listing and read calls on an absent handle (null data) give
 * an absent handle or an error that surfaces when the operation runs. The iterators wrap back-end
 * string and document iterators, turn each item into a reference, and GetAll collects the items
 * until Done. DocumentRef::Get reads through the client's batch getAll with one reference.
 */
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "libs/base/format.h"
#include "libs/base/random.h"
#include "libs/base/utf8.h"
#include "libs/docstore/collection_ref.h"
#include "libs/docstore/decode.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/query.h"
#include "libs/docstore/ref_data.h"
#include "libs/docstore/snapshot.h"

namespace docstore {

// ---- CollectionRef ----

const Client& CollectionRef::client() const { return d_->c; }
const std::string& CollectionRef::parentPath() const { return d_->parentPath; }
const std::string& CollectionRef::selfPath() const { return d_->selfPath; }
const DocumentRef& CollectionRef::Parent() const { return d_->Parent; }
const std::string& CollectionRef::Path() const { return d_->Path; }
const std::string& CollectionRef::ID() const { return d_->ID; }
namespace {

base::Error NilCollectionRef() { return base::New("docstore: nil CollectionRef"); }

}  // namespace

// An absent reference answers a query that fails when it runs, as DocumentRefs does.
const Query& CollectionRef::query() const {
  if (!d_) {
    // Built once on the heap and never freed, so the returned reference stays valid for every
    // caller, including during static destruction.
    static const Query* const kAbsent = new Query(Query::Failing(NilCollectionRef()));
    return *kAbsent;
  }
  return d_->query;
}
Query& CollectionRef::WithReadOptions(const std::vector<const ReadOption*>& options) const {
  if (!d_) {
    // The query is per thread and is reset on each call, because WithReadOptions changes it in
    // place. Without the reset, options from an earlier call on the same thread would carry over.
    thread_local Query absent;
    absent = Query::Failing(NilCollectionRef());
    return absent.WithReadOptions(options);
  }
  return d_->query.WithReadOptions(options);
}

// For store path "stores/s1" and id "apps", this gives Path "stores/s1/apps", selfPath "apps" and
// parentPath "stores/s1", with no Parent.
CollectionRef CollectionRef::newTopLevelCollRef(const Client& c, const std::string& store_path,
                                                const std::string& id) {
  auto d = std::make_shared<internal_refs::CollectionRefData>();
  d->c = c;
  d->parentPath = store_path;
  d->selfPath = id;
  d->Path = store_path + "/" + id;
  d->ID = id;
  d->query = Query::ForCollection(c, d->Path, d->parentPath, id, false);
  return CollectionRef(std::move(d));
}

// For parent "stores/s1/apps/a1" (shortPath "apps/a1") and id "pages", this gives Path
// "stores/s1/apps/a1/pages", selfPath "apps/a1/pages" and parentPath "stores/s1/apps/a1".
CollectionRef CollectionRef::newCollRefWithParent(const Client& c, const DocumentRef& parent,
                                                  const std::string& id) {
  auto d = std::make_shared<internal_refs::CollectionRefData>();
  d->c = c;
  d->parentPath = parent.Path();
  d->selfPath = parent.shortPath() + "/" + id;
  d->Parent = parent;
  d->Path = parent.Path() + "/" + id;
  d->ID = id;
  d->query = Query::ForCollection(c, d->Path, d->parentPath, id, false);
  return CollectionRef(std::move(d));
}

DocumentRef CollectionRef::Doc(const std::string& id) const {
  // An id from outside must not reach into another path: an empty id or one holding "/" gives
  // the absent reference, which every operation refuses.
  if (!d_ || id.empty() || id.find('/') != std::string::npos) return {};
  return DocumentRef::newDocRef(*this, id);
}

DocumentRef CollectionRef::NewDoc() const {
  if (!d_) return {};
  // Ids from uniqueID use only letters and digits, so the checks in Doc always accept them.
  return Doc(uniqueID());
}

DocumentRefIterator CollectionRef::DocumentRefs(const base::Context& ctx) const {
  if (!d_) return DocumentRefIterator(NilCollectionRef());
  docstoredata::ListDocumentsRequest req;
  req.Parent = d_->parentPath;
  req.CollectionId = d_->ID;
  // Next turns only each document's name into a reference (pathToDoc), so the mask names no
  // fields.
  req.Mask = std::make_shared<docstoredata::DocumentMask>();
  req.ShowMissing = true;
  return DocumentRefIterator(d_->c, d_->c.backend()->ListDocuments(ctx, req));
}

// Reads 20 bytes and maps each byte to the alphabet by its value modulo 62. For example, byte 0
// gives 'A', 61 gives '9' and 255 gives 'H'. The result always has 20 characters.
std::string uniqueIDFrom(const std::function<base::Error(void* out, size_t n)>& read) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[20];
  // The signature has no way to return an error, so a failed read prints the message with the
  // "docstore: " prefix and aborts.
  if (base::Error err = read(bytes, sizeof bytes)) {
    std::fprintf(stderr, "docstore: %s\n", err.Message().c_str());
    std::abort();
  }
  std::string id(sizeof bytes, ' ');
  for (size_t i = 0; i < sizeof bytes; ++i) id[i] = kAlphabet[bytes[i] % 62];
  return id;
}

std::string uniqueID() { return uniqueIDFrom(base::TrySecureRandomBytes); }

// ---- DocumentRef ----

const CollectionRef& DocumentRef::Parent() const { return d_->Parent; }
const std::string& DocumentRef::Path() const { return d_->Path; }
const std::string& DocumentRef::shortPath() const { return d_->shortPath; }
const std::string& DocumentRef::ID() const { return d_->ID; }
const Client& DocumentRef::client() const { return d_->Parent.client(); }

DocumentRef DocumentRef::newDocRef(const CollectionRef& parent, const std::string& id) {
  auto d = std::make_shared<internal_refs::DocumentRefData>();
  d->Parent = parent;
  d->Path = parent.Path() + "/" + id;
  d->shortPath = parent.selfPath() + "/" + id;
  d->ID = id;
  return DocumentRef(std::move(d));
}

// Get and other callers use this to reject a null handle, or an id that is not valid UTF-8, before
// any request is sent.
base::Error DocumentRef::isValid() const {
  if (!d_) return base::New("docstore: nil DocumentRef");
  if (!base::ValidUTF8(d_->ID)) {
    return base::New("docstore: ID in DocumentRef contains invalid UTF-8 characters");
  }
  return {};
}

CollectionRef DocumentRef::Collection(const std::string& id) const {
  if (!d_) return {};
  return CollectionRef::newCollRefWithParent(client(), *this, id);
}

CollectionIterator DocumentRef::Collections(const base::Context& ctx) const {
  if (!d_) return CollectionIterator(base::New("docstore: nil DocumentRef"));
  docstoredata::ListCollectionIdsRequest req;
  req.Parent = d_->Path;
  // Passing *this as the parent makes Next build child collections under this document rather than
  // top-level ones.
  return CollectionIterator(client(), *this, client().backend()->ListCollectionIds(ctx, req));
}

SnapshotAndError DocumentRef::Get(const base::Context& ctx) const {
  if (base::Error err = isValid()) return {nullptr, err};
  // The reference's own read settings are passed when it has some, otherwise null.
  auto snaps = client().getAll(ctx, {*this}, d_->readSettings ? &*d_->readSettings : nullptr);
  if (!snaps.ok()) return {nullptr, snaps.error()};
  std::shared_ptr<const DocumentSnapshot> snap = (*snaps)[0];
  if (snap && snap->Exists()) return {snap, {}};
  // A missing document still returns its snapshot, paired with a NotFound error. The full path is
  // quoted, as in "\"stores/s1/apps/a1\" not found".
  return {snap, docstoredata::StatusErrorf(docstoredata::Code::kNotFound, "%q not found", Path())};
}

// ---- iterators ----

namespace {

// The items `it` answers up to Done(); the first other error ends the collection.
template <typename T, typename Iterator>
base::Result<std::vector<T>> collectRest(Iterator& it) {
  std::vector<T> out;
  for (;;) {
    base::Result<T> next = it.Next();
    if (!next.ok()) {
      if (next.error() == Done()) return out;
      return next.error();
    }
    out.push_back(std::move(next).value());
  }
}

}  // namespace

CollectionIterator::CollectionIterator(Client client, DocumentRef parent,
                                       std::unique_ptr<orvaneclient::StringIterator> it)
    : client_(std::move(client)), parent_(std::move(parent)), it_(std::move(it)) {}

base::Result<CollectionRef> CollectionIterator::Next() {
  // An iterator made from an error returns that same error on every call.
  if (err_) return err_;
  KIV_ASSIGN_OR_RETURN(std::string id, it_->Next());
  // A null parent means the listing came from the client, so ids become top-level collections
  // under the client's path, such as "stores/s1".
  if (parent_) return CollectionRef::newCollRefWithParent(client_, parent_, id);
  return CollectionRef::newTopLevelCollRef(client_, client_.path(), id);
}

base::Result<std::vector<CollectionRef>> CollectionIterator::GetAll() {
  return collectRest<CollectionRef>(*this);
}

DocumentRefIterator::DocumentRefIterator(Client client,
                                         std::unique_ptr<orvaneclient::DocumentIterator> it)
    : client_(std::move(client)), it_(std::move(it)) {}

base::Result<DocumentRef> DocumentRefIterator::Next() {
  if (err_) return err_;
  KIV_ASSIGN_OR_RETURN(auto doc, it_->Next());
  // pathToDoc decides the reference from the stored name. The tests show that another store's id
  // is kept, an empty id gives an absent reference, and a collection path fails.
  return pathToDoc(doc->Name, client_);
}

base::Result<std::vector<DocumentRef>> DocumentRefIterator::GetAll() {
  return collectRest<DocumentRef>(*this);
}

}  // namespace docstore
