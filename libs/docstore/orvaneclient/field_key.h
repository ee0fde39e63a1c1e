// Field keys: how a field path in its service form names a stored property.
//
// The document store sends field paths (in masks, transforms and queries) in their service form:
// components joined with ".", each component that is not a plain identifier in backquotes with
// "`" and "\" escaped by "\". Stored properties are keyed by the raw components joined with "."
// (the flattened form), so a quoted path must be unquoted before it names a property.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvaneclient {

// The components of a service-form path, unquoted. A text that is not well formed (an unclosed
// backquote, or a quoted component followed by something other than "." or the end) is one
// component, taken as it stands.
std::vector<std::string> fieldPathComponents(std::string_view service_path);

// The stored property key of a service-form path: its components joined with ".".
std::string storedFieldKey(std::string_view service_path);

}  // namespace orvaneclient
