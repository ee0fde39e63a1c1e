#include "libs/http/handler_pool.h"

#include <algorithm>
#include <thread>

namespace http {

ElasticPool::ElasticPool(size_t reserve, std::chrono::milliseconds idle_time)
    : reserve_(reserve), idle_time_(idle_time) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  idle_.clear();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

void ElasticPool::Submit(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) {
      ++threads_;
    } else {
      w = idle_.back();
      idle_.pop_back();
    }
  }
  if (w == nullptr) {
    std::thread([this, job = std::move(job)]() mutable {
      Worker self;
      Run(&self, std::move(job));
    }).detach();
    return;
  }
  std::lock_guard wl(w->mu);
  w->job = std::move(job);
  w->cv.notify_one();
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool ElasticPool::Unpark(Worker* w) {
  auto it = std::find(idle_.begin(), idle_.end(), w);
  if (it == idle_.end()) return false;
  idle_.erase(it);
  return true;
}

void ElasticPool::Run(Worker* w, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // release what the job captured before parking
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      idle_.push_back(w);
    }
    std::unique_lock wl(w->mu);
    bool woke = w->cv.wait_for(wl, idle_time_, [w] { return w->job || w->stop; });
    if (!woke) {
      wl.unlock();
      bool leave;
      {
        std::lock_guard lock(mu_);
        // Unparked by us: no submitter can hand this worker a job any more.
        leave = threads_ > reserve_ && Unpark(w);
      }
      if (leave) break;
      wl.lock();
      // Either kept as reserve (still parked) or a submitter is handing over a job right now.
      w->cv.wait(wl, [w] { return w->job || w->stop; });
    }
    if (w->stop && !w->job) break;
    job = std::move(w->job);
    w->job = nullptr;
  }
  std::lock_guard lock(mu_);
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
}

ElasticPool& HandlerPool() {
  // Never destroyed: handlers may still be finishing while the process exits.
  static ElasticPool* pool = new ElasticPool(4, std::chrono::seconds(60));
  return *pool;
}

}  // namespace http
