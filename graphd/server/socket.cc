#include "graphd/server/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/base/format.h"
#include "libs/base/strconv.h"

namespace graphd::server {

const base::Error& TimedOut() {
  static const base::Error kTimedOut = base::New("i/o timeout");
  return kTimedOut;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Socket::Wait(short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return TimedOut();
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return base::Error();  // ready, or an error the next call reports
    if (rc < 0 && errno != EINTR) return base::Errorf("poll: %s", std::strerror(errno));
  }
}

base::Error Socket::WaitReadable(Deadline deadline) { return Wait(POLLIN, deadline); }

base::Result<size_t> Socket::AwaitSome(void* out, size_t n, Clock::time_point deadline) {
  using std::chrono::microseconds;
  for (;;) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return TimedOut();
    // The time-out set last is kept while it ends the call no more than a millisecond after the
    // deadline and no sooner than a second before it (or than the deadline itself): a wait to a
    // far deadline then only wakes early now and again, and a connection whose waits alternate
    // between two limits (a transaction's and the idle one) does not set it for each.
    const Clock::duration soonest = std::min<Clock::duration>(left, std::chrono::seconds(1));
    if (receive_timeout_ > left + std::chrono::milliseconds(1) || receive_timeout_ < soonest) {
      const int64_t us = std::max<int64_t>(std::chrono::ceil<microseconds>(left).count(), 1);
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(std::min<int64_t>(us / 1000000, int64_t{1} << 30));
      tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return base::Errorf("setsockopt: %s", std::strerror(errno));
      }
      receive_timeout_ = microseconds(us);
    }
    const ssize_t got = ::recv(fd_, out, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return base::New("EOF");
    // EAGAIN: the receive time-out passed; the loop looks at the deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Errorf("read: %s", std::strerror(errno));
    }
  }
}

base::Error Socket::ReadFull(void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    KIV_ASSIGN_OR_RETURN(size_t got, ReadSome(p, n));
    p += got;
    n -= got;
  }
  return base::Error();
}

base::Result<size_t> Socket::ReadSome(void* out, size_t n) {
  for (;;) {
    // With a deadline the read is tried first and waited for only when nothing is there yet:
    // bytes are usually already waiting, and a poll before each read would cost a call.
    ssize_t got = ::recv(fd_, out, n, read_deadline_ ? MSG_DONTWAIT : 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return base::New("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN && read_deadline_) {
      KIV_RETURN_IF_ERROR(Wait(POLLIN, read_deadline_));
      continue;
    }
    if (errno == EAGAIN) continue;  // the receive time-out AwaitSome left: no deadline here
    return base::Errorf("read: %s", std::strerror(errno));
  }
}

base::Error Socket::WriteAll(const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // Tried first like a read; a full send buffer is waited for up to the deadline.
    ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL | (write_deadline_ ? MSG_DONTWAIT : 0));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && write_deadline_) {
        KIV_RETURN_IF_ERROR(Wait(POLLOUT, write_deadline_));
        continue;
      }
      return base::Errorf("write: %s", std::strerror(errno));
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return base::Error();
}

void Socket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Errorf("address %s: missing port", address);
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = base::ParseInt(address.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) {
    return base::Errorf("address %s: invalid port", address);
  }
  return std::make_pair(host, static_cast<int>(*port));
}

base::Result<Listener> Listen(const std::string& address) {
  KIV_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  auto [host, port] = host_port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return base::Errorf("listen %s: %s", address, gai_strerror(rc));
  base::Error last = base::Errorf("listen %s: no address", address);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      last = base::Errorf("listen %s: %s", address, std::strerror(errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int bound_port = bound.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    return Listener{fd, bound_port};
  }
  ::freeaddrinfo(found);
  return last;
}

}  // namespace graphd::server
