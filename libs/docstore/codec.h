// The codec between application values and document values: encoding (records, maps, lists,
// arrays, scalars, markers) with transform extraction, the "docstore" tag grammar and its omit
// rules, and reading a value at a field path of application data.
//
// Values are given as an address and a run-time type (fields::TypeOf<T>()); the templates take
// a typed value. Records take part through their descriptions (BOOST_DESCRIBE_STRUCT and
// KIV_FIELD_TAGS with `docstore:"name,omitempty,omitzero,serverTimestamp"` or `docstore:"-"`).
// Absent and empty lists and maps are told apart by their types: std::vector and std::map are
// always present (an empty one encodes as an empty array or map); std::optional of them is absent
// when it holds nothing and then encodes as null (std::optional<docstoredata::Bytes> is a pointer
// to bytes). Fields inside an absent embedded record (an embedded std::shared_ptr or
// std::optional that holds nothing) are skipped by the encoder, the transform extractor and
// getAtPath; the decoder first points it at a new zero record. The exact types docstoredata::Bytes,
// docstoredata::Timestamp and DocumentRef are recognised before the kind: bytes, timestamp and
// reference values.
//
// Thread safety: every function may run on many threads at once. The field cache and the field
// map cache are process-wide and safe for concurrent use; encoded values may share storage with
// the null value, which nobody may modify.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/document.h"
#include "libs/docstore/docstoredata/value.h"
#include "libs/docstore/fieldpath.h"
#include "libs/docstore/markers.h"
#include "libs/fields/cache.h"
#include "libs/fields/type.h"

namespace docstore {

// The options of one record field.
struct tagOptions {
  bool omitEmpty = false;
  bool omitZero = false;
  bool serverTimestamp = false;
};

// The "docstore" tag grammar: name, then any of "omitempty", "omitzero", "serverTimestamp"; "-"
// drops the field. Fails with "docstore: unknown tag option: %q" or with the field cache's error
// wrapped as "docstore: %w". The options value is a tagOptions.
base::Result<fields::ParsedTag> parseTag(std::string_view tag);
// True only for the point-in-time type.
bool isLeafType(const fields::Type* t);
// The process-wide struct field cache of the document store.
fields::Cache& fieldCache();
// The one null value; never modify it.
const std::shared_ptr<docstoredata::Value>& nullValue();

struct EncodedValue {
  std::shared_ptr<docstoredata::Value> value;  // none when everything was a transform
  bool sawTransform = false;
};

base::Result<EncodedValue> toDataValue(const void* v, const fields::Type* t);
template <typename T>
base::Result<EncodedValue> toDataValue(const T& v) {
  return toDataValue(&v, fields::TypeOf<T>());
}

using FieldTransforms =
    std::vector<std::shared_ptr<docstoredata::DocumentTransform_FieldTransform>>;

// The field transforms that v asks for (server timestamps, array edits, prepared transforms),
// with paths below prefix, in the order found.
base::Result<FieldTransforms> extractTransforms(const void* v, const fields::Type* t,
                                                const FieldPath& prefix);

struct ProtoDocument {
  std::shared_ptr<docstoredata::Document> doc;  // Fields set, Name empty
  FieldTransforms transforms;
};

// The document contents x (a record, a pointer to one, a map, or a generic slot holding one) as
// a document and its transforms.
base::Result<ProtoDocument> toProtoDocument(const void* x, const fields::Type* t);
template <typename T>
base::Result<ProtoDocument> toProtoDocument(const T& x) {
  return toProtoDocument(&x, fields::TypeOf<T>());
}

// The omitempty rule.
bool isEmptyValue(const void* v, const fields::Type* t);
// The omitzero rule (a type's own IsZero decides when it has one).
bool isZeroValue(const void* v, const fields::Type* t);

// The value at fp inside application data v (exact names, no case folding), copied into a
// generic slot. Fails with "docstore: no field %q for value %#v".
base::Result<Any> getAtPath(const void* v, const fields::Type* t, const FieldPath& fp);
template <typename T>
base::Result<Any> getAtPath(const T& v, const FieldPath& fp) {
  return getAtPath(&v, fields::TypeOf<T>(), fp);
}

using FieldMap = std::map<std::string, fields::Field>;
// The fields of record type t by document name (cached per type).
base::Result<std::shared_ptr<const FieldMap>> fieldMap(const fields::Type* t);

// A value's text: its natural form (%v) or, with go_syntax, a form that shows its type (%#v).
std::string formatValue(const void* v, const fields::Type* t, bool go_syntax);
// The name of the type of the value at v: the held value's type for a generic slot.
std::string typeNameOf(const void* v, const fields::Type* t);

}  // namespace docstore
