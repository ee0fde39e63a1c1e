#include "orvane/internal/pool/pool.h"

#include <algorithm>
#include <condition_variable>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane::pool {

namespace {

constexpr std::string_view kLogName = "pool";
constexpr std::chrono::seconds kCloseTimeout{30};

constexpr std::string_view kAuthorizationExpired = "Orv.ClientError.Security.AuthorizationExpired";
constexpr std::string_view kDatabaseUnavailable = "Orv.TransientError.General.DatabaseUnavailable";
constexpr std::string_view kNotALeader = "Orv.ClientError.Cluster.NotALeader";
constexpr std::string_view kForbiddenOnReadOnly =
    "Orv.ClientError.General.ForbiddenOnReadOnlyDatabase";
constexpr std::string_view kSecurityPrefix = "Orv.ClientError.Security.";

}  // namespace

// A queued borrower. `woken` is set, under the queue lock and `mu`, by the one who takes the
// item off the queue to wake it.
struct Pool::QItem {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

Pool::Pool(std::shared_ptr<const config::Config> config, internal::db::ConnectFunc connect,
           std::shared_ptr<log::Logger> logger, std::string log_id,
           std::shared_ptr<homedb::Cache> cache, Hooks hooks)
    : config_(std::move(config)),
      connect_(std::move(connect)),
      log_(logger ? std::move(logger) : std::make_shared<log::Void>()),
      log_id_(std::move(log_id)),
      cache_(std::move(cache)),
      hooks_(std::move(hooks)) {
  log_->Infof(kLogName, log_id_, "Created");
}

Pool::~Pool() {
  std::unique_lock lock(closing_mu_);
  closing_done_.wait(lock, [this] { return pending_closes_ == 0; });
}

void Pool::SetRouter(std::weak_ptr<internal::db::SessionRouter> router) {
  router_ = std::move(router);
}

std::shared_ptr<internal::db::SessionRouter> Pool::Router() const { return router_.lock(); }

base::Error Pool::CheckClosed() const {
  if (closed_.load()) return base::Make<errorutil::PoolClosed>();
  return {};
}

base::Result<ConnectionPtr> Pool::Borrow(base::DeferredDeadline& deferred,
                                         internal::db::ServersFunc get_server_names, bool wait,
                                         std::shared_ptr<log::BoltLogger> bolt_logger,
                                         std::chrono::nanoseconds idleness_timeout,
                                         const internal::db::ReAuthToken& auth) {
  for (;;) {
    if (base::Error err = CheckClosed()) return err;
    const std::vector<std::string>& names = *get_server_names();
    if (names.empty()) return base::Make<errorutil::PoolOutOfServers>();
    log_->Debugf(kLogName, log_id_, "Trying to borrow connection from %s", names);

    // One candidate needs no ranking, and so no look at the servers before TryBorrow's, nor a
    // list of its own.
    const ServerPenalty single{&names.front(), 0};
    std::vector<ServerPenalty> ranked;
    std::span<const ServerPenalty> candidates(&single, 1);
    if (names.size() > 1) {
      // Parked connections rank as the idle ones they are.
      UnparkAll(names);
      ranked = GetPenaltiesForServers(names);
      std::sort(ranked.begin(), ranked.end(), [](const ServerPenalty& a, const ServerPenalty& b) {
        return a.penalty < b.penalty;
      });
      candidates = ranked;
    }

    base::Error last_err;
    for (const ServerPenalty& candidate : candidates) {
      base::Result<ConnectionPtr> got = TryBorrow(deferred, *candidate.name, names.size() == 1,
                                                  bolt_logger, idleness_timeout, auth);
      if (got.ok()) {
        if (*got) return got;
        last_err = {};  // full
        continue;
      }
      base::Error err = got.error();
      if (errorutil::IsTimeoutError(err)) {
        log_->Warnf(kLogName, log_id_, "Borrow time-out");
        return base::Make<errorutil::PoolTimeout>(err, names);
      }
      if (errorutil::IsFatalDuringDiscovery(err)) return err;
      last_err = err;
    }
    if (last_err) return last_err;
    if (!wait) return base::Make<errorutil::PoolFull>(names);

    const base::Context& ctx = deferred.Get();
    std::unique_lock queue_lock(queue_mu_);
    queued_.fetch_add(1);
    // A return parks nothing while a borrower is queued; one that parked before the count went up
    // is seen here.
    if (AnyHasCapacity(names) || AnyParked(names)) {
      queued_.fetch_sub(1);
      continue;
    }
    auto item = std::make_shared<QItem>();
    auto position = queue_.insert(queue_.end(), item);
    queue_lock.unlock();
    log_->Warnf(kLogName, log_id_, "Borrow queued");

    base::StopFunc stop = ctx.AfterFunc([item] {
      std::lock_guard item_lock(item->mu);
      item->cv.notify_all();
    });
    bool woken;
    {
      std::unique_lock item_lock(item->mu);
      item->cv.wait(item_lock, [&] { return item->woken || ctx.Done(); });
      woken = item->woken;
    }
    stop();
    if (woken) continue;

    // The context ended. A wake-up may have been delivered meanwhile: then it is handed on to
    // the next borrower, so that no returned connection is left unclaimed.
    queue_lock.lock();
    {
      std::lock_guard item_lock(item->mu);
      woken = item->woken;
    }
    if (!woken) {
      queue_.erase(position);
      queued_.fetch_sub(1);
      queue_lock.unlock();
      log_->Warnf(kLogName, log_id_, "Borrow time-out");
      return base::Make<errorutil::PoolTimeout>(ctx.Err(), names);
    }
    WakeFirstLocked();
  }
}

std::vector<Pool::ServerPenalty> Pool::GetPenaltiesForServers(
    const std::vector<std::string>& names) {
  std::vector<ServerPenalty> penalties;
  penalties.reserve(names.size());
  std::vector<ConnectionPtr> to_close;
  {
    std::lock_guard lock(servers_mu_);
    const TimePoint now = hooks_.Now();
    for (const std::string& name : names) {
      auto it = servers_.find(name);
      if (it == servers_.end()) {
        penalties.push_back({&name, newConnectionPenalty});
        continue;
      }
      it->second->RemoveIdleOlderThan(now, config_->MaxConnectionLifetime, to_close);
      NoteCleanUpDueLocked(*it->second);
      penalties.push_back({&name, it->second->CalculatePenalty(now)});
    }
  }
  CloseConnections(to_close);
  return penalties;
}

bool Pool::AnyHasCapacity(const std::vector<std::string>& names) {
  std::lock_guard lock(servers_mu_);
  for (const std::string& name : names) {
    auto it = servers_.find(name);
    if (it == servers_.end()) continue;
    const Server& server = *it->second;
    if (server.NumIdle() > 0 || server.Size() < config_->MaxConnectionPoolSize) return true;
  }
  return false;
}

base::Result<ConnectionPtr> Pool::TryBorrow(base::DeferredDeadline& ctx, const std::string& name,
                                            bool single,
                                            const std::shared_ptr<log::BoltLogger>& bolt_logger,
                                            std::chrono::nanoseconds idleness_timeout,
                                            const internal::db::ReAuthToken& auth) {
  // The connection this thread parked, when it is one of this server's.
  if (single) {
    KIV_ASSIGN_OR_RETURN(ConnectionPtr parked,
                         LendParked(ctx, name, false, single, bolt_logger, idleness_timeout, auth));
    if (parked) return parked;
  }
  // Over-age idle connections found below are closed once the lock is released.
  std::vector<ConnectionPtr> to_close;
  struct CloseAfterUnlock {
    Pool* pool;
    std::vector<ConnectionPtr>& conns;
    ~CloseAfterUnlock() {
      if (!conns.empty()) pool->CloseConnections(conns);
    }
  } close_after_unlock{this, to_close};
  // Read before the lock, so that the clock is not read while other threads wait for it; the
  // health check of the connection found next uses the same instant.
  TimePoint now = hooks_.Now();
  std::unique_lock lock(servers_mu_);
  if (closed_.load()) return base::Make<errorutil::PoolClosed>();

  // A record with a connect in progress or a borrowed connection is never forgotten, so
  // `server` stays valid while the lock is released below.
  Server* server = nullptr;
  auto it = servers_.find(name);
  bool looked_at_parked = false;
  for (;;) {
    if (it == servers_.end()) {
      it = servers_.emplace(name, std::make_unique<Server>()).first;
      server = it->second.get();
      break;
    }
    server = it->second.get();
    server->ClearClosing();
    server->RemoveIdleOlderThan(now, config_->MaxConnectionLifetime, to_close);
    ConnectionPtr conn = server->GetIdle();
    if (!conn && !looked_at_parked) {
      // A connection another thread parked is idle all the same: it is lent before a new one is
      // made or the borrower waits.
      looked_at_parked = true;
      lock.unlock();
      KIV_ASSIGN_OR_RETURN(ConnectionPtr parked, LendParked(ctx, name, true, single, bolt_logger,
                                                            idleness_timeout, auth));
      if (parked) return parked;
      now = hooks_.Now();
      lock.lock();
      it = servers_.find(name);
      continue;
    }
    if (!conn) {
      if (server->Size() < config_->MaxConnectionPoolSize) break;
      return ConnectionPtr();
    }
    const Lent lent{server, &it->first, closings_.load()};
    lock.unlock();
    Health health = HealthCheck(ctx, now, *server, *conn, idleness_timeout, auth, bolt_logger);
    if (health.healthy) {
      NoteLent(conn, single, lent);
      return conn;
    }
    // A failed check may have waited on the network: the next candidate is judged afresh.
    now = hooks_.Now();
    Unreg(name, conn, now);
    if (health.err) {
      log_->Debugf(kLogName, log_id_, "Health check failed for %s: %s", name, health.err);
      return health.err;
    }
    lock.lock();
    it = servers_.find(name);
  }

  server->Reserve();
  lock.unlock();
  log_->Infof(kLogName, log_id_, "Connecting to %s", name);
  base::Result<ConnectionPtr> connected = connect_(ctx.Get(), name, auth, this, bolt_logger);
  lock.lock();
  server->Unreserve();
  if (!connected.ok()) {
    base::Error err = connected.error();
    if (!base::As<db::FeatureNotSupportedError>(err)) server->NotifyFailedConnect(hooks_.Now());
    NoteCleanUpDueLocked(*server);
    lock.unlock();
    log_->Warnf(kLogName, log_id_, "Failed to connect to %s: %s", name, err);
    return err;
  }
  ConnectionPtr conn = *connected;
  ssr_tracker_.AddConnection(conn->IsSsrEnabled());
  UpdateCacheState();
  server->RegisterBusy(conn);
  server->NotifySuccessfulConnect();
  NoteLent(conn, single, Lent{server, &it->first, closings_.load()});
  return conn;
}

Pool::LastLent& Pool::ThisThreadsLast() {
  thread_local LastLent last;
  return last;
}

void Pool::NoteLent(const ConnectionPtr& conn, bool single, const Lent& lent) {
  LastLent& last = ThisThreadsLast();
  last.pool = this;
  last.conn = conn;
  last.single = single;
  last.lent = lent;
}

bool Pool::Park(ConnectionPtr& conn) {
  LastLent& last = ThisThreadsLast();
  // Owner comparison: a connection made where a closed one of the same thread was is not it.
  if (last.pool != this || !last.single || last.conn.owner_before(conn) ||
      conn.owner_before(last.conn)) {
    return false;
  }
  const Lent lent = last.lent;
  last.pool = nullptr;
  last.conn.reset();
  auto may_park = [&] {
    return queued_.load() == 0 && !closed_.load() && closings_.load() == lent.closings;
  };
  if (!may_park()) return false;
  const size_t place = Parking::OwnPlace();
  const internal::db::Connection* parked = conn.get();
  const TimePoint birth = conn->Birthdate();
  if (!parking_.Put(place, conn, lent)) return false;
  // A parked connection comes of age as an idle one does.
  const std::chrono::nanoseconds lifetime = config_->MaxConnectionLifetime;
  if (lifetime <= TimePoint::max() - birth) BringCleanUpForward(birth + lifetime);
  // Close, a server's closing and a borrower about to queue each change their mark first and
  // look at the parked connections after: either they find this one, or the mark is seen here.
  if (may_park()) return true;
  // Taken back to be returned the ordinary way, unless a borrower has taken it meanwhile.
  Lent taken;
  conn = parking_.Take(
      place, true, [parked](const ConnectionPtr& c, const Lent&) { return c.get() == parked; },
      taken);
  return conn == nullptr;
}

Pool::Health Pool::HealthCheck(base::DeferredDeadline& ctx, TimePoint now, Server& server,
                               internal::db::Connection& conn,
                               std::chrono::nanoseconds idleness_timeout,
                               const internal::db::ReAuthToken& auth,
                               const std::shared_ptr<log::BoltLogger>& bolt_logger) {
  // An idle connection has no logger (Return takes it away), so only a borrower's own is set.
  if (bolt_logger) conn.SetBoltLogger(bolt_logger);
  if (now - conn.IdleDate() > idleness_timeout) {
    conn.ForceReset(ctx.Get());
    if (!conn.IsAlive()) return {false, ctx.Get().Err()};
  }
  if (conn.ReAuthNeeded(auth)) {
    if (base::Error err = conn.ReAuth(ctx.Get(), auth)) return {false, err};
  }
  if (!conn.IsAlive()) return {false, ctx.Get().Err()};
  server.StampRoundRobin();
  return {true, {}};
}

void Pool::Return(const base::Context& ctx, ConnectionPtr conn) {
  if (closed_.load()) log_->Warnf(kLogName, log_id_, "Trying to return connection to closed pool");
  const std::string& server_name = conn->ServerName();
  const bool was_alive = conn->IsAlive();
  if (log_->DebugEnabled()) {
    log_->Debugf(kLogName, log_id_, "Returning connection %s to %s {alive:%t}", conn->ConnId(),
                 server_name, was_alive);
  }

  bool alive = was_alive;
  if (alive) {
    conn->Reset(ctx);
    // A connection that is still failed after its reset is never lent again.
    alive = conn->IsAlive() && !conn->HasFailed();
  }
  conn->SetBoltLogger(nullptr);

  const TimePoint now = hooks_.Now();
  if (alive && now - conn->Birthdate() < config_->MaxConnectionLifetime && Park(conn)) {
    UpdateCacheState();
    return;
  }
  Shelve(std::move(conn), was_alive, alive, now);
}

void Pool::Shelve(ConnectionPtr conn, bool was_alive, bool alive, TimePoint now) {
  const std::string server_name = conn->ServerName();
  const std::chrono::nanoseconds lifetime = config_->MaxConnectionLifetime;
  const std::chrono::nanoseconds age = now - conn->Birthdate();
  const bool keep = alive && age < lifetime;
  // A connection dead on return takes with it every idle one at least as old: they are likely as
  // stale.
  const std::chrono::nanoseconds bound = was_alive ? lifetime : std::min(age, lifetime);
  std::vector<ConnectionPtr> to_close;
  bool found = false;
  {
    std::lock_guard lock(servers_mu_);
    auto it = servers_.find(server_name);
    if (it != servers_.end()) {
      found = true;
      it->second->RemoveIdleOlderThan(now, bound, to_close);
      if (keep) {
        // Nothing below uses the connection once it is back on the idle list.
        it->second->ReturnBusy(std::move(conn), to_close);
        if (it->second->closing() && it->second->Size() == 0) {
          servers_.erase(it);
        } else {
          NoteCleanUpDueLocked(*it->second);
        }
      } else {
        UnregLocked(server_name, conn, now, to_close);
      }
    } else {
      to_close.push_back(conn);
    }
  }
  if (!found) log_->Warnf(kLogName, log_id_, "Server %s not found", server_name);
  if (!keep) {
    log_->Infof(kLogName, log_id_, "Unregistering dead or too old connection to %s", server_name);
  }
  if (!to_close.empty()) CloseConnections(to_close);

  UpdateCacheState();
  // A borrower counts itself in before it looks for capacity, so one that found none and queued
  // is seen here.
  if (queued_.load() == 0) return;
  std::lock_guard queue_lock(queue_mu_);
  WakeFirstLocked();
}

base::Result<ConnectionPtr> Pool::LendParked(base::DeferredDeadline& ctx, const std::string& name,
                                             bool any_place, bool single,
                                             const std::shared_ptr<log::BoltLogger>& bolt_logger,
                                             std::chrono::nanoseconds idleness_timeout,
                                             const internal::db::ReAuthToken& auth) {
  auto of_server = [&name](const ConnectionPtr&, const Lent& lent) { return *lent.name == name; };
  const size_t own = Parking::OwnPlace();
  Lent lent;
  ConnectionPtr conn = any_place ? parking_.TakeAny(own, false, of_server, lent)
                                 : parking_.Take(own, false, of_server, lent);
  if (!conn) return ConnectionPtr();
  const TimePoint now = hooks_.Now();
  if (closings_.load() != lent.closings ||
      now - conn->Birthdate() >= config_->MaxConnectionLifetime) {
    // Parked before a server closed (was it this one?), or too old: the ordinary return decides.
    const bool alive = conn->IsAlive();
    Shelve(std::move(conn), alive, alive, now);
    return ConnectionPtr();
  }
  Health health = HealthCheck(ctx, now, *lent.server, *conn, idleness_timeout, auth, bolt_logger);
  if (health.healthy) {
    NoteLent(conn, single, lent);
    return conn;
  }
  Unreg(name, conn, hooks_.Now());
  if (health.err) {
    log_->Debugf(kLogName, log_id_, "Health check failed for %s: %s", name, health.err);
    return health.err;
  }
  return ConnectionPtr();
}

namespace {

bool Names(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool Pool::AnyParked(const std::vector<std::string>& names) {
  bool found = false;
  Lent unused;
  parking_.TakeAny(
      0, true,
      [&](const ConnectionPtr&, const Lent& lent) {
        found = found || Names(names, *lent.name);
        return false;
      },
      unused);
  return found;
}

void Pool::UnparkAll(std::span<const std::string> names) {
  auto match = [names](const ConnectionPtr&, const Lent& lent) {
    return names.empty() || Names(names, *lent.name);
  };
  Lent lent;
  while (ConnectionPtr conn = parking_.TakeAny(0, true, match, lent)) {
    const bool alive = conn->IsAlive();
    Shelve(std::move(conn), alive, alive, hooks_.Now());
  }
}

void Pool::WakeFirstLocked() {
  if (queue_.empty()) return;
  std::shared_ptr<QItem> item = std::move(queue_.front());
  queue_.pop_front();
  queued_.fetch_sub(1);
  {
    std::lock_guard item_lock(item->mu);
    item->woken = true;
  }
  item->cv.notify_all();
}

void Pool::CleanUp(const base::Context&) {
  const TimePoint now = hooks_.Now();
  if (now.time_since_epoch().count() < cleanup_due_.load(std::memory_order_relaxed)) return;
  // Parked connections come of age as idle ones do: they are given back to be looked at.
  UnparkAll({});
  std::vector<ConnectionPtr> to_close;
  {
    // Housekeeping that the next clean-up can do as well: a pool busy with another thread is
    // left alone rather than waited for (borrows and returns drop over-age connections of their
    // own server anyway).
    std::unique_lock lock(servers_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    TimePoint due = TimePoint::max();
    for (auto it = servers_.begin(); it != servers_.end();) {
      it->second->RemoveIdleOlderThan(now, config_->MaxConnectionLifetime, to_close);
      if (it->second->Size() == 0 && !it->second->HasFailedConnect(now)) {
        it = servers_.erase(it);
      } else {
        due = std::min(due, it->second->CleanUpDue(config_->MaxConnectionLifetime));
        ++it;
      }
    }
    cleanup_due_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  }
  CloseConnections(to_close);
}

void Pool::Close(const base::Context&) {
  closed_.store(true);
  {
    std::lock_guard queue_lock(queue_mu_);
    while (!queue_.empty()) WakeFirstLocked();
  }
  // Nothing parks from here on; what is parked becomes idle, and is closed below.
  UnparkAll({});
  std::vector<ConnectionPtr> to_close;
  int pending = 0;
  {
    std::lock_guard lock(servers_mu_);
    closings_.fetch_add(1);
    for (auto& [name, server] : servers_) {
      server->StartClosing(to_close);
      NoteCleanUpDueLocked(*server);
      pending += server->Size();
    }
  }
  CloseConnections(to_close);
  if (pending == 0) {
    log_->Infof(kLogName, log_id_, "Closed");
  } else {
    log_->Warnf(kLogName, log_id_,
                "Called close with %d in-flight connections (will be closed when work is done).",
                pending);
  }
}

void Pool::Unreg(const std::string& name, const ConnectionPtr& conn, TimePoint now) {
  std::vector<ConnectionPtr> to_close;
  {
    std::lock_guard lock(servers_mu_);
    UnregLocked(name, conn, now, to_close);
  }
  CloseConnections(to_close);
}

void Pool::UnregLocked(const std::string& name, const ConnectionPtr& conn, TimePoint now,
                       std::vector<ConnectionPtr>& to_close) {
  auto it = servers_.find(name);
  if (it == servers_.end()) {
    log_->Warnf(kLogName, log_id_, "Server %s not found", name);
  } else {
    it->second->Unregister(conn.get());
    if (it->second->Size() == 0 && !it->second->HasFailedConnect(now)) {
      servers_.erase(it);
    } else {
      NoteCleanUpDueLocked(*it->second);
    }
  }
  to_close.push_back(conn);
}

void Pool::NoteCleanUpDueLocked(const Server& server) {
  BringCleanUpForward(server.CleanUpDue(config_->MaxConnectionLifetime));
}

void Pool::BringCleanUpForward(TimePoint due) {
  // Parking writes it without the lock: only a lower time ever replaces the one held.
  const TimePoint::rep count = due.time_since_epoch().count();
  TimePoint::rep seen = cleanup_due_.load(std::memory_order_relaxed);
  while (count < seen &&
         !cleanup_due_.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
  }
}

void Pool::CloseConnections(std::vector<ConnectionPtr>& conns) {
  for (ConnectionPtr& conn : conns) CloseConnection(std::move(conn));
  conns.clear();
}

void Pool::CloseConnection(ConnectionPtr conn) {
  ssr_tracker_.RemoveConnection(conn->IsSsrEnabled());
  {
    std::lock_guard lock(closing_mu_);
    ++pending_closes_;
  }
  auto task = [this, conn = std::move(conn)] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseTimeout);
    conn->Close(ctx);
    if (base::Error err = ctx.Err()) {
      log_->Debugf(kLogName, log_id_, "Connection %s timed out during graceful shutdown: %s",
                   conn->ConnId(), err);
    }
    cancel();
    std::lock_guard lock(closing_mu_);
    if (--pending_closes_ == 0) closing_done_.notify_all();
  };
  if (hooks_.RunTask) {
    hooks_.RunTask(std::move(task));
    return;
  }
  try {
    std::thread(task).detach();
  } catch (const std::system_error&) {
    task();  // no thread to be had: close on the caller's thread, still bounded
  }
}

void Pool::Deactivate(const std::string& address) {
  log_->Debugf(kLogName, log_id_, "Deactivating server %s", address);
  if (auto router = Router()) router->InvalidateServer(address);
  std::vector<ConnectionPtr> to_close;
  {
    std::lock_guard lock(servers_mu_);
    closings_.fetch_add(1);
    auto it = servers_.find(address);
    if (it != servers_.end()) {
      it->second->StartClosing(to_close);
      NoteCleanUpDueLocked(*it->second);
    }
  }
  CloseConnections(to_close);
  // After the count went up: a connection parked from here on is taken back by its parker.
  UnparkAll({&address, 1});
}

void Pool::DeactivateWriter(const std::string& address, const std::string& database) {
  log_->Debugf(kLogName, log_id_, "Deactivating writer %s for database %s", address, database);
  if (auto router = Router()) router->InvalidateWriter(database, address);
}

void Pool::UpdateCacheState() {
  if (!cache_) return;
  // Every return of every thread gets here, and the answer rarely changes: the switch is written
  // only when it does, so that its cache line stays in the other threads' caches.
  const bool enabled = ssr_tracker_.SsrEnabled();
  if (cache_->IsEnabled() != enabled) cache_->SetEnabled(enabled);
}

void Pool::OnDialError(const base::Context&, const std::string& address, const base::Error&) {
  Deactivate(address);
}

void Pool::OnIoError(const base::Context& ctx, internal::db::Connection& conn, const base::Error&) {
  // A failure caused by the caller's context ending says nothing about the server: the broken
  // connection is closed when it comes back, and the server stays in use.
  if (ctx.Done()) return;
  Deactivate(conn.ServerName());
}

base::Error Pool::OnOrvaneError(const base::Context& ctx, internal::db::Connection& conn,
                                const std::shared_ptr<const db::OrvaneError>& err) {
  const std::string& code = err->Code;
  std::unique_lock<base::SpinMutex> lock;
  if (code == kAuthorizationExpired) {
    // Held until the listener returns, the token manager's answer included.
    lock = std::unique_lock(servers_mu_);
    auto it = servers_.find(conn.ServerName());
    if (it != servers_.end()) {
      it->second->ExecuteForAllConnections([](internal::db::Connection& c) { c.ResetAuth(); });
    }
  }
  if (code == kDatabaseUnavailable) Deactivate(conn.ServerName());
  if (code == kNotALeader || code == kForbiddenOnReadOnly) {
    const auto* selector = dynamic_cast<const internal::db::DatabaseSelector*>(&conn);
    DeactivateWriter(conn.ServerName(), selector ? selector->Database() : std::string());
  }
  if (std::string_view(code).starts_with(kSecurityPrefix)) {
    auto [manager, token] = conn.GetCurrentAuth();
    if (manager) {
      base::Result<bool> handled = manager->HandleSecurityException(ctx, token, err);
      if (!handled.ok()) return handled.error();
      if (*handled) err->MarkRetriable();
    }
  }
  return {};
}

}  // namespace orvane::pool

namespace orvane::internal::db {

std::shared_ptr<Pool> NewPool(std::shared_ptr<const config::Config> config, ConnectFunc connect,
                              std::shared_ptr<log::Logger> logger, std::string log_id,
                              std::shared_ptr<homedb::Cache> cache) {
  return std::make_shared<pool::Pool>(std::move(config), std::move(connect), std::move(logger),
                                      std::move(log_id), std::move(cache));
}

}  // namespace orvane::internal::db
