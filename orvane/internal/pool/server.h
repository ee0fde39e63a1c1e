// Server: the pool's record of one server address: its idle and borrowed connections, the
// connects in progress, the time of the last failed connect, its round-robin stamp and whether it
// is being closed. CalculatePenalty ranks it among the candidates of a borrow.
//
// Operations that would close a connection never close it themselves: they hand it to the
// caller's list, and the pool closes the list once its lock is released.
//
// A borrow and a return touch only the record's first cache line (the two lists' headers, the
// counts and the closing flag) and the end of the idle list: a borrowed connection is not listed
// apart from the open ones, so lending and taking back move no entry but the idle one.
//
// Thread safety: guarded by the pool's servers lock; only the round-robin stamp is atomic, so a
// health check can stamp it without the lock. It lives on a line of its own, apart from what the
// lock guards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane/internal/db/connection.h"

namespace orvane::pool {

using ConnectionPtr = std::shared_ptr<internal::db::Connection>;
using TimePoint = internal::db::TimePoint;

// Penalty of an address the pool has no record of.
inline constexpr uint32_t newConnectionPenalty = 256;
// How long a failed connect counts against a server and keeps its empty record alive.
inline constexpr std::chrono::seconds rememberFailedConnectDuration{180};

// The process-wide round-robin counter shared by every pool: the next stamp (wrapping), and the
// latest one handed out.
uint32_t NextRoundRobin();
uint32_t LatestRoundRobin();

class alignas(64) Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Borrowed + idle + connects in progress.
  int Size() const { return static_cast<int>(open_.size()) + reservations_; }
  int NumIdle() const { return static_cast<int>(idle_.size()); }
  int NumBusy() const { return static_cast<int>(open_.size() - idle_.size()); }

  void Reserve() { ++reservations_; }
  void Unreserve() { --reservations_; }

  bool closing() const { return closing_; }
  void ClearClosing() { closing_ = false; }

  // A connect failed less than rememberFailedConnectDuration before `now` (a recorded time later
  // than `now` counts as recent).
  bool HasFailedConnect(TimePoint now) const;
  void NotifyFailedConnect(TimePoint now) { failed_connect_at_ = now; }
  void NotifySuccessfulConnect() { failed_connect_at_.reset(); }

  // Bit 31: a recent failed connect; bits 23-16: borrowed connections (at most 255); bit 8: no
  // idle connection; bits 7-0: the low byte of the round-robin stamp. Lower is better.
  uint32_t CalculatePenalty(TimePoint now) const;
  // Makes this the most recently used server. One that already holds the latest stamp keeps it:
  // stamping it again would not change how it ranks, and would write the counter every thread of
  // the process shares (the usual case of a single server lent by many threads).
  void StampRoundRobin();

  // The idle connection the calling thread returned last, else the most recently returned one,
  // now borrowed; null when none.
  ConnectionPtr GetIdle();
  // A new connection: stamped and registered as borrowed.
  void RegisterBusy(ConnectionPtr conn);
  // Forgets an open connection, borrowed or taken off the idle list (by identity);
  // false when it is not among the open ones.
  bool Unregister(const internal::db::Connection* conn);
  // A borrowed connection comes back: it becomes the most recently returned idle one, or goes to
  // `to_close` when the server is closing.
  void ReturnBusy(ConnectionPtr conn, std::vector<ConnectionPtr>& to_close);

  // Moves every idle connection whose age (now - Birthdate) is at least `max_age` to `to_close`.
  // While even the oldest birth an idle connection may have is younger, it looks at none of them.
  void RemoveIdleOlderThan(TimePoint now, std::chrono::nanoseconds max_age,
                           std::vector<ConnectionPtr>& to_close) {
    if (idle_.empty() || now - oldest_idle_birth_ < max_age) return;
    RemoveOverAgeIdle(now, max_age, to_close);
  }
  // The earliest time from which a clean-up with lifetime `max_age` could act on this record: at
  // once for an empty record without a recent failed connect (it is forgotten), the end of the
  // failed connect's memory for an empty record with one, else when the oldest idle connection
  // comes of age (never without one).
  TimePoint CleanUpDue(std::chrono::nanoseconds max_age) const;
  // Marks the server closing and moves every idle connection to `to_close`.
  void StartClosing(std::vector<ConnectionPtr>& to_close);
  // Runs f on every open connection, borrowed or idle.
  void ExecuteForAllConnections(const std::function<void(internal::db::Connection&)>& f) const;

 private:
  // RemoveIdleOlderThan once some idle connection may be over age.
  void RemoveOverAgeIdle(TimePoint now, std::chrono::nanoseconds max_age,
                         std::vector<ConnectionPtr>& to_close);

  // Written by every borrow and return, all on the first line.
  std::vector<ConnectionPtr> idle_;  // the most recently returned last
  // Every connection open to the server, borrowed or idle (idle_ lists the idle ones again);
  // changed only when a connection is opened or closed.
  std::vector<ConnectionPtr> open_;
  // No idle connection was born before this (the earliest birth seen since the idle ones were
  // last scanned): every borrow and return asks for the over-age ones, and this answers it
  // without touching the connections.
  TimePoint oldest_idle_birth_ = TimePoint::max();
  int reservations_ = 0;
  bool closing_ = false;

  std::optional<TimePoint> failed_connect_at_;
  // Written by health checks without the lock: kept off the line the lock guards.
  alignas(64) std::atomic<uint32_t> round_robin_{0};
};

}  // namespace orvane::pool
