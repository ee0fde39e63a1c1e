// Request: one HTTP request as a handler receives it, or as a client sends it.
//
// A server fills every field; `body` is never null on a server request (NoBody() when empty) and
// `ctx` is cancelled when the client goes away, when the server's limit passes, or after
// ServeHTTP returns. Handlers that pass a request on with changes (prefix stripping, time limits)
// copy it: copies share the body.
//
// Thread safety: a Request is used by one thread at a time (the handler's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/context.h"
#include "libs/http/body.h"
#include "libs/http/header.h"
#include "libs/http/url.h"

namespace http {

struct Request {
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::shared_ptr<Body> body = NoBody();
  // The body's length in bytes; -1 when unknown.
  int64_t content_length = 0;
  // The Host header of a server request, or the host to send on a client request.
  std::string host;
  // The request target as received on the request line (server requests only).
  std::string request_uri;
  // "ip:port" of the peer (server requests only).
  std::string remote_addr;
  // True when the request came over TLS.
  bool tls = false;
  // The negotiated application protocol over TLS ("h2", "http/1.1"), or "".
  std::string tls_protocol;
  base::Context ctx;

  // A copy that carries another context.
  Request WithContext(base::Context c) const {
    Request r = *this;
    r.ctx = std::move(c);
    return r;
  }
};

// Builds a client request; fails on an unparsable URL.
base::Result<Request> NewRequest(base::Context ctx, std::string method, std::string_view url,
                                 std::shared_ptr<Body> body = nullptr);

}  // namespace http
