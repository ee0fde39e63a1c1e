// fromDataValue: a document's fields as the flat property map of its node.
//
// The stored form is persisted and must not change. A field is stored under its name, an entry of
// a map field under the field's key, "." and the entry's key, at any depth, with no escaping.
// Scalars (booleans, integers, unsigned integers, doubles, strings, bytes, timestamps as UTC
// date-times) are stored natively; so is an array that is empty or whose elements are all
// booleans, all integers, all doubles, all strings or all timestamps. What the database cannot
// hold natively goes under the marker key (the key followed by ".__encoded__"):
//   - null: the text "null";
//   - a map: the text "map", with its entries under their own keys (an empty map is the marker
//     alone); an entry named "__encoded__" therefore overwrites its map's marker;
//   - a reference: "ref:" followed by the referenced path;
//   - any other array: a list of texts, the compact JSON of each element (json.h).
// to_value.h reads this form back.
//
// Thread safety: pure.
#pragma once

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/value.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// The suffix segment of a marker key.
inline constexpr char kEncodedSegment[] = "__encoded__";

// Values nested deeper than this (maps and arrays inside each other) are refused on writing.
inline constexpr int kMaxValueDepth = 100;

// Flattens the fields of one document. Failures: "orvaneclient: unsupported value type: <nil>"
// for a value holding no kind outside an array, "Trying to pack uint64 that doesn't fit into
// int64" for an unsigned integer field above the largest signed one, the element errors of
// marshalToJSON, and "orvaneclient: value nested deeper than 100 levels".
base::Result<orvane::dbtype::Map> fromDataValue(const docstoredata::ValueMap& fields);

}  // namespace orvaneclient
