#include "orvane/internal/racing/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "orvane/internal/racing/poller.h"

namespace orvane::racing {

namespace {

class SocketConn : public Conn {
 public:
  SocketConn(int fd, std::string address, std::shared_ptr<Poller> poller)
      : fd_(fd), address_(std::move(address)), poller_(std::move(poller)) {}
  ~SocketConn() override { ::close(fd_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf,
                            base::Clock::time_point limit) override {
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    KIV_RETURN_IF_ERROR(CheckBeforeCall(ctx, limit));
    if (buf.empty()) return size_t{0};
    // A read that nothing but Close can end blocks in the receive call itself (Close's shutdown
    // wakes it): one system call where waiting in poll first takes two.
    const bool block = limit == kNoLimit && !ctx.CanEnd();
    // Right after a write the answer cannot have arrived yet: wait first rather than make a
    // receive call that is sure to find nothing.
    if (wrote_.exchange(false, std::memory_order_relaxed) && !block) {
      KIV_RETURN_IF_ERROR(poller_->Wait(ctx, fd_, POLLIN, limit));
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), block ? 0 : MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Closed(errorutil::EndOfStream());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Closed(base::Make<SocketError>("read", address_, errno));
      }
      KIV_RETURN_IF_ERROR(poller_->Wait(ctx, fd_, POLLIN, limit));
    }
  }

  base::Error Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    KIV_RETURN_IF_ERROR(CheckBeforeCall(ctx, kNoLimit));
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Closed(base::Make<SocketError>("write", address_, errno));
      }
      KIV_RETURN_IF_ERROR(poller_->Wait(ctx, fd_, POLLOUT, kNoLimit));
    }
    wrote_.store(true, std::memory_order_relaxed);
    return {};
  }

  bool PeerHasClosed() override {
    if (closed_.load(std::memory_order_acquire)) return true;
    uint8_t byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  base::Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    poller_->Interrupt();
    if (::shutdown(fd_, SHUT_RDWR) < 0 && errno != ENOTCONN) {
      return base::Make<SocketError>("close", address_, errno);
    }
    return {};
  }

  std::string RemoteAddress() const override { return address_; }

 private:
  // A failure or end of stream; after Close it is reported as the use of a closed connection.
  base::Error Closed(base::Error err) const {
    return closed_.load(std::memory_order_acquire) ? ClosedError() : err;
  }

  const int fd_;
  const std::string address_;
  const std::shared_ptr<Poller> poller_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> wrote_{false};  // a write came after the last read
};

// The descriptor in blocking mode: every call that must not block says so with MSG_DONTWAIT,
// and a read that may block without limit does so in the call itself.
base::Error SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return base::Make<SocketError>("fcntl", "", errno);
  }
  return {};
}

}  // namespace

base::Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return base::Make<SocketError>("fcntl", "", errno);
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> NewSocketConn(int fd, std::string address) {
  base::Error err = SetBlocking(fd);
  base::Result<std::shared_ptr<Poller>> poller =
      err ? base::Result<std::shared_ptr<Poller>>(err) : Poller::New();
  if (!poller.ok()) {
    ::close(fd);
    return poller.error();
  }
  return std::unique_ptr<Conn>(
      std::make_unique<SocketConn>(fd, std::move(address), std::move(*poller)));
}

}  // namespace orvane::racing
