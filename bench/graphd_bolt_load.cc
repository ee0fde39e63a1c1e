// Load driver for graphd over Bolt: runs the document back end's create (in a write transaction:
// BEGIN, RUN+PULL, COMMIT) and read by path (auto-commit RUN+PULL) from several connections at
// once, then a loopback TCP ping-pong with the same message sizes and the same parallelism, and
// prints statements per second and the cost of one statement in ping-pong round trips. With
// --create-only, only the create runs: in the write transaction; or (--pipelined) in a write
// transaction sent as the driver's ExecuteQuery sends it, BEGIN, RUN, PULL and COMMIT in one write;
// or (--autocommit) as one auto-commit RUN+PULL. The last two hold the database's writer lock only
// while graphd works, not across a client round trip.
//
// Usage: graphd_bolt_load --port N [--host H] [--user U --password P] [--connections 8]
//                         [--ops 2000]  (statements per connection and phase)
//                         [--create-only] [--autocommit | --pipelined]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "graphd/server/testing/bolt_client.h"

namespace {

using graphd::server::testing::BoltClient;
namespace dbtype = orvane::dbtype;
using Clock = std::chrono::steady_clock;

constexpr char kCreate[] =
    "\nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ = "
    "$parent_doc_id\nCREATE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id))\nSET doc = $props,\n\t"
    "doc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = $id,\n\t"
    "doc.__create_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__update_time__ = "
    "datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as "
    "update_time";
constexpr char kRead[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\t"
    "doc.__id__ = $id\nRETURN properties(doc) as doc";

struct Options {
  std::string host = "127.0.0.1";
  int port = 7687;
  std::string user = "kiv";
  std::string password;
  int connections = 8;
  int ops = 2000;
  bool create_only = false;
  bool autocommit = false;
  bool pipelined = false;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "graphd_bolt_load: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<BoltClient> Connect(const Options& o) {
  auto client = BoltClient::Dial(o.host, o.port);
  if (!client.ok()) Die(client.error().Message());
  if (!(*client)->Handshake({5, 8}).ok()) Die("handshake failed");
  auto login = (*client)->Login(o.user, o.password);
  if (!login.ok() || !login->success()) Die("login failed");
  return std::move(*client);
}

dbtype::Map DocParams(int conn, int i) {
  const std::string id = "d" + std::to_string(conn) + "-" + std::to_string(i);
  return {{"parent_doc_coll_path", "stores"},
          {"parent_doc_id", "bench"},
          {"coll_id", "items"},
          {"store", "bench"},
          {"coll_path", "stores/bench/items"},
          {"id", id},
          {"props", dbtype::Map{{"title", "document " + id},
                                {"rank", i},
                                {"score", 0.5 * i},
                                {"tags", dbtype::List{"a", "b"}}}}};
}

dbtype::Map ReadParams(int conn, int i) {
  return {{"coll_path", "stores/bench/items"},
          {"coll_id", "items"},
          {"id", "d" + std::to_string(conn) + "-" + std::to_string(i)}};
}

void Setup(const Options& o) {
  auto c = Connect(o);
  auto created = c->Query("CREATE DATABASE bench WAIT");
  if (!created.ok()) Die("setup failed: " + created.error().Message());
  if (!created->ok()) {
    // It exists already (graphd kept running): the failure is harmless once RESET clears it.
    c->SendReset();
    auto reset = c->Exchange();
    if (!reset.ok() || !reset->success()) Die("setup failed: RESET after CREATE DATABASE");
  }
  const dbtype::Map on{{"db", "bench"}};
  for (const char* statement :
       {"CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE "
        "(d.__coll_path__, d.__id__) IS UNIQUE",
        "MATCH (d:__DOC__) DETACH DELETE d",
        "\n\t\tMERGE (:__DOC__:__STORES__ {\n\t\t\t__store__: $store_id,\n\t\t\t__id__: "
        "$store_id, \n\t\t\t__coll_path__: \"stores\"\n\t\t})"}) {
    auto r = c->Query(statement, {{"store_id", "bench"}}, on);
    if (!r.ok() || !r->ok()) {
      Die(std::string("setup failed: ") + statement + ": " +
          (r.ok() ? r->run.Describe() + " " + r->pull.summary.Describe() : r.error().Message()));
    }
  }
}

struct Phase {
  double seconds = 0;
  uint64_t statements = 0;
  uint64_t request_bytes = 0;   // per statement
  uint64_t response_bytes = 0;  // per statement
};

// Runs `op(client, conn, i)` ops times on each connection at once.
template <typename Op>
Phase RunPhase(const Options& o, Op op) {
  std::vector<std::unique_ptr<BoltClient>> clients;
  for (int c = 0; c < o.connections; ++c) clients.push_back(Connect(o));
  std::vector<uint64_t> sent0, received0;
  for (auto& c : clients) {
    sent0.push_back(c->bytes_sent());
    received0.push_back(c->bytes_received());
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) {
      }
      for (int i = 0; i < o.ops; ++i) op(*clients[c], c, i);
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.statements = static_cast<uint64_t>(o.connections) * o.ops;
  p.request_bytes = (clients[0]->bytes_sent() - sent0[0]) / o.ops;
  p.response_bytes = (clients[0]->bytes_received() - received0[0]) / o.ops;
  return p;
}

void Create(BoltClient& c, int conn, int i) {
  c.SendBegin({{"db", "bench"}});
  auto begun = c.Exchange();
  c.SendRun(kCreate, DocParams(conn, i), {});
  c.SendPull(1000);
  if (!begun.ok() || !begun->success() || !c.Flush().ok()) Die("BEGIN failed");
  auto run = c.Receive();
  auto pull = c.Stream();
  if (!run.ok() || !pull.ok() || !pull->summary.success() || pull->records.size() != 1) {
    Die("create failed: " + (pull.ok() ? pull->summary.Describe() : ""));
  }
  c.SendCommit();
  auto commit = c.Exchange();
  if (!commit.ok() || !commit->success()) Die("COMMIT failed");
}

void CreatePipelined(BoltClient& c, int conn, int i) {
  c.SendBegin({{"db", "bench"}});
  c.SendRun(kCreate, DocParams(conn, i), {});
  c.SendPull(1000);
  c.SendCommit();
  if (!c.Flush().ok()) Die("pipelined create: send failed");
  auto begun = c.Receive();
  auto run = c.Receive();
  auto pull = c.Stream();
  auto commit = c.Receive();
  if (!begun.ok() || !begun->success() || !run.ok() || !pull.ok() || !pull->summary.success() ||
      pull->records.size() != 1 || !commit.ok() || !commit->success()) {
    Die("pipelined create failed");
  }
}

void CreateAutoCommit(BoltClient& c, int conn, int i) {
  auto r = c.Query(kCreate, DocParams(conn, i), {{"db", "bench"}});
  if (!r.ok() || !r->ok() || r->pull.records.size() != 1) Die("auto-commit create failed");
}

void Read(BoltClient& c, int conn, int i) {
  auto r = c.Query(kRead, ReadParams(conn, i), {{"db", "bench"}});
  if (!r.ok() || !r->ok() || r->pull.records.size() != 1) Die("read failed");
}

// A loopback TCP ping-pong: each of `connections` clients sends `request` bytes and waits for
// `response` bytes, `ops` times. Returns the mean round trip in seconds.
double PingPong(int connections, int ops, size_t request, size_t response) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    Die("ping-pong listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto full = [](int fd, char* buf, size_t n, bool write) {
    while (n > 0) {
      ssize_t k = write ? ::send(fd, buf, n, MSG_NOSIGNAL) : ::recv(fd, buf, n, 0);
      if (k <= 0) return false;
      buf += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  };
  std::vector<std::thread> servers;
  std::vector<int> clients;
  int one = 1;
  for (int c = 0; c < connections; ++c) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    int peer = ::accept(listener, nullptr, nullptr);
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients.push_back(fd);
    servers.emplace_back([=] {
      std::vector<char> in(request), out(response, 'x');
      while (full(peer, in.data(), request, false) && full(peer, out.data(), response, true)) {
      }
      ::close(peer);
    });
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, fd = clients[c]] {
      std::vector<char> out(request, 'y'), in(response);
      while (!go.load()) {
      }
      for (int i = 0; i < ops; ++i) {
        if (!full(fd, out.data(), request, true) || !full(fd, in.data(), response, false)) {
          Die("ping-pong failed");
        }
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : clients) ::close(fd);
  for (auto& t : servers) t.join();
  ::close(listener);
  return seconds / ops;
}

void Report(const char* name, const Phase& p, int connections, int ops, int round_trips) {
  // The ping-pong does as many round trips as the statement needs, with its sizes split evenly.
  const double rtt =
      PingPong(connections, ops, p.request_bytes / round_trips, p.response_bytes / round_trips);
  const double per_statement = p.seconds / ops;  // one connection's statement latency
  std::printf(
      "%-7s %9.0f statements/s  %8.1f us/statement  ping-pong %6.1f us/round trip "
      "(%llu B out, %llu B back per statement)  cost %.2f round trips\n",
      name, static_cast<double>(p.statements) / p.seconds, per_statement * 1e6, rtt * 1e6,
      static_cast<unsigned long long>(p.request_bytes),
      static_cast<unsigned long long>(p.response_bytes), per_statement / rtt);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--create-only" || flag == "--autocommit" || flag == "--pipelined") {
      (flag == "--autocommit" ? o.autocommit
       : flag == "--pipelined" ? o.pipelined
                               : o.create_only) = true;
      --i;  // a switch without a value
      continue;
    }
    if (i + 1 == argc) Die("flag " + flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      o.port = std::stoi(value);
    } else if (flag == "--user") {
      o.user = value;
    } else if (flag == "--password") {
      o.password = value;
    } else if (flag == "--connections") {
      o.connections = std::stoi(value);
    } else if (flag == "--ops") {
      o.ops = std::stoi(value);
    } else {
      Die("unknown flag " + flag);
    }
  }
  Setup(o);
  std::printf("graphd over Bolt 5.8, %d connections, %d statements each per phase\n", o.connections,
              o.ops);
  if (o.autocommit) {
    Report("create", RunPhase(o, CreateAutoCommit), o.connections, o.ops, 1);  // RUN+PULL
  } else if (o.pipelined) {
    Report("create", RunPhase(o, CreatePipelined), o.connections, o.ops, 1);  // all in one write
  } else {
    Report("create", RunPhase(o, Create), o.connections, o.ops, 3);  // BEGIN, RUN+PULL, COMMIT
  }
  if (o.create_only) return 0;
  Phase read = RunPhase(o, Read);
  Report("read", read, o.connections, o.ops, 1);  // RUN+PULL in one write
  return 0;
}
