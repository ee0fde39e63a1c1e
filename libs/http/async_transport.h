// AsyncRoundTrip: one HTTP/1.1 exchange with a plain-http upstream, run on an Asio event loop, the
// whole reply held in memory. It is how a handler started on a connection's I/O thread reaches its
// upstream without a thread of its own.
//
// Idle keep-alive connections are pooled per io_context (and per host and port), each with its
// read buffer, so they are only ever touched by the thread running that io_context and need no
// lock; they close with it. The request's Context bounds the whole exchange: when it ends
// (deadline, client gone, shutdown) the socket is closed and the exchange fails with the
// Context's error. A time limit of the exchange's own (`time_limit`) does the same without a
// Context deadline per request: the io_context keeps one timer for all of them, and the exchange
// fails with base::DeadlineExceeded(). The reply keeps
// the blocking client's limits: its head is bounded, its framing is checked by the same parser
// (a body cut short or reset is an error, never a complete reply; invalid header fields are
// refused), and its body is bounded by `max_body_bytes`. A request that fails on a reused
// connection before any reply byte arrived is sent again on a fresh one under the client's rule
// (MayRetryOnFreshConnection); a pooled connection is only reused when it is still open and
// has nothing to read.
//
// Thread safety: call AsyncRoundTrip on the thread running `ioc`; `done` runs on that thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "libs/base/result.h"
#include "libs/http/header.h"
#include "libs/http/request.h"

namespace http {

// A whole upstream reply.
struct HeldResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  std::string body;
};

struct AsyncExchangeOptions {
  size_t max_response_header_bytes = 1 << 20;
  size_t max_body_bytes = size_t{256} << 20;
  // The whole exchange, from the dial to the last byte of the reply; 0 for no limit but the
  // Context's.
  std::chrono::nanoseconds time_limit{0};
  // For the pooled connections this exchange returns.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  size_t max_idle_per_host = 128;
};

using HeldResponseCallback = std::function<void(base::Result<HeldResponse>)>;

// Sends `req` (URL scheme http) with `body`, under req.ctx, and calls `done` once with the reply
// or the error. `done` may run before AsyncRoundTrip returns when req.ctx has already ended.
void AsyncRoundTrip(boost::asio::io_context& ioc, const Request& req, std::string body,
                    const AsyncExchangeOptions& options, HeldResponseCallback done);

// The error of a reply whose body is larger than max_body_bytes: "http: response body too large".
const base::Error& ErrResponseTooLarge();

}  // namespace http
