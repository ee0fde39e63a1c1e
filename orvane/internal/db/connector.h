// Connector: the settings the driver gives the code that opens connections, and NewConnectFunc,
// which binds them into the pool's ConnectFunc.
//
// The implementation lives in orvane/internal/connector, which defines NewConnectFunc: it dials
// `Network`, runs TLS unless SkipEncryption (without certificate checks when SkipVerify), the
// protocol handshake and the log-in. Binding opens nothing.
//
// Thread safety: the record is read-only once bound; the returned function may be called from any
// thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvane/config/config.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/log/log.h"

namespace orvane::internal::db {

struct Connector {
  bool SkipEncryption = false;  // no TLS
  bool SkipVerify = false;      // TLS without certificate verification
  std::shared_ptr<log::Logger> Log;
  std::string LogId;
  // Sent in the log-in of routing drivers; absent for fixed-address drivers.
  std::optional<db::RoutingContext> RoutingContext;
  std::string Network = "tcp";  // "tcp" or "unix"
  std::shared_ptr<const config::Config> Config;
};

// Defined by orvane/internal/connector.
ConnectFunc NewConnectFunc(Connector connector);

}  // namespace orvane::internal::db
