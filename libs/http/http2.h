// HTTP/2 for TLS connections that negotiated "h2": a NextProto function for the server that
// serves the connection with nghttp2 behind the same Handler interface.
//
// Each connection runs a session thread (framing, flow control, the reply queue) and a reader
// thread, both counted by the server's thread pool; each request runs on that pool once its
// header and body are complete, exactly as HTTP/1.1 requests do, and a stream the pool has no
// room for is refused (REFUSED_STREAM). The reader stops reading while the session has a backlog
// of unprocessed input. A handler's reply is queued on its stream and sent as the peer's flow
// control windows allow; Write blocks while a stream has more than a small amount queued, so a
// slow reader slows its handler instead of filling memory. The request Context is cancelled when
// the peer resets the stream, when the connection ends, and after the handler returns.
//
// On the server's graceful shutdown the session sends GOAWAY, takes no new streams, lets the open
// ones finish and then closes. A connection without streams is closed after `idle_timeout`.
//
// Thread safety: the returned function may serve any number of connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libs/http/tls.h"

namespace http {

struct HTTP2Options {
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // A stream whose request (head and body) is not complete this long after its first frame is
  // reset; on the server's shutdown every such stream is.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // Larger request bodies are answered 413.
  size_t max_body_bytes = 64 << 20;
  // Body bytes that the unfinished requests of one connection may hold together; a stream whose
  // body would pass it is reset.
  size_t max_connection_body_bytes = 64 << 20;
  uint32_t max_concurrent_streams = 250;
};

NextProtoFunc NewHTTP2Server(HTTP2Options options = {});

}  // namespace http
