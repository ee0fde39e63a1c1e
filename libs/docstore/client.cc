/*
 * Implements the document store client: a shared, immutable block holding the back end and the
 * store path "stores/<StoreID>". Relative and full paths are split at "/" and turned by idsToRef
 * into alternating collection and document references; bad paths give absent references, not
 * errors. getAll sends one BatchGetDocuments request, drains the response stream, and places each
 * answer, by document name, at every input position that asked for it.
 */
#include "libs/docstore/client.h"

#include <map>
#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/bulk_writer.h"
#include "libs/docstore/decode.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/orvaneclient/options.h"
#include "libs/docstore/query.h"
#include "libs/docstore/ref_data.h"
#include "libs/docstore/snapshot.h"

namespace docstore {
namespace {

// Splits at every "/", keeping empty pieces.
std::vector<std::string> SplitPath(std::string_view path) {
  // Empty pieces are kept: "a//b" gives "a", "", "b"; "" gives one empty piece; "a/" ends with an
  // empty piece.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // When no slash remains, slash - start is huge and substr takes the rest of the string.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

Client::Client(std::shared_ptr<orvaneclient::Client> backend) {
  auto d = std::make_shared<internal_refs::ClientData>();
  d->path = "stores/" + backend->StoreID;
  d->c = std::move(backend);
  d_ = std::move(d);
}

const std::string& Client::path() const { return d_->path; }
const std::shared_ptr<orvaneclient::Client>& Client::backend() const { return d_->c; }
const ReadSettings* Client::readSettings() const {
  // The address of the optional's value, or null when it holds none.
  return d_->readSettings ? &*d_->readSettings : nullptr;
}

base::Error Client::Close() const {
  // The absent client has no data and nothing to close.
  if (!d_) return {};
  return d_->c->Close();
}

std::pair<CollectionRef, DocumentRef> Client::idsToRef(const std::vector<std::string>& ids,
                                                       const std::string& store_path) const {
  // An empty id anywhere makes both references absent.
  if (ids.empty()) return {};
  for (const std::string& id : ids) {
    if (id.empty()) return {};
  }
  // Example: {"users","alice","posts"} gives collection users, document alice, then collection
  // posts, which is returned; {"users","alice"} returns document alice at i = 1.
  CollectionRef coll = CollectionRef::newTopLevelCollRef(*this, store_path, ids[0]);
  for (size_t i = 1; i < ids.size(); i += 2) {
    DocumentRef doc = DocumentRef::newDocRef(coll, ids[i]);
    if (i + 1 == ids.size()) return {CollectionRef(), doc};
    coll = CollectionRef::newCollRefWithParent(*this, doc, ids[i + 1]);
  }
  return {coll, DocumentRef()};
}

CollectionRef Client::Collection(std::string_view path) const {
  return idsToRef(SplitPath(path), this->path()).first;
}

DocumentRef Client::Doc(std::string_view path) const {
  return idsToRef(SplitPath(path), this->path()).second;
}

DocumentRef Client::DocFromFullPath(std::string_view full_path) const {
  // Example: "stores/s1/users/alice" splits into four parts; the first two must equal this
  // client's path, and "users", "alice" name the document.
  if (full_path.substr(0, 7) != "stores/") return {};
  std::vector<std::string> parts = SplitPath(full_path);
  // Fewer than four parts names no document; an odd count would name a collection.
  if (parts.size() < 4 || parts.size() % 2 != 0) return {};
  if (parts[0] + "/" + parts[1] != path()) return {};
  return idsToRef(std::vector<std::string>(parts.begin() + 2, parts.end()), path()).second;
}

CollectionGroupRef Client::CollectionGroup(const std::string& id) const {
  return CollectionGroupRef(*this, id);
}

CollectionIterator Client::Collections(const base::Context& ctx) const {
  docstoredata::ListCollectionIdsRequest req;
  req.Parent = path();
  return CollectionIterator(*this, DocumentRef(), d_->c->ListCollectionIds(ctx, req));
}

base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>> Client::GetAll(
    const base::Context& ctx, const std::vector<DocumentRef>& refs) const {
  return getAll(ctx, refs, nullptr);
}

base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>> Client::getAll(
    const base::Context& ctx, const std::vector<DocumentRef>& refs,
    const ReadSettings* read_settings) const {
  for (const DocumentRef& ref : refs) KIV_RETURN_IF_ERROR(ref.isValid());

  docstoredata::BatchGetDocumentsRequest req;
  req.Database = path();
  // A path may appear at several input positions; each one gets its own snapshot from the same
  // answer.
  std::map<std::string, std::vector<size_t>> positions;
  for (size_t i = 0; i < refs.size(); ++i) {
    req.Documents.push_back(refs[i].Path());
    positions[refs[i].Path()].push_back(i);
  }
  const ReadSettings* rs = read_settings != nullptr ? read_settings : readSettings();
  // The zero timestamp counts as no read time, so the request carries no consistency selector.
  if (rs != nullptr && rs->readTime != docstoredata::Timestamp{}) {
    req.ConsistencySelector = docstoredata::BatchGetDocumentsRequest_ReadTime{rs->readTime};
  }

  KIV_ASSIGN_OR_RETURN(auto stream, d_->c->BatchGetDocuments(ctx, req));
  std::vector<std::shared_ptr<docstoredata::BatchGetDocumentsResponse>> responses;
  // Reads until the end-of-stream error; any other error fails the whole call.
  for (;;) {
    auto resp = stream->Recv();
    if (!resp.ok()) {
      if (resp.error() == docstoredata::EndOfStream()) break;
      return resp.error();
    }
    responses.push_back(std::move(resp).value());
  }

  // Positions that no response answers stay null.
  std::vector<std::shared_ptr<const DocumentSnapshot>> out(refs.size());
  for (const auto& resp : responses) {
    std::shared_ptr<docstoredata::Document> found = docstoredata::GetFound(resp);
    std::string name;
    // A found document gives its own name; a missing one gives the missing name and a null found,
    // which makes a snapshot without data.
    if (found) {
      name = found->Name;
    } else if (std::holds_alternative<docstoredata::BatchGetDocumentsResponse_Missing>(
                   resp->Result)) {
      name = docstoredata::GetMissing(resp);
    } else {
      return base::New("docstore: unknown BatchGetDocumentsResponse result type");
    }
    auto it = positions.find(name);
    // Answers for names that were not asked for are ignored.
    if (it == positions.end()) continue;
    for (size_t pos : it->second) {
      // A position filled twice means the back end answered the same document twice, which fails
      // the call.
      if (out[pos]) return base::Errorf("docstore: %q seen twice", refs[pos].Path());
      KIV_ASSIGN_OR_RETURN(out[pos], newDocumentSnapshot(refs[pos], found, *this, resp->ReadTime));
    }
  }
  return out;
}

std::shared_ptr<docstore::BulkWriter> Client::BulkWriter(const base::Context& ctx,
                                                         Clock* clock) const {
  return newBulkWriter(ctx, *this, path(), clock);
}

base::Result<Client> NewClientWithStore(const base::Context& ctx, const std::string& store_id,
                                        const std::vector<orvaneclient::ClientOption>& options) {
  // An empty store id is rejected before any back end is built.
  if (store_id.empty()) {
    return base::Errorf("docstore: To create a client using the %s store, please use NewClient",
                        "(default)");
  }
  KIV_ASSIGN_OR_RETURN(auto backend, orvaneclient::NewClient(ctx, store_id, options));
  return Client(std::move(backend));
}

}  // namespace docstore
