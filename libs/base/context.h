// Context: cancellation, deadlines and request-scoped values for every call that may block.
//
// A Context is a cheap shared handle to a node in a parent chain. Cancelling a node cancels all of
// its descendants. Err() is empty while the context is live, then Canceled() or
// DeadlineExceeded() forever; a deadline that has passed counts as exceeded when Err or a wait
// looks at it. Waiters can block on Wait/WaitFor, and AfterFunc registers a callback that runs
// once on cancellation (at once, on the caller's thread, if the context is already done), so
// socket I/O, lock waits, sleeps and queue waits can all be woken. Only a context with a callback
// is handed to the process's timer thread, which ends it at its deadline: a deadline nobody
// waits on through a callback costs no timer work.
//
// Values are typed by ContextKey<T> objects, compared by address:
//   static const base::ContextKey<Logger> kLoggerKey;
//   ctx = base::WithValue(ctx, kLoggerKey, logger);
//   const Logger* l = ctx.Value(kLoggerKey);
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libs/base/error.h"

namespace base {

// The two sentinels: "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

namespace internal_context {
class Node;
// Deadline entries the timer thread holds now (for tests).
size_t PendingDeadlines();
}  // namespace internal_context

template <typename T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Cancels the AfterFunc registration it came from; calling it after the callback ran, or twice, is
// harmless. Returns true when it stopped the callback from running.
using StopFunc = std::function<bool()>;

class Context {
 public:
  // A Context that is never cancelled and has no values (Go's context.Background()).
  Context();

  // Empty while live; then Canceled() or DeadlineExceeded(), or the cause given to CancelWith.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // False when nothing can ever end this context (Background() and contexts made from it by
  // values or WithoutCancel): a wait on it needs no way to be woken.
  bool CanEnd() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `timeout` passes; returns true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs f once when the context is done (immediately if it already is). f must not block long:
  // it runs on the thread that cancels.
  StopFunc AfterFunc(std::function<void()> f) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  friend Context WithDeadlineOnly(const Context& parent, Clock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  static Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<void> value);

  explicit Context(std::shared_ptr<internal_context::Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<internal_context::Node> node_;
};

inline Context Background() { return Context(); }

// A child that is cancelled by the returned function or when the parent is.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled, with DeadlineExceeded, at the deadline (or the parent's earlier
// one).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child that ends, with DeadlineExceeded, at the deadline (or the parent's earlier one), or when
// the parent does, and has no cancel function: it lets go of its parent and of the timer when its
// last copy goes. For a scope that only bounds its calls in time; it costs one allocation where
// WithDeadline costs two.
Context WithDeadlineOnly(const Context& parent, Clock::time_point deadline);
// WithDeadlineOnly made at first use: for a scope that bounds in time only the steps that may
// wait, so that a run of it that never waits costs no context of its own. Without a deadline it
// is the parent itself. The parent must outlive it; used by one thread.
class DeferredDeadline {
 public:
  DeferredDeadline(const Context& parent, std::optional<Clock::time_point> deadline)
      : parent_(parent), deadline_(deadline) {}
  DeferredDeadline(const DeferredDeadline&) = delete;
  DeferredDeadline& operator=(const DeferredDeadline&) = delete;

  const Context& Get() {
    if (!deadline_) return parent_;
    if (!bounded_) bounded_.emplace(WithDeadlineOnly(parent_, *deadline_));
    return *bounded_;
  }
  // The earlier of the deadline and the parent's.
  std::optional<Clock::time_point> Deadline() const {
    const std::optional<Clock::time_point> inherited = parent_.Deadline();
    if (!deadline_ || (inherited && *inherited < *deadline_)) return inherited;
    return deadline_;
  }

 private:
  const Context& parent_;
  const std::optional<Clock::time_point> deadline_;
  std::optional<Context> bounded_;
};

// A child with the parent's values that is never cancelled (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueImpl(parent, &key, std::make_shared<T>(std::move(value)));
}

// Sleeps for d unless ctx ends first; returns ctx.Err() when it ended, else an empty Error.
Error SleepFor(const Context& ctx, Clock::duration d);

}  // namespace base
