// Mutex: a lock whose wait obeys a Context, for the token manager, the sessions and the router.
// TryLock waits for the lock until the Context ends: without a deadline and without cancellation
// it waits as long as it takes; when the Context has already ended (or its deadline has passed) it
// answers false at once without waiting; otherwise it takes the lock or answers false, whichever
// comes first. A waiter that gives up leaves no trace. Unlock of a lock that is not held is a
// programming error and aborts with "Lock is not locked".
//
// LockTimeoutError is what the lock's users return when TryLock answered false; they choose its
// text.
//
// Thread safety: any number of threads may share one Mutex.
#pragma once

#include <memory>
#include <string>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace orvane::racing {

class Mutex {
 public:
  virtual ~Mutex() = default;
  // True when the lock was taken; false when the Context ended first.
  virtual bool TryLock(const base::Context& ctx) = 0;
  virtual void Unlock() = 0;
};

// A new lock, not held.
std::unique_ptr<Mutex> NewMutex();

class LockTimeoutError : public base::ErrorObject {
 public:
  explicit LockTimeoutError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace orvane::racing
