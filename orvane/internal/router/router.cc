/*
 * Caches one routing table per database name and hands out copies of its reader and writer lists.
 * A request for servers goes through GetOrUpdateServers and GetOrUpdateTable. GetOrUpdateTable
 * returns a stored table that is still within its time to live; otherwise it marks the name in
 * updating_, fetches through UpdateTable, ReadTable and ReadTableFrom, stores the result and wakes
 * callers waiting on the same name. The Invalidate methods and CleanUp only edit or drop stored
 * entries, under mu_. Times are whole Unix seconds from the Now hook or the system clock.
 */
#include "orvane/internal/router/router.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "libs/base/format.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/internal/racing/mutex.h"

namespace orvane::router {
namespace {

using internal::db::RoutingTable;

constexpr char kLogName[] = "router";

// Go's map form: "map[k1:v1 k2:v2]" in key order.
std::string MapText(const internal::db::RoutingContext& context) {
  // For {address: root:7687} the result is map[address:root:7687]; an empty context gives map[].
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : context) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// A server error passes unchanged; anything else names the router it came from.
base::Error WrapRouterError(const std::string& router, const base::Error& err) {
  // A db::OrvaneError is returned as is, so its server code stays visible; connection and pool
  // failures become a ReadRoutingTableError naming `router`.
  if (std::dynamic_pointer_cast<const db::OrvaneError>(err.shared())) return err;
  return base::Make<errorutil::ReadRoutingTableError>(err, router);
}

void RemoveServerFromList(std::vector<std::string>& list, const std::string& server) {
  auto it = std::find(list.begin(), list.end(), server);
  if (it != list.end()) list.erase(it);
}

}  // namespace

// A null logger is replaced by log::Void, so later log_ calls need no null check.
Router::Router(std::string root_router, internal::db::RoutersResolver get_routers,
               internal::db::RoutingContext routing_context,
               std::shared_ptr<internal::db::SessionPool> pool, std::chrono::nanoseconds idleness,
               std::shared_ptr<log::Logger> logger, std::string log_id, Hooks hooks)
    : root_router_(std::move(root_router)),
      get_routers_(std::move(get_routers)),
      routing_context_(std::move(routing_context)),
      pool_(std::move(pool)),
      idleness_(idleness),
      log_(logger ? std::move(logger) : std::make_shared<log::Void>()),
      log_id_(std::move(log_id)),
      hooks_(std::move(hooks)) {
  log_->Infof(kLogName, log_id_, "Created {context: %v}", MapText(routing_context_));
}

int64_t Router::NowUnix() const {
  // Uses the system clock when no Now hook is set; the time is floored to whole seconds, so 1999
  // ms past the epoch gives 1.
  auto now = hooks_.Now ? hooks_.Now() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

const Router::DatabaseRouter* Router::GetTableLocked(const std::string& database,
                                                     int64_t now_unix) const {
  auto it = db_routers_.find(database);
  // An entry that has expired, or whose due_unix was set to 0 by Invalidate, reads as absent but
  // stays in the map until CleanUp.
  if (it == db_routers_.end() || now_unix >= it->second.due_unix) return nullptr;
  return &it->second;
}

base::Result<std::vector<std::string>> Router::GetOrUpdateReaders(
    const base::Context& ctx, internal::db::BookmarksSupplier bookmarks,
    const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
    std::shared_ptr<log::BoltLogger> bolt_logger, internal::db::DatabaseNameCallback on_database) {
  return GetOrUpdateServers(Role::kReaders, ctx, bookmarks, database, auth, bolt_logger,
                            on_database);
}

base::Result<std::vector<std::string>> Router::GetOrUpdateWriters(
    const base::Context& ctx, internal::db::BookmarksSupplier bookmarks,
    const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
    std::shared_ptr<log::BoltLogger> bolt_logger, internal::db::DatabaseNameCallback on_database) {
  return GetOrUpdateServers(Role::kWriters, ctx, bookmarks, database, auth, bolt_logger,
                            on_database);
}

base::Result<std::vector<std::string>> Router::GetOrUpdateServers(
    Role role, const base::Context& ctx, const internal::db::BookmarksSupplier& bookmarks,
    const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
    const std::shared_ptr<log::BoltLogger>& bolt_logger,
    const internal::db::DatabaseNameCallback& on_database) {
  const bool readers = role == Role::kReaders;
  // With 100 attempts the loop fetches at most 100 times with 99 pauses; a fetch error ends it at
  // once, without a pause.
  const int attempts = readers ? missingReaderRetries : missingWriterRetries;
  for (int attempt = 1;; ++attempt) {
    KIV_ASSIGN_OR_RETURN(RoutingTable table, GetOrUpdateTable(ctx, bookmarks, database, auth,
                                                              bolt_logger, on_database));
    const std::vector<std::string>& servers = readers ? table.Readers : table.Writers;
    if (!servers.empty()) return servers;
    if (attempt == attempts) {
      return base::Make<errorutil::ReadRoutingTableError>(
          base::New(readers ? "no readers" : "no writers"), root_router_);
    }
    log_->Infof(kLogName, log_id_,
                readers ? "Invalidating routing table, no readers"
                        : "Invalidating routing table, no writers");
    // The table was stored under the name asked for; only a home-database table lives under the
    // name the cluster reported.
    const bool stored_under_reported = database.IsHomeDbGuess || database.Name.empty();
    // Example: a guess named guess that the cluster reports as kiv was filed under kiv, so kiv is
    // the entry invalidated.
    Invalidate(stored_under_reported ? table.DatabaseName : database.Name);
    // Invalidating before the pause makes the next GetOrUpdateTable call fetch again rather than
    // reuse the table just read.
    if (hooks_.Sleep) {
      hooks_.Sleep(kMissingServerPause);
    } else {
      std::this_thread::sleep_for(kMissingServerPause);
    }
  }
}

base::Result<RoutingTable> Router::GetOrUpdateTable(
    const base::Context& ctx, const internal::db::BookmarksSupplier& bookmarks,
    const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
    const std::shared_ptr<log::BoltLogger>& bolt_logger,
    const internal::db::DatabaseNameCallback& on_database) {
  const std::string& name = database.Name;
  // Holds the routers of a stored but expired or invalidated entry, so that ReadTable can ask them
  // before the initial router.
  std::optional<std::vector<std::string>> known_routers;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      auto found = db_routers_.find(name);
      // NowUnix is read on every pass, so a table that expired while this caller waited is not
      // returned.
      if (found != db_routers_.end() && NowUnix() < found->second.due_unix) {
        return found->second.table;
      }
      auto update = updating_.find(name);
      // No fetch is in progress for this name: leave the loop and become the fetcher, still
      // holding mu_ until the marker below is set.
      if (update == updating_.end()) {
        if (found != db_routers_.end()) known_routers = found->second.table.Routers;
        break;
      }
      // Another caller fetches this table: wait for it to finish or for our context to end.
      auto [wait_ctx, wake] = base::WithCancel(ctx);
      // The wake function is registered under mu_ before unlocking, so the fetcher, which drains
      // this list under mu_, always finds it.
      update->second.push_back(wake);
      lock.unlock();
      wait_ctx.Wait();
      // Only the caller's own context ending is an error. A wake-up from the fetcher loops back to
      // re-check the table; after a failed fetch the waiter finds no table and no marker, and
      // fetches itself.
      if (ctx.Err()) {
        return base::Make<racing::LockTimeoutError>(base::Sprintf(
            "context ended while waiting for another routing table update of database '%s'", name));
      }
      lock.lock();
    }
    // Inserts an empty waiter list as this name's in-progress marker; later callers for the name
    // see it and wait.
    updating_[name];
  }

  base::Result<RoutingTable> table =
      UpdateTable(ctx, bookmarks, database.IsHomeDbGuess ? std::string() : name, auth, bolt_logger,
                  known_routers);
  // Runs only after a fresh fetch; a table served from the cache never triggers the callback.
  if (table.ok() && on_database) on_database(table->DatabaseName);

  std::vector<base::CancelFunc> waiters;
  {
    std::lock_guard lock(mu_);
    auto update = updating_.find(name);
    // The marker is still present, since only its owner erases it. Erasing it before waking means
    // each woken waiter sees either the stored table or no fetch in progress.
    waiters = std::move(update->second);
    updating_.erase(update);
  }
  // Waiters are woken outside mu_, after a failure as well as after a success.
  for (const base::CancelFunc& wake : waiters) wake();
  return table;
}

base::Result<RoutingTable> Router::UpdateTable(
    const base::Context& ctx, const internal::db::BookmarksSupplier& bookmarks,
    const std::string& database, const internal::db::ReAuthToken& auth,
    const std::shared_ptr<log::BoltLogger>& bolt_logger,
    const std::optional<std::vector<std::string>>& known_routers) {
  std::vector<std::string> marks;
  // A null supplier sends no bookmarks; a supplier error returns before any router is asked.
  if (bookmarks) {
    KIV_ASSIGN_OR_RETURN(marks, bookmarks(ctx));
  }
  KIV_ASSIGN_OR_RETURN(RoutingTable table,
                       ReadTable(ctx, known_routers, marks, database, "", auth, bolt_logger));
  // Stored only on success; on failure any old entry is left as it was.
  StoreRoutingTable(database, table);
  return table;
}

base::Result<RoutingTable> Router::ReadTable(
    const base::Context& ctx, const std::optional<std::vector<std::string>>& known_routers,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonated_user, const internal::db::ReAuthToken& auth,
    const std::shared_ptr<log::BoltLogger>& bolt_logger) {
  std::optional<base::Result<RoutingTable>> result;
  // A fatal discovery error stops the search at whichever source produced it; other errors let the
  // next source be tried.
  auto failed_fatally = [&result] {
    return result && !result->ok() && errorutil::IsFatalDuringDiscovery(result->error());
  };
  auto has_table = [&result] { return result && result->ok(); };

  // An empty list of known routers counts as none, and the initial router is asked directly.
  if (known_routers && !known_routers->empty()) {
    log_->Infof(kLogName, log_id_,
                "Reading routing table for '%s' from previously known routers: %v", database,
                *known_routers);
    result = ReadTableFrom(ctx, *known_routers, bookmarks, database, impersonated_user, auth,
                           bolt_logger);
  }
  if (!failed_fatally() && !has_table()) {
    log_->Infof(kLogName, log_id_, "Reading routing table from initial router: %s", root_router_);
    result = ReadTableFrom(ctx, {root_router_}, bookmarks, database, impersonated_user, auth,
                           bolt_logger);
  }
  // The resolver is called afresh on each read, and only when the earlier sources gave neither a
  // table nor a fatal error.
  if (!failed_fatally() && !has_table() && get_routers_) {
    std::vector<std::string> routers = get_routers_();
    log_->Infof(kLogName, log_id_, "Reading routing table for '%s' from custom routers: %v",
                database, routers);
    result = ReadTableFrom(ctx, routers, bookmarks, database, impersonated_user, auth, bolt_logger);
  }
  // The initial router was asked unless a known router answered or failed fatally, so `result`
  // is set here.
  if (has_table()) return std::move(*result);
  base::Error err = result->error();
  log_->Error(kLogName, log_id_, err);
  return err;
}

base::Result<RoutingTable> Router::ReadTableFrom(
    const base::Context& ctx, const std::vector<std::string>& routers,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonated_user, const internal::db::ReAuthToken& auth,
    const std::shared_ptr<log::BoltLogger>& bolt_logger) {
  // Returned as is when `routers` is empty; the tests show its message as Unable to retrieve
  // routing table, no router provided.
  base::Error err = base::Make<errorutil::ReadRoutingTableError>(base::Error(), "");
  for (const std::string& router : routers) {
    // Each borrow names a single address, so the pool cannot hand out a connection to a different
    // server.
    const std::vector<std::string> candidates{router};
    base::DeferredDeadline unbounded(ctx, std::nullopt);
    auto conn = pool_->Borrow(
        unbounded, [&candidates] { return &candidates; }, true, bolt_logger, idleness_, auth);
    base::Error attempt;
    if (conn.ok()) {
      base::Result<RoutingTable> table =
          (*conn)->GetRoutingTable(ctx, routing_context_, bookmarks, database, impersonated_user);
      // The connection goes back to the pool before the answer is examined, whether or not the
      // request succeeded.
      pool_->Return(ctx, *conn);
      if (table.ok()) return table;
      attempt = table.error();
    } else {
      // Once the caller's context has ended, the remaining routers in this list are skipped, and
      // the context error, wrapped with this router, is returned.
      if (ctx.Err()) return WrapRouterError(router, ctx.Err());
      attempt = conn.error();
    }
    if (errorutil::IsFatalDuringDiscovery(attempt)) return attempt;
    // Later failures overwrite earlier ones: if routers a and then b both fail, the error names b.
    err = WrapRouterError(router, attempt);
  }
  return err;
}

void Router::StoreRoutingTable(const std::string& database, RoutingTable table) {
  // Expiry is fixed when the table is stored: a table stored at second 1000000 with TTL 300 is
  // valid through second 1000299.
  const int64_t due = NowUnix() + table.TimeToLive;
  // An empty request name (the home database) files the table under the name the cluster reported.
  std::string key = database.empty() ? table.DatabaseName : database;
  const int ttl = table.TimeToLive;
  {
    std::lock_guard lock(mu_);
    db_routers_[key] = DatabaseRouter{due, std::move(table)};
  }
  log_->Debugf(kLogName, log_id_, "New routing table for '%s', TTL %d", key, ttl);
}

base::Result<std::string> Router::GetNameOfDefaultDatabase(
    const base::Context& ctx, const std::vector<std::string>& bookmarks,
    const std::string& impersonated_user, const internal::db::ReAuthToken& auth,
    std::shared_ptr<log::BoltLogger> bolt_logger) {
  // Asks the initial router and then the resolver's routers, never known routers, and sets no
  // updating_ marker.
  KIV_ASSIGN_OR_RETURN(RoutingTable table, ReadTable(ctx, std::nullopt, bookmarks, "",
                                                     impersonated_user, auth, bolt_logger));
  std::string name = table.DatabaseName;
  // The table is filed under the returned name, so a later request for that name can be served
  // from the cache.
  StoreRoutingTable(name, std::move(table));
  return name;
}

void Router::Invalidate(const std::string& database) {
  log_->Infof(kLogName, log_id_, "Invalidating routing table for '%s'", database);
  std::lock_guard lock(mu_);
  auto it = db_routers_.find(database);
  // The entry is kept so that its routers are asked first on the next fetch; CleanUp later drops
  // it, since 0 is below any current time.
  if (it != db_routers_.end()) it->second.due_unix = 0;
}

void Router::InvalidateReader(const std::string& database, const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = db_routers_.find(database);
  // Removes the first match from one list of one database; the due time and the other databases
  // are unchanged.
  if (it != db_routers_.end()) RemoveServerFromList(it->second.table.Readers, server);
}

void Router::InvalidateWriter(const std::string& database, const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = db_routers_.find(database);
  if (it != db_routers_.end()) RemoveServerFromList(it->second.table.Writers, server);
}

void Router::InvalidateServer(const std::string& server) {
  std::lock_guard lock(mu_);
  for (auto& [name, db_router] : db_routers_) {
    RemoveServerFromList(db_router.table.Routers, server);
    RemoveServerFromList(db_router.table.Readers, server);
    RemoveServerFromList(db_router.table.Writers, server);
  }
}

std::vector<std::string> Router::Readers(const std::string& database) {
  std::lock_guard lock(mu_);
  // Never fetches: a missing, expired or invalidated table gives an empty list.
  const DatabaseRouter* db_router = GetTableLocked(database, NowUnix());
  return db_router ? db_router->table.Readers : std::vector<std::string>();
}

std::vector<std::string> Router::Writers(const std::string& database) {
  std::lock_guard lock(mu_);
  const DatabaseRouter* db_router = GetTableLocked(database, NowUnix());
  return db_router ? db_router->table.Writers : std::vector<std::string>();
}

void Router::CleanUp() {
  log_->Debugf(kLogName, log_id_, "Cleaning up");
  const int64_t now = NowUnix();
  std::lock_guard lock(mu_);
  // The comparison is strict, so an entry whose due second equals now survives CleanUp, though
  // GetTableLocked already treats it as expired.
  std::erase_if(db_routers_, [now](const auto& entry) { return entry.second.due_unix < now; });
}

}  // namespace orvane::router

namespace orvane::internal::db {

std::shared_ptr<SessionRouter> NewRouter(std::string address, RoutersResolver resolver,
                                         RoutingContext routing_context,
                                         std::shared_ptr<SessionPool> pool,
                                         std::chrono::nanoseconds idleness,
                                         std::shared_ptr<log::Logger> logger, std::string log_id) {
  return std::make_shared<router::Router>(std::move(address), std::move(resolver),
                                          std::move(routing_context), std::move(pool), idleness,
                                          std::move(logger), std::move(log_id));
}

}  // namespace orvane::internal::db
