#include "orvane/internal/bolt/dechunker.h"

#include <algorithm>

#include "libs/base/format.h"
#include "orvane/db/errors.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane::bolt {

namespace {

template <typename T>
bool IsKind(const base::Error& err) {
  return dynamic_cast<const T*>(err.get()) != nullptr;
}

bool ReportsTimeout(const base::Error& err) {
  if (err == base::DeadlineExceeded()) return true;
  const auto* t = dynamic_cast<const errorutil::TimeoutReporter*>(err.get());
  return t != nullptr && t->Timeout();
}

// The size of the message at the start of bytes when it is one chunk that lies whole in bytes,
// with the empty chunk that ends it, and is within the limit; 0 otherwise.
size_t WholeOneChunkMessage(std::span<const uint8_t> bytes, size_t max_message) {
  if (bytes.size() < 4) return 0;
  const size_t size = size_t{bytes[0]} << 8 | bytes[1];
  if (size == 0 || size > max_message || bytes.size() - 4 < size) return 0;
  return bytes[2 + size] == 0 && bytes[3 + size] == 0 ? size : 0;
}

// Every other case than a one-chunk message whole in the read buffer (avail): the message is
// read, or joined in buf, chunk by chunk. Kept apart so that the usual case costs a few
// instructions.
[[gnu::noinline]] base::Result<std::span<const uint8_t>> dechunkInParts(
    const base::Context& ctx, racing::Conn& conn, std::vector<uint8_t>& buf,
    std::chrono::nanoseconds read_timeout, size_t max_message, std::span<const uint8_t> avail) {
  // Reads the stream only when the connection's read buffer lacks the bytes: the replies to a
  // batch of requests usually arrive in one burst, and then every header and body is taken from
  // the buffer in place, with no read call and no clock read for the time limit.
  auto read = [&](std::span<uint8_t> into) -> base::Error {
    const base::Clock::time_point limit =
        read_timeout.count() < 0 ? racing::kNoLimit : base::Clock::now() + read_timeout;
    base::Error err = racing::ReadFull(ctx, conn, into, limit);
    return err ? processReadError(err, ctx, read_timeout) : err;
  };
  size_t taken = 0;  // bytes of avail used, dropped from the buffer before each read and return
  auto left = [&] { return avail.size() - taken; };
  auto refill = [&](std::span<uint8_t> into) -> base::Error {
    conn.Discard(taken);
    taken = 0;
    base::Error err = read(into);
    avail = conn.Buffered();
    return err;
  };
  // A stream read of a chunk body takes the next chunk's header with it (the zero-size one ends
  // the message), so that an unbuffered stream costs one read per chunk.
  uint8_t header[2];
  bool have_header = false;
  size_t off = 0;
  for (;;) {
    if (!have_header) {
      if (left() >= sizeof header) {
        std::copy_n(avail.data() + taken, sizeof header, header);
        taken += sizeof header;
      } else if (base::Error err = refill(header)) {
        return err;
      }
    }
    have_header = false;
    const size_t size = size_t{header[0]} << 8 | header[1];
    if (size == 0) {
      if (off > 0) {
        conn.Discard(taken);
        return std::span<const uint8_t>(buf.data(), off);
      }
      continue;  // a keep-alive between messages
    }
    if (off + size > max_message) {
      return base::Error(base::Make<db::ProtocolError>(
          "", "", base::Sprintf("message exceeds the limit of %d bytes", max_message)));
    }
    if (off == 0 && left() >= size + sizeof header && avail[taken + size] == 0 &&
        avail[taken + size + 1] == 0) {
      // The same after keep-alives or after the header came from a read of the stream.
      const std::span<const uint8_t> msg = avail.subspan(taken, size);
      conn.Discard(taken + size + sizeof header);
      return msg;
    }
    if (off + size + sizeof header > buf.size()) {
      // Never more than the largest message needs, so the limit bounds the buffer too.
      std::vector<uint8_t> grown(
          std::min(std::max(off + size + 4096, 2 * buf.size()), max_message + 4096));
      std::copy_n(buf.begin(), off, grown.begin());
      buf.swap(grown);
    }
    if (left() >= size) {
      std::copy_n(avail.data() + taken, size, buf.data() + off);
      taken += size;
      off += size;
      continue;
    }
    if (base::Error err = refill(std::span<uint8_t>(buf.data() + off, size + sizeof header))) {
      return err;
    }
    off += size;
    std::copy_n(buf.data() + off, sizeof header, header);
    have_header = true;
  }
}

}  // namespace

base::Result<std::span<const uint8_t>> dechunkMessage(const base::Context& ctx, racing::Conn& conn,
                                                      std::vector<uint8_t>& buf,
                                                      std::chrono::nanoseconds read_timeout,
                                                      size_t max_message) {
  const std::span<const uint8_t> avail = conn.Buffered();
  // The usual case first: a message of one chunk, whole in the read buffer, is read where it lies.
  if (const size_t size = WholeOneChunkMessage(avail, max_message)) {
    conn.Discard(size + 4);
    return avail.subspan(2, size);
  }
  return dechunkInParts(ctx, conn, buf, read_timeout, max_message, avail);
}

base::Error processReadError(const base::Error& err, const base::Context& ctx,
                             std::chrono::nanoseconds read_timeout) {
  if (ReportsTimeout(err))
    return base::Make<errorutil::ConnectionReadTimeout>(ctx, read_timeout, err);
  if (err == base::Canceled()) return base::Make<errorutil::ConnectionReadCanceled>(err);
  return err;
}

base::Error processWriteError(const base::Error& err, const base::Context& ctx) {
  if (ReportsTimeout(err)) return base::Make<errorutil::ConnectionWriteTimeout>(ctx, err);
  if (err == base::Canceled()) return base::Make<errorutil::ConnectionWriteCanceled>(err);
  return err;
}

base::Error handleTerminatedContextError(const base::Error& err, racing::Conn& conn) {
  if (!IsKind<errorutil::ConnectionWriteCanceled>(err) &&
      !IsKind<errorutil::ConnectionWriteTimeout>(err) &&
      !IsKind<errorutil::ConnectionReadTimeout>(err) &&
      !IsKind<errorutil::ConnectionReadCanceled>(err)) {
    return {};
  }
  if (base::Error close_err = conn.Close()) return errorutil::CombineErrors(err, close_err);
  return {};
}

}  // namespace orvane::bolt
