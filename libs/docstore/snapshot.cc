/*
 * Builds snapshots and decodes their fields. newDocumentSnapshot treats a null document as
 * missing, and otherwise requires both timestamps before anything is set from them. For a missing
 * document DataTo, DataAt and DataAtPath answer the NotFound status and Data answers none. Data
 * decodes field by field, while dataTo wraps all fields into one map value and decodes that.
 */
#include "libs/docstore/snapshot.h"

#include "libs/docstore/decode.h"
#include "libs/docstore/docstoredata/status.h"

namespace docstore {

namespace dd = docstoredata;

base::Result<std::shared_ptr<const DocumentSnapshot>> newDocumentSnapshot(
    const DocumentRef& ref, std::shared_ptr<const dd::Document> doc, const Client& c,
    std::optional<dd::Timestamp> read_time) {
  auto snap = std::make_shared<DocumentSnapshot>();
  snap->Ref = ref;
  snap->c_ = c;
  if (doc != nullptr) {
    if (!doc->CreateTime) return base::New("docstore: invalid nil CreateTime");
    if (!doc->UpdateTime) return base::New("docstore: invalid nil UpdateTime");
    snap->CreateTime = *doc->CreateTime;
    snap->UpdateTime = *doc->UpdateTime;
  }
  snap->proto_ = std::move(doc);
  if (read_time) snap->ReadTime = *read_time;
  return std::shared_ptr<const DocumentSnapshot>(std::move(snap));
}

base::Error DocumentSnapshot::notFound() const {
  return dd::StatusErrorf(dd::Code::kNotFound, "document %s does not exist", Ref.Path());
}

std::optional<std::map<std::string, Any>> DocumentSnapshot::Data() const {
  if (!Exists()) return std::nullopt;
  std::map<std::string, Any> out;
  for (const auto& [key, value] : proto_->Fields) {
    // A null stored value, or one that fails to decode, becomes an empty Any instead of failing
    // the whole map.
    auto g = value != nullptr ? createFromDataValue(*value, c_) : base::Result<Any>(Any());
    out.emplace(key, g.ok() ? std::move(g).value() : Any());
  }
  return out;
}

base::Error DocumentSnapshot::dataTo(void* p, const fields::Type* t) const {
  if (!Exists()) return notFound();
  dd::Value whole;
  // Wrapping the fields as one map value lets a single setFromDataValue call fill a record, a map
  // or a generic slot the same way as a nested map.
  whole.Value = std::make_shared<dd::MapValue>(dd::MapValue{proto_->Fields});
  return setFromDataValue(p, t, whole, c_);
}

base::Result<Any> DocumentSnapshot::DataAt(std::string_view path) const {
  if (!Exists()) return notFound();
  KIV_ASSIGN_OR_RETURN(FieldPath fp, parseDotSeparatedString(path));
  return DataAtPath(fp);
}

base::Result<Any> DocumentSnapshot::DataAtPath(const FieldPath& fp) const {
  if (!Exists()) return notFound();
  if (fp.empty()) return base::New("docstore: empty field path");
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<dd::Value> v, valueAtPath(fp, proto_->Fields));
  return createFromDataValue(*v, c_);
}

}  // namespace docstore
