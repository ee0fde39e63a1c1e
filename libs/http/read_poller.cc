#include "libs/http/read_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace http {

namespace asio = boost::asio;

namespace {
// Events taken per wake-up; more ready sockets make the set ready again at once.
constexpr int kBatch = 64;
}  // namespace

ReadPoller::ReadPoller(asio::io_context& ioc)
    : asio::execution_context::service(ioc), descriptor_(ioc.get_executor()) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return;
  boost::system::error_code ec;
  descriptor_.assign(epoll_fd_, ec);
  if (ec) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

ReadPoller::~ReadPoller() = default;

void ReadPoller::shutdown() {
  boost::system::error_code ec;
  descriptor_.close(ec);  // closes epoll_fd_ too
  epoll_fd_ = -1;
}

bool ReadPoller::Add(int fd, Reader* reader) {
  if (epoll_fd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = reader;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  ++sockets_;
  if (!armed_) Arm();
  return true;
}

void ReadPoller::Remove(int fd) {
  epoll_event ev{};
  if (epoll_fd_ >= 0) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);  // cannot fail here
  if (--sockets_ == 0 && armed_) {
    boost::system::error_code ec;
    descriptor_.cancel(ec);
  }
}

void ReadPoller::Arm() {
  armed_ = true;
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](const boost::system::error_code& ec) {
                           armed_ = false;
                           if (!ec) ServeReady();
                           // Cancelled when the last socket closed (one may have come since),
                           // or at shutdown, when the descriptor is gone.
                           if (sockets_ > 0 && epoll_fd_ >= 0) Arm();
                         });
}

// A reader reported here is alive: a reader stays alive until it has removed its socket, which it
// does on this thread, so never between the wait below and the calls after it.
void ReadPoller::ServeReady() {
  epoll_event events[kBatch];
  int n;
  do {
    n = ::epoll_wait(epoll_fd_, events, kBatch, 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) static_cast<Reader*>(events[i].data.ptr)->OnReadable();
}

}  // namespace http
