// The pieces of an outgoing HTTP/1.1 exchange that the blocking client (client.cc) and the
// asynchronous one (async_transport.cc) share: the request head, the rule for sending a request
// again on a fresh connection, and header token lookup.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/http/header.h"
#include "libs/http/request.h"

namespace http {

// True when a comma-separated header value list holds `token` (case-insensitive).
bool HasToken(const Header& h, std::string_view key, std::string_view token);

// The request line and header fields of `req` with a body of `body_size` bytes, ending in the
// blank line. Values holding a line break are left out.
std::string RequestHead(const Request& req, size_t body_size);

// Whether a request that failed on a reused connection before any reply byte arrived may be sent
// again on a fresh one: only when sending it twice is harmless (GET, HEAD, OPTIONS, TRACE) or none
// of it was written, so a POST the upstream may have acted on is not repeated.
bool MayRetryOnFreshConnection(std::string_view method, bool wrote_any);

}  // namespace http
