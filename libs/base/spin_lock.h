// Locks for data that many threads touch for a few instructions at a time (a pointer swap, a list
// push, a short copy).
//
// CpuRelax: the pause inside a spin-wait loop.
//
// SpinToAcquire: the wait both locks below share before they sleep, for any other holder of a few
// instructions too (the pool's parking places). It tries to take a lock,
// pausing between tries for about a microsecond (longer than such a holder keeps it, far shorter
// than a sleep and a wake-up), then yielding the CPU between tries for up to a millisecond.
// A holder that keeps such a lock longer than the pauses last has been preempted (by the thread
// its last send woke, say); it runs again within some hundreds of microseconds. A waiter that
// sleeps on the lock meanwhile is woken by the holder's unlock and placed by the scheduler
// afresh, often on another CPU: a thread that talks to a peer thread over a socket loses its
// place beside it, and each reply then costs a wake-up across CPUs, which leads the scheduler to
// move more threads still. Yielding keeps the waiter where it is, and lets a preempted holder on
// the same CPU run. A holder kept off its CPU for longer is waited for asleep, so that a waiter
// does not take CPU time from it without end.
//
// LockSpinning: takes a std::mutex (one a condition variable may also wait on) after that wait.
// Use with an adopting guard:
//   base::LockSpinning(mu);
//   std::lock_guard lock(mu, std::adopt_lock);
//
// SpinMutex: a mutex with that wait built in, for locks no condition variable waits on. It meets
// the standard Lockable requirements, so std::lock_guard and std::unique_lock take it. Its
// waiters watch the lock word with plain loads and try to take it only once it looks free, so
// that they do not take its cache line from the holder; past the wait they sleep on the word.
//
// Thread safety: all may be called from any thread; LockSpinning as std::mutex::lock; a SpinMutex
// is unlocked only by its holder.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace base {

// Tells the CPU that the caller is in a spin-wait loop, so that it saves power and yields to a
// sibling hardware thread between two looks at what the loop waits for.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls try_acquire() until it returns true, as described above; false when the wait ended
// without it.
template <typename TryAcquire>
bool SpinToAcquire(TryAcquire try_acquire) {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    if (try_acquire()) return true;
    CpuRelax();
  }
  const auto yield_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  do {
    std::this_thread::yield();
    if (try_acquire()) return true;
  } while (std::chrono::steady_clock::now() < yield_until);
  return false;
}

inline void LockSpinning(std::mutex& mu) {
  if (!SpinToAcquire([&mu] { return mu.try_lock(); })) mu.lock();
}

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
    if (SpinToAcquire(
            [this] { return state_.load(std::memory_order_relaxed) == kFree && try_lock(); })) {
      return;
    }
    // Marks the lock as having sleepers, so that its unlock wakes one; whoever takes it from here
    // on keeps the mark, which costs at most one needless wake-up.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kSleepers, std::memory_order_relaxed);
    }
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kSleepers = 2;  // locked, and a waiter may be asleep on state_

  std::atomic<int> state_{kFree};
};

}  // namespace base
