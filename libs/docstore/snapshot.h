// DocumentSnapshot: one document as a read returned it (or its absence), the reference it was
// read through, its times, and the decoding of its fields into application values.
//
// A snapshot is made complete by newDocumentSnapshot and never changed afterwards. DataTo fills a
// record (by field name: the "docstore" tag name, else the declared name; an exact key first,
// otherwise the first key equal to it ignoring case), a map with text keys, a generic slot, or
// any other target. A snapshot of a missing document answers a status error of code NotFound with
// "document <full path> does not exist".
//
// Thread safety: a snapshot may be read from several threads at once; two threads must not
// decode into the same target at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/client.h"
#include "libs/docstore/docstoredata/document.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/fieldpath.h"
#include "libs/docstore/markers.h"
#include "libs/fields/type.h"

namespace docstore {

class DocumentSnapshot {
 public:
  DocumentRef Ref;                       // the reference the document was read through
  docstoredata::Timestamp CreateTime{};  // zero when the document does not exist
  docstoredata::Timestamp UpdateTime{};  // zero when the document does not exist
  docstoredata::Timestamp ReadTime{};    // zero when the back end reported none

  // True when the snapshot holds a stored document.
  bool Exists() const { return proto_ != nullptr; }

  // The stored fields as generic values (see decode.h), or none when the document does not
  // exist. A stored value that no generic value can hold reads as an empty slot.
  std::optional<std::map<std::string, Any>> Data() const;

  // Decodes the stored fields into *p. A null p fails with "docstore: nil or not a pointer".
  template <typename T>
  base::Error DataTo(T* p) const {
    return dataTo(p, fields::TypeOf<T>());
  }
  base::Error dataTo(void* p, const fields::Type* t) const;

  // The generic value at a dotted path.
  base::Result<Any> DataAt(std::string_view path) const;
  // The generic value at a path; "docstore: empty field path" for one without components.
  base::Result<Any> DataAtPath(const FieldPath& fp) const;

  // The stored document; null when it does not exist.
  const std::shared_ptr<const docstoredata::Document>& proto() const { return proto_; }
  // The client that produced the snapshot.
  const Client& client() const { return c_; }

 private:
  friend base::Result<std::shared_ptr<const DocumentSnapshot>> newDocumentSnapshot(
      const DocumentRef& ref, std::shared_ptr<const docstoredata::Document> doc, const Client& c,
      std::optional<docstoredata::Timestamp> read_time);

  base::Error notFound() const;

  Client c_;
  std::shared_ptr<const docstoredata::Document> proto_;
};

// Makes the snapshot of ref from the stored document (none when missing), the client and the
// read time. A document without creation or update time fails with
// "docstore: invalid nil CreateTime" / "docstore: invalid nil UpdateTime".
base::Result<std::shared_ptr<const DocumentSnapshot>> newDocumentSnapshot(
    const DocumentRef& ref, std::shared_ptr<const docstoredata::Document> doc, const Client& c,
    std::optional<docstoredata::Timestamp> read_time);

}  // namespace docstore
