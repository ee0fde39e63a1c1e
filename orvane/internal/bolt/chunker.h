// chunker: the outgoing buffer of a connection. Every message queued since the last send sits in
// one buffer as 2 reserved bytes for its first chunk header, its PackStream body and the end
// marker 00 00; send writes them all as chunks of at most 65535 bytes with as few writes as
// possible, writing each chunk header in place (a long body is never copied).
//
// The queued bytes are the first size() bytes of buf. buf keeps its length past a send, so that
// a whole message of known size (appendMessageOf) is written into bytes that are already there,
// with neither a growth of the vector nor zeroing; a message packed between beginMessage and
// endMessage appends to the end of buf, which beginMessage moves to the end of the queued bytes.
//
// Used by one task at a time (the connection's user).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace orvane::bolt {

class chunker {
 public:
  explicit chunker(size_t capacity = 1024, size_t sizes = 3) {
    buf.reserve(capacity);
    sizes_.reserve(sizes);
  }

  // The number of bytes queued.
  size_t size() const { return len_; }

  // Appends the 2 reserved header bytes; the body follows from the end of buf.
  void beginMessage() {
    buf.resize(len_);  // only ever shrinks: the bytes past the queued ones are spare
    buf.push_back(0);
    buf.push_back(0);
    offset_ = buf.size();
  }
  // Records the body's size and appends the end marker.
  void endMessage() {
    sizes_.push_back(buf.size() - offset_);
    buf.push_back(0);
    buf.push_back(0);
    len_ = buf.size();
  }
  // A whole message of the two-byte body a b (a structure without fields): what beginMessage,
  // the body and endMessage append, in one step.
  void appendTwoByteMessage(uint8_t a, uint8_t b) {
    uint8_t* p = appendMessageOf(2);
    p[0] = a;
    p[1] = b;
  }
  // A whole message of body_size bytes, framed at once: returns where its body goes, for the
  // caller to fill before anything else is appended.
  uint8_t* appendMessageOf(size_t body_size) {
    const size_t need = 2 + body_size + 2;
    if (buf.size() - len_ < need) makeRoom(need);
    uint8_t* p = buf.data() + len_;
    p[0] = 0;  // the header, written by send
    p[1] = 0;
    p[2 + body_size] = 0;  // the end marker
    p[3 + body_size] = 0;
    len_ += need;
    sizes_.push_back(body_size);
    return p + 2;
  }
  // A whole message of a body prepared beforehand (fixed request bytes, or a request's bytes kept
  // from an earlier identical one).
  void appendMessage(std::span<const uint8_t> body) {
    uint8_t* p = appendMessageOf(body.size());
    if (!body.empty()) std::memcpy(p, body.data(), body.size());
  }
  // The body of the message appended last (after endMessage or an append of a whole message).
  std::span<const uint8_t> lastBody() const {
    return {buf.data() + len_ - 2 - sizes_.back(), sizes_.back()};
  }

  // Writes every queued message through writer, a callable
  // base::Error(const base::Context&, std::span<const uint8_t>) that writes bytes to the
  // connection's socket; empties the chunker on success. After a failure the content stays (the
  // connection is dead by then). A template, so that the connection's writer is called directly.
  template <typename Writer>
  base::Error send(const base::Context& ctx, Writer&& writer);

  // The buffer; the packer writes message bodies straight into it between begin and end.
  std::vector<uint8_t> buf;

 private:
  // Lengthens buf so that need bytes follow the queued ones, with some to spare for the next
  // small message (within the room already reserved).
  void makeRoom(size_t need) {
    buf.resize(std::max(len_ + need, std::min(buf.capacity(), len_ + need + 256)));
  }

  std::vector<size_t> sizes_;
  size_t offset_ = 0;
  size_t len_ = 0;
};

template <typename Writer>
base::Error chunker::send(const base::Context& ctx, Writer&& writer) {
  size_t start = 0;  // first byte not yet written
  size_t end = 0;    // the current message's first chunk header
  for (size_t s : sizes_) {
    while (s > 65535) {
      buf[end] = 0xFF;
      buf[end + 1] = 0xFF;
      base::Error err =
          writer(ctx, std::span<const uint8_t>(buf.data() + start, end + 65537 - start));
      if (err) return err;
      s -= 65535;
      end += 65535;
      start = end;
    }
    buf[end] = static_cast<uint8_t>(s >> 8);
    buf[end + 1] = static_cast<uint8_t>(s);
    end += 2 + s + 2;  // header, body, end marker
  }
  if (start < len_) {
    base::Error err = writer(ctx, std::span<const uint8_t>(buf.data() + start, len_ - start));
    if (err) return err;
  }
  len_ = 0;
  sizes_.clear();
  offset_ = 0;
  return {};
}

}  // namespace orvane::bolt
