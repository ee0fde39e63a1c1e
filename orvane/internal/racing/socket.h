// NewSocketConn: a Conn over a connected TCP or local (unix) socket. Reads and writes are tried
// at once and wait in poll when they would block (see conn.h), except a read under a Context that
// can never end and with no time limit: it blocks in the receive call, which saves the poll call.
// Close shuts the socket down in both directions, which ends a read or write waiting on another
// thread; the descriptor itself is released when the Conn is destroyed, so a late call can never
// reach a reused descriptor.
//
// Thread safety: as Conn.
#pragma once

#include <memory>
#include <string>

#include "libs/base/result.h"
#include "orvane/internal/racing/conn.h"

namespace orvane::racing {

// Takes ownership of fd (closed on failure too). `address` names the peer in error texts.
base::Result<std::unique_ptr<Conn>> NewSocketConn(int fd, std::string address);

// Makes fd non-blocking (and close-on-exec).
base::Error SetNonBlocking(int fd);

}  // namespace orvane::racing
