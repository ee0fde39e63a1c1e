/*
 * Puts a fixed read buffer in front of another Conn. Read fills the buffer with one inner read
 * when it is empty and then serves callers from it, so only reads of a drained buffer reach the
 * inner Conn and its Context checks. begin_ and end_ mark the unread bytes, which Buffered exposes
 * and Discard drops without moving them.
 */
#include "orvane/internal/racing/buffered.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane::racing {

namespace {

class BufferedConn : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> inner, size_t size) : inner_(std::move(inner)), buf_(size) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> out,
                            base::Clock::time_point limit) override {
    // An empty read answers 0 at once, without calling the inner Conn.
    if (out.empty()) return size_t{0};
    if (begin_ == end_) {
      // With nothing buffered, a read at least as large as the buffer goes straight to the inner
      // Conn, saving a copy.
      if (out.size() >= buf_.size()) return inner_->Read(ctx, out, limit);
      base::Result<size_t> n = inner_->Read(ctx, std::span<uint8_t>(buf_), limit);
      // On failure the buffer stays empty.
      if (!n.ok()) return n;
      begin_ = 0;
      end_ = *n;
    }
    // With a 64-byte buffer and ten bytes received, a 2-byte read gives 2 and leaves begin_ at 2
    // and end_ at 10.
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    return n;
  }

  base::Error Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    return inner_->Write(ctx, data);
  }
  base::Error Close() override { return inner_->Close(); }
  std::span<const uint8_t> Buffered() override {
    return std::span<const uint8_t>(buf_.data() + begin_, end_ - begin_);
  }
  // Clamped to the unread bytes, so dropping more than is held empties the buffer.
  void Discard(size_t n) override { begin_ += std::min(n, end_ - begin_); }
  // Buffered bytes still to read mean the stream has not ended for the reader.
  bool PeerHasClosed() override { return begin_ == end_ && inner_->PeerHasClosed(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

std::unique_ptr<Conn> NewBufferedConn(std::unique_ptr<Conn> inner, size_t size) {
  // Sizes under 16 add no buffer and give the inner Conn back as it is.
  if (size < 16) return inner;
  return std::make_unique<BufferedConn>(std::move(inner), size);
}

}  // namespace orvane::racing
