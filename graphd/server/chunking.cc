/*
 * Turns Bolt messages into chunks and back. MessageReader reads the socket through one 64 KiB
 * buffer. A message that lies whole in that buffer as a single chunk is returned in place; any
 * other message is put together in buf_, so a returned span holds only until the next read.
 * SkipWhole, NextAre and HasMessage look ahead at buffered bytes without consuming them or
 * touching the socket. MessageWriter adds each body after a two-byte size slot, which Frame then
 * fills in. Flush sends every queued reply in one write.
 */
#include "graphd/server/chunking.h"

#include <algorithm>

#include "libs/base/format.h"

namespace graphd::server {

namespace {

constexpr size_t kReadSize = 64 << 10;
// A message buffer grown past this by one large message is given back before the next one.
constexpr size_t kKeptBuffer = 1 << 20;

}  // namespace

// Built once and returned by Read when a message's chunks add up past max_.
const base::Error& MessageTooLarge() {
  static const base::Error kTooLarge = base::New("message larger than the limit");
  return kTooLarge;
}

void MessageReader::Empty() {
  // make_unique_for_overwrite leaves the bytes uninitialised: nothing reads past in_end_.
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kReadSize);
  in_pos_ = 0;
  in_end_ = 0;
}

// Waits, up to `deadline`, only when nothing is buffered. Buffered bytes are never dropped, so a
// request already read is not lost.
base::Error MessageReader::Fill(Socket& socket, Socket::Clock::time_point deadline) {
  if (buffered()) return base::Error();
  Empty();
  auto got = socket.AwaitSome(in_.get(), kReadSize, deadline);
  if (!got.ok()) return got.error();
  in_end_ = *got;
  return base::Error();
}

// Reads from the socket with no deadline. It loops, because a chunk may span several socket reads.
base::Error MessageReader::Take(Socket& socket, uint8_t* out, size_t n) {
  while (n > 0) {
    if (in_pos_ == in_end_) {
      Empty();
      auto got = socket.ReadSome(in_.get(), kReadSize);
      if (!got.ok()) return got.error();
      in_end_ = *got;
    }
    const size_t k = std::min(n, in_end_ - in_pos_);
    std::copy_n(in_.get() + in_pos_, k, out);
    in_pos_ += k;
    out += k;
    n -= k;
  }
  return base::Error();
}

base::Result<std::span<const uint8_t>> MessageReader::Read(Socket& socket) {
  // The usual message, one chunk already here with its end, is given where it lies: no copy.
  if (in_end_ - in_pos_ >= 4) {
    const uint8_t* at = in_.get() + in_pos_;
    const size_t size = (static_cast<size_t>(at[0]) << 8) | at[1];
    if (size > 0 && size <= max_ && in_end_ - in_pos_ >= size + 4 && at[size + 2] == 0 &&
        at[size + 3] == 0) {
      in_pos_ += size + 4;
      return std::span<const uint8_t>(at + 2, size);
    }
  }
  // A large earlier message does not keep its memory for the whole connection.
  if (buf_.size() > kKeptBuffer) std::vector<uint8_t>().swap(buf_);
  size_t off = 0;
  for (;;) {
    uint8_t header[2];
    KIV_RETURN_IF_ERROR(Take(socket, header, 2));
    const size_t size = (static_cast<size_t>(header[0]) << 8) | header[1];
    if (size == 0) {
      if (off > 0) return std::span<const uint8_t>(buf_.data(), off);
      continue;  // keep-alive between messages
    }
    // Checked before reading the chunk, so an oversized message is never buffered.
    if (off + size > max_) return MessageTooLarge();
    if (buf_.size() < off + size) buf_.resize(off + size + 4096);
    KIV_RETURN_IF_ERROR(Take(socket, buf_.data() + off, size));
    off += size;
  }
}

// Answers false when the message is not wholly buffered. The signature stays -1 if the body is
// shorter than two bytes.
bool MessageReader::SkipWhole(size_t* at, int* signature) const {
  size_t pos = *at;
  size_t body = 0;  // the message's bytes seen so far
  *signature = -1;
  for (;;) {
    if (in_end_ - pos < 2) return false;
    const size_t size = (static_cast<size_t>(in_[pos]) << 8) | in_[pos + 1];
    pos += 2;
    if (size == 0) {
      if (body == 0) continue;  // keep-alive between messages
      *at = pos;
      return true;
    }
    if (in_end_ - pos < size) return false;
    // The signature is the message's second byte, which may open a later chunk.
    if (body <= 1 && body + size > 1) *signature = in_[pos + 1 - body];
    body += size;
    pos += size;
  }
}

// Answers true only if the next buffered messages are whole and carry exactly these signatures, in
// order.
bool MessageReader::NextAre(std::span<const uint8_t> signatures) const {
  size_t pos = in_pos_;
  for (const uint8_t want : signatures) {
    int signature;
    if (!SkipWhole(&pos, &signature) || signature != want) return false;
  }
  return true;
}

bool MessageReader::HasMessage() const {
  size_t pos = in_pos_;
  int signature;
  return SkipWhole(&pos, &signature);
}

void MessageWriter::Queue(std::span<const uint8_t> body) {
  (void)QueueEncoded([body](std::vector<uint8_t>* out) {
    out->insert(out->end(), body.begin(), body.end());
    return base::Error();
  });
}

// `start` is the body's two-byte size slot. For example, a 70000-byte body becomes chunks of 65535
// and 4465 bytes, then 00 00.
void MessageWriter::Frame(size_t start) {
  const size_t size = out_.size() - start - 2;
  if (size > 65535) {
    // Rare: a body over one chunk is taken out and put back in chunks.
    std::vector<uint8_t> body(out_.begin() + static_cast<ptrdiff_t>(start + 2), out_.end());
    out_.resize(start);
    for (size_t pos = 0; pos < body.size(); pos += 65535) {
      const size_t n = std::min<size_t>(body.size() - pos, 65535);
      out_.push_back(static_cast<uint8_t>(n >> 8));
      out_.push_back(static_cast<uint8_t>(n & 0xFF));
      out_.insert(out_.end(), body.begin() + static_cast<ptrdiff_t>(pos),
                  body.begin() + static_cast<ptrdiff_t>(pos + n));
    }
  } else {
    out_[start] = static_cast<uint8_t>(size >> 8);
    out_[start + 1] = static_cast<uint8_t>(size & 0xFF);
  }
  out_.push_back(0);
  out_.push_back(0);
}

// The queue is cleared even when the write fails.
base::Error MessageWriter::Flush(Socket& socket) {
  if (out_.empty()) return base::Error();
  base::Error err = socket.WriteAll(out_.data(), out_.size());
  out_.clear();
  return err;
}

}  // namespace graphd::server
