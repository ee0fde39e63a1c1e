// Decoding of document values into application values, generic values, stored paths back into
// references, and reading a stored value at a field path.
//
// Targets are given as an address and a run-time type (fields::TypeOf<T>()). Generic values are
// fields::Any slots holding one of: nothing (null), bool, int64_t, double, docstoredata::Timestamp,
// std::string, docstoredata::Bytes, DocumentRef (possibly absent), std::vector<Any> or
// std::map<std::string, Any>.
//
// A failed decode leaves the target partly filled: everything decoded before the failure stays.
//
// Thread safety: the decoder keeps no state; two threads must not decode into the same target at
// once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/client.h"
#include "libs/docstore/docstoredata/value.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/fieldpath.h"
#include "libs/docstore/markers.h"
#include "libs/fields/type.h"

namespace docstore {

// "docstore: no field %q" with Path, the dotted path of a missing field.
class FieldNotFoundError : public base::ErrorObject {
 public:
  explicit FieldNotFoundError(std::string path) : Path(std::move(path)) {}
  std::string Message() const override;
  const std::string Path;
};

// Decodes v into *dest. A null dest fails with "docstore: nil or not a pointer".
base::Error setFromDataValue(void* dest, const fields::Type* t, const docstoredata::Value& v,
                             const Client& c);
template <typename T>
base::Error setFromDataValue(T* dest, const docstoredata::Value& v, const Client& c) {
  return setFromDataValue(dest, fields::TypeOf<T>(), v, c);
}

// Decodes v into the place p of type t.
base::Error setReflectFromDataValue(void* p, const fields::Type* t, const docstoredata::Value& v,
                                    const Client& c);

// The generic value of v ("docstore: unknown value type %T" for an unsigned or empty value).
base::Result<Any> createFromDataValue(const docstoredata::Value& v, const Client& c);
base::Result<std::map<std::string, Any>> createMapFromValueMap(const docstoredata::ValueMap& m,
                                                               const Client& c);

// The stored value at fp inside fields: a FieldNotFoundError for a missing field, or
// "docstore: value for field %q is not a map" for a path through another value.
base::Result<std::shared_ptr<docstoredata::Value>> valueAtPath(
    const FieldPath& fp, const docstoredata::ValueMap& fields);

struct DocumentPath {
  std::string storeID;
  std::vector<std::string> ids;
};
// Splits a full document path ("stores/<store>/<coll>/<doc>..."): "docstore: malformed document
// path %q" or "docstore: path %q refers to collection, not document".
base::Result<DocumentPath> parseDocumentPath(std::string_view path);

// The reference a stored full path names, built on client c under the store the path names. An
// empty id gives the absent reference without an error.
base::Result<DocumentRef> pathToDoc(std::string_view path, const Client& c);

// The word that names v's kind in type errors: "null", "bool", "int", "float", "timestamp",
// "string", "bytes", "reference", "map", "array", or "<unknown Value type>".
std::string typeString(const docstoredata::Value& v);

// "docstore: value %v overflows type %s".
base::Error overflowErr(const fields::Type* t, int64_t x);
base::Error overflowErr(const fields::Type* t, uint64_t x);
base::Error overflowErr(const fields::Type* t, double x);

}  // namespace docstore
