// HangupWatcher: notices that the peer of a connection has gone while its thread is busy running a
// statement (and so not reading), and cancels that statement's Context.
//
// One thread waits on an epoll set of the sockets being watched. A session adds its socket once
// for the life of the connection (Add returns a Watch object; destroying it, before the socket
// closes, ends the watch) and arms the watch with a statement's cancel function for the time the
// statement runs, so a statement costs no epoll call. The statement then sees its Context end
// between rows or in a lock wait; a hang-up noticed while no statement ran cancels the next one
// as soon as it arms the watch.
//
// Thread safety: Add and the Watch objects may be used from any thread; one Watch is armed and
// disarmed by one thread at a time.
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

    // Calls `cancel` (once, on the watcher's thread, or here when the peer has already gone)
    // when the peer hangs up before Disarm.
    void Arm(base::CancelFunc cancel);
    void Disarm();

   private:
    HangupWatcher* owner_ = nullptr;
    int fd_ = -1;
  };

  static base::Result<std::unique_ptr<HangupWatcher>> Start();
  ~HangupWatcher();  // stops the thread; every Watch must have ended

  // Watches `fd` until the returned Watch ends; an unarmed watch only remembers a hang-up. A
  // watch that could not be added (never expected) cancels nothing: statements then end at
  // their time-out.
  Watch Add(int fd);

 private:
  HangupWatcher(int epoll_fd, int wake_fd);
  void Loop();
  void Remove(int fd);
  void Arm(int fd, base::CancelFunc cancel);
  void Disarm(int fd);

  struct Entry {
    base::CancelFunc cancel;  // empty while no statement runs
    bool hung_up = false;
  };

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd that ends Loop
  std::mutex mu_;
  std::map<int, Entry> watched_;
  std::thread thread_;
};

}  // namespace graphd::server
