/*
 * Opens a connected, non-blocking stream socket for Connector. Dial turns the timeout into an
 * absolute limit and takes either the Unix-socket path or the TCP path. DialTcp splits host and
 * port, resolves them, and tries each address in turn with keep-alive and no-delay set. ConnectFd
 * starts the connect, waits for writability through a Poller within the Context and the limit, and
 * then reads the socket's pending error. Failures become SocketErrors naming the operation and the
 * address, except Context errors, which pass through unchanged so callers can compare them with
 * ctx.Err().
 */
#include "orvane/internal/connector/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "libs/base/format.h"
#include "orvane/internal/racing/conn.h"
#include "orvane/internal/racing/poller.h"

namespace orvane::connector {

namespace {

using racing::SocketError;

// Connects the non-blocking fd to addr, waiting for the Context or the limit.
base::Error ConnectFd(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len,
                      const std::string& op, const std::string& address,
                      base::Clock::time_point limit) {
  if (::connect(fd, addr, len) == 0) return {};
  // EINPROGRESS and EINTR mean the connect carries on in the background; any other errno fails at
  // once.
  if (errno != EINPROGRESS && errno != EINTR) return base::Make<SocketError>(op, address, errno);
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<racing::Poller> poller, racing::Poller::New());
  // Writability marks the end of the attempt whether it succeeded or failed; the outcome is read
  // from SO_ERROR below.
  if (base::Error err = poller->Wait(ctx, fd, POLLOUT, limit)) {
    // Cancellation or the Context's own deadline takes precedence over the connect limit, so the
    // caller sees ctx's error.
    if (ctx.Err()) return ctx.Err();
    // The connect time limit.
    if (err == base::DeadlineExceeded()) return base::Make<SocketError>(op, address, ETIMEDOUT);
    return err;
  }
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  // If getsockopt itself fails, its errno stands in as the connect error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) so_error = errno;
  if (so_error != 0) return base::Make<SocketError>(op, address, so_error);
  return {};
}

int NewSocket(int family) {
  // Non-blocking so that ConnectFd can wait with a limit; close-on-exec so that child processes do
  // not inherit the socket.
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

base::Result<int> DialUnix(const base::Context& ctx, const std::string& path,
                           base::Clock::time_point limit) {
  const std::string op = "dial unix";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must leave room for the terminating zero that addr{} supplies; an empty path is
  // refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Make<SocketError>(op, path, "invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = NewSocket(AF_UNIX);
  if (fd < 0) return base::Make<SocketError>(op, path, errno);
  if (base::Error err = ConnectFd(ctx, fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                  op, path, limit)) {
    ::close(fd);
    return err;
  }
  return fd;
}

base::Result<int> DialTcp(const base::Context& ctx, const std::string& address,
                          base::Clock::time_point limit, bool keepalive,
                          const Resolver& resolver) {
  const std::string op = "dial tcp";
  KIV_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  base::Result<std::vector<ResolvedAddress>> found = resolver.Resolve(ctx, hp.host, hp.port);
  if (!found.ok()) {
    // A resolver failure caused by the Context comes back unchanged; any other becomes a
    // SocketError carrying the resolver's message.
    if (found.error() == ctx.Err()) return found.error();
    return base::Make<SocketError>(op, address, found.error().Message());
  }

  // Each resolved address in turn; the first failure is the one reported.
  base::Error first_err;
  for (const ResolvedAddress& ra : *found) {
    // Checked before each attempt so that a cancelled dial does not go on to the next address.
    if (ctx.Err()) return ctx.Err();
    int fd = NewSocket(ra.family);
    if (fd < 0) {
      if (!first_err) first_err = base::Make<SocketError>(op, address, errno);
      continue;
    }
    const int on = keepalive ? 1 : 0;
    const int nodelay = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    base::Error err = ConnectFd(ctx, fd, reinterpret_cast<const sockaddr*>(&ra.addr), ra.len, op,
                                address, limit);
    if (!err) return fd;
    ::close(fd);
    // A Context error ends the loop; any other failure moves on, e.g. a refused IPv6 address
    // followed by a reachable IPv4 one returns the IPv4 socket.
    if (err == ctx.Err()) return err;
    if (!first_err) first_err = err;
  }
  // An empty resolution leaves first_err unset, so 'no address found' is reported instead.
  if (!first_err) first_err = base::Make<SocketError>(op, address, "no address found");
  return first_err;
}

}  // namespace

// Splits at the only colon or after a bracketed host: '[::1]:80' gives '::1' and '80', and 'db:80'
// gives 'db' and '80'. 'a:b:80' is refused as having too many colons and 'db' as lacking a port.
// The port text is not checked further.
base::Result<HostPort> SplitHostPort(const std::string& address) {
  auto missing = [&](const char* why) { return base::Errorf("address %s: %s", address, why); };
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return missing("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return missing("missing port in address");
    }
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missing("missing port in address");
  if (address.find(':') != colon) return missing("too many colons in address");
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

base::Result<int> Dial(const base::Context& ctx, const std::string& network,
                       const std::string& address, std::chrono::nanoseconds timeout,
                       bool keepalive, const Resolver* resolver) {
  if (base::Error err = ctx.Err()) return err;
  // Zero or negative timeouts mean no limit, and so do timeouts of a century or more, which keeps
  // now() + timeout within the clock's range.
  const base::Clock::time_point limit =
      timeout > std::chrono::nanoseconds::zero() && timeout < std::chrono::hours(24 * 365 * 100)
          ? base::Clock::now() + timeout
          : racing::kNoLimit;
  if (network == "unix") return DialUnix(ctx, address, limit);
  if (network == "tcp") {
    return DialTcp(ctx, address, limit, keepalive, resolver ? *resolver : Resolver::Default());
  }
  // Any network other than "unix" or "tcp" is refused before a socket is made.
  return base::Errorf("dial %s: unknown network %s", address, network);
}

}  // namespace orvane::connector
