// The database client's one-call query against graphd, beside the limit graphd allows: the
// driver's ExecuteQuery("RETURN 1") (a managed transaction: BEGIN, RUN, PULL and COMMIT in one
// write), a raw loop that writes pre-encoded RUN and PULL bytes on a socket and reads the three
// replies (the fewest bytes and round trips one query can cost), and the raw form of the
// driver's own messages (BEGIN, RUN, PULL and COMMIT in one write). Each from 1 and from 8 threads;
// graphd runs in this process on loopback, its threads sharing the machine with the clients.
//
// Beside the rates, the driver's rows report allocs_per_query: the allocations the calling thread
// makes per ExecuteQuery (graphd's threads are not counted); every row reports switches_per_query,
// the calling thread's context switches per query, which the machine's load changes little, and
// user_us and system_us, its CPU time per query in user space and in the kernel (the kernel's
// part, mostly sending and waking the other side, is much the same for the driver and the raw
// loops), and migrations_per_kq, how often per 1,000 queries the scheduler moved it to another CPU
// (a moved thread no longer shares a CPU with the graphd thread it talks to, and each reply then
// wakes it across CPUs: the rates follow this count). A last driver row reads 1,000 rows in one
// query and reports the allocations per record.
// At the end the ratios of the driver's rate to each raw loop's are printed for each thread count.
//
// This machine's speed drifts by tens of percent within seconds, so unless the command line says
// otherwise each benchmark runs 8 times, the runs of all of them shuffled together, and a ratio
// compares the median rates of the two benchmarks' runs: both saw the same mix of the machine's
// slow and fast moments.
//
// Run: build/release/bench/driver_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_server.h"
#include "libs/logger/logger.h"
#include "orvane/driver.h"
#include "orvane/execute_query.h"
#include "orvane/internal/packstream/packer.h"

// The replaced operator new below allocates with malloc, so free is its matching release; GCC
// does not see through the replacement and would warn at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations of the calling thread, counted while it runs the driver's loop.
thread_local bool counting_allocations = false;
thread_local uint64_t thread_allocations = 0;

void* operator new(size_t size) {
  if (counting_allocations) ++thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr char kUser[] = "kiv";
constexpr char kPassword[] = "kiv-bench";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "driver_bench: %s\n", what.c_str());
  std::exit(1);
}

// graphd in this process, with the database "kiv".
class Graphd {
 public:
  static Graphd& Get() {
    static Graphd* graphd = new Graphd();
    return *graphd;
  }
  int port() const { return port_; }
  // Ends every connection's thread, before the process exits.
  void Stop() { server_->Stop(); }

 private:
  Graphd() {
    std::signal(SIGPIPE, SIG_IGN);
    engine_ = std::move(*graphd::Engine::Open({}));
    auth_ = std::make_unique<graphd::server::Authenticator>(
        std::vector<graphd::server::UserEntry>{{kUser, kPassword, {"admin"}}},
        std::vector<graphd::server::TokenEntry>{}, false);
    server_ = std::make_unique<graphd::server::BoltServer>(
        *engine_, *auth_, graphd::server::SessionOptions{},
        logger::MakeLogger(logger::Level::kError, false, {}));
    auto port = server_->Start("127.0.0.1:0");
    if (!port.ok()) Die(port.error().Message());
    port_ = *port;
    auto created =
        engine_->RunAutoCommit("system", graphd::Principal{kUser, {"admin"}, true},
                               graphd::AccessMode::kWrite, "CREATE DATABASE kiv WAIT", {});
    if (!created.ok()) Die(created.error().Message());
    std::vector<orvane::dbtype::List> rows;
    bool more = true;
    while (more) {
      if (base::Error err = (*created)->Fetch(base::Background(), 100, &rows, &more)) {
        Die(err.Message());
      }
    }
  }

  std::unique_ptr<graphd::Engine> engine_;
  std::unique_ptr<graphd::server::Authenticator> auth_;
  std::unique_ptr<graphd::server::BoltServer> server_;
  int port_ = 0;
};

// The calling thread's context switches and CPU time over a loop, reported per query.
class ThreadUsage {
 public:
  explicit ThreadUsage(benchmark::State& state) : state_(state), start_(Now()) {}
  ~ThreadUsage() {
    const Sample end = Now();
    const double n = static_cast<double>(state_.iterations());
    auto per_query = [n](double v) {
      return benchmark::Counter(v / n, benchmark::Counter::kAvgThreads);
    };
    state_.counters["switches_per_query"] = per_query(end.switches - start_.switches);
    state_.counters["user_us"] = per_query(end.user_us - start_.user_us);
    state_.counters["system_us"] = per_query(end.system_us - start_.system_us);
    state_.counters["migrations_per_kq"] = per_query(1000 * (end.migrations - start_.migrations));
  }

 private:
  struct Sample {
    double switches, user_us, system_us, migrations;
  };
  // How often the scheduler has moved the calling thread to another CPU (0 when the kernel does
  // not tell).
  static double Migrations() {
    std::FILE* f = std::fopen("/proc/thread-self/sched", "r");
    if (!f) return 0;
    char line[256];
    double n = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "se.nr_migrations", 16) == 0) {
        if (const char* colon = std::strchr(line, ':')) n = std::atof(colon + 1);
        break;
      }
    }
    std::fclose(f);
    return n;
  }
  static Sample Now() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
    return {static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw), us(usage.ru_utime),
            us(usage.ru_stime), Migrations()};
  }

  benchmark::State& state_;
  const Sample start_;
};

// ---- the driver ----

std::shared_ptr<orvane::Driver>& SharedDriver() {
  static std::shared_ptr<orvane::Driver> driver = [] {
    auto made = orvane::NewDriver(
        "bolt://127.0.0.1:" + std::to_string(Graphd::Get().port()),
        orvane::auth::StaticTokenManager(orvane::auth::BasicAuth(kUser, kPassword)));
    if (!made.ok()) Die(made.error().Message());
    return *made;
  }();
  return driver;
}

void BM_DriverExecuteQuery(benchmark::State& state) {
  const std::shared_ptr<orvane::Driver> driver = SharedDriver();
  const base::Context ctx = base::Background();
  // The call's constant arguments are made once, as the raw loops encode their requests once.
  const std::string query = "RETURN 1";
  const std::vector<orvane::ExecuteQueryConfigurationOption> on_kiv{
      orvane::ExecuteQueryWithDatabase("kiv")};
  ThreadUsage usage(state);
  thread_allocations = 0;
  counting_allocations = true;
  for (auto _ : state) {
    auto result = orvane::ExecuteQuery<orvane::EagerResult>(ctx, driver, query, {},
                                                            orvane::EagerResultTransformer, on_kiv);
    if (!result.ok() || result->Records.size() != 1) {
      state.SkipWithError(result.ok() ? "not one record" : result.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->Records);
  }
  counting_allocations = false;
  state.counters["allocs_per_query"] = benchmark::Counter(
      static_cast<double>(thread_allocations) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// The rows BM_DriverRecords reads: (:Row {i}) for i = 1 .. kRows, made once.
constexpr int64_t kRows = 1000;

base::Result<orvane::EagerResult> ReadRows(const base::Context& ctx, int64_t up_to) {
  return orvane::ExecuteQuery<orvane::EagerResult>(
      ctx, SharedDriver(), "MATCH (r:Row) WHERE r.i <= $n RETURN r.i", {{"n", up_to}},
      orvane::EagerResultTransformer, {orvane::ExecuteQueryWithDatabase("kiv")});
}

// One query of 1,000 rows of one integer each. allocs_per_record: the allocations of that query
// beyond those of the same query matching one row, per further record (a record's own list of
// values is one).
void BM_DriverRecords(benchmark::State& state) {
  const base::Context ctx = base::Background();
  static const bool made = [&] {
    orvane::dbtype::List ids;
    for (int64_t i = 1; i <= kRows; ++i) ids.emplace_back(i);
    auto created = orvane::ExecuteQuery<orvane::EagerResult>(
        ctx, SharedDriver(), "FOREACH (i IN $ids | CREATE (:Row {i: i}))",
        {{"ids", orvane::dbtype::Value(std::move(ids))}}, orvane::EagerResultTransformer,
        {orvane::ExecuteQueryWithDatabase("kiv")});
    if (!created.ok()) Die(created.error().Message());
    return true;
  }();
  benchmark::DoNotOptimize(made);
  // The one-row query's allocations, counted once it has warmed up.
  (void)ReadRows(ctx, 1);
  thread_allocations = 0;
  counting_allocations = true;
  (void)ReadRows(ctx, 1);
  counting_allocations = false;
  const uint64_t one_row = thread_allocations;

  thread_allocations = 0;
  counting_allocations = true;
  for (auto _ : state) {
    auto result = ReadRows(ctx, kRows);
    if (!result.ok() || result->Records.size() != static_cast<size_t>(kRows)) {
      state.SkipWithError(result.ok() ? "not every row" : result.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->Records);
  }
  counting_allocations = false;
  const double per_query =
      static_cast<double>(thread_allocations) / static_cast<double>(state.iterations());
  state.counters["allocs_per_record"] =
      (per_query - static_cast<double>(one_row)) / static_cast<double>(kRows - 1);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- the raw loop ----

// One framed message: chunks of at most 65,535 bytes, then 00 00.
void Frame(std::vector<uint8_t>& out, const std::vector<uint8_t>& message) {
  for (size_t at = 0; at < message.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, message.size() - at);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), message.begin() + at, message.begin() + at + n);
  }
  out.push_back(0);
  out.push_back(0);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

std::vector<uint8_t> Message(uint8_t signature, const std::vector<Entries>& maps,
                             const std::string* text = nullptr) {
  orvane::packstream::Packer p;
  p.Begin({});
  p.StructHeader(signature, static_cast<int64_t>(maps.size()) + (text ? 1 : 0));
  if (text) p.String(*text);
  for (const Entries& m : maps) {
    p.MapHeader(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      p.String(k);
      if (k == "n") {
        p.Int(std::stoll(v));
      } else {
        p.String(v);
      }
    }
  }
  return p.End().buf;
}

class RawConnection {
 public:
  RawConnection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Graphd::Get().port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint8_t hello[20] = {0x60, 0x60, 0xB0, 0x17, 0, 0, 8, 5};
    Write(std::vector<uint8_t>(hello, hello + 20));
    uint8_t answer[4];
    if (::recv(fd_, answer, 4, MSG_WAITALL) != 4 || answer[3] != 5) Die("handshake");
    std::vector<uint8_t> login;
    Frame(login, Message(0x01, {{{"user_agent", "kiv-bench/1.0"}}}));
    Frame(login,
          Message(0x6A, {{{"scheme", "basic"}, {"principal", kUser}, {"credentials", kPassword}}}));
    Write(login);
    Await(2);
  }
  ~RawConnection() { ::close(fd_); }

  void Write(const std::vector<uint8_t>& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      Die("write");
    }
  }
  // Reads until `messages` whole replies have arrived; aborts on a FAILURE.
  void Await(int messages) {
    while (messages > 0) {
      while (messages > 0 && Complete()) --messages;
      if (messages == 0) break;
      // Unconsumed bytes move to the front; the buffer only grows (never zero-filled per read),
      // so the loop costs no more than the socket calls themselves.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() - end_ < kReadSize) buf_.resize(end_ + kReadSize);
      const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n <= 0) Die("read");
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  // Consumes one whole message at start_ when it is there.
  bool Complete() {
    size_t at = start_;
    bool first = true;
    for (;;) {
      if (at + 2 > end_) return false;
      const size_t n = (static_cast<size_t>(buf_[at]) << 8) | buf_[at + 1];
      if (at + 2 + n > end_) return false;
      if (n == 0) {
        if (first) {  // a keep-alive
          at += 2;
          start_ = at;
          continue;
        }
        start_ = at + 2;
        return true;
      }
      if (first && buf_[at + 3] == 0x7F) Die("FAILURE from graphd");
      first = false;
      at += 2 + n;
    }
  }

  static constexpr size_t kReadSize = 65536;
  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of the bytes read
};

void BM_RawRunPull(benchmark::State& state) {
  RawConnection conn;
  const std::string query = "RETURN 1";
  std::vector<uint8_t> request;
  {
    orvane::packstream::Packer p;
    p.Begin({});
    p.StructHeader(0x10, 3);
    p.String(query);
    p.MapHeader(0);
    p.MapHeader(1);
    p.String("db");
    p.String("kiv");
    Frame(request, p.End().buf);
  }
  Frame(request, Message(0x3F, {{{"n", "1000"}}}));
  ThreadUsage usage(state);
  for (auto _ : state) {
    conn.Write(request);
    conn.Await(3);  // SUCCESS of RUN, the RECORD, SUCCESS of PULL
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawTransaction(benchmark::State& state) {
  RawConnection conn;
  std::vector<uint8_t> request;
  Frame(request, Message(0x11, {{{"db", "kiv"}}}));
  {
    orvane::packstream::Packer p;
    p.Begin({});
    p.StructHeader(0x10, 3);
    p.String("RETURN 1");
    p.MapHeader(0);
    p.MapHeader(0);
    Frame(request, p.End().buf);
  }
  Frame(request, Message(0x3F, {{{"n", "-1"}}}));
  Frame(request, Message(0x12, {}));
  ThreadUsage usage(state);
  for (auto _ : state) {
    conn.Write(request);
    conn.Await(5);  // BEGIN, RUN, the RECORD, PULL, COMMIT
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DriverExecuteQuery)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DriverRecords)->UseRealTime();
BENCHMARK(BM_RawRunPull)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawTransaction)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// The console rows as usual; the rate of every run (not of the aggregates) kept to print the
// ratios of the medians at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto items = run.counters.find("items_per_second");
      if (run.run_type == Run::RT_Iteration && items != run.counters.end()) {
        rates_[run.benchmark_name()].push_back(items->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (int threads : {1, 8}) {
      const std::string suffix = "/real_time/threads:" + std::to_string(threads);
      const double driver = Median("BM_DriverExecuteQuery" + suffix);
      if (driver <= 0) continue;
      // Against the limit (auto-commit RUN and PULL), and against the same transaction's
      // messages written raw, which shows what the client itself costs.
      for (const char* peer : {"BM_RawRunPull", "BM_RawTransaction"}) {
        const double raw = Median(peer + suffix);
        if (raw <= 0) continue;
        std::printf("ratio driver/%s, %d thread%s: %.2f\n", peer + 3, threads,
                    threads == 1 ? "" : "s", driver / raw);
      }
    }
  }

 private:
  // The median of the rates of one benchmark's runs; 0 when it did not run.
  double Median(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> rates = it->second;
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    return n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> rates_;
};

int main(int argc, char** argv) {
  // Repeated and shuffled unless the command line sets the repetitions itself.
  std::vector<char*> args(argv, argv + argc);
  const bool repetitions_given = std::any_of(args.begin() + 1, args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_repetitions");
  });
  std::string repetitions = "--benchmark_repetitions=8";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  if (!repetitions_given) {
    args.push_back(repetitions.data());
    args.push_back(interleaving.data());
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  if (std::shared_ptr<orvane::Driver>& driver = SharedDriver()) {
    (void)driver->Close(base::Background());
    driver.reset();
  }
  Graphd::Get().Stop();
  return 0;
}
