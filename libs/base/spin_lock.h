// Spin-waiting helpers.
//
// CpuRelax: the pause inside a spin-wait loop.
//
// LockSpinning: takes a std::mutex whose holders keep it for a few instructions only (a pointer
// swap, a list push), trying it a bounded number of times before sleeping on it. Many threads
// taking such a lock at once mostly find it free a moment later; sleeping on it at once would
// cost each of them a futex call and a context switch, and its holder a wake-up call.
//
// Between the tries with a pause and the sleep come tries that yield the CPU, for up to a
// millisecond. A holder that keeps such a lock longer than the pauses last has been preempted
// (by the thread its last send woke, say); it runs again within some hundreds of microseconds.
// A waiter that sleeps on the lock meanwhile is woken by the holder's unlock and placed by the
// scheduler afresh, often on another CPU: a thread that talks to a peer thread over a socket
// loses its place beside it, and each reply then costs a wake-up across CPUs, which leads the
// scheduler to move more threads still. Yielding keeps the waiter where it is, and lets a
// preempted holder on the same CPU run. A holder kept off its CPU for longer is waited for
// asleep, so that a waiter does not take CPU time from it without end.
//
// Use with an adopting guard:
//   base::LockSpinning(mu);
//   std::lock_guard lock(mu, std::adopt_lock);
//
// Thread safety: both may be called from any thread; LockSpinning as std::mutex::lock.
#pragma once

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

inline void LockSpinning(std::mutex& mu) {
  // About a microsecond of tries: longer than the holders above keep the lock, far shorter than
  // a sleep and a wake-up.
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return;
    CpuRelax();
  }
  constexpr auto kYieldFor = std::chrono::milliseconds(1);
  const auto yield_until = std::chrono::steady_clock::now() + kYieldFor;
  do {
    std::this_thread::yield();
    if (mu.try_lock()) return;
  } while (std::chrono::steady_clock::now() < yield_until);
  mu.lock();
}

}  // namespace base
