// FakeConnection: a scripted Connection for tests of the layers above the transport (results,
// sessions, transactions, retries). Tests queue the outcome of each operation and read back what
// was called.
//
// Scripting: `streams` holds the streams that the next Run or RunTx calls open, in order (a call
// with no stream queued opens an empty one); `run_steps`, `runtx_steps`, `begin_steps`,
// `commit_steps` and `rollback_steps` hold the outcomes of those calls (an empty queue succeeds).
// A step may also break the connection, as a lost socket does.
//
// Checks: `calls` lists every operation by name ("Run", "TxBegin", "Next", "Telemetry 2", ...).
// Once the pool has taken the connection back (`returned`), any read of a stream counts in
// `reads_after_return`: a result must never read a connection that another borrower may hold.
//
// Thread safety: none; a test drives it from one thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "orvane/internal/db/connection.h"

namespace orvane::internal::db {

struct FakeStep {
  base::Error err;
  bool kill = false;  // the connection is broken afterwards
};

struct FakeStream {
  std::vector<std::string> keys;
  std::vector<orvane::db::Record> records;
  base::Error fail;  // ends the stream after the records instead of the summary
  bool lost = false;  // the failure breaks the connection, as a lost socket does
  orvane::db::Summary summary;
};

class FakeConnectionBase : public Connection {
 public:
  // The stream object handed out as a handle.
  struct Stream : db::Stream {
    FakeStream script;
    size_t pos = 0;
    std::shared_ptr<const orvane::db::Summary> summary;
  };

  std::string name = "kiv-db:7687";
  bool alive = true;
  bool failed = false;
  bool ssr = false;
  bool telemetry_acks = true;  // the server acknowledges usage reports
  // RunTxThenCommit sends the commit with the query (as a pipelining connection does) instead
  // of falling back to RunTx.
  bool pipelines_commit = false;
  std::string bookmark;
  std::string commit_bookmark;  // becomes `bookmark` on a successful commit
  std::deque<FakeStream> streams;
  std::deque<FakeStep> run_steps, runtx_steps, begin_steps, commit_steps, rollback_steps;

  std::vector<std::string> calls;
  std::vector<TxConfig> tx_configs;  // of every Run and TxBegin
  std::vector<Command> commands;     // of every Run and RunTx
  std::vector<bool> sync_messages;   // of every TxBegin
  PinHomeDatabaseCallback pin;
  bool returned = false;
  int reads_after_return = 0;
  int next_calls = 0;

  TimePoint Birthdate() const override { return TimePoint(); }
  std::string Bookmark() const override { return bookmark; }
  base::Error Buffer(const base::Context&, const StreamHandle& h) override {
    Read("Buffer");
    Stream* s = Get(h);
    if (s == nullptr) return base::New("invalid stream handle");
    if (s->pos >= s->script.records.size() && s->script.fail) return s->script.fail;
    return base::Error();
  }
  void Close(const base::Context&) override {
    calls.push_back("Close");
    alive = false;
  }
  std::string ConnId() const override { return "bolt-1"; }
  base::Error Connect(const base::Context&, int, const ReAuthToken&, const std::string&,
                      const std::optional<RoutingContext>&, const NotificationConfig&) override {
    return base::Error();
  }
  base::Result<std::shared_ptr<const orvane::db::Summary>> Consume(const base::Context&,
                                                                   const StreamHandle& h) override {
    Read("Consume");
    Stream* s = Get(h);
    if (s == nullptr) return base::New("invalid stream handle");
    s->pos = s->script.records.size();
    if (s->script.fail) return s->script.fail;
    return s->summary;
  }
  void ForceReset(const base::Context&) override { calls.push_back("ForceReset"); }
  std::pair<std::shared_ptr<orvane::auth::TokenManager>, internal::auth::Token> GetCurrentAuth()
      const override {
    return {};
  }
  base::Result<RoutingTable> GetRoutingTable(const base::Context&, const RoutingContext&,
                                             const std::vector<std::string>&, const std::string&,
                                             const std::string&) override {
    return RoutingTable{};
  }
  bool HasFailed() const override { return failed; }
  TimePoint IdleDate() const override { return TimePoint(); }
  bool IsAlive() const override { return alive; }
  bool IsSsrEnabled() const override { return ssr; }
  base::Result<std::vector<std::string>> Keys(const StreamHandle& h) override {
    Read("Keys");
    Stream* s = Get(h);
    if (s == nullptr) return base::New("invalid stream handle");
    return s->script.keys;
  }
  NextResult Next(const base::Context&, const StreamHandle& h) override {
    Read("Next");
    ++next_calls;
    NextResult out;
    Stream* s = Get(h);
    if (s == nullptr) {
      out.Err = base::New("invalid stream handle");
    } else if (s->pos < s->script.records.size()) {
      out.Record = s->script.records[s->pos++];
    } else if (s->script.fail) {
      out.Err = s->script.fail;
      if (s->script.lost) alive = false;
    } else {
      out.Summary = s->summary;
    }
    return out;
  }
  base::Error ReAuth(const base::Context&, const ReAuthToken&) override { return base::Error(); }
  void Reset(const base::Context&) override {
    calls.push_back("Reset");
    bookmark.clear();
    failed = false;
  }
  void ResetAuth() override {}
  base::Result<StreamHandle> Run(const base::Context&, const Command& cmd,
                                 const TxConfig& tx_config) override {
    calls.push_back("Run");
    commands.push_back(cmd);
    tx_configs.push_back(tx_config);
    if (base::Error err = Step(run_steps)) return err;
    return Open();
  }
  base::Result<StreamHandle> RunTx(const base::Context&, TxHandle txh,
                                   const Command& cmd) override {
    calls.push_back("RunTx");
    commands.push_back(cmd);
    if (txh != tx_) return base::New("invalid transaction handle");
    if (base::Error err = Step(runtx_steps)) return err;
    return Open();
  }
  base::Result<StreamHandle> RunTxThenCommit(const base::Context& ctx, TxHandle txh,
                                             const Command& cmd, bool* commit_sent) override {
    if (!pipelines_commit) return Connection::RunTxThenCommit(ctx, txh, cmd, commit_sent);
    calls.push_back("RunTxThenCommit");
    commands.push_back(cmd);
    *commit_sent = false;
    if (txh != tx_) return base::New("invalid transaction handle");
    *commit_sent = true;
    if (base::Error err = Step(runtx_steps)) return err;
    return Open();
  }
  std::string ServerName() const override { return name; }
  std::string ServerVersion() const override { return "kiv-graphd/1.0"; }
  void SetBoltLogger(std::shared_ptr<log::BoltLogger>) override {}
  void SetPinHomeDatabaseCallback(PinHomeDatabaseCallback callback) override {
    pin = std::move(callback);
  }
  void Telemetry(telemetry::API api, bool* acknowledged) override {
    calls.push_back("Telemetry " + std::to_string(telemetry::AsInt(api)));
    if (telemetry_acks && acknowledged != nullptr) *acknowledged = true;
  }
  base::Result<TxHandle> TxBegin(const base::Context&, const TxConfig& tx_config,
                                 bool sync) override {
    calls.push_back("TxBegin");
    tx_configs.push_back(tx_config);
    sync_messages.push_back(sync);
    if (base::Error err = Step(begin_steps)) return err;
    return ++tx_;
  }
  base::Error TxCommit(const base::Context&, TxHandle txh) override {
    calls.push_back("TxCommit");
    if (txh != tx_) return base::New("invalid transaction handle");
    EndStreams();
    if (base::Error err = Step(commit_steps)) return err;
    bookmark = commit_bookmark;
    return base::Error();
  }
  base::Error TxRollback(const base::Context&, TxHandle txh) override {
    calls.push_back("TxRollback");
    if (txh != tx_) return base::New("invalid transaction handle");
    EndStreams();
    return Step(rollback_steps);
  }
  orvane::db::ProtocolVersion Version() const override { return {5, 8}; }

  // How many times `call` was made.
  int Count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }

 private:
  void Read(const char* what) {
    calls.push_back(what);
    if (returned) ++reads_after_return;
  }
  Stream* Get(const StreamHandle& h) { return dynamic_cast<Stream*>(h.get()); }
  base::Error Step(std::deque<FakeStep>& steps) {
    if (steps.empty()) return base::Error();
    FakeStep step = std::move(steps.front());
    steps.pop_front();
    if (step.kill) alive = false;
    if (step.err && alive) failed = true;
    return step.err;
  }
  StreamHandle Open() {
    auto s = std::make_shared<Stream>();
    if (!streams.empty()) {
      s->script = std::move(streams.front());
      streams.pop_front();
    }
    const orvane::db::Keys keys(s->script.keys);
    for (orvane::db::Record& r : s->script.records) r.Keys = keys;
    s->summary = std::make_shared<const orvane::db::Summary>(s->script.summary);
    open_.push_back(s);
    return s;
  }
  // A commit or rollback discards the unread records of the transaction's streams.
  void EndStreams() {
    for (const auto& s : open_) s->pos = s->script.records.size();
    open_.clear();
  }

  TxHandle tx_ = 0;
  std::vector<std::shared_ptr<Stream>> open_;
};

// A connection of protocol version 4 and later, which can name a database.
class FakeConnection : public FakeConnectionBase, public DatabaseSelector {
 public:
  std::string database;
  std::string Database() const override { return database; }
  void SelectDatabase(const std::string& db) override {
    calls.push_back("SelectDatabase " + db);
    database = db;
  }
};

// Records with one column per key, for scripting streams.
inline orvane::db::Record FakeRecord(std::vector<dbtype::Value> values) {
  return orvane::db::Record{std::move(values), {}};
}

}  // namespace orvane::internal::db
