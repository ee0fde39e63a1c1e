// The client's side of a Bolt 5 or 6 conversation against a hostile server: the input's first
// byte picks the version and the operations, the rest is everything the server sends (chunked
// replies, as they would arrive after the handshake). The client logs in, runs an auto-commit
// query and reads it, runs two queries in a transaction and consumes the first, asks for a routing
// table, re-authenticates and resets, then closes; every failure must be a returned error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "orvane/internal/bolt/bolt5.h"
#include "orvane/internal/bolt/testing/fakes.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/racing/conn.h"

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
  const base::Context ctx;
  orvane::bolt::testing::RecordingListener listener;
  auto make = (ops & 0x80) ? &orvane::bolt::NewBolt6 : &orvane::bolt::NewBolt5;
  auto c = make("localhost:7687", std::make_unique<InputConn>(std::span(data + 1, size - 1)),
                &listener, nullptr, nullptr);
  auto tokens = std::make_shared<orvane::bolt::testing::FakeTokenManager>(
      orvane::bolt::testing::BasicAuth("kiv", "secret"));
  db::ReAuthToken auth{tokens, false, false};
  db::RoutingContext routing{{"address", "localhost:7687"}};
  if (c->Connect(ctx, ops % 9, auth, "kiv/1.0", routing, {})) {
    c->Close(ctx);
    return 0;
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
