// Conn: a full-duplex byte stream taken over from the HTTP server, for protocols that leave HTTP
// behind (a connection upgrade tunnel) or that run their own framing over TLS ("h2").
//
// One thread may read while another writes. Close may be called from any thread and wakes a
// blocked Read or Write, which then fail. CloseWrite sends the end of the stream to the peer (a
// TCP half-close; over TLS the close notification) and leaves reading open.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace http {

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until some bytes arrive; 0 means the peer closed its side.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Blocks until all of data is written.
  virtual base::Error Write(std::string_view data) = 0;
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace http
