#include "libs/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base {

const Error& Canceled() {
  static const Error kCanceled = New("context canceled");
  return kCanceled;
}

const Error& DeadlineExceeded() {
  static const Error kDeadlineExceeded = New("context deadline exceeded");
  return kDeadlineExceeded;
}

namespace internal_context {

// A deadline's place in the timer's queue: the time, then a number that makes it unique.
using TimerKey = std::pair<Clock::time_point, uint64_t>;

// Enters a deadline into the timer's queue; returns its key.
TimerKey AddDeadline(Clock::time_point when, std::weak_ptr<Node> node);
void RemoveDeadline(const TimerKey& key);

// One link of a context chain. A cancellable node owns the cancellation state of itself and of the
// value nodes below it (their `source_` points at it); value nodes only add a key and a value.
class Node : public std::enable_shared_from_this<Node> {
 public:
  enum class Mode {
    kValue,      // adds a value; cancelled with its parent
    kCancelable, // has its own cancellation state, linked below the parent's
    kDetached,   // keeps the parent's values but is never cancelled
  };

  Node(std::shared_ptr<Node> parent, Mode mode) : parent_(std::move(parent)) {
    if (mode == Mode::kCancelable) {
      source_ = this;
    } else if (mode == Mode::kValue && parent_) {
      source_ = parent_->source_;
    }
  }

  ~Node() {
    if (source_ == this && cancel_parent_) cancel_parent_->RemoveChild(this);
    if (timer_key_ && !err_) RemoveDeadline(*timer_key_);
  }

  // Links a new cancellable node below the parent's cancellation source.
  void Attach() {
    std::shared_ptr<Node> parent_source = parent_ ? parent_->SourceShared() : nullptr;
    if (parent_source) {
      deadline_ = parent_source->deadline_;
      cancel_parent_ = parent_source;
      Error parent_err = parent_source->AddChild(shared_from_this());
      if (parent_err) Cancel(parent_err);
    }
  }

  std::shared_ptr<Node> SourceShared() {
    return source_ ? source_->shared_from_this() : nullptr;
  }
  Node* source() const { return source_; }

  void SetDeadline(Clock::time_point d) {
    if (!deadline_ || d < *deadline_) deadline_ = d;
  }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Only on a source node.
  Error Err() {
    std::unique_lock lock(mu_);
    if (err_) return err_;
    if (deadline_ && Clock::now() >= *deadline_) {
      lock.unlock();
      Cancel(DeadlineExceeded());
      lock.lock();
    }
    return err_;
  }

  void Cancel(const Error& err) {
    std::vector<std::shared_ptr<Node>> children;
    std::map<uint64_t, std::function<void()>> callbacks;
    std::optional<TimerKey> timer_key;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      timer_key = timer_key_;
      err_ = err;
      for (auto& [ptr, weak] : children_) {
        if (auto child = weak.lock()) children.push_back(std::move(child));
      }
      children_.clear();
      callbacks.swap(callbacks_);
    }
    // Done for whatever reason: its deadline entry goes at once.
    if (timer_key) RemoveDeadline(*timer_key);
    cv_.notify_all();
    for (auto& child : children) child->Cancel(err);
    for (auto& [id, f] : callbacks) f();
  }

  bool WaitUntil(std::optional<Clock::time_point> when) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (err_) return true;
      std::optional<Clock::time_point> limit = when;
      if (deadline_ && (!limit || *deadline_ < *limit)) limit = deadline_;
      if (!limit) {
        cv_.wait(lock);
        continue;
      }
      cv_.wait_until(lock, *limit);
      if (err_) return true;
      const auto now = Clock::now();
      if (deadline_ && now >= *deadline_) {
        lock.unlock();
        Cancel(DeadlineExceeded());
        return true;
      }
      if (when && now >= *when) return false;
    }
  }

  StopFunc AfterFunc(std::function<void()> f) {
    uint64_t id;
    {
      std::unique_lock lock(mu_);
      if (!err_ && deadline_ && Clock::now() >= *deadline_) {
        lock.unlock();
        Cancel(DeadlineExceeded());
        lock.lock();
      }
      if (!err_) {
        // The first callback is what needs the timer: until then the deadline is checked by
        // whoever asks (Err, WaitUntil), so a context that nobody waits on costs the timer
        // nothing.
        if (deadline_ && !timer_key_) timer_key_ = AddDeadline(*deadline_, weak_from_this());
        id = next_id_++;
        callbacks_.emplace(id, std::move(f));
        std::weak_ptr<Node> weak = shared_from_this();
        return [weak, id]() -> bool {
          auto node = weak.lock();
          if (!node) return false;
          std::lock_guard lock(node->mu_);
          return node->callbacks_.erase(id) > 0;
        };
      }
    }
    f();
    return [] { return false; };
  }

  const void* FindValue(const void* key) const {
    for (const Node* n = this; n != nullptr; n = n->parent_.get()) {
      if (n->key_ == key) return n->value_.get();
    }
    return nullptr;
  }

  void SetValue(const void* key, std::shared_ptr<void> value) {
    key_ = key;
    value_ = std::move(value);
  }

 private:
  Error AddChild(const std::shared_ptr<Node>& child) {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    children_.emplace(child.get(), child);
    return Error();
  }
  void RemoveChild(Node* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  std::shared_ptr<Node> parent_;
  Node* source_ = nullptr;
  std::shared_ptr<Node> cancel_parent_;
  std::optional<Clock::time_point> deadline_;
  std::optional<TimerKey> timer_key_;
  const void* key_ = nullptr;
  std::shared_ptr<void> value_;

  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  std::unordered_map<Node*, std::weak_ptr<Node>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 0;
};

namespace {

// One process-wide thread that cancels contexts when their deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  // The thread is woken only when it would otherwise sleep past the new deadline. It may sleep
  // until the deadline of an entry removed since (a context that ended): it then wakes early
  // once, which costs less than a wake-up for every context that does not end first.
  TimerKey Add(Clock::time_point when, std::weak_ptr<Node> node) {
    const TimerKey key{when, next_id_.fetch_add(1, std::memory_order_relaxed)};
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.emplace(key, std::move(node));
      wake = key.first < sleeps_until_;
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    if (wake) cv_.notify_one();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleeps_until_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point when = queue_.begin()->first.first;
      if (Clock::now() < when) {
        sleeps_until_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      sleeps_until_ = Clock::time_point::min();  // running: it looks at the queue before sleeping
      std::weak_ptr<Node> weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto node = weak.lock()) node->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Entries of live contexts only: a context that ends or goes away removes its own.
  std::map<TimerKey, std::weak_ptr<Node>> queue_;
  std::atomic<uint64_t> next_id_{0};
  bool started_ = false;
  // When the thread wakes by itself next; min while it runs, max while it waits for an entry.
  Clock::time_point sleeps_until_ = Clock::time_point::max();
};

}  // namespace

TimerKey AddDeadline(Clock::time_point when, std::weak_ptr<Node> node) {
  return DeadlineTimer::Get().Add(when, std::move(node));
}

void RemoveDeadline(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

size_t PendingDeadlines() { return DeadlineTimer::Get().size(); }

}  // namespace internal_context

using internal_context::Node;

Context::Context() = default;

Error Context::Err() const {
  Node* source = node_ ? node_->source() : nullptr;
  return source ? source->Err() : Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  Node* source = node_ ? node_->source() : nullptr;
  return source ? source->deadline() : std::nullopt;
}

bool Context::CanEnd() const { return node_ && node_->source() != nullptr; }

void Context::Wait() const {
  Node* source = node_ ? node_->source() : nullptr;
  if (source) {
    source->WaitUntil(std::nullopt);
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool Context::WaitUntil(Clock::time_point when) const {
  Node* source = node_ ? node_->source() : nullptr;
  if (source) return source->WaitUntil(when);
  std::this_thread::sleep_until(when);
  return false;
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

StopFunc Context::AfterFunc(std::function<void()> f) const {
  Node* source = node_ ? node_->source() : nullptr;
  if (!source) return [] { return true; };
  return source->AfterFunc(std::move(f));
}

const void* Context::FindValue(const void* key) const {
  return node_ ? node_->FindValue(key) : nullptr;
}

Context Context::WithValueImpl(const Context& parent, const void* key,
                               std::shared_ptr<void> value) {
  auto node = std::make_shared<Node>(parent.node_, Node::Mode::kValue);
  node->SetValue(key, std::move(value));
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<Node>(parent.node_, Node::Mode::kCancelable);
  node->Attach();
  std::weak_ptr<Node> weak = node;
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) n->Cancel(Canceled());
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = std::make_shared<Node>(parent.node_, Node::Mode::kCancelable);
  node->Attach();
  node->SetDeadline(deadline);
  std::weak_ptr<Node> weak = node;
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) n->Cancel(Canceled());
  };
  return {Context(std::move(node)), std::move(cancel)};
}

Context WithDeadlineOnly(const Context& parent, Clock::time_point deadline) {
  auto node = std::make_shared<Node>(parent.node_, Node::Mode::kCancelable);
  node->Attach();
  node->SetDeadline(deadline);
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  return Context(std::make_shared<Node>(parent.node_, Node::Mode::kDetached));
}

Error SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace base
