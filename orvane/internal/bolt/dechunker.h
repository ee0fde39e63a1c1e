// dechunker: the receiving half of Bolt's chunked framing, and the mapping of socket failures to
// the client's time-out and cancellation errors.
//
// dechunkMessage reads one whole message: chunks of a 2-byte big-endian size and that many bytes,
// ended by an empty chunk; empty chunks between messages (the server's keep-alives) are skipped.
// Every single read (each header, each chunk body) may take at most `read_timeout` on top of the
// caller's Context; a negative value sets no limit of its own. What a server sends is bounded: a
// message that would grow past `max_message` bytes is refused with a ProtocolError before its
// bytes are read, so a peer can make the client hold no more than that.
//
// Bytes the Conn already holds in its read buffer (Conn::Buffered) are taken from there without a
// read call; a message of one chunk that lies whole in that buffer is returned as a view into it.
// Any other message is joined in the receive buffer, which belongs to the connection and only
// grows (by replacement, to the need plus 4096 bytes or twice its size, whichever is more, never
// past the limit plus 4096). Either way the returned message is valid until the next message is
// read.
//
// Used by one task at a time (the connection's user).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/internal/racing/conn.h"

namespace orvane::bolt {

// The largest message a connection accepts by default.
inline constexpr size_t kDefaultMaxMessage = size_t{256} << 20;

base::Result<std::span<const uint8_t>> dechunkMessage(const base::Context& ctx, racing::Conn& conn,
                                                      std::vector<uint8_t>& buf,
                                                      std::chrono::nanoseconds read_timeout,
                                                      size_t max_message = kDefaultMaxMessage);

// A failed read as the caller sees it: the Context's deadline or any error reporting a time-out
// becomes ConnectionReadTimeout (with the caller's context and the read time limit), the
// cancellation ConnectionReadCanceled; anything else stays as it is.
base::Error processReadError(const base::Error& err, const base::Context& ctx,
                             std::chrono::nanoseconds read_timeout);
// The same for writes: ConnectionWriteTimeout, ConnectionWriteCanceled.
base::Error processWriteError(const base::Error& err, const base::Context& ctx);

// Closes the socket when err is exactly one of the four time-out and cancellation errors above
// (the raced operation may have moved an unknown number of bytes, so the stream is unusable). A
// failing close gives the combination of both errors; every other case gives none.
base::Error handleTerminatedContextError(const base::Error& err, racing::Conn& conn);

}  // namespace orvane::bolt
