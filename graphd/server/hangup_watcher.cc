#include "graphd/server/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/format.h"
#include "libs/base/spin_lock.h"

namespace graphd::server {

HangupWatcher::Watch::~Watch() {
  if (owner_ != nullptr) owner_->Remove(id_);
}

void HangupWatcher::Watch::Arm(base::CancelFunc cancel) {
  if (owner_ != nullptr) owner_->Arm(id_, std::move(cancel));
}

void HangupWatcher::Watch::Disarm() {
  if (owner_ != nullptr) owner_->Disarm(id_);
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
  ev.data.u64 = 0;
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

HangupWatcher::Watch HangupWatcher::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR are always reported
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Without the watch a statement still ends at its time-out; nothing else depends on it.
    return Watch();
  }
  watched_[id].fd = fd;
  return Watch(this, id);
}

void HangupWatcher::Remove(uint64_t id) {
  // Under the lock, so the watcher's thread never touches the descriptor once it may be closed.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  if (!it->second.hung_up) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
}

// Arm and Disarm run around every statement of every session, each holding the lock for a
// lookup: a thread waiting for it spins and yields rather than sleeps.
void HangupWatcher::Arm(uint64_t id, base::CancelFunc cancel) {
  {
    base::LockSpinning(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    if (!it->second.hung_up) {
      it->second.cancel = std::move(cancel);
      return;
    }
  }
  cancel();  // the peer left before this statement began
}

void HangupWatcher::Disarm(uint64_t id) {
  base::LockSpinning(mu_);
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  auto it = watched_.find(id);
  if (it != watched_.end()) it->second.cancel = nullptr;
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
      const uint64_t id = events[i].data.u64;
      if (id == 0) return;
      // One notice is enough: the descriptor leaves the set (its watch stays until the session
      // ends it) and the running statement, or the next one to arm the watch, is cancelled.
      base::CancelFunc cancel;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end() || it->second.hung_up) continue;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        it->second.hung_up = true;
        cancel = std::move(it->second.cancel);
        it->second.cancel = nullptr;
      }
      if (cancel) cancel();
    }
  }
}

}  // namespace graphd::server
