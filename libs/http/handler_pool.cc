#include "libs/http/handler_pool.h"

#include <thread>

namespace http {

ElasticPool::ElasticPool(size_t reserve, std::chrono::milliseconds idle_time)
    : reserve_(reserve), idle_time_(idle_time) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

void ElasticPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    work_cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { Run(); }).detach();
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void ElasticPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before waiting again
      lock.lock();
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lock, idle_time_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke && threads_ > reserve_) break;
  }
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
}

ElasticPool& HandlerPool() {
  // Never destroyed: handlers may still be finishing while the process exits.
  static ElasticPool* pool = new ElasticPool(4, std::chrono::seconds(60));
  return *pool;
}

}  // namespace http
