// ReverseProxy: a handler that forwards each request to an upstream and streams the reply back.
//
// For every request the proxy copies it, removes the hop-by-hop headers (those named by
// Connection, and Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade) and any forwarding headers
// (Forwarded, X-Forwarded-For, -Host, -Proto), and lets the rewrite hook aim the copy at the
// upstream. It adds no forwarding headers of its own. The upstream's reply loses its hop-by-hop
// headers, passes the response hook, and is streamed to the client (flushed as it arrives when
// its length is unknown). A request for a connection upgrade (Connection: Upgrade) keeps its
// Upgrade header; when the upstream answers 101 the client connection is taken over and bytes are
// copied both ways until either side ends.
//
// Failures (no reply from the upstream, a response hook error, a refused upgrade) go to the error
// hook; the default hook writes the error line "http: proxy error: <error>" and answers 502 with
// an empty body.
//
// With `hold_on_io_thread` set (only for an upstream over plain http), a request that asks for no
// upgrade is served asynchronously on the connection's I/O thread (Handler::ServesAsync): the
// exchange runs on that thread's event loop (AsyncRoundTrip) and the reply is held whole, up to
// that many bytes, then written at once. A larger reply, or one whose body breaks off, is a
// failed exchange for the error hook, and so is one that takes longer than `hold_time_limit`
// (with base::DeadlineExceeded()).
//
// Thread safety: as any Handler; the hooks run on the handler's thread and must be safe to call
// from several at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/http/client.h"
#include "libs/http/handler.h"

namespace http {

struct ProxyRequest {
  const Request& in;  // the request as the client sent it
  Request& out;       // the copy that goes upstream
};

struct ReverseProxyOptions {
  // Required: points `out` at the upstream (url.scheme, url.host, url.path, url.raw_query, host).
  std::function<void(ProxyRequest&)> rewrite;
  // Optional: may change the upstream's reply before it is copied; an error goes to the error hook.
  std::function<base::Error(Response&)> modify_response;
  // Optional: answers a failed exchange; gets the request as the client sent it.
  std::function<void(ResponseWriter&, Request&, const base::Error&)> error_handler;
  // The upstream connections; DefaultTransport() when null.
  std::shared_ptr<Transport> transport;
  // Where the default error hook writes its line; standard error when unset.
  std::function<void(std::string_view)> error_log;
  // See above: 0 keeps every exchange on the handler's thread.
  size_t hold_on_io_thread = 0;
  // See above: 0 for no limit of the proxy's own.
  std::chrono::nanoseconds hold_time_limit{0};
};

HandlerPtr NewReverseProxy(ReverseProxyOptions options);

// "a/" + "/b" → "a/b", "a" + "b" → "a/b": the two paths joined with exactly one slash.
std::string SingleJoiningSlash(std::string_view a, std::string_view b);
// The two raw queries joined with "&" when both are present.
std::string JoinQuery(std::string_view a, std::string_view b);

}  // namespace http
