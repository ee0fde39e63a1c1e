// Dial: opens a socket to a database server, a TCP connection ("tcp", address "host:port") or a
// local one ("unix", address a socket path), within the caller's Context and the connect time
// limit. The socket comes back connected and non-blocking, ready for a racing Conn.
//
// TCP keep-alive probing is on with the platform's default timing, or off when `keepalive` is
// false. A connect that runs past `timeout` fails with an error that answers true to the time-out
// query; one cut short by the Context fails with the Context's error. Name resolution uses the
// system resolver and is not bounded by the Context.
//
// Thread safety: Dial may run on many threads at once.
#pragma once

#include <chrono>
#include <string>

#include "libs/base/context.h"
#include "libs/base/result.h"

namespace orvane::connector {

// `timeout` zero: no limit of its own beyond the Context.
base::Result<int> Dial(const base::Context& ctx, const std::string& network,
                       const std::string& address, std::chrono::nanoseconds timeout,
                       bool keepalive);

// Splits "host:port" and "[v6]:port"; fails when the port is missing.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> SplitHostPort(const std::string& address);

}  // namespace orvane::connector
