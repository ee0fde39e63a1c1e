/*
 * Drives a Router against a scripted pool whose connections answer routing requests through a
 * replaceable `answer` function, recording each request, borrow and return. The Harness supplies a
 * clock in whole seconds and records pauses instead of sleeping, so expiry times and retry counts
 * can be checked exactly. Gate holds a routing answer inside the pool, so that concurrent callers
 * can be observed while a fetch is in flight.
 */
#include "orvane/internal/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/format.h"
#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/racing/mutex.h"
#include "orvane/log/testing/recording_logger.h"

namespace orvane::router {
namespace {

using internal::db::DatabaseSelection;
using internal::db::RoutingTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr char kRoot[] = "root:7687";

// Declared early because RouterConnection keeps a pointer back to the pool that lends it.
class ScriptedPool;

// A router connection whose routing answers come from the pool's script.
class RouterConnection : public internal::db::FakeConnection {
 public:
  // The fake's `name` field holds the router address, which Answer records as Request::router.
  RouterConnection(ScriptedPool* pool, std::string router) : pool_(pool) { name = router; }
  base::Result<RoutingTable> GetRoutingTable(const base::Context&,
                                             const internal::db::RoutingContext& context,
                                             const std::vector<std::string>& bookmarks,
                                             const std::string& database,
                                             const std::string& impersonated_user) override;

 private:
  ScriptedPool* pool_;
};

// One routing request as the pool saw it, used to check which router was asked and with which
// database, user and bookmarks.
struct Request {
  std::string router;
  std::string database;
  std::string impersonated_user;
  std::vector<std::string> bookmarks;
};

// Lends connections to the router addresses it is asked for; a borrow fails when `borrow_errors`
// names the address, otherwise `answer` decides the routing answer.
class ScriptedPool : public internal::db::SessionPool {
 public:
  // Expects exactly one candidate and `wait` set, as ReadTableFrom passes them. It records the
  // address and idleness before checking the context, so a canceled borrow still appears in
  // `borrowed`.
  base::Result<std::shared_ptr<internal::db::Connection>> Borrow(
      base::DeferredDeadline& ctx, internal::db::ServersFunc servers, bool wait,
      std::shared_ptr<log::BoltLogger>, std::chrono::nanoseconds idleness,
      const internal::db::ReAuthToken&) override {
    std::vector<std::string> candidates = *servers();
    EXPECT_EQ(candidates.size(), 1u);
    EXPECT_TRUE(wait);
    std::lock_guard lock(mu);
    borrowed.push_back(candidates.front());
    last_idleness = idleness;
    // An ended context fails the borrow; ReadTableFrom then checks the context itself and stops
    // going through its list.
    if (ctx.Get().Err()) return base::Make<errorutil::PoolTimeout>(ctx.Get().Err(), candidates);
    if (auto it = borrow_errors.find(candidates.front()); it != borrow_errors.end()) {
      return it->second;
    }
    return std::shared_ptr<internal::db::Connection>(
        std::make_shared<RouterConnection>(this, candidates.front()));
  }
  void CleanUp(const base::Context&) override {}
  void Return(const base::Context&, std::shared_ptr<internal::db::Connection>) override {
    std::lock_guard lock(mu);
    ++returns;
  }

  base::Result<RoutingTable> Answer(Request request) {
    // `answer` is copied under mu and called after mu is released, so a script that blocks at a
    // Gate does not stop other callers from borrowing.
    std::function<base::Result<RoutingTable>(const Request&)> f;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      f = answer;
    }
    return f(request);
  }

  std::mutex mu;
  std::map<std::string, base::Error> borrow_errors;
  std::function<base::Result<RoutingTable>(const Request&)> answer;
  std::vector<std::string> borrowed;
  std::vector<Request> requests;
  std::chrono::nanoseconds last_idleness{};
  int returns = 0;
};

base::Result<RoutingTable> RouterConnection::GetRoutingTable(
    const base::Context&, const internal::db::RoutingContext& context,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonated_user) {
  // Every request must carry the routing context given to the Router at construction.
  EXPECT_EQ(context.at("address"), kRoot);
  return pool_->Answer(Request{name, database, impersonated_user, bookmarks});
}

// Default table: TTL 300 s, routers r1 and r2, one reader rd and one writer wr, all on port 7687.
RoutingTable Table(std::string database, int ttl = 300) {
  return RoutingTable{ttl, std::move(database), {"r1:7687", "r2:7687"}, {"rd:7687"}, {"wr:7687"}};
}

// A router over a scripted pool, a settable clock (whole seconds) and a recorded pause.
struct Harness {
  explicit Harness(internal::db::RoutersResolver resolver = nullptr) {
    // By default the cluster names the home database kiv when it is asked with an empty name.
    pool->answer = [](const Request& r) { return Table(r.database.empty() ? "kiv" : r.database); };
    Hooks hooks;
    // Now returns `now` as whole seconds since the epoch, so assigning h.now moves the router's
    // clock.
    hooks.Now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
    };
    // Pauses are recorded under the pool's mutex instead of sleeping, so retry tests take no time.
    hooks.Sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(pool->mu);
      pauses.push_back(d);
    };
    // The 42 s idleness lets a test check that the router passes it through to Borrow unchanged.
    router = std::make_shared<Router>(kRoot, std::move(resolver),
                                      internal::db::RoutingContext{{"address", kRoot}}, pool, 42s,
                                      logger, "7", hooks);
  }

  base::Result<std::vector<std::string>> Readers(const std::string& db, bool guess = false,
                                                 internal::db::DatabaseNameCallback cb = nullptr,
                                                 base::Context ctx = base::Context()) {
    return router->GetOrUpdateReaders(ctx, bookmarks, DatabaseSelection{db, guess}, {}, nullptr,
                                      cb);
  }
  base::Result<std::vector<std::string>> Writers(const std::string& db,
                                                 base::Context ctx = base::Context()) {
    return router->GetOrUpdateWriters(ctx, bookmarks, DatabaseSelection{db, false}, {}, nullptr,
                                      nullptr);
  }
  int Fetches() {
    std::lock_guard lock(pool->mu);
    return static_cast<int>(pool->requests.size());
  }

  // Atomic because the Now hook may be called from fetcher and waiter threads at once.
  std::atomic<int64_t> now{1'000'000};
  std::vector<std::chrono::nanoseconds> pauses;
  std::shared_ptr<ScriptedPool> pool = std::make_shared<ScriptedPool>();
  std::shared_ptr<log::testing::RecordingLogger> logger =
      std::make_shared<log::testing::RecordingLogger>();
  // Every fetch sends the single bookmark bm1 unless a test replaces the supplier.
  internal::db::BookmarksSupplier bookmarks = [](const base::Context&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"bm1"});
  };
  std::shared_ptr<Router> router;
};

TEST(RouterTest, CreatedLogsTheRoutingContext) {
  Harness h;
  EXPECT_THAT(h.logger->Lines(), ElementsAre("info router: Created {context: map[address:root:7687]}"));
}

TEST(RouterTest, TableIsValidForItsTimeToLive) {
  Harness h;
  const int64_t t = h.now;
  ASSERT_THAT(*h.Readers("kiv"), ElementsAre("rd:7687"));
  EXPECT_EQ(h.Fetches(), 1);
  EXPECT_EQ(h.pool->requests[0].router, kRoot);
  EXPECT_EQ(h.pool->requests[0].database, "kiv");
  EXPECT_THAT(h.pool->requests[0].bookmarks, ElementsAre("bm1"));
  EXPECT_EQ(h.pool->last_idleness, 42s);
  EXPECT_EQ(h.pool->returns, 1);

  // At t+299 the table stored at t with TTL 300 is still valid, so neither the cached view nor
  // GetOrUpdateWriters fetches.
  h.now = t + 299;
  EXPECT_THAT(h.router->Writers("kiv"), ElementsAre("wr:7687"));
  EXPECT_THAT(*h.Writers("kiv"), ElementsAre("wr:7687"));
  EXPECT_EQ(h.Fetches(), 1);

  // At t+300 the table has expired: Readers returns an empty list without fetching.
  h.now = t + 300;
  EXPECT_THAT(h.router->Readers("kiv"), IsEmpty());
  h.router->CleanUp();  // due, but not yet in the past
  // The refetch happens at t+300 and stores a table due at t+600.
  EXPECT_THAT(*h.Readers("kiv"), ElementsAre("rd:7687"));
  EXPECT_EQ(h.Fetches(), 2);
  // The stale table's routers were asked first.
  EXPECT_EQ(h.pool->requests[1].router, "r1:7687");

  // At t+601 the table due at t+600 lies in the past, so CleanUp drops it.
  h.now = t + 300 + 301;
  h.router->CleanUp();
  h.now = t + 300;  // the dropped table is gone even where it would still be valid
  EXPECT_THAT(h.router->Readers("kiv"), IsEmpty());
}

TEST(RouterTest, HomeDatabaseGuessFetchesTheHomeTable) {
  Harness h;
  std::vector<std::string> told;
  auto cb = [&told](const std::string& db) { told.push_back(db); };
  // A guess is sent with an empty database name; the reported name kiv is passed to the callback
  // and becomes the key.
  ASSERT_TRUE(h.Readers("guess", true, cb).ok());
  EXPECT_EQ(h.pool->requests[0].database, "");
  EXPECT_THAT(told, ElementsAre("kiv"));
  EXPECT_THAT(h.router->Readers("kiv"), ElementsAre("rd:7687"));
  EXPECT_THAT(h.router->Readers("guess"), IsEmpty());

  // A valid table under the asked name is used without calling back.
  h.pool->answer = [](const Request&) { return Table("guess"); };
  // The first call finds nothing under guess, fetches, and files the answer named guess under
  // guess; the second call is served from the cache.
  ASSERT_TRUE(h.Readers("guess", true, cb).ok());
  ASSERT_TRUE(h.Readers("guess", true, cb).ok());
  EXPECT_THAT(told, ElementsAre("kiv", "guess"));
  EXPECT_EQ(h.Fetches(), 2);
}

TEST(RouterTest, DefaultDatabaseName) {
  Harness h;
  // Asked with an empty database name while impersonating alice; the answer is stored under the
  // returned name kiv.
  auto name = h.router->GetNameOfDefaultDatabase(base::Context(), {"bm"}, "alice", {}, nullptr);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "kiv");
  EXPECT_EQ(h.pool->requests[0].database, "");
  EXPECT_EQ(h.pool->requests[0].impersonated_user, "alice");
  EXPECT_THAT(h.router->Writers("kiv"), ElementsAre("wr:7687"));
}

TEST(RouterTest, SourcesAreTriedInOrder) {
  const base::Error down = base::New("connection refused");
  auto server = [](const char* code) {
    return base::Error(std::make_shared<db::OrvaneError>(code, "no"));
  };
  // `asked` lists routers in the order requests reached them. In the case of a resolver without
  // routers, ReadTableFrom gets an empty list and returns its initial error.
  struct Case {
    const char* name;
    std::vector<std::string> custom;  // resolver answer; empty with `no_resolver`: none set
    bool no_resolver;
    std::map<std::string, base::Error> failures;  // by router, from the routing request
    std::vector<std::string> asked;
    std::string error;  // empty: a table came back
  } cases[] = {
      {"known routers first", {}, true, {}, {"r1:7687"}, ""},
      {"then the next known router", {}, true, {{"r1:7687", down}}, {"r1:7687", "r2:7687"}, ""},
      {"then the initial router",
       {},
       true,
       {{"r1:7687", down}, {"r2:7687", down}},
       {"r1:7687", "r2:7687", kRoot},
       ""},
      {"then the custom routers; the last error is reported",
       {"c1:1", "c2:2"},
       false,
       {{"r1:7687", down}, {"r2:7687", down}, {kRoot, down}, {"c1:1", down}, {"c2:2", down}},
       {"r1:7687", "r2:7687", kRoot, "c1:1", "c2:2"},
       "Unable to retrieve routing table from c2:2: connection refused"},
      {"a custom resolver without routers",
       {},
       false,
       {{"r1:7687", down}, {"r2:7687", down}, {kRoot, down}},
       {"r1:7687", "r2:7687", kRoot},
       "Unable to retrieve routing table, no router provided"},
      {"a non-fatal server error passes unwrapped",
       {},
       true,
       {{"r1:7687", down},
        {"r2:7687", down},
        {kRoot, server("Orv.TransientError.General.DatabaseUnavailable")}},
       {"r1:7687", "r2:7687", kRoot},
       "OrvaneError: Orv.TransientError.General.DatabaseUnavailable (no)"},
      {"a fatal error ends the search",
       {"c1:1"},
       false,
       {{"r1:7687", server("Orv.ClientError.Database.DatabaseNotFound")}},
       {"r1:7687"},
       "OrvaneError: Orv.ClientError.Database.DatabaseNotFound (no)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::db::RoutersResolver resolver;
    if (!c.no_resolver) resolver = [custom = c.custom] { return custom; };
    Harness h(resolver);
    // Loads a table so that the refetch below starts from the known routers r1 and r2; the
    // invalidation keeps them in the entry.
    ASSERT_TRUE(h.Readers("kiv").ok());
    h.router->Invalidate("kiv");
    h.pool->requests.clear();
    // Routers named in `failures` answer with that error; every other router returns a kiv table.
    h.pool->answer = [&c](const Request& r) -> base::Result<RoutingTable> {
      if (auto it = c.failures.find(r.router); it != c.failures.end()) return it->second;
      return Table("kiv");
    };
    auto readers = h.Readers("kiv");
    std::vector<std::string> asked;
    for (const Request& r : h.pool->requests) asked.push_back(r.router);
    EXPECT_EQ(asked, c.asked);
    if (c.error.empty()) {
      EXPECT_TRUE(readers.ok()) << readers.error().Message();
    } else {
      ASSERT_FALSE(readers.ok());
      EXPECT_EQ(readers.error().Message(), c.error);
      // A failed read logs its error exactly once, from ReadTable.
      EXPECT_EQ(h.logger->Count("error router: " + c.error), 1);
    }
  }
}

TEST(RouterTest, BorrowFailures) {
  // A router that cannot be borrowed is skipped like a failing one.
  Harness h;
  // PoolFull for the only router asked: the first fetch has no known routers and no resolver is
  // set, so the wrapped pool error is returned.
  h.pool->borrow_errors[kRoot] = base::Make<errorutil::PoolFull>(std::vector<std::string>{kRoot});
  auto readers = h.Readers("kiv");
  ASSERT_FALSE(readers.ok());
  EXPECT_EQ(readers.error().Message(),
            "Unable to retrieve routing table from root:7687: No idle connections on any of "
            "[[root:7687]]");

  // A borrow that fails once the context has ended skips the rest of its list at once.
  Harness ended;
  ASSERT_TRUE(ended.Readers("kiv").ok());
  ended.router->Invalidate("kiv");
  ended.pool->borrowed.clear();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // With the context already canceled, the r1 borrow fails and r2 is skipped; ReadTable still
  // tries the initial router, and that router's wrapped Canceled error is returned.
  auto timed_out = ended.Writers("kiv", ctx);
  ASSERT_FALSE(timed_out.ok());
  auto routing = base::As<errorutil::ReadRoutingTableError>(timed_out.error());
  ASSERT_NE(routing, nullptr);
  EXPECT_TRUE(routing->Err == base::Canceled());
  EXPECT_EQ(routing->Server, kRoot);
  EXPECT_THAT(ended.pool->borrowed, ElementsAre("r1:7687", kRoot));
}

TEST(RouterTest, BookmarkFailureIsReturnedWithoutFetching) {
  Harness h;
  base::Error err = base::New("bookmark manager down");
  h.bookmarks = [err](const base::Context&) -> base::Result<std::vector<std::string>> {
    return err;
  };
  auto readers = h.Readers("kiv");
  ASSERT_FALSE(readers.ok());
  EXPECT_TRUE(readers.error() == err);
  // The supplier runs before any borrow, so its error returns with no routing request made.
  EXPECT_EQ(h.Fetches(), 0);
}

TEST(RouterTest, MissingServersAreFetchedAgainThenFail) {
  struct Case {
    bool readers;
    std::string log;
    std::string error;
  } cases[] = {
      {true, "info router: Invalidating routing table, no readers",
       "Unable to retrieve routing table from root:7687: no readers"},
      {false, "info router: Invalidating routing table, no writers",
       "Unable to retrieve routing table from root:7687: no writers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Harness h;
    // Tables without readers or writers: each attempt invalidates and refetches, first from the
    // initial router, then from r1, the previous table's router.
    h.pool->answer = [](const Request&) { return RoutingTable{300, "kiv", {"r1:7687"}, {}, {}}; };
    auto servers = c.readers ? h.Readers("kiv") : h.Writers("kiv");
    ASSERT_FALSE(servers.ok());
    EXPECT_EQ(servers.error().Message(), c.error);
    EXPECT_NE(base::As<errorutil::ReadRoutingTableError>(servers.error()), nullptr);
    // 100 fetches and 99 pauses of 100 ms: the last failed attempt returns without pausing.
    EXPECT_EQ(h.Fetches(), 100);
    EXPECT_EQ(h.pauses.size(), 99u);
    EXPECT_EQ(h.pauses.front(), 100ms);
    EXPECT_EQ(h.logger->Count(c.log), 99);
  }

  // Servers that appear on a later fetch end the retries.
  Harness h;
  // The current request is already recorded when answer runs, so sizes 1 and 2 lose their writers
  // and the third fetch succeeds after two pauses.
  h.pool->answer = [&h](const Request& r) {
    RoutingTable t = Table(r.database);
    if (h.pool->requests.size() < 3) t.Writers.clear();
    return t;
  };
  EXPECT_THAT(*h.Writers("kiv"), ElementsAre("wr:7687"));
  EXPECT_EQ(h.Fetches(), 3);
  EXPECT_EQ(h.pauses.size(), 2u);
}

TEST(RouterTest, TableOfAnAliasIsFetchedAgainWhenItLacksReaders) {
  // The cluster names the table after the database the alias points to; the retry must refresh
  // the table stored under the alias.
  Harness h;
  // Only the first answer, with one recorded request, lacks readers; both answers are named kiv
  // but are filed under alias.
  h.pool->answer = [&h](const Request&) {
    RoutingTable t = Table("kiv");
    if (h.pool->requests.size() < 2) t.Readers.clear();
    return t;
  };
  EXPECT_THAT(*h.Readers("alias"), ElementsAre("rd:7687"));
  EXPECT_EQ(h.Fetches(), 2);
}

TEST(RouterTest, Invalidation) {
  Harness h;
  // Each table, named after the request, has routers a and b, readers a and b, and writers a and
  // c.
  h.pool->answer = [](const Request& r) {
    return RoutingTable{300, r.database, {"a:1", "b:1"}, {"a:1", "b:1"}, {"a:1", "c:1"}};
  };
  ASSERT_TRUE(h.Readers("kiv").ok());
  ASSERT_TRUE(h.Readers("main").ok());

  // InvalidateReader touches only kiv's readers; main's lists stay as fetched.
  h.router->InvalidateReader("kiv", "b:1");
  EXPECT_THAT(h.router->Readers("kiv"), ElementsAre("a:1"));
  EXPECT_THAT(h.router->Readers("main"), ElementsAre("a:1", "b:1"));
  h.router->InvalidateWriter("main", "c:1");
  EXPECT_THAT(h.router->Writers("main"), ElementsAre("a:1"));
  EXPECT_THAT(h.router->Writers("kiv"), ElementsAre("a:1", "c:1"));

  // InvalidateServer removes a:1 from every list of both tables; kiv's readers become empty while
  // its writers keep c:1.
  h.router->InvalidateServer("a:1");
  EXPECT_THAT(h.router->Readers("kiv"), IsEmpty());
  EXPECT_THAT(h.router->Writers("kiv"), ElementsAre("c:1"));
  EXPECT_THAT(h.router->Readers("main"), ElementsAre("b:1"));

  // A list handed out earlier is not changed by later invalidations.
  std::vector<std::string> held = h.router->Readers("main");
  h.router->InvalidateServer("b:1");
  EXPECT_THAT(held, ElementsAre("b:1"));

  // An invalidated table is empty until fetched again, and CleanUp drops it with its routers.
  h.router->Invalidate("main");
  EXPECT_THAT(h.router->Writers("main"), IsEmpty());
  h.router->CleanUp();
  h.pool->requests.clear();
  // With the entry dropped no known routers remain, so the initial router is asked.
  ASSERT_TRUE(h.Readers("main").ok());
  EXPECT_EQ(h.pool->requests[0].router, kRoot);
}

// A pool whose routing answers wait at a gate until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Called by the fetch inside answer: it signals entry, then blocks until Open.
  void Pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  // Returns once a fetch is inside Pass, so the in-progress marker for its database is already
  // set.
  void AwaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RouterTest, OneFetchPerDatabaseAtATime) {
  Harness h;
  Gate gate;
  h.pool->answer = [&gate](const Request& r) {
    gate.Pass();
    return Table(r.database);
  };
  // This fetcher owns the kiv marker and blocks at the gate until Open.
  std::thread fetcher([&] { EXPECT_TRUE(h.Writers("kiv").ok()); });
  gate.AwaitEntered();

  // A waiter whose context has ended gives up; the fetch goes on.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  // Canceled before the call, so this waiter registers, returns LockTimeoutError at once and never
  // fetches.
  auto gave_up = h.Writers("kiv", ended);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_NE(base::As<racing::LockTimeoutError>(gave_up.error()), nullptr);

  // Another waiter takes the fetched table without fetching.
  std::thread waiter([&] { EXPECT_THAT(*h.Writers("kiv"), ElementsAre("wr:7687")); });
  gate.Open();
  fetcher.join();
  waiter.join();
  EXPECT_EQ(h.Fetches(), 1);
  EXPECT_THAT(h.router->Writers("kiv"), ElementsAre("wr:7687"));
}

TEST(RouterTest, WaiterFetchesAfterAFailedFetch) {
  Harness h;
  Gate gate;
  h.pool->answer = [&gate, &h](const Request& r) -> base::Result<RoutingTable> {
    // The first request fails after passing the gate, so a waiter woken by the failed fetcher
    // finds no table and no marker, and fetches itself with the second request.
    if (h.pool->requests.size() == 1) {
      gate.Pass();
      return base::New("refused");
    }
    return Table(r.database);
  };
  std::thread fetcher([&] { EXPECT_FALSE(h.Readers("kiv").ok()); });
  gate.AwaitEntered();
  std::thread waiter([&] { EXPECT_TRUE(h.Readers("kiv").ok()); });
  gate.Open();
  fetcher.join();
  waiter.join();
  EXPECT_EQ(h.Fetches(), 2);
}

}  // namespace
}  // namespace orvane::router
