// The compact JSON forms of the protocol trace: texts with standard escaping (but <, > and & left
// as they are, invalid UTF-8 replaced by U+FFFD), floats in their shortest round-trip form, byte
// arrays in base64, maps with their keys in byte order, and the structures as objects of their
// field names. Date-times with a zone are RFC 3339 texts; the other temporal values, and unbound
// relationships, are {}.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/json_string.h"
#include "orvane/dbtype/value.h"

namespace orvane::bolt {

// Appends the JSON form of v. False (with out partly written) when v holds a value JSON cannot
// carry: a non-finite float, or a date-time outside the years 0 to 9999.
bool AppendTraceJson(const dbtype::Value& v, std::string* out);
// Appends s as a JSON string, with \b and \f in their short forms.
inline void AppendJsonString(std::string_view s, std::string* out) {
  base::AppendJSONString(*out, s, {.short_backspace_formfeed = true});
}
// Appends a float; false when it is not finite. bits is 64, or 32 for a vector of 32-bit floats.
bool AppendJsonFloat(double f, int bits, std::string* out);

// The JSON text of v, or "" when it cannot be rendered.
std::string serializeTrace(const dbtype::Value& v);

}  // namespace orvane::bolt
