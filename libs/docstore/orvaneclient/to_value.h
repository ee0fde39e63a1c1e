// toDataValue: the fields of a document rebuilt from the properties of its node.
//
// Reads the stored form that from_value.h writes. Keys that begin and end with "__" (the system
// properties, and anything else of that form) are not fields. A key is split at every "." into a
// path; a last segment "__encoded__" marks a marker value ("null", "map", "ref:<path>" or a list
// of JSON texts). The first value met for a path stays. Decoding never fails: what cannot be read
// becomes null or a value holding no kind, with a warning on the process logger.
//
// Thread safety: pure (apart from the warnings).
#pragma once

#include "libs/docstore/docstoredata/value.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// Paths of more segments than this keep their remaining segments, joined with ".", as the key of
// the deepest map, so that reading stays bounded.
inline constexpr size_t kMaxPathSegments = 100;

// The fields of one node; `props` holds no null-valued entries.
docstoredata::ValueMap toDataValue(const orvane::dbtype::Map& props);

// One database value as a document value (native lists become arrays, date-times timestamps);
// kinds the back end never writes become a value holding no kind, with a warning.
std::shared_ptr<docstoredata::Value> wrapValue(const orvane::dbtype::Value& v, int depth = 0);

}  // namespace orvaneclient
