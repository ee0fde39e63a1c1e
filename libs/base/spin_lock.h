// Spin-waiting helpers.
//
// CpuRelax: the pause inside a spin-wait loop.
//
// LockSpinning: takes a std::mutex whose holders keep it for a few instructions only (a pointer
// swap, a list push), trying it a bounded number of times before sleeping on it. Many threads
// taking such a lock at once mostly find it free a moment later; sleeping on it at once would
// cost each of them a futex call and a context switch, and its holder a wake-up call.
//
// Use with an adopting guard:
//   base::LockSpinning(mu);
//   std::lock_guard lock(mu, std::adopt_lock);
//
// Thread safety: both may be called from any thread; LockSpinning as std::mutex::lock.
#pragma once

#include <mutex>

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
  mu.lock();
}

}  // namespace base
