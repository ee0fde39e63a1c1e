// The server side of Bolt's response messages: each Encode* appends one message body (PackStream
// bytes, not yet chunked) to `body`, with values packed by the version's rules (node and
// relationship layouts, UTC or legacy date-times).
//
// The graph entities are accepted here (the server sends them); the placeholder kinds
// (InvalidValue, UnsupportedType) cannot be sent and fail the encoding, as do values too large
// for PackStream. On failure `body` may hold a partial message; discard it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/packstream/values.h"

namespace orvane::bolt::server {

// SUCCESS with its metadata map.
base::Error EncodeSuccess(const dbtype::Map& metadata, packstream::ValueRules rules,
                          std::vector<uint8_t>* body);
// SUCCESS {}, the same bytes as EncodeSuccess with an empty map, without building one.
void EncodeEmptySuccess(std::vector<uint8_t>* body);
// SUCCESS {key: text} (COMMIT's {bookmark: ...}), without building a map. Fails only for a text
// too large for PackStream.
base::Error EncodeTextSuccess(std::string_view key, std::string_view text,
                              std::vector<uint8_t>* body);
// RECORD with the row's values.
base::Error EncodeRecord(const dbtype::List& values, packstream::ValueRules rules,
                         std::vector<uint8_t>* body);
// IGNORED.
void EncodeIgnored(std::vector<uint8_t>* body);
// FAILURE with its metadata map ("code", "message", and for version 5.7 and later
// "gql_status", "description", "diagnostic_record", "cause" as the caller chooses).
base::Error EncodeFailure(const dbtype::Map& metadata, packstream::ValueRules rules,
                          std::vector<uint8_t>* body);
// FAILURE with just a code and a message.
base::Error EncodeFailure(std::string_view code, std::string_view message,
                          std::vector<uint8_t>* body);

}  // namespace orvane::bolt::server
