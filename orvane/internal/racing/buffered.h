// NewBufferedConn: a Conn with a read buffer in front of another one, so that the many small
// reads of the framing (2-byte chunk headers, short bodies) cost one socket read per burst of
// messages. A read served from the buffer makes no socket call and does not look at the Context;
// a read at least as large as the buffer bypasses it. Buffered shows the bytes held and Discard
// drops them, so a reader can take a whole message from the buffer in place. Writes and Close go
// straight through.
//
// Thread safety: as Conn.
#pragma once

#include <cstddef>
#include <memory>

#include "orvane/internal/racing/conn.h"

namespace orvane::racing {

// size 0 (or less than 16) gives the inner Conn back unbuffered.
std::unique_ptr<Conn> NewBufferedConn(std::unique_ptr<Conn> inner, size_t size);

}  // namespace orvane::racing
