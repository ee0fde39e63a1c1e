// The client's side of a Bolt conversation against a hostile server: the input's first byte picks
// the version and the operations, the rest is everything the server sends. With a low nibble of 0
// to 8 the client is a Bolt 5 (or, with the top bit, 6) connection of that minor version and the
// input starts with the chunked replies that follow the handshake; with 9 to 15 the input starts
// with the server's handshake answer (any answer, also one outside the client's proposal, and the
// manifest offer), and the client is whatever connection the handshake makes. The client logs in,
// runs an auto-commit query and reads it, runs two queries in a transaction and consumes the first,
// asks for a routing table, re-authenticates and resets, then closes; every failure must be a
// returned error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "orvane/internal/bolt/bolt5.h"
#include "orvane/internal/bolt/handshake.h"
#include "orvane/internal/bolt/testing/fakes.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/racing/conn.h"
#include "orvane/log/log.h"

namespace {

namespace db = orvane::internal::db;

// Serves the input as the server's bytes; what the client writes is dropped.
class InputConn : public orvane::racing::Conn {
 public:
  explicit InputConn(std::span<const uint8_t> in) : in_(in) {}
  base::Result<size_t> Read(const base::Context&, std::span<uint8_t> buf,
                            base::Clock::time_point) override {
    if (in_.empty()) return orvane::errorutil::EndOfStream();
    // Short reads, so that framing sees its input split.
    size_t n = std::min({buf.size(), in_.size(), size_t{1} + in_.size() % 7 * 100});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  base::Error Write(const base::Context&, std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  std::string RemoteAddress() const override { return "localhost:7687"; }

 private:
  std::span<const uint8_t> in_;
};

// Formats every protocol line, as a real logger would, and drops it.
class DiscardBoltLogger : public orvane::log::BoltLogger {
 public:
  void LogClientMessageArgs(std::string_view, std::string_view format,
                            std::span<const base::FormatArg> args) override {
    (void)base::SprintfArgs(format, args);
  }
  void LogServerMessageArgs(std::string_view, std::string_view format,
                            std::span<const base::FormatArg> args) override {
    (void)base::SprintfArgs(format, args);
  }
};

void Drain(db::Connection& c, const db::StreamHandle& s) {
  const base::Context ctx;
  for (int i = 0; i < 100000; ++i) {
    db::NextResult n = c.Next(ctx, s);
    if (n.Err || !n.Record) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t ops = data[0];
  const int minor = ops & 0x0F;
  const base::Context ctx;
  orvane::bolt::testing::RecordingListener listener;
  auto tokens = std::make_shared<orvane::bolt::testing::FakeTokenManager>(
      orvane::bolt::testing::BasicAuth("kiv", "secret"));
  db::ReAuthToken auth{tokens, false, false};
  db::RoutingContext routing{{"address", "localhost:7687"}};
  std::unique_ptr<orvane::racing::Conn> socket =
      std::make_unique<InputConn>(std::span(data + 1, size - 1));
  std::shared_ptr<db::Connection> c;
  if (minor > 8) {
    orvane::bolt::HandshakeOptions options;
    options.auth = auth;
    options.user_agent = "kiv/1.0";
    options.routing_context = routing;
    options.listener = &listener;
    options.logger = std::make_shared<orvane::log::Void>();
    options.bolt_logger = std::make_shared<DiscardBoltLogger>();
    options.read_buffer_size = (ops & 0x80) ? 0 : 8192;
    auto made = orvane::bolt::Connect(ctx, "localhost:7687", socket, options,
                                      orvane::bolt::ClientConnectionClasses());
    if (!made.ok()) return 0;
    c = *made;
  } else {
    auto make = (ops & 0x80) ? &orvane::bolt::NewBolt6 : &orvane::bolt::NewBolt5;
    c = make("localhost:7687", std::move(socket), &listener, nullptr, nullptr);
    if (c->Connect(ctx, minor, auth, "kiv/1.0", routing, {})) {
      c->Close(ctx);
      return 0;
    }
  }
  c->Telemetry(orvane::telemetry::API::AutoCommitTransaction, nullptr);
  if (auto s = c->Run(ctx, db::Command{"RETURN 1", {}, (ops & 0x10) ? 2 : 0}, db::TxConfig{});
      s.ok()) {
    (void)c->Keys(*s);
    Drain(*c, *s);
  }
  if (auto tx = c->TxBegin(ctx, db::TxConfig{}, (ops & 0x20) != 0); tx.ok()) {
    auto first = c->RunTx(ctx, *tx, db::Command{"RETURN 1", {}, 1});
    auto second = c->RunTx(ctx, *tx, db::Command{"RETURN 2", {}, 1});
    if (first.ok()) (void)c->Consume(ctx, *first);
    if (second.ok()) (void)c->Buffer(ctx, *second);
    (ops & 0x40) ? (void)c->TxCommit(ctx, *tx) : (void)c->TxRollback(ctx, *tx);
  }
  c->Reset(ctx);
  (void)c->GetRoutingTable(ctx, routing, {"kiv:1"}, "kiv", "");
  tokens->Set(orvane::bolt::testing::BasicAuth("alice", "wonderland"));
  (void)c->ReAuth(ctx, db::ReAuthToken{tokens, false, true});
  c->Reset(ctx);
  c->Close(ctx);
  return 0;
}
