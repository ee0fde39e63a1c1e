// FakePool and FakeRouter: scripted pool and router contracts for tests of sessions, transactions
// and the one-call query, handing out FakeConnections.
//
// FakePool hands out the connections queued in `conns` (a new FakeConnection when none is
// queued), or first the errors queued in `borrow_errors`; `full` makes every borrow fail as a pool
// at its limit does (PoolFull without waiting, PoolTimeout with). It records each borrow's servers,
// wait flag and idleness, and marks a connection `returned` (after resetting it) when it comes
// back.
//
// FakeRouter answers with fixed reader and writer lists and the home database `home`; queued
// `errors` fail the next table lookups. For a guessed home database it calls the callback with
// `resolved` (when not empty). With `fixed` set it offers that as its one list for every database.
//
// Thread safety: none; a test drives them from one thread.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/router.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::internal::db {

class FakePool : public Pool {
 public:
  std::deque<std::shared_ptr<FakeConnectionBase>> conns;
  std::deque<base::Error> borrow_errors;
  bool full = false;

  struct Borrowed {
    std::vector<std::string> servers;
    bool wait;
    std::chrono::nanoseconds idleness;
    std::optional<base::Clock::time_point> deadline;
  };
  std::vector<Borrowed> borrows;
  std::vector<std::shared_ptr<FakeConnectionBase>> handed_out;
  int returns = 0;
  int cleanups = 0;
  bool closed = false;
  // Runs after a connection came back (a real pool re-evaluates the home-database cache here).
  std::function<void(FakeConnectionBase&)> on_return;

  base::Result<std::shared_ptr<Connection>> Borrow(base::DeferredDeadline& ctx, ServersFunc servers,
                                                   bool wait, std::shared_ptr<log::BoltLogger>,
                                                   std::chrono::nanoseconds idleness,
                                                   const ReAuthToken&) override {
    if (closed) return base::Make<errorutil::PoolClosed>();
    std::vector<std::string> candidates = *servers();
    borrows.push_back({candidates, wait, idleness, ctx.Deadline()});
    if (!borrow_errors.empty()) {
      base::Error err = borrow_errors.front();
      borrow_errors.pop_front();
      return err;
    }
    if (candidates.empty()) return base::Make<errorutil::PoolOutOfServers>();
    if (full) {
      if (!wait) return base::Make<errorutil::PoolFull>(candidates);
      return base::Make<errorutil::PoolTimeout>(base::DeadlineExceeded(), candidates);
    }
    std::shared_ptr<FakeConnectionBase> conn;
    if (conns.empty()) {
      conn = std::make_shared<FakeConnection>();
    } else {
      conn = conns.front();
      conns.pop_front();
    }
    conn->returned = false;
    handed_out.push_back(conn);
    return std::shared_ptr<Connection>(conn);
  }
  void CleanUp(const base::Context&) override { ++cleanups; }
  void Return(const base::Context& ctx, std::shared_ptr<Connection> conn) override {
    ++returns;
    auto fake = std::dynamic_pointer_cast<FakeConnectionBase>(conn);
    if (fake->returned) ++double_returns;
    if (fake->alive) fake->Reset(ctx);
    fake->returned = true;
    if (on_return) on_return(*fake);
  }
  void SetRouter(std::weak_ptr<SessionRouter>) override {}
  void Close(const base::Context&) override { closed = true; }
  // Connections handed out and not yet back.
  int outstanding() const {
    int n = 0;
    for (const auto& c : handed_out) n += !c->returned;
    return n;
  }
  int double_returns = 0;
};

class FakeRouter : public SessionRouter {
 public:
  std::vector<std::string> readers{"kiv-r:7687"};
  std::vector<std::string> writers{"kiv-w:7687"};
  std::string home = "kiv";
  std::string resolved;  // told to the callback of a guessed home database
  std::deque<base::Error> errors;
  std::optional<std::vector<std::string>> fixed;

  std::vector<DatabaseSelection> selections;
  std::vector<std::vector<std::string>> bookmarks_seen;
  int home_lookups = 0;
  int cleanups = 0;

  void CleanUp() override { ++cleanups; }
  base::Result<std::string> GetNameOfDefaultDatabase(const base::Context&,
                                                     const std::vector<std::string>&,
                                                     const std::string&, const ReAuthToken&,
                                                     std::shared_ptr<log::BoltLogger>) override {
    ++home_lookups;
    return home;
  }
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, BookmarksSupplier bookmarks, const DatabaseSelection& database,
      const ReAuthToken&, std::shared_ptr<log::BoltLogger>,
      DatabaseNameCallback on_database) override {
    return Lookup(ctx, bookmarks, database, on_database, readers);
  }
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, BookmarksSupplier bookmarks, const DatabaseSelection& database,
      const ReAuthToken&, std::shared_ptr<log::BoltLogger>,
      DatabaseNameCallback on_database) override {
    return Lookup(ctx, bookmarks, database, on_database, writers);
  }
  void Invalidate(const std::string&) override {}
  void InvalidateReader(const std::string&, const std::string&) override {}
  void InvalidateServer(const std::string&) override {}
  void InvalidateWriter(const std::string&, const std::string&) override {}
  std::vector<std::string> Readers(const std::string&) override { return readers; }
  std::vector<std::string> Writers(const std::string&) override { return writers; }
  const std::vector<std::string>* FixedServers() const override {
    return fixed ? &*fixed : nullptr;
  }

 private:
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx,
                                                const BookmarksSupplier& bookmarks,
                                                const DatabaseSelection& database,
                                                const DatabaseNameCallback& on_database,
                                                const std::vector<std::string>& servers) {
    selections.push_back(database);
    if (bookmarks) {
      auto seen = bookmarks(ctx);
      if (seen.ok()) bookmarks_seen.push_back(*seen);
    }
    if (!errors.empty()) {
      base::Error err = errors.front();
      errors.pop_front();
      return err;
    }
    if (database.IsHomeDbGuess && on_database && !resolved.empty()) on_database(resolved);
    return servers;
  }
};

}  // namespace orvane::internal::db
