// The HTTP query endpoint of graphd: POST /db/{database}/query/v2 with a JSON body
// {"statement": "...", "parameters": {...}} and the caller's Basic or Bearer Authorization.
//
// The statement runs in an auto-commit transaction as the authenticated user, within
// `transaction_timeout` and until the client goes away. The body must be application/json.
// Success is 202 with
// {"data": {"fields": [...], "values": [[...], ...]}}; wrong or missing credentials 401; a body
// that is not such JSON 400 (another Content-Type 415); a failing statement 400 (client errors) or 500 (others), each with
// {"errors": [{"code": "...", "message": "..."}]}. Values are written as JSON: numbers, texts,
// booleans, null, lists and maps; date-times as ISO-8601 texts; nodes as their property maps.
//
// Thread safety: ServeHTTP may run on many threads at once (the engine serialises writers).
#pragma once

#include <chrono>
#include <cstddef>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "libs/http/handler.h"

namespace graphd::server {

// The largest request body the endpoint takes; its server should refuse larger ones before
// reading them.
inline constexpr size_t kMaxQueryBodyBytes = size_t{16} << 20;

http::HandlerPtr NewQueryEndpoint(
    Engine& engine, const Authenticator& auth,
    std::chrono::nanoseconds transaction_timeout = std::chrono::seconds(60));

}  // namespace graphd::server
