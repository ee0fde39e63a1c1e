// HangupWatcher: notices that the peer of a connection has gone while its thread is busy running a
// statement (and so not reading), and cancels that statement's Context.
//
// One thread waits on an epoll set of the sockets being watched. A session watches its socket
// for the time a statement runs (Watch returns a Watch object; destroying it ends the watch) and
// the statement then sees its Context end between rows or in a lock wait.
//
// Thread safety: Watch and the Watch objects may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/base/context.h"
#include "libs/base/result.h"

namespace graphd::server {

class HangupWatcher {
 public:
  // Ends a watch when destroyed.
  class Watch {
   public:
    Watch() = default;
    Watch(HangupWatcher* owner, int fd) : owner_(owner), fd_(fd) {}
    Watch(Watch&& other) noexcept : owner_(other.owner_), fd_(other.fd_) { other.owner_ = nullptr; }
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    HangupWatcher* owner_ = nullptr;
    int fd_ = -1;
  };

  static base::Result<std::unique_ptr<HangupWatcher>> Start();
  ~HangupWatcher();  // stops the thread; every Watch must have ended

  // Calls `cancel` (once, on the watcher's thread) when the peer of `fd` hangs up before the
  // returned Watch ends.
  Watch Add(int fd, base::CancelFunc cancel);

 private:
  HangupWatcher(int epoll_fd, int wake_fd);
  void Loop();
  void Remove(int fd);

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd that ends Loop
  std::mutex mu_;
  std::map<int, base::CancelFunc> watched_;
  std::thread thread_;
};

}  // namespace graphd::server
