// MemoryConn: an in-memory duplex byte stream for the transport's tests, implementing
// racing::Conn. It records every Write call (so a test can assert that requests left in one
// write), hands the written bytes to a ScriptedServer and serves the server's answers to Read.
//
// Nothing waits in real time. A read that finds no bytes: the end of stream once the server
// closed; the limit's error at once when a read limit is set (as if it had passed); the Context's
// error when the Context has a deadline or is cancelled (a deadline is taken as passed); otherwise
// the error "read would block forever", so a test fails instead of hanging. With
// block_until_cancelled set it waits for the Context to end, for tests that cancel from another
// thread.
//
// Thread safety: one reader and one writer at a time, like a socket; the inspection members may
// be read by the test's thread once the connection is idle.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "orvane/internal/bolt/testing/script.h"
#include "orvane/internal/racing/conn.h"

namespace orvane::bolt::testing {

class MemoryConn : public racing::Conn {
 public:
  // A stream whose peer is a ScriptedServer over `script` (kept by the caller).
  MemoryConn(ServerOptions options, Script* script) : server_(std::move(options), script) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf,
                            base::Clock::time_point limit) override;
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  base::Error Close() override;
  std::string RemoteAddress() const override { return "localhost:7687"; }
  bool PeerHasClosed() override {
    return closed || (in_off_ == in_.size() && (server_.Closed() || peer_closed_));
  }

  // Appends bytes for the client to read, as if the server had sent them.
  void Inject(const Bytes& bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
  // The server closes its end: once the bytes sent so far are read, reads see the end of stream.
  void PeerClose() { peer_closed_ = true; }

  // Every Write call's bytes, in order.
  std::vector<Bytes> writes;
  // When set, the next writes fail with this error (nothing reaches the server).
  base::Error write_error;
  bool block_until_cancelled = false;
  std::atomic<int> close_calls{0};
  std::atomic<bool> closed{false};

 private:
  ScriptedServer server_;
  Bytes in_;
  bool peer_closed_ = false;
  size_t in_off_ = 0;
};

}  // namespace orvane::bolt::testing
