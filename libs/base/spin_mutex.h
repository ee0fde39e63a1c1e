// SpinMutex: a mutex for data that many threads touch for a few instructions at a time (a list
// push, a short copy), with no condition variable waiting on it. It meets the standard Lockable
// requirements, so std::lock_guard and std::unique_lock take it.
//
// A waiter first watches the lock with plain loads and a pause between them, trying to take it
// only once it looks free, so that waiters do not take the lock's cache line from its holder. Then
// it yields the CPU between tries for up to a millisecond, for the reason LockSpinning gives
// (libs/base/spin_lock.h): a waiter that slept would be woken onto another CPU, away from the
// peer thread it talks to. A holder kept off its CPU longer than that is waited for asleep, on the
// lock word itself.
//
// Thread safety: lock, try_lock and unlock may be called from any thread; unlock only by the
// holder.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "libs/base/spin_lock.h"

namespace base {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  bool try_lock() {
    int free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    LockContended();
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kSleepers = 2;  // locked, and a waiter may be asleep on state_

  void LockContended() {
    // About a microsecond of looks, as long as the holders keep the lock.
    constexpr int kLooks = 100;
    for (int i = 0; i < kLooks; ++i) {
      CpuRelax();
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    const auto yield_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    do {
      std::this_thread::yield();
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    } while (std::chrono::steady_clock::now() < yield_until);
    // Marks the lock as having sleepers, so that its unlock wakes one; whoever takes it from here
    // on keeps the mark, which costs at most one needless wake-up.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kSleepers, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

}  // namespace base
