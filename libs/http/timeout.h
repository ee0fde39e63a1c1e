// TimeoutHandler: runs a handler under a time limit with a buffered response.
//
// The inner handler runs with a request whose context ends at the limit, and writes into a
// buffer. When it returns in time, its header, status and body go to the client. When the limit
// passes first, the client at once receives 503 with `body` (as text/html; charset=utf-8 unless
// the body is empty), the inner context is cancelled, and everything the inner handler writes
// later is discarded: its Write calls fail with ErrHandlerTimeout. The inner handler keeps its
// request and writer valid until it returns, even after the client was answered.
//
// Thread safety: as any Handler.
#pragma once

#include <chrono>
#include <string>

#include "libs/http/handler.h"

namespace http {

// "http: Handler timeout"
const base::Error& ErrHandlerTimeout();

HandlerPtr TimeoutHandler(HandlerPtr h, std::chrono::nanoseconds limit, std::string body);

}  // namespace http
