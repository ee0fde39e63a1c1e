/*
 * Rebuilds a document from a node's property map: both system times must be date-times, the fields
 * come from toDataValue, and the name is either the requested path or the collection path and id.
 */
#include "libs/docstore/orvaneclient/stored_document.h"

#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/to_value.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;

// A missing or non-text entry reads as "", so a node lacking both collection path and id is named
// "/".
std::string TextOr(const dbtype::Map& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return std::string();
  const std::string* s = it->second.Get<std::string>();
  return s ? *s : std::string();
}

// Converts through Unix nanoseconds, so only the instant counts and the date-time's zone is
// dropped.
docstoredata::Timestamp Instant(const dbtype::DateTime& t) {
  return docstoredata::Timestamp(std::chrono::nanoseconds(t.UnixNanos()));
}

}  // namespace

base::Result<std::shared_ptr<docstoredata::Document>> rebuildDocument(
    const dbtype::Map& props, const std::optional<std::string>& requested_path) {
  base::Result<dbtype::DateTime> created =
      mapValueAsType<dbtype::DateTime>(props, kCreateTimeProperty);
  // The create time is checked first, so a node lacking both times reports the create time.
  if (!created.ok()) return created.error();
  base::Result<dbtype::DateTime> updated =
      mapValueAsType<dbtype::DateTime>(props, kUpdateTimeProperty);
  if (!updated.ok()) return updated.error();
  auto doc = std::make_shared<docstoredata::Document>();
  doc->Fields = toDataValue(props);
  doc->CreateTime = Instant(*created);
  doc->UpdateTime = Instant(*updated);
  doc->Name = requested_path ? *requested_path
                             : TextOr(props, kCollPathProperty) + "/" + TextOr(props, kIDProperty);
  return doc;
}

}  // namespace orvaneclient
