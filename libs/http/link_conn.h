// LinkConn: the byte stream of a taken-over HTTP/1.1 connection (a Hijack, or a TLS connection
// handed to a NextProto function). Each call posts its operation to the connection's I/O thread
// and waits for it; writes are bound by the server's write limit like any other.
//
// Thread safety: as Conn: one reader and one writer at a time; Close from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "libs/http/connection_link.h"

namespace http {

class LinkConn final : public Conn {
 public:
  explicit LinkConn(std::shared_ptr<ConnectionLink> link) : link_(std::move(link)) {}
  ~LinkConn() override { Close(); }

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::string_view data) override;
  void CloseWrite() override { link_->PostCloseWrite(); }
  void Close() override {
    if (!closed_.exchange(true)) link_->PostClose();
  }
  std::string RemoteAddr() const override { return link_->remote_addr(); }

 private:
  const std::shared_ptr<ConnectionLink> link_;
  std::atomic<bool> closed_{false};
};

}  // namespace http
