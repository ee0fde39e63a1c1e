/*
 * Holds the shared stream errors, ReadFull's loop over single reads, and the text and timeout test
 * of SocketError. ReadFull keeps calling Conn::Read on the unfilled rest of the buffer and tells
 * an end of stream before any byte from one in the middle.
 */
#include "orvane/internal/racing/conn.h"

#include <cerrno>
#include <cstring>

namespace orvane::racing {

const base::Error& ClosedError() {
  // Built once on first use and then handed out as the same object on every call.
  static const base::Error err = base::New("use of closed network connection");
  return err;
}

const base::Error& UnexpectedEndOfStream() {
  static const base::Error err = base::New("unexpected EOF");
  return err;
}

// An empty buf returns no error without calling Read. The loop relies on each successful Read
// giving at least one byte, as Conn promises.
base::Error ReadFull(const base::Context& ctx, Conn& conn, std::span<uint8_t> buf,
                     base::Clock::time_point limit) {
  size_t got = 0;
  while (got < buf.size()) {
    base::Result<size_t> n = conn.Read(ctx, buf.subspan(got), limit);
    if (!n.ok()) {
      // With a 2-byte buf, one byte read and then an end of stream gives UnexpectedEndOfStream; an
      // end of stream before any byte comes back unchanged.
      if (n.error() == errorutil::EndOfStream() && got > 0) return UnexpectedEndOfStream();
      return n.error();
    }
    got += *n;
  }
  return {};
}

SocketError::SocketError(std::string op, std::string address, int error_number)
    : Op(std::move(op)),
      Address(std::move(address)),
      Errno(error_number),
      Reason(std::strerror(error_number)) {}

SocketError::SocketError(std::string op, std::string address, std::string reason)
    : Op(std::move(op)), Address(std::move(address)), Reason(std::move(reason)) {}

// Gives "write /tmp/kiv.sock: reason"; an empty Address leaves the op and reason only.
std::string SocketError::Message() const {
  std::string out = Op;
  if (!Address.empty()) out += " " + Address;
  return out + ": " + Reason;
}

// Only ETIMEDOUT counts, so errors made from a text reason, with Errno 0, are never timeouts.
bool SocketError::Timeout() const { return Errno == ETIMEDOUT; }

}  // namespace orvane::racing
