// chunker: the outgoing buffer of a connection. Every message queued since the last send sits in
// one buffer as 2 reserved bytes for its first chunk header, its PackStream body and the end
// marker 00 00; send writes them all as chunks of at most 65535 bytes with as few writes as
// possible, writing each chunk header in place (a long body is never copied).
//
// Used by one task at a time (the connection's user).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace orvane::bolt {

class chunker {
 public:
  // Writes bytes to the connection's socket (raced against the context, failures mapped).
  using Writer = std::function<base::Error(const base::Context&, std::span<const uint8_t>)>;

  explicit chunker(size_t capacity = 1024, size_t sizes = 3) {
    buf.reserve(capacity);
    sizes_.reserve(sizes);
  }

  // Appends the 2 reserved header bytes; the body follows from the end of buf.
  void beginMessage() {
    buf.push_back(0);
    buf.push_back(0);
    offset_ = buf.size();
  }
  // Records the body's size and appends the end marker.
  void endMessage() {
    sizes_.push_back(buf.size() - offset_);
    buf.push_back(0);
    buf.push_back(0);
    offset_ = buf.size();
  }
  // A whole message of the two-byte body a b (a structure without fields): what beginMessage,
  // the body and endMessage append, in one step.
  void appendTwoByteMessage(uint8_t a, uint8_t b) {
    const uint8_t message[6] = {0, 0, a, b, 0, 0};
    buf.insert(buf.end(), message, message + 6);
    sizes_.push_back(2);
    offset_ = buf.size();
  }
  // Writes every queued message; empties the chunker on success. After a failure the content
  // stays (the connection is dead by then).
  base::Error send(const base::Context& ctx, const Writer& writer);

  // The queued bytes; the packer writes message bodies straight into it between begin and end.
  std::vector<uint8_t> buf;

 private:
  std::vector<size_t> sizes_;
  size_t offset_ = 0;
};

}  // namespace orvane::bolt
