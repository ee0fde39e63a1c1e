#include "graphd/server/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/format.h"

namespace graphd::server {

HangupWatcher::Watch::~Watch() {
  if (owner_ != nullptr) owner_->Remove(fd_);
}

base::Result<std::unique_ptr<HangupWatcher>> HangupWatcher::Start() {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return base::Errorf("epoll_create1: %s", std::strerror(errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    ::close(epoll_fd);
    return base::Errorf("eventfd: %s", std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    ::close(wake_fd);
    ::close(epoll_fd);
    return base::Errorf("epoll_ctl: %s", std::strerror(errno));
  }
  std::unique_ptr<HangupWatcher> w(new HangupWatcher(epoll_fd, wake_fd));
  w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  return w;
}

HangupWatcher::HangupWatcher(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

HangupWatcher::~HangupWatcher() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

HangupWatcher::Watch HangupWatcher::Add(int fd, base::CancelFunc cancel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    watched_[fd] = std::move(cancel);
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR are always reported
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Without the watch a statement still ends at its time-out; nothing else depends on it.
    std::lock_guard<std::mutex> lock(mu_);
    watched_.erase(fd);
    return Watch();
  }
  return Watch(this, fd);
}

void HangupWatcher::Remove(int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  watched_.erase(fd);
}

void HangupWatcher::Loop() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) return;
      // One notice is enough: the descriptor leaves the set, the statement is cancelled.
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      base::CancelFunc cancel;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        cancel = std::move(it->second);
        watched_.erase(it);
      }
      cancel();
    }
  }
}

}  // namespace graphd::server
