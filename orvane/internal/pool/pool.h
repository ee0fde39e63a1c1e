// Pool: every Bolt connection of one driver, pooled per server address.
//
// Borrow hands out a connection to one of the candidate servers, ordered by penalty (a recent
// failed connect, then load, then lack of an idle connection, then round robin); it reuses the
// idle connection the calling thread returned last, else the most recently returned one, after a
// health check, or connects a new one while the server is below MaxConnectionPoolSize, or waits
// in a first-in-first-out queue until a Return wakes it or its context ends. Return resets the
// connection and keeps it idle, or closes it when it is broken, still failed, too old, or its
// server is closing. The connection error listener deactivates servers on dial and I/O failures and
// on "database unavailable", invalidates writers on the cluster's write refusals, and hands
// security failures to the token manager. The pool also switches the home-database cache on while
// every open connection reports server-side routing.
//
// A thread that gets back the connection it borrowed last, with a single candidate server, parks it
// at a place of its own (Parking) instead of the idle list, and its next single-candidate borrow of
// that server takes it from there: neither takes a lock nor writes a line other threads write. A
// parked connection stays registered as borrowed. Any borrower that finds no idle connection takes
// parked connections of its server before it connects or queues, a ranking of several candidates
// first gives the parked connections of those servers back as idle, and a return parks nothing
// while a borrower is queued. Close, the deactivation of a server and a due clean-up give parked
// connections the ordinary return.
//
// No network I/O runs under a pool lock: health checks, connects and resets run unlocked, and
// connections are closed on tasks of their own, each bounded by 30 seconds. Of the two locks the
// queue lock is always taken before the servers lock.
//
// Thread safety: every operation may be called from any thread at any time. A borrowed
// connection is used by its borrower alone until it is returned, exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/base/spin_lock.h"
#include "orvane/config/config.h"
#include "orvane/db/errors.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/router.h"
#include "orvane/internal/homedb/cache.h"
#include "orvane/internal/pool/parking.h"
#include "orvane/internal/pool/server.h"
#include "orvane/internal/pool/ssr_tracker.h"
#include "orvane/log/log.h"

namespace orvane::pool {

// The pool's clock and the runner of its closing tasks; tests replace both.
struct Hooks {
  std::function<TimePoint()> Now = [] { return base::Clock::now(); };
  std::function<void(std::function<void()>)> RunTask;  // empty: a detached thread per task
};

class Pool final : public internal::db::Pool, public internal::db::ConnectionErrorListener {
 public:
  // `cache` may be null. Logs "Created". The destructor waits for the closing tasks.
  Pool(std::shared_ptr<const config::Config> config, internal::db::ConnectFunc connect,
       std::shared_ptr<log::Logger> logger, std::string log_id,
       std::shared_ptr<homedb::Cache> cache, Hooks hooks = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Stored once, before the pool is used.
  void SetRouter(std::weak_ptr<internal::db::SessionRouter> router) override;

  // A connection to one of the servers `servers` names. `wait`: queue when every candidate is
  // full; `idleness_timeout`: an idle connection idle for longer is force-reset before it is lent;
  // `auth`: the credentials it must carry. The context bounds the whole borrow; a borrow that
  // takes a connection at hand, with nothing to wait for and nothing to ask the server, makes none.
  base::Result<ConnectionPtr> Borrow(base::DeferredDeadline& ctx, internal::db::ServersFunc servers,
                                     bool wait, std::shared_ptr<log::BoltLogger> bolt_logger,
                                     std::chrono::nanoseconds idleness_timeout,
                                     const internal::db::ReAuthToken& auth) override;
  // Gives a borrowed connection back; once per borrow.
  void Return(const base::Context& ctx, ConnectionPtr conn) override;
  // Closes over-age idle connections and forgets empty servers; does nothing when another thread
  // holds the pool's lock at that moment (a later clean-up does it).
  void CleanUp(const base::Context& ctx) override;
  // Closes the pool: queued borrowers fail, idle connections close, borrowed ones close when
  // they come back.
  void Close(const base::Context& ctx) override;

  void OnDialError(const base::Context& ctx, const std::string& address,
                   const base::Error& err) override;
  void OnIoError(const base::Context& ctx, internal::db::Connection& conn,
                 const base::Error& err) override;
  base::Error OnOrvaneError(const base::Context& ctx, internal::db::Connection& conn,
                            const std::shared_ptr<const db::OrvaneError>& err) override;

 private:
  struct QItem;
  // What the calling thread borrowed last.
  struct LastLent {
    const Pool* pool = nullptr;
    std::weak_ptr<internal::db::Connection> conn;
    bool single = false;  // from a borrow with a single candidate server
    Lent lent;
  };
  static LastLent& ThisThreadsLast();
  struct ServerPenalty {
    const std::string* name;  // in the borrow's list of server names
    uint32_t penalty;
  };
  struct Health {
    bool healthy;
    base::Error err;
  };

  base::Error CheckClosed() const;
  std::vector<ServerPenalty> GetPenaltiesForServers(const std::vector<std::string>& names);
  bool AnyHasCapacity(const std::vector<std::string>& names);
  // A connection; or (null, no error) when the server is full; or the failure.
  // `single`: the borrow has no other candidate.
  base::Result<ConnectionPtr> TryBorrow(base::DeferredDeadline& ctx, const std::string& name,
                                        bool single,
                                        const std::shared_ptr<log::BoltLogger>& bolt_logger,
                                        std::chrono::nanoseconds idleness_timeout,
                                        const internal::db::ReAuthToken& auth);
  // `now`: the time the connection was found idle.
  Health HealthCheck(base::DeferredDeadline& ctx, TimePoint now, Server& server,
                     internal::db::Connection& conn, std::chrono::nanoseconds idleness_timeout,
                     const internal::db::ReAuthToken& auth,
                     const std::shared_ptr<log::BoltLogger>& bolt_logger);
  // Leaves a connection being returned (alive and young enough) at the calling thread's place;
  // false (conn kept) when it was not the thread's last borrow or that borrow had several
  // candidates, or the place is taken, or the pool is closed, has queued borrowers or closed a
  // server since the connection was lent.
  bool Park(ConnectionPtr& conn);
  // A parked connection of `name` from the calling thread's own place, or (`any_place`) from any
  // place, made ready to lend as an idle one is: null when none could be lent (one that could not
  // has been closed or given back as idle), or the health check's error.
  base::Result<ConnectionPtr> LendParked(base::DeferredDeadline& ctx, const std::string& name,
                                         bool any_place, bool single,
                                         const std::shared_ptr<log::BoltLogger>& bolt_logger,
                                         std::chrono::nanoseconds idleness_timeout,
                                         const internal::db::ReAuthToken& auth);
  // True when a connection of one of `names` is parked.
  bool AnyParked(const std::vector<std::string>& names);
  // Gives every parked connection of the servers `names` (of every server, when empty) the
  // ordinary return.
  void UnparkAll(std::span<const std::string> names);
  // The ordinary return of a reset connection, from the point where the pool's records change:
  // to the idle list of its server, or closed.
  void Shelve(ConnectionPtr conn, bool was_alive, bool alive, TimePoint now);
  // Notes that this thread lends `conn`.
  void NoteLent(const ConnectionPtr& conn, bool single, const Lent& lent);
  void Unreg(const std::string& name, const ConnectionPtr& conn, TimePoint now);
  // Under servers_mu_; the connection goes to `to_close`.
  void UnregLocked(const std::string& name, const ConnectionPtr& conn, TimePoint now,
                   std::vector<ConnectionPtr>& to_close);
  void CloseConnection(ConnectionPtr conn);
  void CloseConnections(std::vector<ConnectionPtr>& conns);
  void Deactivate(const std::string& address);
  void DeactivateWriter(const std::string& address, const std::string& database);
  // Switches the home-database cache to match the connections: called where a connection was
  // opened, and by every return (which also corrects a switch that a race left behind).
  void UpdateCacheState();
  void WakeFirstLocked();
  // Under servers_mu_, after `server` changed: brings cleanup_due_ forward to the server's due
  // time when that is earlier.
  void NoteCleanUpDueLocked(const Server& server);
  // Lowers cleanup_due_ to `due` when that is earlier; with or without servers_mu_.
  void BringCleanUpForward(TimePoint due);

  std::shared_ptr<internal::db::SessionRouter> Router() const;

  const std::shared_ptr<const config::Config> config_;
  const internal::db::ConnectFunc connect_;
  std::weak_ptr<internal::db::SessionRouter> router_;       // set once, before use
  std::map<std::string, std::unique_ptr<Server>> servers_;  // guarded by servers_mu_
  // Every borrow and return of every thread takes this lock: it starts a cache line of its own,
  // so that the fields read without it (closed_, queued_, log_, config_) are not in the line it
  // writes.
  alignas(64) base::SpinMutex servers_mu_;
  std::mutex queue_mu_;
  std::list<std::shared_ptr<QItem>> queue_;  // guarded by queue_mu_, the oldest first
  // Borrowers queued or about to queue; changed under queue_mu_, read without it by Return.
  std::atomic<int> queued_{0};
  std::atomic<bool> closed_{false};
  // No clean-up can find anything to do before this time (the clock's count): every record's
  // CleanUpDue, and every parked connection's coming of age, is at or after it. Lowered on a
  // change (under servers_mu_, or by a parking without it) and recomputed by a clean-up; read
  // without the lock, so that the clean-up of every session's close leaves the lock alone while
  // nothing is due.
  std::atomic<TimePoint::rep> cleanup_due_{TimePoint::min().time_since_epoch().count()};
  const std::shared_ptr<log::Logger> log_;
  const std::string log_id_;
  const std::shared_ptr<homedb::Cache> cache_;
  SsrTracker ssr_tracker_;
  const Hooks hooks_;
  // Counts the closings of servers (and of the pool); changed under servers_mu_. A connection
  // lent before a closing is never parked: its return must find out whether its server closed.
  std::atomic<uint64_t> closings_{0};
  Parking parking_;
  // Closing tasks still running; the destructor waits for them (each is bounded).
  std::mutex closing_mu_;
  std::condition_variable closing_done_;
  int pending_closes_ = 0;  // guarded by closing_mu_
};

}  // namespace orvane::pool
