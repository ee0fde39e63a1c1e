/*
 * Tests the per-server bookkeeping of the connection pool: how Server packs failure, load,
 * idleness and a round-robin stamp into one penalty number, and how connections move between its
 * busy and idle sets. Connections enter busy through RegisterBusy, go idle through ReturnBusy and
 * come back through GetIdle; RemoveIdleOlderThan, Unregister and StartClosing take them out,
 * handing the ones to close to a caller's vector. Each test builds its own Server from fake
 * connections whose birth times come from a fake clock.
 */
#include "orvane/internal/pool/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvane/internal/pool/fake_connection.h"

namespace orvane::pool {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConnection;

// A fake connection to one fixed address whose birth time drives the age checks of
// RemoveIdleOlderThan.
ConnectionPtr Conn(TimePoint born, const std::string& id = "c") {
  return std::make_shared<FakeConnection>("a:7687", id, born);
}

// The cases show the layout: bit 31 for a recent failed connect, bits 16 to 23 the busy count
// capped at 255, bit 8 set when no connection is idle, and the low byte the round-robin stamp.
TEST(ServerTest, PenaltyPacksFailureLoadIdlenessAndRoundRobin) {
  FakeClock clock;
  const TimePoint now = clock.Now();
  struct Case {
    const char* name;
    int busy;
    int idle;
    std::optional<std::chrono::seconds> failed_ago;  // negative: a failure "in the future"
    uint32_t expected_without_stamp;
  };
  const Case cases[] = {
      {"idle only", 0, 1, std::nullopt, 0},
      {"empty", 0, 0, std::nullopt, 1u << 8},
      {"one busy, none idle", 1, 0, std::nullopt, (1u << 16) | (1u << 8)},
      {"300 busy cap at 255", 300, 1, std::nullopt, 255u << 16},
      {"failed 10 s ago", 0, 1, 10s, 1u << 31},
      {"failed 180 s ago", 0, 1, 180s, 0},
      {"failure recorded later than now", 0, 1, -5s, 1u << 31},
  };
  // A fresh Server per case, so counts and failures never carry over from an earlier case.
  for (const Case& c : cases) {
    Server server;
    for (int i = 0; i < c.busy; ++i) server.RegisterBusy(Conn(now));
    std::vector<ConnectionPtr> unused;
    // An idle connection can only be made by registering it busy and then returning it.
    for (int i = 0; i < c.idle; ++i) {
      ConnectionPtr conn = Conn(now);
      server.RegisterBusy(conn);
      server.ReturnBusy(conn, unused);
    }
    if (c.failed_ago) server.NotifyFailedConnect(now - *c.failed_ago);
    const uint32_t penalty = server.CalculatePenalty(now);
    // Masking off the low byte ignores the round-robin stamp, which depends on a counter shared by
    // all servers.
    EXPECT_EQ(penalty & ~0xFFu, c.expected_without_stamp) << c.name;
  }
}

TEST(ServerTest, RoundRobinStampIsTheLowByteOfTheSharedCounter) {
  FakeClock clock;
  Server first;
  Server second;
  auto stamp = [&](const Server& s) { return s.CalculatePenalty(clock.Now()) & 0xFF; };
  first.StampRoundRobin();
  second.StampRoundRobin();
  const uint32_t a = stamp(first);
  const uint32_t b = stamp(second);
  // Servers stamped one after another get consecutive low bytes, wrapping at 256.
  EXPECT_EQ((a + 1) & 0xFF, b);
  // The most recently stamped server keeps its stamp and leaves the shared counter alone; any
  // other is stamped after it.
  const uint32_t latest = LatestRoundRobin();
  second.StampRoundRobin();
  EXPECT_EQ(stamp(second), b);
  EXPECT_EQ(LatestRoundRobin(), latest);
  first.StampRoundRobin();
  EXPECT_EQ(stamp(first), (b + 1) & 0xFF);
}

// Size counts each connection once, whether busy or idle.
TEST(ServerTest, EveryOpenConnectionCountsOnceWhetherBorrowedOrIdle) {
  FakeClock clock;
  const TimePoint now = clock.Now();
  Server server;
  ConnectionPtr old = Conn(now - 10min, "old");
  ConnectionPtr young = Conn(now, "young");
  ConnectionPtr busy = Conn(now, "busy");
  std::vector<ConnectionPtr> to_close;
  for (const ConnectionPtr& c : {old, young, busy}) server.RegisterBusy(c);
  server.ReturnBusy(old, to_close);
  server.ReturnBusy(young, to_close);
  // GetIdle hands back the most recently returned connection, which moves to busy until it is
  // returned again.
  ASSERT_EQ(server.GetIdle(), young);
  server.ReturnBusy(young, to_close);
  auto visited = [&] {
    std::vector<std::string> ids;
    server.ExecuteForAllConnections(
        [&](internal::db::Connection& c) { ids.push_back(c.ConnId()); });
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(server.Size(), 3);
  EXPECT_EQ(server.NumIdle(), 2);
  EXPECT_EQ(server.NumBusy(), 1);
  EXPECT_EQ(visited(), (std::vector<std::string>{"busy", "old", "young"}));

  // At a 5 minute limit only the one born 10 minutes ago goes, and it is put into to_close.
  server.RemoveIdleOlderThan(now, 5min, to_close);
  EXPECT_EQ(to_close, std::vector<ConnectionPtr>{old});
  EXPECT_EQ(server.Size(), 2);
  EXPECT_EQ(visited(), (std::vector<std::string>{"busy", "young"}));

  // Unregister answers whether it found the connection, so a second call for the same one is
  // false.
  EXPECT_TRUE(server.Unregister(busy.get()));
  EXPECT_FALSE(server.Unregister(busy.get()));
  EXPECT_EQ(server.Size(), 1);
  EXPECT_EQ(server.NumBusy(), 0);
  server.StartClosing(to_close);
  EXPECT_EQ(server.Size(), 0);
  EXPECT_EQ(visited(), std::vector<std::string>{});
}

// Idle connections come back last in, first out, and an empty idle set gives nullptr.
TEST(ServerTest, IdleConnectionsAreReusedLastInFirstOut) {
  FakeClock clock;
  Server server;
  ConnectionPtr a = Conn(clock.Now(), "a");
  ConnectionPtr b = Conn(clock.Now(), "b");
  server.RegisterBusy(a);
  server.RegisterBusy(b);
  std::vector<ConnectionPtr> to_close;
  server.ReturnBusy(a, to_close);
  server.ReturnBusy(b, to_close);
  EXPECT_EQ(server.GetIdle(), b);
  EXPECT_EQ(server.GetIdle(), a);
  EXPECT_EQ(server.GetIdle(), nullptr);
  EXPECT_EQ(server.NumBusy(), 2);
  EXPECT_TRUE(to_close.empty());
}

// After StartClosing, idle connections go to to_close at once and busy ones go there when they are
// returned, not back to idle.
TEST(ServerTest, ClosingServerHandsReturnedAndIdleConnectionsToClose) {
  FakeClock clock;
  Server server;
  ConnectionPtr idle = Conn(clock.Now(), "idle");
  ConnectionPtr busy = Conn(clock.Now(), "busy");
  server.RegisterBusy(idle);
  server.RegisterBusy(busy);
  std::vector<ConnectionPtr> to_close;
  server.ReturnBusy(idle, to_close);
  server.StartClosing(to_close);
  EXPECT_EQ(to_close, std::vector<ConnectionPtr>{idle});
  server.ReturnBusy(busy, to_close);
  EXPECT_EQ(to_close, (std::vector<ConnectionPtr>{idle, busy}));
  EXPECT_EQ(server.Size(), 0);
}

TEST(ServerTest, RemoveIdleOlderThanKeepsYoungerConnections) {
  FakeClock clock;
  const TimePoint now = clock.Now();
  Server server;
  ConnectionPtr old = Conn(now - 10min, "old");
  ConnectionPtr exact = Conn(now - 5min, "exact");
  ConnectionPtr young = Conn(now - 4min, "young");
  std::vector<ConnectionPtr> to_close;
  for (const ConnectionPtr& c : {old, exact, young}) {
    server.RegisterBusy(c);
    server.ReturnBusy(c, to_close);
  }
  // Ages of 10 and exactly 5 minutes both reach the limit, so two are removed and the 4 minute one
  // stays.
  server.RemoveIdleOlderThan(now, 5min, to_close);
  EXPECT_EQ(to_close.size(), 2u);
  EXPECT_EQ(server.NumIdle(), 1);
  // The one left comes of age later; one that was idle all along, born earlier than any other
  // still idle, is found too.
  ConnectionPtr older = Conn(now - 4min - 30s, "older");
  server.RegisterBusy(older);
  ConnectionPtr taken = server.GetIdle();
  EXPECT_EQ(taken, young);
  server.ReturnBusy(older, to_close);
  server.ReturnBusy(young, to_close);
  to_close.clear();
  // At now plus 20 s the ages are 4 min 50 s and 4 min 20 s, both under 5 minutes; at plus 30 s
  // "older" reaches exactly 5 minutes, and at plus 1 min "young" does too.
  server.RemoveIdleOlderThan(now + 20s, 5min, to_close);
  EXPECT_TRUE(to_close.empty());
  server.RemoveIdleOlderThan(now + 30s, 5min, to_close);
  EXPECT_EQ(to_close, std::vector<ConnectionPtr>{older});
  server.RemoveIdleOlderThan(now + 1min, 5min, to_close);
  EXPECT_EQ(to_close, (std::vector<ConnectionPtr>{older, young}));
  EXPECT_EQ(server.NumIdle(), 0);
}

}  // namespace
}  // namespace orvane::pool
