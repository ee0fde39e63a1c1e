// The log form of database values: statement parameters in the query log and values in warnings.
//
// Scalars keep their kind (texts, integers, floats, booleans, nothing for null); every other
// value becomes a generic log value with a plain text and a JSON form. Nesting deeper than a
// fixed bound is cut off with "...".
//
// Thread safety: pure.
#pragma once

#include "libs/logger/value.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

logger::Value logValue(const orvane::dbtype::Value& v);

}  // namespace orvaneclient
