// Bolt's chunked message framing on the server side.
//
// A message travels as chunks (a 2-byte big-endian size and that many bytes) closed by an empty
// chunk 00 00. MessageReader reads one whole message, skipping empty keep-alive chunks between
// messages, and refuses a message larger than its limit (MessageTooLarge) as soon as a chunk
// header declares more than the limit allows, before storing that chunk. It reads the socket in
// large pieces and keeps what follows the message for the next call, so pipelined messages cost one
// read together; buffered() tells whether such bytes are waiting, and NextAre whether they hold,
// whole, the next messages a caller expects (so that it may treat a known sequence as one unit).
// MessageWriter queues any number of
// messages in one buffer (each split into chunks of at most 65535 bytes) and sends them in one
// write, so pipelined replies leave together.
//
// Thread safety: both belong to one connection and are used by its thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graphd/server/socket.h"
#include "libs/base/result.h"

namespace graphd::server {

// "message larger than the limit": the connection cannot go on, since the rest of the message
// was not read.
const base::Error& MessageTooLarge();

class MessageReader {
 public:
  explicit MessageReader(size_t max_message_bytes) : max_(max_message_bytes) {}
  // The limit of the next messages (a session accepts only small ones before a login).
  void set_max(size_t max_message_bytes) { max_ = max_message_bytes; }
  // The next message's bytes; valid until the next call of Read or Fill.
  base::Result<std::span<const uint8_t>> Read(Socket& socket);
  // With nothing buffered: waits until input arrives (Socket::AwaitSome, TimedOut() at
  // `deadline`) and keeps it for Read. A wait for the next request and its first read in one.
  base::Error Fill(Socket& socket, Socket::Clock::time_point deadline);
  // True when bytes received from the socket wait to be read.
  bool buffered() const { return in_pos_ < in_end_; }
  // True when the bytes received and not yet read begin with whole messages whose signatures
  // (the byte after a message's structure marker) are `signatures`, in this order. Reads
  // nothing from the socket.
  bool NextAre(std::span<const uint8_t> signatures) const;
  // True when the bytes received and not yet read hold a whole message: Read then reads nothing
  // from the socket, so it cannot wait.
  bool HasMessage() const;

 private:
  // Copies n bytes of input to out, reading the socket as needed.
  base::Error Take(Socket& socket, uint8_t* out, size_t n);
  // Steps *at past the whole message buffered there (and the keep-alives before it), with
  // *signature its second byte (-1 for a message shorter than that); false, *at unchanged, when
  // the message is not all there.
  bool SkipWhole(size_t* at, int* signature) const;
  // Makes the input buffer (once) and marks it empty.
  void Empty();

  size_t max_;
  std::vector<uint8_t> buf_;
  // Received bytes: in_[in_pos_, in_end_) are not read yet. Allocated once and never cleared,
  // so a read costs only the bytes it receives.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
};

class MessageWriter {
 public:
  // Appends one message body (PackStream bytes), chunked, to the queue.
  void Queue(std::span<const uint8_t> body);
  // Queues the message body that encode(std::vector<uint8_t>* out) appends to *out, which is
  // the queue itself, so the body is not copied. When encode fails, the queue is left as it was
  // and encode's error returned.
  template <typename Encode>
  base::Error QueueEncoded(const Encode& encode) {
    const size_t start = out_.size();
    out_.resize(start + 2);  // the first chunk's size, set by Frame
    if (base::Error err = encode(&out_)) {
      out_.resize(start);
      return err;
    }
    Frame(start);
    return base::Error();
  }
  bool empty() const { return out_.empty(); }
  // Writes every queued message; the queue is empty afterwards either way.
  base::Error Flush(Socket& socket);

 private:
  // Chunks the body that follows out_[start, start + 2) to the end and closes the message.
  void Frame(size_t start);

  std::vector<uint8_t> out_;
};

}  // namespace graphd::server
