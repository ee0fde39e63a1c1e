/*
 * Implements the version 3 connection as a class hidden behind NewBolt3. Each public operation
 * checks the sticky error and the state, queues its requests in out_, flushes them with send, then
 * reads exactly the replies it needs through receiveMsg, receiveSuccess or receiveNext. Every
 * method shares state_ and err_: once err_ is set, assertState returns it until ForceReset or
 * Reset clears it, and a dead state turns send into a no-op. currStream_ is the one open result,
 * and readRest drains it (kept or dropped) before another request goes out. Server FAILUREs go
 * through onServerFailure; read and decoding errors mark the connection dead.
 */
#include "orvane/internal/bolt/bolt3.h"

#include <atomic>
#include <initializer_list>
#include <optional>

#include "libs/base/format.h"
#include "orvane/db/errors.h"
#include "orvane/internal/bolt/checks.h"
#include "orvane/internal/bolt/conn_state.h"
#include "orvane/internal/bolt/dechunker.h"
#include "orvane/internal/bolt/failure.h"
#include "orvane/internal/bolt/queue.h"
#include "orvane/internal/bolt/stream.h"
#include "orvane/internal/bolt/tx_meta.h"

namespace orvane::bolt {

namespace {

// Component name in every log line of this connection, as in the test's "info bolt3: Connected".
constexpr const char* kComponent = "bolt3";

// Only resetAuth_ is atomic; every other field is read and written without locks, so one caller at
// a time drives the connection.
class bolt3 final : public internal::db::Connection {
 public:
  // Wires the encoder's two error callbacks. The first keeps the earliest error and marks the
  // connection dead; a write error goes through onWriteError. Encoder and decoder are both built
  // with use_utc false, so zoned date-times go out in the legacy forms. A null logger is replaced
  // by log::Void, so log_ is never null.
  bolt3(const std::string& server_name, std::unique_ptr<racing::Conn> conn,
        internal::db::ConnectionErrorListener* listener, std::shared_ptr<log::Logger> logger,
        std::shared_ptr<log::BoltLogger> bolt_logger)
      : conn_(std::move(conn)),
        serverName_(server_name),
        out_(
            [this](base::Error err) {
              // An earlier error is kept, so callers see the first failure rather than a later
              // consequence of it.
              if (!err_) err_ = err;
              state_ = kDead;
            },
            [this](const base::Context&, base::Error err) { onWriteError(err); }, bolt_logger.get(),
            /*use_utc=*/false),
        in_(3, /*use_utc=*/false),
        birthDate_(base::Clock::now()),
        log_(logger ? std::move(logger) : std::make_shared<log::Void>()),
        idleDate_(birthDate_),
        errorListener_(listener),
        boltLogger_(std::move(bolt_logger)) {
    out_.chunker = chunker(1024, 3);
    // The decoder gets the same protocol logger the encoder received; SetBoltLogger updates both
    // pointers together.
    in_.hyd.boltLogger = boltLogger_.get();
  }

  // ---- Connection ----

  TimePoint Birthdate() const override { return birthDate_; }
  // Last bookmark from an auto-commit summary or a commit; Reset clears it.
  std::string Bookmark() const override { return bookmark_; }
  std::string ConnId() const override { return connId_; }
  std::string ServerName() const override { return serverName_; }
  std::string ServerVersion() const override { return serverVersion_; }
  TimePoint IdleDate() const override { return idleDate_; }
  // A failed connection still counts as alive: it can be reset, while kDead is final.
  bool IsAlive() const override { return state_ != kDead; }
  bool HasFailed() const override { return state_ == kFailed; }
  // Version 3 has none of these features: the query answers false and the two setters below ignore
  // their arguments.
  bool IsSsrEnabled() const override { return false; }
  db::ProtocolVersion Version() const override { return {3, minor_}; }
  // Only raises the flag; the next ReAuth on this connection reads it and closes. The flag guards
  // no other data, so relaxed ordering is used.
  void ResetAuth() override { resetAuth_.store(true, std::memory_order_relaxed); }
  void SetPinHomeDatabaseCallback(internal::db::PinHomeDatabaseCallback) override {}
  void Telemetry(telemetry::API, bool*) override {}
  // Encoder and decoder hold raw pointers, so boltLogger_ keeps the shared logger alive while both
  // point at it.
  void SetBoltLogger(std::shared_ptr<log::BoltLogger> bolt_logger) override {
    boltLogger_ = std::move(bolt_logger);
    out_.boltLogger = boltLogger_.get();
    in_.hyd.boltLogger = boltLogger_.get();
  }
  std::pair<std::shared_ptr<auth::TokenManager>, internal::auth::Token> GetCurrentAuth()
      const override {
    // Copies the credentials sent in HELLO, paired with the manager that supplied them; before
    // Connect both are empty.
    return {authManager_, internal::auth::Token{auth_}};
  }

  base::Error Connect(const base::Context& ctx, int minor, const ReAuthToken& auth,
                      const std::string& user_agent,
                      const std::optional<RoutingContext>& routing_context,
                      const NotificationConfig& notification_config) override;
  base::Result<TxHandle> TxBegin(const base::Context& ctx, const TxConfig& config,
                                 bool sync_messages) override;
  base::Error TxCommit(const base::Context& ctx, TxHandle txh) override {
    return txEnd(ctx, txh, /*commit=*/true);
  }
  base::Error TxRollback(const base::Context& ctx, TxHandle txh) override {
    return txEnd(ctx, txh, /*commit=*/false);
  }
  base::Result<StreamHandle> Run(const base::Context& ctx, const Command& cmd,
                                 const TxConfig& config) override;
  base::Result<StreamHandle> RunTx(const base::Context& ctx, TxHandle txh,
                                   const Command& cmd) override;
  base::Result<std::vector<std::string>> Keys(const StreamHandle& h) override;
  NextResult Next(const base::Context& ctx, const StreamHandle& h) override;
  base::Result<std::shared_ptr<const db::Summary>> Consume(const base::Context& ctx,
                                                           const StreamHandle& h) override;
  base::Error Buffer(const base::Context& ctx, const StreamHandle& h) override;
  base::Result<internal::db::RoutingTable> GetRoutingTable(
      const base::Context& ctx, const RoutingContext& routing_context,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonated_user) override;
  base::Error ReAuth(const base::Context& ctx, const ReAuthToken& auth) override;
  void ForceReset(const base::Context& ctx) override;
  void Reset(const base::Context& ctx) override;
  void Close(const base::Context& ctx) override;

 private:
  // Returns the sticky error in preference to any state mismatch.
  base::Error assertState(std::initializer_list<int> allowed);
  base::Error assertTxHandle(TxHandle txh);
  base::Error checkImpersonation(const std::string& user) const;
  void onWriteError(const base::Error& err);
  // Writes every queued request; true when that failed (the sticky error is set then).
  bool send(const base::Context& ctx);
  // Records a server failure: the connection is failed until a reset, the failure is logged and
  // the listener hears of it. The error to return: the failure, or its combination with the
  // listener's own error.
  base::Error onServerFailure(const base::Context& ctx, const FailurePtr& failure);

  // ---- reading ----
  Hydrated receiveMsg(const base::Context& ctx);
  // The SUCCESS that answers a single-answer request; null otherwise (the sticky error is set).
  const success* receiveSuccess(const base::Context& ctx);
  // The next record or the summary of the current stream, or the error that ended it.
  NextResult receiveNext(const base::Context& ctx);
  // Reads the current result to its end, keeping (buffer) or dropping its records.
  base::Error readRest(const base::Context& ctx, bool keep);

  dbtype::Map toMeta(const TxConfig& config);
  base::Result<StreamHandle> run(const base::Context& ctx, const std::string& cypher,
                                 const dbtype::Map& params, const dbtype::Map& meta);
  base::Error txEnd(const base::Context& ctx, TxHandle txh, bool commit);

  // Starts unauthorized, which only Connect accepts.
  int state_ = kUnauthorized;
  // Handle of the latest transaction, compared by assertTxHandle; only Reset sets it back to 0.
  TxHandle txId_ = 0;
  // The open result, the only stream allowed to read from the socket; null when none is open.
  // Earlier streams keep their buffered records through their own handles.
  std::shared_ptr<stream> currStream_;
  std::unique_ptr<racing::Conn> conn_;
  std::string serverName_;
  outgoing out_;
  incoming in_;
  std::string connId_;
  std::string logId_;
  std::string serverVersion_;
  std::string bookmark_;
  TimePoint birthDate_;
  std::shared_ptr<log::Logger> log_;
  // Sticky error: set by I/O, decoding and server failures, cleared only by ForceReset and Reset.
  base::Error err_;
  int minor_ = 0;
  TimePoint idleDate_;
  dbtype::Map auth_;
  std::shared_ptr<auth::TokenManager> authManager_;
  // Set from any thread by ResetAuth, read by ReAuth.
  std::atomic<bool> resetAuth_{false};
  internal::db::ConnectionErrorListener* errorListener_;
  std::shared_ptr<log::BoltLogger> boltLogger_;
};

// ---- state and errors ----

base::Error bolt3::assertState(std::initializer_list<int> allowed) {
  // Every operation after a failure or I/O error returns that same error until a reset clears it.
  if (err_) return err_;
  base::Error err = checkState(state_, allowed);
  if (err) log_->Error(kComponent, logId_, err);
  return err;
}

// Only the handle most recently returned by TxBegin matches; for example TxCommit with that handle
// plus one fails here before any I/O.
base::Error bolt3::assertTxHandle(TxHandle txh) {
  if (txh == txId_) return {};
  base::Error err = base::New("invalid transaction handle");
  log_->Error(kComponent, logId_, err);
  return err;
}

base::Error bolt3::checkImpersonation(const std::string& user) const {
  // An empty name means no impersonation; any other name is refused without touching the
  // connection.
  if (user.empty()) return {};
  return base::Make<db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                  "requires least server v4.4");
}

void bolt3::onWriteError(const base::Error& err) {
  // The first error is kept, but a close error from the context check below replaces it.
  if (!err_) err_ = err;
  // A timed-out or cancelled write may have sent part of a message: the stream is unusable.
  if (base::Error close_err = handleTerminatedContextError(err, *conn_)) err_ = close_err;
  state_ = kDead;
}

// Returns true on failure, so callers write `if (send(ctx)) return err_;`. Failures reach err_
// only through the encoder's callbacks, and an err_ left from earlier also makes this report
// failure.
bool bolt3::send(const base::Context& ctx) {
  if (state_ == kDead) return true;  // what is queued may be a request that failed to encode
  out_.send(ctx, [this](const base::Context& c, std::span<const uint8_t> bytes) {
    base::Error err = conn_->Write(c, bytes);
    return err ? processWriteError(err, c) : err;
  });
  return static_cast<bool>(err_);
}

base::Error bolt3::onServerFailure(const base::Context& ctx, const FailurePtr& failure) {
  state_ = kFailed;
  err_ = base::Error(failure);
  logConnectionError(*log_, kComponent, logId_, err_, /*already_dead=*/false);
  // With failure_first the combined error reads as the listener's error occurring after the server
  // failure, and unwrapping it gives the failure, as the listener test checks.
  return notifyServerFailure(ctx, errorListener_, *this, failure, /*failure_first=*/true);
}

// ---- reading ----

Hydrated bolt3::receiveMsg(const base::Context& ctx) {
  // A read or decode error makes the connection dead and returns an empty message, so callers test
  // err_ rather than the message.
  Hydrated h = in_.next(ctx, *conn_);
  if (h.err) {
    err_ = h.err;
    log_->Error(kComponent, logId_, h.err);
    state_ = kDead;
    return {};
  }
  // Only a successful read refreshes the idle time.
  idleDate_ = base::Clock::now();
  return h;
}

const success* bolt3::receiveSuccess(const base::Context& ctx) {
  Hydrated h = receiveMsg(ctx);
  if (auto* s = std::get_if<const success*>(&h.msg)) return *s;
  if (auto* f = std::get_if<FailurePtr>(&h.msg)) {
    err_ = onServerFailure(ctx, *f);
    return nullptr;
  }
  // An empty message means receiveMsg already set err_; any other reply type (a record, IGNORED)
  // where one answer is expected makes the connection dead.
  if (std::holds_alternative<std::monostate>(h.msg) || err_) return nullptr;
  state_ = kDead;
  err_ = base::New("expected success or database error");
  log_->Error(kComponent, logId_, err_);
  return nullptr;
}

NextResult bolt3::receiveNext(const base::Context& ctx) {
  if (base::Error err = assertState({kStreaming, kStreamingTx}))
    return {std::nullopt, nullptr, err};
  Hydrated h = receiveMsg(ctx);
  // On a read error the stream stays current, with neither a summary nor an error of its own.
  if (err_) return {std::nullopt, nullptr, err_};
  // The local copy keeps the stream alive after currStream_ is cleared below.
  std::shared_ptr<stream> s = currStream_;
  if (auto* rec = std::get_if<db::Record>(&h.msg)) {
    // Records carry no field names; the keys from RUN's SUCCESS are attached here.
    rec->Keys = s->keys;
    s->hadRecord = true;
    return {std::move(*rec), nullptr, {}};
  }
  // Any reply but a record ends the result, so the stream stops being current.
  currStream_ = nullptr;
  if (auto* m = std::get_if<const success*>(&h.msg)) {
    auto sum = std::make_shared<db::Summary>((*m)->summary());
    // Summaries inside a transaction leave the bookmark to txEnd; an auto-commit summary with an
    // empty bookmark keeps the previous one.
    if (state_ == kStreamingTx) {
      state_ = kTx;
    } else {
      state_ = kReady;
      if (!sum->Bookmark.empty()) bookmark_ = sum->Bookmark;
    }
    sum->Agent = serverVersion_;
    sum->Major = 3;
    sum->Minor = minor_;
    sum->ServerName = serverName_;
    sum->TFirst = s->tfirst;
    sum->StreamSummary = s->ToSummary();
    // The stream keeps its summary, so later Next and Consume calls return it without I/O.
    s->sum = sum;
    return {std::nullopt, std::move(sum), {}};
  }
  if (auto* f = std::get_if<FailurePtr>(&h.msg)) {
    // The stream keeps the failure, so later Next and Consume calls on this handle return the same
    // error.
    s->err = base::Error(*f);
    return {std::nullopt, nullptr, onServerFailure(ctx, *f)};
  }
  err_ = base::New("unknown response");
  s->err = err_;
  state_ = kDead;
  log_->Error(kComponent, logId_, err_);
  return {std::nullopt, nullptr, err_};
}

base::Error bolt3::readRest(const base::Context& ctx, bool keep) {
  // Does nothing unless a result is streaming, so callers may call it unconditionally.
  if (state_ != kStreaming && state_ != kStreamingTx) return {};
  std::shared_ptr<stream> s = currStream_;
  int buffered = 0;
  base::Error err;
  for (;;) {
    NextResult n = receiveNext(ctx);
    if (n.Err) {
      err = n.Err;
      break;
    }
    if (n.Summary) break;
    // With keep, records go to the stream's own buffer for later Next calls; otherwise they are
    // read and dropped. For example, after 1 of 3 records was read, a keeping drain buffers 2 and
    // logs "Buffered 2 records".
    if (keep) {
      s->push(std::move(*n.Record));
      ++buffered;
    }
  }
  if (buffered > 0) log_->Warnf(kComponent, logId_, "Buffered %d records", buffered);
  return err;
}

// ---- Connect and re-authentication ----

base::Error bolt3::Connect(const base::Context& ctx, int minor, const ReAuthToken& auth,
                           const std::string& user_agent, const std::optional<RoutingContext>&,
                           const NotificationConfig& notification_config) {
  // Only a fresh connection may log in; a second Connect fails here.
  KIV_RETURN_IF_ERROR(assertState({kUnauthorized}));
  minor_ = minor;
  // Credentials given per session are refused here, before anything is written.
  KIV_RETURN_IF_ERROR(checkReAuth(auth, *this));
  // Version 3 knows no routing context: HELLO carries the agent and the credentials only.
  dbtype::Map hello{{"user_agent", user_agent}};
  if (!auth.Manager) return base::New("no token manager to log in with");
  KIV_ASSIGN_OR_RETURN(internal::auth::Token token, auth.Manager->GetAuthToken(ctx));
  // The exact token is kept for GetCurrentAuth and for ReAuth's comparison.
  auth_ = token.Tokens;
  authManager_ = auth.Manager;
  for (const auto& [k, v] : auth_) hello.emplace(k, v);  // never replaces an entry
  KIV_RETURN_IF_ERROR(checkNotificationFiltering(notification_config, *this));
  out_.appendHello(hello);
  if (send(ctx)) return err_;
  const success* m = receiveSuccess(ctx);
  // receiveSuccess returns null only with err_ set, so m is dereferenced only after this check.
  if (err_) return err_;
  connId_ = m->connectionId;
  serverVersion_ = m->server;
  // For example, connection id bolt-7 on localhost:7687 gives bolt-7@localhost:7687, used by every
  // later log line here and in the encoder and decoder.
  logId_ = base::Sprintf("%s@%s", connId_, serverName_);
  out_.logId = logId_;
  in_.hyd.logId = logId_;
  state_ = kReady;
  log_->Infof(kComponent, logId_, "Connected");
  return {};
}

// Never sends new credentials. If another connection flagged the token as expired, or the manager
// now returns a token different from the one sent in HELLO, the connection closes itself and still
// returns no error. An unchanged token leaves it open with no I/O.
base::Error bolt3::ReAuth(const base::Context& ctx, const ReAuthToken& auth) {
  KIV_RETURN_IF_ERROR(checkReAuth(auth, *this));
  if (resetAuth_.load(std::memory_order_relaxed)) {
    log_->Infof(kComponent, logId_,
                "Closing connection because auth token expired (informed by other connection)");
    Close(ctx);
    return {};
  }
  KIV_ASSIGN_OR_RETURN(internal::auth::Token token, auth.Manager->GetAuthToken(ctx));
  if (token.Tokens == auth_) return {};
  log_->Infof(kComponent, logId_,
              "Closing connection because auth token expired (informed by auth manager)");
  Close(ctx);
  return {};
}

// ---- transactions ----

dbtype::Map bolt3::toMeta(const TxConfig& config) {
  bool rounded = false;
  // The test's timeout of 1500 microseconds is sent as tx_timeout 2; such rounding is logged.
  dbtype::Map meta = txMeta(config, &rounded);
  if (rounded) {
    log_->Infof(kComponent, logId_, kTimeoutRounded);
  }
  return meta;
}

base::Result<TxHandle> bolt3::TxBegin(const base::Context& ctx, const TxConfig& config, bool) {
  // An open auto-commit result is buffered into its stream first, so its records survive and the
  // state check below sees kReady.
  if (state_ == kStreaming) KIV_RETURN_IF_ERROR(readRest(ctx, /*keep=*/true));
  KIV_RETURN_IF_ERROR(assertState({kReady}));
  KIV_RETURN_IF_ERROR(checkImpersonation(config.ImpersonatedUser));
  KIV_RETURN_IF_ERROR(checkNotificationFiltering(config.NotificationConfig, *this));
  // Without pipelining BEGIN is always sent and awaited at once.
  out_.appendBegin(toMeta(config));
  if (send(ctx)) return err_;
  // The SUCCESS carries nothing needed; only err_ tells the outcome.
  receiveSuccess(ctx);
  if (err_) return err_;
  state_ = kTx;
  txId_ = newTxHandle();
  return txId_;
}

base::Error bolt3::txEnd(const base::Context& ctx, TxHandle txh, bool commit) {
  KIV_RETURN_IF_ERROR(assertTxHandle(txh));
  // A result open inside the transaction is read to its end and dropped: its records are lost, but
  // its summary stays with the stream.
  if (state_ == kStreamingTx) KIV_RETURN_IF_ERROR(readRest(ctx, /*keep=*/false));
  KIV_RETURN_IF_ERROR(assertState({kTx}));
  if (commit) {
    out_.appendCommit();
  } else {
    out_.appendRollback();
  }
  if (send(ctx)) return err_;
  const success* m = receiveSuccess(ctx);
  if (err_) return err_;
  // Only a commit with a non-empty bookmark updates it; a rollback keeps the previous one.
  if (commit && !m->bookmark.empty()) bookmark_ = m->bookmark;
  state_ = kReady;
  return {};
}

// ---- queries ----

base::Result<StreamHandle> bolt3::Run(const base::Context& ctx, const Command& cmd,
                                      const TxConfig& config) {
  // Streaming is accepted because run buffers the open auto-commit result first; kTx is refused,
  // so queries in a transaction must use RunTx.
  KIV_RETURN_IF_ERROR(assertState({kStreaming, kReady}));
  KIV_RETURN_IF_ERROR(checkImpersonation(config.ImpersonatedUser));
  KIV_RETURN_IF_ERROR(checkNotificationFiltering(config.NotificationConfig, *this));
  return run(ctx, cmd.Cypher, cmd.Params, toMeta(config));
}

base::Result<StreamHandle> bolt3::RunTx(const base::Context& ctx, TxHandle txh,
                                        const Command& cmd) {
  KIV_RETURN_IF_ERROR(assertTxHandle(txh));
  // Transaction metadata went with BEGIN, so a RUN inside a transaction sends an empty map.
  return run(ctx, cmd.Cypher, cmd.Params, dbtype::Map());
}

base::Result<StreamHandle> bolt3::run(const base::Context& ctx, const std::string& cypher,
                                      const dbtype::Map& params, const dbtype::Map& meta) {
  KIV_RETURN_IF_ERROR(readRest(ctx, /*keep=*/true));
  // After the drain only kReady and kTx pass; a sticky error is returned first.
  KIV_RETURN_IF_ERROR(assertState({kTx, kReady}));
  // The whole result is asked for at once: the fetch size plays no part on this version.
  out_.appendRun(cypher, params, meta);
  out_.appendPullAll();
  if (send(ctx)) return err_;
  // Only RUN's answer is awaited here; the PULL_ALL answer (records, then a summary) is read later
  // through the stream.
  const success* m = receiveSuccess(ctx);
  if (err_) return err_;
  auto s = std::make_shared<stream>(-1);
  s->keys = m->fields;
  s->tfirst = m->tfirst;
  currStream_ = s;
  // The state records whether the stream belongs to a transaction, which decides where receiveNext
  // returns it.
  state_ = state_ == kReady ? kStreaming : kStreamingTx;
  return StreamHandle(s);
}

// ---- streams ----

base::Result<std::vector<std::string>> bolt3::Keys(const StreamHandle& h) {
  // A handle not opened by a connection fails with "invalid stream handle", as the state test
  // shows.
  KIV_ASSIGN_OR_RETURN(auto* s, openstreams::getUnsafe(h));
  return s->keys.names();
}

NextResult bolt3::Next(const base::Context& ctx, const StreamHandle& h) {
  base::Result<stream*> got = openstreams::getUnsafe(h);
  if (!got.ok()) return {std::nullopt, nullptr, got.error()};
  NextResult n;
  // Buffered records, then a stored summary or error, are served without I/O.
  if ((*got)->bufferedNext(&n)) return n;
  // Only the current stream may read from the socket; a stream cut off by Reset has nothing
  // buffered and fails here.
  if (*got != currStream_.get()) return {std::nullopt, nullptr, base::New("invalid stream handle")};
  return receiveNext(ctx);
}

base::Result<std::shared_ptr<const db::Summary>> bolt3::Consume(const base::Context& ctx,
                                                                const StreamHandle& h) {
  KIV_ASSIGN_OR_RETURN(auto* s, openstreams::getUnsafe(h));
  // A finished stream answers from what it stored, with no I/O.
  if (s->sum || s->err) {
    if (s->err) return s->err;
    return s->sum;
  }
  // A result cut off by a reset (its connection had died while it was open) has neither a
  // summary nor an error of its own: it is no longer this connection's stream.
  if (s != currStream_.get()) return base::New("invalid stream handle");
  base::Error read_err = readRest(ctx, /*keep=*/false);
  if (s->err) return s->err;
  if (s->sum) return s->sum;
  // A read error does not end the stream; a broken connection reads nothing more.
  if (read_err) return read_err;
  // With no stream error, a dead connection reports its sticky error; when neither exists, the
  // handle no longer maps to a result.
  if (err_) return err_;
  return base::New("invalid stream handle");
}

base::Error bolt3::Buffer(const base::Context& ctx, const StreamHandle& h) {
  KIV_ASSIGN_OR_RETURN(auto* s, openstreams::getUnsafe(h));
  // A read error met while buffering comes back from the next Next.
  if (s == currStream_.get() && !s->sum && !s->err) (void)readRest(ctx, /*keep=*/true);
  return s->Err();
}

// ---- routing ----

base::Result<internal::db::RoutingTable> bolt3::GetRoutingTable(
    const base::Context& ctx, const RoutingContext& routing_context,
    const std::vector<std::string>&, const std::string& database,
    const std::string& impersonated_user) {
  // Only kReady passes: unlike Run, an open result is not buffered first.
  KIV_RETURN_IF_ERROR(assertState({kReady}));
  if (!database.empty()) {
    return base::Make<db::FeatureNotSupportedError>(serverName_, "route to database",
                                                    "requires at least server v4");
  }
  KIV_RETURN_IF_ERROR(checkImpersonation(impersonated_user));
  dbtype::Map context;
  // Copies the routing context into a single map parameter; for example address kiv-a:7687 becomes
  // {context: {address: kiv-a:7687}}.
  for (const auto& [k, v] : routing_context) context.emplace(k, v);
  Command cmd{"CALL dbms.cluster.routing.getRoutingTable($context)",
              dbtype::Map{{"context", std::move(context)}}, -1};
  TxConfig config;
  config.Mode = internal::db::ReadMode;  // no bookmarks: version 3 routes without them
  // Goes through the public Run, so the procedure's result becomes the current stream.
  base::Result<StreamHandle> h = Run(ctx, cmd, config);
  if (!h.ok()) {
    auto server = std::dynamic_pointer_cast<const db::OrvaneError>(h.error().shared());
    // A missing procedure is turned into a refusal, but the FAILURE has already left the
    // connection failed, as the routing test checks.
    if (server && server->Code == "Orv.ClientError.Procedure.ProcedureNotFound") {
      return base::Make<db::FeatureNotSupportedError>(serverName_, "routing",
                                                      "requires cluster setup");
    }
    return h.error();
  }
  // The table is the first record; the second Next reads the summary so the connection returns to
  // kReady, and its outcome is ignored.
  NextResult first = Next(ctx, *h);
  if (first.Err) return first.Err;
  if (!first.Record) return base::New("no routing table record");
  (void)Next(ctx, *h);  // the summary
  std::optional<internal::db::RoutingTable> table = parseRoutingTableRecord(*first.Record);
  if (!table) return base::New("unable to parse routing table");
  // Version 3 has no databases, so the name is cleared.
  table->DatabaseName.clear();
  return *table;
}

// ---- reset and close ----

void bolt3::ForceReset(const base::Context& ctx) {
  // Dead is final; every other state, failed included, sends RESET.
  if (state_ == kDead) return;
  // Clearing the sticky error first matters: send reports any set err_ as a failure.
  err_ = base::Error();
  out_.appendReset();
  if (send(ctx)) return;
  for (;;) {
    Hydrated h = receiveMsg(ctx);
    if (err_) return;  // a read error: the connection is dead
    if (std::holds_alternative<const ignored*>(h.msg)) continue;  // replies to refused requests
    // The first reply that is not IGNORED decides: SUCCESS makes the connection ready, anything
    // else makes it dead.
    state_ = std::holds_alternative<const success*>(h.msg) ? kReady : kDead;
    return;
  }
}

void bolt3::Reset(const base::Context& ctx) {
  // Streaming, transaction and failed states first drain the result without keeping it; if that
  // does not end in kReady, RESET is sent.
  if (state_ != kReady && state_ != kDead) {
    (void)readRest(ctx, /*keep=*/false);
    if (state_ != kReady) ForceReset(ctx);
  }
  log_->Debugf(kComponent, logId_, "Resetting connection internal state");
  txId_ = 0;
  // Dropping the current stream cuts off any unfinished result, whose handle then reports "invalid
  // stream handle".
  currStream_ = nullptr;
  bookmark_.clear();
  err_ = base::Error();
}

void bolt3::Close(const base::Context& ctx) {
  log_->Infof(kComponent, logId_, "Close");
  // GOODBYE goes only to a live connection; a write error here leaves it dead without telling the
  // listener.
  if (state_ != kDead) {
    out_.appendGoodbye();
    send(ctx);
  }
  // The socket is closed even when GOODBYE could not be written.
  if (conn_->Close()) log_->Warnf("driver", serverName_, "could not close underlying socket");
  state_ = kDead;
}

}  // namespace

// Returns the connection in the unauthorized state, so Connect must come first.
std::shared_ptr<internal::db::Connection> NewBolt3(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger) {
  return std::make_shared<bolt3>(server_name, std::move(conn), listener, std::move(logger),
                                 std::move(bolt_logger));
}

}  // namespace orvane::bolt
