/*
 * Implements the in-memory connection's reads, writes and close. A write records its bytes and,
 * unless it fails, feeds them to the scripted server, whose reply bytes pile up in a read buffer
 * that later reads drain in order.
 */
#include "orvane/internal/bolt/testing/memory_conn.h"

#include <algorithm>
#include <cstring>

#include "orvane/internal/errorutil/errors.h"

namespace orvane::bolt::testing {

base::Result<size_t> MemoryConn::Read(const base::Context& ctx, std::span<uint8_t> buf,
                                      base::Clock::time_point limit) {
  if (closed) return racing::ClosedError();
  if (base::Error err = ctx.Err()) return err;
  if (buf.empty()) return size_t{0};
  // An empty buffer is never waited on in real time. The cases are tried in order, so a closed
  // server wins over a set limit or a deadline.
  if (in_off_ == in_.size()) {
    if (server_.Closed() || peer_closed_) return errorutil::EndOfStream();
    if (limit != racing::kNoLimit || ctx.Deadline()) return base::DeadlineExceeded();
    if (!block_until_cancelled) return base::New("read would block forever");
    ctx.Wait();
    return ctx.Err();
  }
  size_t n = std::min(buf.size(), in_.size() - in_off_);
  std::memcpy(buf.data(), in_.data() + in_off_, n);
  in_off_ += n;
  if (in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  }
  return n;
}

base::Error MemoryConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (closed) return racing::ClosedError();
  if (base::Error err = ctx.Err()) return err;
  // The bytes are recorded before the error checks, so a write that fails still shows up in
  // writes.
  writes.emplace_back(data.begin(), data.end());
  if (write_error) return write_error;
  if (server_.Closed() || peer_closed_) return base::New("write: broken pipe");
  server_.Feed(data.data(), data.size(), &in_);
  return {};
}

base::Error MemoryConn::Close() {
  ++close_calls;
  closed = true;
  return {};
}

}  // namespace orvane::bolt::testing
