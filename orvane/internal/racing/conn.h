// Conn: a byte stream to a database server whose every read and write obeys the caller's Context.
//
// A Conn blocks its caller, never a thread of its own: the operation is tried at once and, when
// it would block, the caller waits with poll for the socket, the end of the Context (its deadline,
// or a wake-up registered with Context::AfterFunc when it is cancelled) or the read's own time
// limit, whichever comes first. When the Context has ended (or its deadline has passed) before
// the call, no socket call is made and the Context's error comes back: base::Canceled() or
// base::DeadlineExceeded(). A passed read limit also gives base::DeadlineExceeded().
//
// Implementations: TCP and local sockets (socket.h), TLS over either (tls.h), a read buffer in
// front of another Conn (buffered.h), and the in-memory sockets of the tests.
//
// Thread safety: one reader and one writer at a time (the connection's user). Close may be called
// from any thread, any number of times; it ends a read or write that is waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::racing {

// The read limit that adds nothing to the Context's own deadline.
inline constexpr base::Clock::time_point kNoLimit = base::Clock::time_point::max();

class Conn {
 public:
  virtual ~Conn() = default;

  // One read of at most buf.size() bytes: the count read (at least 1), errorutil::EndOfStream()
  // when the peer closed the stream, or the failure. `limit` is a time limit of this read on top
  // of the Context's deadline.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf,
                                    base::Clock::time_point limit) = 0;
  // Writes all of data (any number of system calls, no other write in between); an error when
  // that fails or the Context ends first, in which case an unknown part may have been written.
  virtual base::Error Write(const base::Context& ctx, std::span<const uint8_t> data) = 0;
  // Closes the stream; later reads and writes fail. Idempotent: only the first call can fail.
  virtual base::Error Close() = 0;
  // True when the peer is known to have ended the stream (or it has failed) although nothing
  // has been read from it: a look that neither blocks nor consumes anything. False when that is
  // not known, bytes waiting to be read included. Streams that cannot tell answer false.
  virtual bool PeerHasClosed() { return false; }
  // The bytes already received and not yet read (a read buffer's content): a look that makes no
  // call and never waits. The view stays valid and unchanged until the next Read. Streams without
  // such a buffer answer empty.
  virtual std::span<const uint8_t> Buffered() { return {}; }
  // Drops the first n bytes of Buffered() (n at most its size) as a Read of them would, without
  // moving or overwriting any byte, so views from Buffered() stay valid until the next Read.
  virtual void Discard(size_t n) { (void)n; }
  // The peer's address as the stream was opened ("host:port" or a socket path), for error texts.
  virtual std::string RemoteAddress() const = 0;
};

// "use of closed network connection": the Conn was closed before or during the call.
const base::Error& ClosedError();

// "unexpected EOF": the stream ended inside a read that had already received some bytes.
const base::Error& UnexpectedEndOfStream();

// Reads until buf is full. An end of stream before that is errorutil::EndOfStream() when no byte
// came and UnexpectedEndOfStream() when some did.
base::Error ReadFull(const base::Context& ctx, Conn& conn, std::span<uint8_t> buf,
                     base::Clock::time_point limit = kNoLimit);

// A failed system call on a socket: "<op> <address>: <reason>".
class SocketError : public base::ErrorObject, public errorutil::NetError {
 public:
  SocketError(std::string op, std::string address, int error_number);
  SocketError(std::string op, std::string address, std::string reason);
  std::string Op;
  std::string Address;
  int Errno = 0;  // 0 when the failure has no system error number (TLS)
  std::string Reason;

  std::string Message() const override;
  bool Timeout() const override;
  bool Temporary() const override { return false; }
};

}  // namespace orvane::racing
