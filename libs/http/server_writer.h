// ServerWriter: the ResponseWriter of one request on an HTTP/1.1 connection. It frames the
// response: buffers up to 32 KiB of body, then sends the head with chunked framing (HTTP/1.1) or
// with the end of the connection as the end of the body (HTTP/1.0); a response that fits is sent
// with its Content-Length. A body shorter than its declared length, an aborted response and a
// failed handler close the connection instead of completing it.
//
// Thread safety: used by the handler's thread only (or, for an answer written without a handler,
// by the connection's I/O thread, where it never waits).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/http/connection_link.h"
#include "libs/http/response_writer.h"

namespace http {

class ServerWriter final : public ResponseWriter {
 public:
  // `on_io_thread`: the writer is used on the connection's I/O thread (a handler that answers at
  // once): its sends are queued without waiting.
  ServerWriter(std::shared_ptr<ConnectionLink> link, bool head, bool keep_alive, int proto_minor,
               bool on_io_thread)
      : link_(std::move(link)), head_(head), keep_alive_(keep_alive), proto_minor_(proto_minor),
        on_io_thread_(on_io_thread) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error WriteFile(int fd, int64_t offset, int64_t length) override;
  base::Error Flush() override;
  void Abort() override;
  base::Result<std::unique_ptr<Conn>> Hijack() override;

  // After ServeHTTP returned: sends the rest and lets the connection go on (or close).
  void Finish();
  // Marks the writer broken after the handler failed.
  void Break(base::Error err) { broken_ = std::move(err); }

 private:
  // The writer's own failure, or the connection's.
  base::Error Broken() const;
  // Sends the head (once) and the buffered body, and waits until it is written.
  base::Error Send(bool final);
  // The bytes to send now: the head when not yet sent, then the buffered body in its framing.
  std::string Frame(bool final);
  void AppendHead(bool final, std::string* out);
  // Reads a file part into the buffered body.
  base::Error ReadIntoBody(int fd, int64_t offset, int64_t length);

  const std::shared_ptr<ConnectionLink> link_;
  const bool head_;
  bool keep_alive_;
  const int proto_minor_;
  const bool on_io_thread_;
  bool queued_ = false;  // on the I/O thread: bytes were queued before Finish
  Header header_;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  int status_ = 200;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string out_;
  base::Error broken_;
};

}  // namespace http
