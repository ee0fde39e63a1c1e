// The pipelined Bolt connections of protocol versions 4.2 to 4.4 (NewBolt4), 5.0 to 5.8
// (NewBolt5) and 6.0 (NewBolt6): one implementation of the Connection and DatabaseSelector
// contracts whose requests go through a messageQueue, with a per-version policy where the versions
// differ (credentials in HELLO or in LOGON, "bolt_agent", the "utc" patch, re-authentication,
// telemetry, the notification keys, impersonation, the routing-table request, the hints read).
//
// States (shared by every connection class): ready 0, streaming 1, in transaction 2, streaming in
// transaction 3, failed 4, dead 5, unauthorized 6. A connection is made unauthorized by the
// handshake, which then calls Connect (HELLO, LOGON, the server's hints). A server FAILURE leaves
// it failed until a reset; an I/O, framing, decoding or encoding error, a protocol violation or
// a fatal failure leaves it dead for good. The first error since the last reset is sticky and
// returned by every later operation that checks the state.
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

// The connection of major version 4, 5 or 6 over `conn` (the socket after the handshake, with its
// read buffer), not yet connected. `listener` (may be null) outlives the connection; `logger` may
// be null (lines are dropped), `bolt_logger` may be null (no protocol trace).
std::shared_ptr<internal::db::Connection> NewBolt4(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger);
std::shared_ptr<internal::db::Connection> NewBolt5(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger);
std::shared_ptr<internal::db::Connection> NewBolt6(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger);

}  // namespace orvane::bolt
