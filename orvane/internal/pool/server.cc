#include "orvane/internal/pool/server.h"

#include <algorithm>

namespace orvane::pool {

namespace {
// Every new stamp of every pool counts here: a whole cache line, shared with nothing else.
struct alignas(64) RoundRobinCounter {
  std::atomic<uint32_t> next{0};
};
RoundRobinCounter sharedRoundRobin;
}  // namespace

uint32_t NextRoundRobin() {
  return sharedRoundRobin.next.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t LatestRoundRobin() { return sharedRoundRobin.next.load(std::memory_order_relaxed); }

bool Server::HasFailedConnect(TimePoint now) const {
  return failed_connect_at_.has_value() &&
         now - *failed_connect_at_ < rememberFailedConnectDuration;
}

uint32_t Server::CalculatePenalty(TimePoint now) const {
  uint32_t penalty = 0;
  if (HasFailedConnect(now)) penalty |= 1u << 31;
  const uint32_t busy = static_cast<uint32_t>(std::min(NumBusy(), 255));
  penalty |= busy << 16;
  if (idle_.empty()) penalty |= 1u << 8;
  penalty |= round_robin_.load(std::memory_order_relaxed) & 0xFF;
  return penalty;
}

namespace {

// The connection the calling thread last gave back, and to which server. Only compared, never
// followed: a stale pair matches no idle connection, or one that is idle all the same.
thread_local const Server* last_returned_to = nullptr;
thread_local const internal::db::Connection* last_returned = nullptr;

}  // namespace

void Server::StampRoundRobin() {
  // The latest stamp is read first: while no thread takes a new one, the counter's line stays in
  // every reader's cache. A zero stamp is never taken as the latest: every record starts with it.
  const uint32_t stamp = round_robin_.load(std::memory_order_relaxed);
  if (stamp != 0 && stamp == LatestRoundRobin()) return;
  round_robin_.store(NextRoundRobin(), std::memory_order_relaxed);
}

ConnectionPtr Server::GetIdle() {
  if (idle_.empty()) return nullptr;
  // A thread that gets back its own connection finds its buffers in its cache, and the server's
  // side of the connection keeps talking to the same client thread.
  auto it = idle_.end() - 1;
  if (last_returned_to == this && it->get() != last_returned) {
    // The most recently returned one when the thread's own is not idle.
    it = std::find_if(idle_.begin(), it,
                      [](const ConnectionPtr& c) { return c.get() == last_returned; });
  }
  ConnectionPtr conn = std::move(*it);
  idle_.erase(it);
  return conn;
}

void Server::RegisterBusy(ConnectionPtr conn) {
  StampRoundRobin();
  open_.push_back(std::move(conn));
}

bool Server::Unregister(const internal::db::Connection* conn) {
  auto it = std::find_if(open_.begin(), open_.end(),
                         [conn](const ConnectionPtr& c) { return c.get() == conn; });
  if (it == open_.end()) return false;
  open_.erase(it);
  return true;
}

void Server::ReturnBusy(ConnectionPtr conn, std::vector<ConnectionPtr>& to_close) {
  if (closing_) {
    Unregister(conn.get());
    to_close.push_back(std::move(conn));
    return;
  }
  oldest_idle_birth_ = std::min(oldest_idle_birth_, conn->Birthdate());
  last_returned_to = this;
  last_returned = conn.get();
  idle_.push_back(std::move(conn));
}

void Server::RemoveOverAgeIdle(TimePoint now, std::chrono::nanoseconds max_age,
                               std::vector<ConnectionPtr>& to_close) {
  auto old = [&](const ConnectionPtr& c) { return now - c->Birthdate() >= max_age; };
  for (const ConnectionPtr& c : idle_) {
    if (!old(c)) continue;
    Unregister(c.get());
    to_close.push_back(c);
  }
  idle_.erase(std::remove_if(idle_.begin(), idle_.end(), old), idle_.end());
  oldest_idle_birth_ = TimePoint::max();
  for (const ConnectionPtr& c : idle_)
    oldest_idle_birth_ = std::min(oldest_idle_birth_, c->Birthdate());
}

TimePoint Server::CleanUpDue(std::chrono::nanoseconds max_age) const {
  if (Size() == 0) {
    return failed_connect_at_ ? *failed_connect_at_ + rememberFailedConnectDuration
                              : TimePoint::min();
  }
  if (idle_.empty() || max_age > TimePoint::max() - oldest_idle_birth_) return TimePoint::max();
  return oldest_idle_birth_ + max_age;
}

void Server::StartClosing(std::vector<ConnectionPtr>& to_close) {
  closing_ = true;
  for (ConnectionPtr& c : idle_) {
    Unregister(c.get());
    to_close.push_back(std::move(c));
  }
  idle_.clear();
}

void Server::ExecuteForAllConnections(
    const std::function<void(internal::db::Connection&)>& f) const {
  for (const ConnectionPtr& c : open_) f(*c);
}

}  // namespace orvane::pool
