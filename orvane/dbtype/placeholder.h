// Placeholders that stand in a record for values the client cannot turn into a proper value:
// InvalidValue (a value that failed to decode) and UnsupportedType (a type the server reports this
// client cannot represent). Also ProtocolVersion, which UnsupportedType carries.
//
// Thread safety: plain values; the Err of an InvalidValue is an immutable shared error.
#pragma once

#include <optional>
#include <string>

#include "libs/base/error.h"

namespace orvane::dbtype {

struct ProtocolVersion {
  int Major = 0;
  int Minor = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
  friend auto operator<=>(const ProtocolVersion&, const ProtocolVersion&) = default;
};

struct InvalidValue {
  std::string Message;  // what was being decoded
  base::Error Err;      // why it failed

  // {"message": "dateTimeNamedZone", "error": "unknown time zone X"}; an absent Err prints "".
  std::string String() const;
  // Errors compare by identity.
  friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
};

struct UnsupportedType {
  std::string Name;
  ProtocolVersion MinimumProtocolVersion;
  std::optional<std::string> Message;

  // "UnsupportedType[NAME]".
  std::string String() const;
  friend bool operator==(const UnsupportedType&, const UnsupportedType&) = default;
};

}  // namespace orvane::dbtype
