// The HTTP/1.1 client: Transport sends one request and returns the response as soon as its head
// has arrived (the body streams from the connection); Client adds redirects on top.
//
// Transport keeps a pool of idle keep-alive connections per scheme, host and port; a connection
// goes back to the pool when its response body has been read to the end, and is closed when the
// body is closed early. https is verified against the system's trust store (plus an optional CA
// file) and the URL's host name. The request's Context bounds the whole exchange, body reads
// included: cancelling it interrupts a blocked dial, write or read at once.
//
// A response with status 101 (Switching Protocols) hands its connection over in `upgraded`.
//
// Thread safety: a Transport and a Client may be used by any number of threads at once; a
// Response belongs to the thread that received it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "libs/http/body.h"
#include "libs/http/conn.h"
#include "libs/http/header.h"
#include "libs/http/request.h"

namespace http {

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  // Never null. Read it to its end or Close it; either releases the connection.
  std::shared_ptr<Body> body;
  // The body's length, or -1 when the upstream did not say.
  int64_t content_length = -1;
  // Set for 101 Switching Protocols: the connection now speaks the upgraded protocol; bytes the
  // peer sent right after the response head come first.
  std::unique_ptr<Conn> upgraded;
};

struct TransportOptions {
  size_t max_idle_per_host = 128;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // A PEM file of extra trusted certificate authorities; the system roots are always trusted.
  std::string ca_file;
  size_t max_response_header_bytes = 1 << 20;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` (URL scheme http or https) and reads the response head. The request body is read
  // to its end. Fails with the transport's error when no response arrived.
  base::Result<Response> RoundTrip(Request& req);
  // Closes every idle connection.
  void CloseIdleConnections();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide transport that proxies and clients share by default.
std::shared_ptr<Transport> DefaultTransport();

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport = DefaultTransport())
      : transport_(std::move(transport)) {}

  // Sends the request and follows up to 10 redirects (301, 302 and 303 as GET; 307 and 308 with
  // the method and a body that can be sent again). Authorization, Cookie and WWW-Authenticate are
  // dropped when a redirect leads to another host. Fails with "stopped after 10 redirects".
  base::Result<Response> Do(Request req);
  base::Result<Response> Get(const base::Context& ctx, std::string_view url);

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace http
