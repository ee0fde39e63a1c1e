// The Bolt connection of protocol version 3.0 (NewBolt3): the Connection contract without
// database selection, and without pipelining. Every operation writes its requests and reads the
// replies it needs at once, in order; a query asks for its whole result with PULL_ALL, and one
// result at a time is open on the connection (the current stream). Running another query, or
// beginning a transaction, first reads the rest of the open result into its own records; commit
// and rollback drop it.
//
// What version 3 lacks is refused before anything is sent (databases in routing requests,
// impersonation, notification filters, credentials per session) or left out (routing context in
// HELLO, hints, telemetry, home-database pinning). Date-times always travel in the legacy forms.
//
// States are those of every connection class (ready 0, streaming 1, in transaction 2, streaming in
// transaction 3, failed 4, dead 5, unauthorized 6). A server FAILURE leaves the connection failed
// until a reset, and the error listener hears of it; read, write, decoding and encoding errors
// leave it dead and the listener hears nothing of them.
//
// Thread safety: one user at a time (the pool lends it to one borrower). Only ResetAuth may be
// called from other threads at any time; its flag is atomic.
#pragma once

#include <memory>
#include <string>

#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/racing/conn.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

// The connection of major version 3 over `conn` (the socket after the handshake, with its read
// buffer), not yet connected. `listener` (may be null) outlives the connection; `logger` may be
// null (lines are dropped), `bolt_logger` may be null (no protocol trace).
std::shared_ptr<internal::db::Connection> NewBolt3(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger);

}  // namespace orvane::bolt
