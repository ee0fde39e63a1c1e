// The log form of database values: statement parameters in the query log and values in warnings.
//
// Scalars keep their kind (texts, integers, floats, booleans, nothing for null); every other
// value becomes a generic log value with a plain text and a JSON form. Nesting deeper than a
// fixed bound is cut off with "...".
//
// Thread safety: pure.
#pragma once

#include "libs/docstore/docstoredata/value.h"
#include "libs/logger/value.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

logger::Value logValue(const orvane::dbtype::Value& v);

// The log form of the explain records' values: a map becomes a group, a text stays a text.
logger::Value genericLogValue(const docstoredata::GenericValue::Map& m);

}  // namespace orvaneclient
