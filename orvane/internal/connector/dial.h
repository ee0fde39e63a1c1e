// Dial: opens a socket to a database server, a TCP connection ("tcp", address "host:port") or a
// local one ("unix", address a socket path), within the caller's Context and the connect time
// limit. The socket comes back connected and non-blocking, ready for a racing Conn.
//
// TCP keep-alive probing is on with the platform's default timing, or off when `keepalive` is
// false. A connect that runs past `timeout` fails with an error that answers true to the time-out
// query; one cut short by the Context fails with the Context's error. Host names are looked up
// with `resolver` (Resolver::Default when null), within the Context as well.
//
// Thread safety: Dial may run on many threads at once.
#pragma once

#include <chrono>
#include <string>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/internal/connector/resolve.h"

namespace orvane::connector {

// `timeout` zero: no limit of its own beyond the Context.
base::Result<int> Dial(const base::Context& ctx, const std::string& network,
                       const std::string& address, std::chrono::nanoseconds timeout,
                       bool keepalive, const Resolver* resolver = nullptr);

// Splits "host:port" and "[v6]:port"; fails when the port is missing.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> SplitHostPort(const std::string& address);

}  // namespace orvane::connector
