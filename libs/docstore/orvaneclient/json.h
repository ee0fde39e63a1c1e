// The JSON texts that stand for the elements of an array stored under a marker key.
//
// marshalToJSON writes one element as compact JSON: no white space, no HTML escaping, object keys
// in ascending byte order, integers and unsigned integers in decimal, doubles in the shortest
// exponent form ("1e+00", "2.5e+00", "1e-01") so that a whole double reads back as a double.
// unmarshalFromJSONs reads such a list back: a number is an integer when its text is a decimal
// integer that fits 64 signed bits, else a double when it parses as one, else its text as a
// string. Undecodable entries read as null, each with a warning on the process logger.
//
// Thread safety: pure (apart from the warnings).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/value.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// The JSON text of one element. Timestamps, bytes and references, anywhere inside it, fail with
// "orvaneclient: type %T is not supported for JSON encoding"; a NaN or infinite double fails with
// "json: unsupported value: %s"; a nesting deeper than kMaxValueDepth fails too.
base::Result<std::string> marshalToJSON(const docstoredata::Value* element, int depth = 0);

// The array elements of a marker list, one per entry, in order.
std::vector<std::shared_ptr<docstoredata::Value>> unmarshalFromJSONs(
    const orvane::dbtype::List& entries);

}  // namespace orvaneclient
