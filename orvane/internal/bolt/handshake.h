// Connect: turns a freshly opened socket into a logged-in Bolt connection. It sends the magic and
// the four version proposals in one 20-byte write, reads the 4-byte answer, recognises an HTTP
// server on the port, runs the manifest negotiation when the server asks for it, makes the
// connection object of the agreed major version over a buffered view of the socket, and runs that
// connection's own Connect (hello and log-in). Every read and write obeys the caller's Context.
// Failures of the socket exchange are also told to the connection error listener (OnDialError).
//
// Ownership of the socket: `socket` stays the caller's, and is the caller's to close, while the
// exchange fails before a connection object exists (it may then hold the buffered view of the
// socket). Once the object exists it owns the stream, and a failed log-in closes the object.
//
// Thread safety: Connect runs on the caller's thread and holds no state between calls; the
// tables are constant.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/racing/conn.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

// A range of versions: `minor` - `back` up to `minor` of `major`. On the wire: 00 back minor major.
struct protocolVersion {
  uint8_t major;
  uint8_t minor;
  uint8_t back;
};

// Makes the not yet connected connection object of one major version over `stream`.
using NewConnectionFunc = std::function<std::shared_ptr<internal::db::Connection>(
    const std::string& server_name, std::unique_ptr<racing::Conn> stream,
    internal::db::ConnectionErrorListener* listener, std::shared_ptr<log::Logger> logger,
    std::shared_ptr<log::BoltLogger> bolt_logger)>;

// The connection classes by major version. An agreed major without a class is refused like an
// unknown one.
using ConnectionClasses = std::map<int, NewConnectionFunc>;

// The classes this client has: 4 (4.2 to 4.4), 5 (5.0 to 5.8) and 6 (6.0).
ConnectionClasses ClientConnectionClasses();

struct HandshakeOptions {
  internal::db::ReAuthToken auth;
  std::string user_agent;
  std::optional<internal::db::RoutingContext> routing_context;
  internal::db::NotificationConfig notification_config;
  internal::db::ConnectionErrorListener* listener = nullptr;  // may be null
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<log::BoltLogger> bolt_logger;  // may be null
  // Bytes of the connection's read buffer; 1 or more buffers reads (at least 16 bytes), 0 or
  // less reads straight from the socket.
  int read_buffer_size = 0;
};

base::Result<std::shared_ptr<internal::db::Connection>> Connect(
    const base::Context& ctx, const std::string& server_name, std::unique_ptr<racing::Conn>& socket,
    const HandshakeOptions& options, const ConnectionClasses& classes);

// Reads one handshake varint byte by byte (at most 10 bytes); `raw` receives the bytes read, also
// on failure.
base::Result<uint64_t> readVarInt(const base::Context& ctx, racing::Conn& conn,
                                  std::vector<uint8_t>& raw);

// The client's choice among the offered ranges, by its own order of preference; none when
// nothing fits.
std::optional<protocolVersion> selectProtocol(std::span<const protocolVersion> offered);

}  // namespace orvane::bolt
