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

#include <cstdint>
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
    Watch(HangupWatcher* owner, uint64_t id) : owner_(owner), id_(id) {}
    Watch(Watch&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Watch& operator=(Watch&&) = delete;
    ~Watch();

    // Calls `cancel` (once, on the watcher's thread, or here when the peer has already gone)
    // when the peer hangs up before Disarm.
    void Arm(base::CancelFunc cancel);
    void Disarm();

   private:
    HangupWatcher* owner_ = nullptr;
    uint64_t id_ = 0;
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
  void Remove(uint64_t id);
  void Arm(uint64_t id, base::CancelFunc cancel);
  void Disarm(uint64_t id);

  // Watches are keyed by an id of their own, not the descriptor: a descriptor number is reused
  // as soon as its connection closes, and a notice still in flight must not reach the next one.
  struct Entry {
    int fd;
    base::CancelFunc cancel;  // empty while no statement runs
    bool hung_up = false;
  };

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd that ends Loop
  std::mutex mu_;
  uint64_t next_id_ = 1;  // 0 is the wake-up descriptor
  std::map<uint64_t, Entry> watched_;
  std::thread thread_;
};

}  // namespace graphd::server
