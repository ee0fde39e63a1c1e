#include "orvane/internal/bolt/bolt5.h"

#include <atomic>
#include <chrono>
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
#include "orvane/internal/bolt/trace_json.h"
#include "orvane/internal/bolt/tx_meta.h"
#include "orvane/internal/boltagent/boltagent.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane::bolt {

namespace {

constexpr int kFetchSize = 1000;

// What the protocol versions served by this class do differently.
struct policy {
  int major;
  const char* component;  // "bolt4", "bolt5", "bolt6"
  bool v4() const { return major == 4; }
  // Credentials travel in HELLO (4.x, 5.0) instead of a LOGON right behind it.
  bool credentialsInHello(int minor) const { return v4() || (major == 5 && minor == 0); }
  bool boltAgent(int minor) const { return major > 5 || (major == 5 && minor >= 3); }
  // HELLO asks for the UTC date-time forms with the "utc" patch (4.3 and 4.4).
  bool utcPatch(int minor) const { return v4() && minor >= 3; }
  // Re-authentication closes the connection (4.x and 5.0 have no LOGOFF).
  bool reAuthByClosing(int minor) const { return v4() || (major == 5 && minor == 0); }
  bool telemetry(int minor) const { return major > 5 || (major == 5 && minor >= 4); }
};

// A hint's value as the hint messages print it.
std::string HintText(const dbtype::Value& v) {
  if (const auto* s = v.Get<std::string>()) return *s;
  if (const auto* b = v.Get<bool>()) return *b ? "true" : "false";
  if (const auto* d = v.Get<double>()) return base::Sprintf("%v", *d);
  return serializeTrace(v);
}

class bolt5 final : public internal::db::Connection,
                    public internal::db::DatabaseSelector,
                    public replyReceiver,
                    public std::enable_shared_from_this<bolt5> {
 public:
  bolt5(policy p, const std::string& server_name, std::unique_ptr<racing::Conn> conn,
        internal::db::ConnectionErrorListener* listener, std::shared_ptr<log::Logger> logger,
        std::shared_ptr<log::BoltLogger> bolt_logger)
      : policy_(p),
        conn_(std::move(conn)),
        serverName_(server_name),
        // Version 4 starts with the legacy date-time forms; the "utc" patch may switch them.
        queue_(incoming(p.major, /*use_utc=*/!p.v4()),
               outgoing([this](base::Error err) { setError(err, true); },
                        [this](const base::Context& ctx, base::Error err) { onIoError(ctx, err); },
                        bolt_logger.get(), /*use_utc=*/!p.v4()),
               conn_.get(), &idleDate_,
               [this](const base::Context& ctx, const base::Error& err) { onIoError(ctx, err); }),
        birthDate_(base::Clock::now()),
        log_(logger ? std::move(logger) : std::make_shared<log::Void>()),
        idleDate_(birthDate_),
        errorListener_(listener),
        boltLogger_(std::move(bolt_logger)) {
    queue_.out.chunker = chunker(1024, 3);
    queue_.receiver = this;
  }

  // ---- Connection ----

  TimePoint Birthdate() const override { return birthDate_; }
  std::string Bookmark() const override { return bookmark_; }
  std::string ConnId() const override { return connId_; }
  std::string ServerName() const override { return serverName_; }
  std::string ServerVersion() const override { return serverVersion_; }
  TimePoint IdleDate() const override { return idleDate_; }
  bool IsAlive() const override { return state_ != kDead; }
  bool HasFailed() const override { return state_ == kFailed; }
  bool IsSsrEnabled() const override { return ssrEnabled_; }
  db::ProtocolVersion Version() const override { return {policy_.major, minor_}; }
  std::string Database() const override { return databaseName_; }
  void SelectDatabase(const std::string& database) override { databaseName_ = database; }
  internal::db::DatabaseSelector* Selector() override { return this; }
  void ResetAuth() override { resetAuth_.store(true, std::memory_order_relaxed); }
  void SetPinHomeDatabaseCallback(internal::db::PinHomeDatabaseCallback cb) override {
    if (!policy_.v4()) pinHomeDatabaseCallback_ = std::move(cb);  // version 4 never pins
  }
  void SetBoltLogger(std::shared_ptr<log::BoltLogger> bolt_logger) override {
    boltLogger_ = std::move(bolt_logger);
    queue_.setBoltLogger(boltLogger_.get());
  }
  std::pair<std::shared_ptr<auth::TokenManager>, internal::auth::Token> GetCurrentAuth()
      const override {
    return {authManager_, internal::auth::Token{auth_}};
  }

  base::Error Connect(const base::Context& ctx, int minor, const ReAuthToken& auth,
                      const std::string& user_agent,
                      const std::optional<RoutingContext>& routing_context,
                      const NotificationConfig& notification_config) override;
  base::Result<internal::db::TxHandle> TxBegin(const base::Context& ctx, const TxConfig& config,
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
  base::Result<StreamHandle> RunTxThenCommit(const base::Context& ctx, TxHandle txh,
                                             const Command& cmd, bool* commit_sent) override;
  base::Result<std::vector<std::string>> Keys(const StreamHandle& h) override;
  NextResult Next(const base::Context& ctx, const StreamHandle& h) override {
    return next(ctx, h, nullptr);
  }
  NextResult NextAll(const base::Context& ctx, const StreamHandle& h,
                     std::vector<db::Record>* records) override {
    return next(ctx, h, records);
  }
  base::Result<std::shared_ptr<const db::Summary>> Consume(const base::Context& ctx,
                                                           const StreamHandle& h) override;
  base::Error Buffer(const base::Context& ctx, const StreamHandle& h) override;
  base::Result<internal::db::RoutingTable> GetRoutingTable(
      const base::Context& ctx, const RoutingContext& routing_context,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonated_user) override;
  base::Error ReAuth(const base::Context& ctx, const ReAuthToken& auth) override;
  bool ReAuthNeeded(const ReAuthToken& auth) const override;
  void Telemetry(telemetry::API api, bool* acknowledged) override;
  void ForceReset(const base::Context& ctx) override;
  void Reset(const base::Context& ctx) override;
  void Close(const base::Context& ctx) override;

 private:
  // ---- state and errors ----
  // The state checks every request makes: the usual case, allowed, is decided inline (a few
  // compares against constants); only a refusal leaves the caller.
  base::Error assertState(std::initializer_list<int> allowed) {
    if (!err_) {
      for (int s : allowed) {
        if (s == state_) return {};
      }
    }
    return refuseState(allowed);
  }
  base::Error refuseState(std::initializer_list<int> allowed);
  base::Error assertTxHandle(TxHandle txh) {
    return txh == txId_ ? base::Error() : refuseTxHandle();
  }
  base::Error refuseTxHandle();
  void setError(const base::Error& err, bool fatal);
  void onFailure(const base::Context& ctx, const FailurePtr& failure);
  void onIoError(const base::Context& ctx, const base::Error& err);
  void checkStreams();
  // Writes the queued requests; true when that failed (the sticky error is set then). A dead
  // connection writes nothing: what is queued may be a request that failed to encode.
  bool flush(const base::Context& ctx) {
    if (state_ == kDead) return true;
    queue_.send(ctx);
    return static_cast<bool>(err_);
  }

  // ---- handlers ----
  // A handler that takes a SUCCESS or an IGNORED; a FAILURE goes to onFailure. The callback goes
  // straight into the handler's std::function, without one of its own in between.
  template <typename F>
  responseHandler expectedSuccess(F&& on_success) {
    return responseHandler{
        std::forward<F>(on_success), nullptr,
        [this](const base::Context& ctx, const FailurePtr& f) { onFailure(ctx, f); },
        onIgnoredNoOp};
  }
  // A handler of the connection's own kind (see the replyReceiver overrides), holding the stream
  // when one is given.
  static responseHandler ownHandler(replyKind kind, const std::shared_ptr<stream>& s = nullptr);
  responseHandler pullHandler(const std::shared_ptr<stream>& s) {
    return ownHandler(replyKind::kPull, s);
  }
  responseHandler discardHandler(const std::shared_ptr<stream>& s) {
    return ownHandler(replyKind::kDiscard, s);
  }
  responseHandler resetHandler();
  void takeSuccess(replyKind kind, stream* s, const success& m) override;
  base::Error takeRecord(responseHandler& pull, db::Record&& rec) override;
  void takeFailure(replyKind kind, stream* s, const base::Context& ctx,
                   const FailurePtr& f) override;
  void takeIgnored(replyKind kind, stream* s) override;
  void streamSuccess(stream* s, const success& m, bool drop_records);
  void streamInterrupted(stream* s, const char* text);
  void pinHomeDatabase(const base::Context& ctx, const std::string& db) {
    if (pinHomeDatabaseCallback_ && !db.empty()) pinHomeDatabaseCallback_(ctx, db);
  }
  void onHelloSuccess(const success& m);
  void readTimeoutHint(const dbtype::Map& hints);
  // Impersonation needs 4.4 on version 4.
  base::Error checkImpersonationAndVersion(const std::string& impersonated_user) const;
  base::Result<internal::db::RoutingTable> callGetRoutingTable(
      const base::Context& ctx, const RoutingContext& routing_context,
      const std::vector<std::string>& bookmarks, const std::string& database);

  // ---- queries and streams ----
  dbtype::Map toMeta(const TxConfig& config);
  // With commit_sent, the COMMIT is queued behind the PULL and *commit_sent tells whether it
  // was written.
  base::Result<StreamHandle> run(const base::Context& ctx, const std::string& cypher,
                                 const dbtype::Map& params, int fetch_size, const dbtype::Map& meta,
                                 bool* commit_sent = nullptr);
  // The stream of the next query: the last one again when nothing else holds it any more (no
  // result, handle or pending reply), else a new one.
  std::shared_ptr<stream> newStream(int fetch_size);
  // True when the connection alone holds the last query's stream.
  bool lastStreamIsFree() const;
  // The summary object of the next stream that ends: the last one again when nothing else holds
  // it any more (its strings and lists keep their storage), else a new one. The server's fields,
  // which stay the same once connected, are written when the object is made; the caller
  // overwrites every other field.
  std::shared_ptr<db::Summary> newSummary();
  // The RUN's SUCCESS: the stream is attached and becomes current.
  void runSuccess(stream* s, const success& m);
  responseHandler commitHandler();
  base::Error txEnd(const base::Context& ctx, TxHandle txh, bool commit);
  void appendPullN(const std::shared_ptr<stream>& s);
  void bufferStream(const base::Context& ctx);
  void pauseStream(const base::Context& ctx);
  void resumeStream(const base::Context& ctx, const std::shared_ptr<stream>& s);
  void discardStream(const base::Context& ctx);
  void discardAllStreams(const base::Context& ctx);
  // Next; with `all`, every record goes there as it is buffered, and only the end is answered.
  NextResult next(const base::Context& ctx, const StreamHandle& h, std::vector<db::Record>* all);
  // Makes the stream current to read the rest of it, pausing the current one.
  base::Error switchTo(const base::Context& ctx, const std::shared_ptr<stream>& s);

  // ---- log-in ----
  base::Error reAuth(const base::Context& ctx, const ReAuthToken& auth);
  base::Error fallbackReAuth(const base::Context& ctx, const ReAuthToken& auth);

  const policy policy_;
  int state_ = kUnauthorized;
  TxHandle txId_ = 0;      // the open transaction's handle; 0 when none
  TxHandle lastTxId_ = 0;  // the last handle given out, never reset
  openstreams streams_;
  std::unique_ptr<racing::Conn> conn_;
  std::string serverName_;
  messageQueue queue_;
  std::string connId_;
  std::string logId_;
  std::string serverVersion_;
  std::string bookmark_;
  TimePoint birthDate_;
  std::shared_ptr<log::Logger> log_;
  std::string databaseName_;
  base::Error err_;
  int minor_ = 0;
  int64_t lastQid_ = -1;
  db::Keys lastKeys_;                         // the column names of the last query run
  std::shared_ptr<stream> lastStream_;        // the stream of the last query run
  std::shared_ptr<db::Summary> lastSummary_;  // the summary of the last stream that ended
  // The COMMIT of the open transaction is queued behind its last query (RunTxThenCommit).
  bool commitQueued_ = false;
  TimePoint idleDate_;
  dbtype::Map auth_;
  std::shared_ptr<auth::TokenManager> authManager_;
  std::atomic<bool> resetAuth_{false};
  internal::db::ConnectionErrorListener* errorListener_;
  bool telemetryEnabled_ = false;
  // The borrower's flag for the acknowledgement of its usage report; cleared by a reset or close.
  bool* telemetryAck_ = nullptr;
  bool ssrEnabled_ = false;
  internal::db::PinHomeDatabaseCallback pinHomeDatabaseCallback_;
  std::shared_ptr<log::BoltLogger> boltLogger_;
};

// ---- state and errors ----

base::Error bolt5::refuseState(std::initializer_list<int> allowed) {
  if (err_) return err_;
  base::Error err = checkState(state_, allowed);
  log_->Error(policy_.component, logId_, err);
  return err;
}

base::Error bolt5::refuseTxHandle() {
  base::Error err = base::New("invalid transaction handle");
  log_->Error(policy_.component, logId_, err);
  return err;
}

void bolt5::setError(const base::Error& err, bool fatal) {
  if (!err) return;
  const bool wasDead = state_ == kDead;
  if (!err_) {
    err_ = err;
    state_ = kFailed;
  }
  if (fatal) {
    if (base::Error close_err = handleTerminatedContextError(err, *conn_)) {
      err_ = errorutil::CombineErrors(err, close_err);
    } else if (dynamic_cast<const db::ProtocolError*>(err.get()) != nullptr) {
      // What the server sent cannot be read (too large, malformed): drop the stream at once.
      // A failure to close adds nothing to the error that is already recorded.
      (void)conn_->Close();
    }
    state_ = kDead;
  }
  if (streams_.curr != nullptr) {
    streams_.detach(err);
    checkStreams();
  }
  logConnectionError(*log_, policy_.component, logId_, err, wasDead);
}

void bolt5::onFailure(const base::Context& ctx, const FailurePtr& failure) {
  // Version 4 keeps the server failure as the cause; 5 and 6 the listener's error.
  setError(notifyServerFailure(ctx, errorListener_, *this, failure, /*failure_first=*/policy_.v4()),
           failure->Code == "Status.Security.AuthorizationExpired");
}

void bolt5::onIoError(const base::Context& ctx, const base::Error& err) {
  if (state_ != kFailed && state_ != kDead && errorListener_ != nullptr) {
    errorListener_->OnIoError(ctx, *this, err);
  }
  setError(err, true);
}

void bolt5::checkStreams() {
  if (streams_.num > 0) return;
  if (state_ == kStreaming) state_ = kReady;
  if (state_ == kStreamingTx) state_ = kTx;
}

// ---- handlers ----

void bolt5::streamSuccess(stream* s, const success& m, bool drop_records) {
  if (drop_records && s->discarding) s->emptyRecords();
  if (m.hasMore) {
    s->endOfBatch = true;
    return;
  }
  std::shared_ptr<db::Summary> sum = newSummary();
  m.fillSummary(*sum);
  sum->TFirst = s->tfirst;
  sum->StreamSummary = s->ToSummary();
  if (!sum->Bookmark.empty()) bookmark_ = sum->Bookmark;
  s->sum = std::move(sum);
  streams_.remove(s);
  checkStreams();
}

void bolt5::streamInterrupted(stream* s, const char* text) {
  s->err = base::New(text);
  streams_.remove(s);
  checkStreams();
}

responseHandler bolt5::ownHandler(replyKind kind, const std::shared_ptr<stream>& s) {
  responseHandler h;
  h.kind = kind;
  if (s != nullptr) {
    h.target = s.get();
    h.left = s->fetchSize;
    h.keepAlive = s;
  }
  return h;
}

void bolt5::takeSuccess(replyKind kind, stream* s, const success& m) {
  switch (kind) {
    case replyKind::kRun:
      runSuccess(s, m);
      break;
    case replyKind::kPull:
      streamSuccess(s, m, /*drop_records=*/true);
      break;
    case replyKind::kDiscard:
      streamSuccess(s, m, /*drop_records=*/false);
      break;
    case replyKind::kCommit:
      if (!m.bookmark.empty()) bookmark_ = m.bookmark;
      break;
    case replyKind::kNoOp:
    case replyKind::kCallbacks:
      break;
  }
}

base::Error bolt5::takeRecord(responseHandler& pull, db::Record&& rec) {
  // A server that sends more records than this PULL asked for would make the client buffer
  // without bound; it breaks the protocol and the connection.
  if (pull.left >= 0 && pull.left-- == 0) {
    return base::Make<db::ProtocolError>("record", "", "more records than the PULL asked for");
  }
  stream* s = pull.target;
  s->hadRecord = true;
  if (s->discarding) {
    s->emptyRecords();
    return {};
  }
  rec.Keys = s->keys;
  if (s->drainTo != nullptr) {
    internal::db::AppendRecord(*s->drainTo, std::move(rec));
  } else {
    s->push(std::move(rec));
  }
  return {};
}

void bolt5::takeFailure(replyKind kind, stream* s, const base::Context& ctx, const FailurePtr& f) {
  if (kind == replyKind::kPull || kind == replyKind::kDiscard) s->err = base::Error(f);
  onFailure(ctx, f);
}

void bolt5::takeIgnored(replyKind kind, stream* s) {
  if (kind == replyKind::kPull) {
    streamInterrupted(s, "stream interrupted while pulling results");
  } else if (kind == replyKind::kDiscard) {
    streamInterrupted(s, "stream interrupted while discarding results");
  }
}

responseHandler bolt5::resetHandler() {
  return responseHandler{[this](const success&) { state_ = kReady; }, nullptr,
                         [this](const base::Context& ctx, const FailurePtr& f) {
                           if (errorListener_ != nullptr) {
                             // The connection is dead after a failed reset whatever the
                             // listener makes of the failure.
                             (void)errorListener_->OnOrvaneError(ctx, *this, f);
                           }
                           state_ = kDead;
                         },
                         nullptr};
}

// ---- Connect, hints, re-authentication ----

base::Error bolt5::Connect(const base::Context& ctx, int minor, const ReAuthToken& auth,
                           const std::string& user_agent,
                           const std::optional<RoutingContext>& routing_context,
                           const NotificationConfig& notification_config) {
  KIV_RETURN_IF_ERROR(assertState({kUnauthorized}));
  minor_ = minor;
  KIV_RETURN_IF_ERROR(checkReAuth(auth, *this));
  if (!auth.Manager) return base::New("no token manager to log in with");
  KIV_ASSIGN_OR_RETURN(internal::auth::Token token, auth.Manager->GetAuthToken(ctx));
  auth_ = token.Tokens;
  authManager_ = auth.Manager;

  dbtype::Map hello{{"user_agent", user_agent}};
  if (routing_context) {
    dbtype::Map routing;
    for (const auto& [k, v] : *routing_context) routing.emplace(k, v);
    hello.emplace("routing", std::move(routing));
  }
  if (policy_.utcPatch(minor_)) hello.emplace("patch_bolt", dbtype::List{"utc"});
  if (policy_.boltAgent(minor_)) {
    boltagent::BoltAgent agent = boltagent::New();
    hello.emplace("bolt_agent", dbtype::Map{{"product", agent.Product()},
                                            {"platform", agent.Platform()},
                                            {"language", agent.Language()}});
  }
  const bool in_hello = policy_.credentialsInHello(minor_);
  if (in_hello) {
    for (const auto& [k, v] : auth_) hello.emplace(k, v);  // never replaces an entry
  }
  KIV_RETURN_IF_ERROR(checkNotificationFiltering(notification_config, *this));
  notification_config.ToMeta(hello, Version());

  queue_.appendHello(hello, expectedSuccess([this](const success& m) { onHelloSuccess(m); }));
  // LOGON exists from 5.1 on.
  if (!in_hello) queue_.appendLogon(auth_, ownHandler(replyKind::kNoOp));
  if (flush(ctx)) return err_;
  KIV_RETURN_IF_ERROR(queue_.receiveAll(ctx));
  if (err_) return err_;
  state_ = kReady;
  streams_.reset();
  log_->Infof(policy_.component, logId_, "Connected");
  return {};
}

void bolt5::onHelloSuccess(const success& m) {
  if (policy_.utcPatch(minor_)) {
    bool utc = false;
    for (const auto& patch : m.patches) utc = utc || patch == "utc";
    queue_.in.hyd.useUtc = utc;
    queue_.out.useUtc = utc;
  }
  connId_ = m.connectionId;
  serverVersion_ = m.server;
  logId_ = base::Sprintf("%s@%s", connId_, serverName_);
  queue_.setLogId(logId_);
  if (!m.configurationHints) return;
  const dbtype::Map& hints = *m.configurationHints;
  readTimeoutHint(hints);
  if (policy_.v4()) return;  // version 4 reads no other hint
  for (auto [name, flag] : {std::pair<const char*, bool*>{"telemetry.enabled", &telemetryEnabled_},
                            std::pair<const char*, bool*>{"ssr.enabled", &ssrEnabled_}}) {
    auto it = hints.find(name);
    if (it == hints.end()) continue;
    if (const auto* b = it->second.Get<bool>()) {
      *flag = *b;
    } else {
      log_->Infof(policy_.component, logId_,
                  "invalid %q value: %v, ignoring hint. Only boolean values are accepted",
                  it->first, HintText(it->second));
    }
  }
}

void bolt5::readTimeoutHint(const dbtype::Map& hints) {
  auto it = hints.find("connection.recv_timeout_seconds");
  if (it == hints.end()) return;
  // Version 4 warns about a value it cannot use; 5 and 6 only inform.
  auto complain = [this](std::string_view format, const auto&... args) {
    if (policy_.v4()) {
      log_->Warnf(policy_.component, logId_, format, args...);
    } else {
      log_->Infof(policy_.component, logId_, format, args...);
    }
  };
  const auto* seconds = it->second.Get<int64_t>();
  if (seconds == nullptr) {
    complain(
        "invalid %q value: %v, ignoring hint. Only strictly positive integer values are accepted",
        it->first, HintText(it->second));
  } else if (*seconds <= 0) {
    complain("invalid %q integer value: %d. Only strictly positive values are accepted\"",
             it->first, *seconds);
  } else {
    if (policy_.v4()) {
      log_->Infof(policy_.component, logId_,
                  "received \"connection.recv_timeout_seconds\" hint value of %d second(s)",
                  *seconds);
    }
    queue_.in.connReadTimeout = std::chrono::seconds(*seconds);
  }
}

base::Error bolt5::checkImpersonationAndVersion(const std::string& impersonated_user) const {
  if (!policy_.v4() || impersonated_user.empty() || minor_ >= 4) return {};
  return base::Make<db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                  "requires at least server v4.4");
}

base::Error bolt5::ReAuth(const base::Context& ctx, const ReAuthToken& auth) {
  if (policy_.reAuthByClosing(minor_)) return fallbackReAuth(ctx, auth);
  return reAuth(ctx, auth);
}

bool bolt5::ReAuthNeeded(const ReAuthToken& auth) const {
  // Logged in through the same manager of a fixed token: the token is the one it sent, so the
  // check costs neither a copy of the token nor a comparison.
  return policy_.reAuthByClosing(minor_) || auth.ForceReAuth || auth.Manager != authManager_ ||
         !auth.Manager || !auth.Manager->TokenNeverChanges() ||
         resetAuth_.load(std::memory_order_relaxed);
}

base::Error bolt5::reAuth(const base::Context& ctx, const ReAuthToken& auth) {
  if (!ReAuthNeeded(auth)) return {};
  KIV_ASSIGN_OR_RETURN(internal::auth::Token token, auth.Manager->GetAuthToken(ctx));
  if (resetAuth_.load(std::memory_order_relaxed)) {
    log_->Infof(policy_.component, logId_,
                "Re-authenticating connection because auth token expired (informed by other "
                "connection)");
  } else if (token.Tokens == auth_) {
    if (!auth.ForceReAuth) return {};
    log_->Infof(policy_.component, logId_,
                "Re-authenticating connection because auth token expired (forced by "
                "verifyAuthentication)");
  } else {
    log_->Infof(policy_.component, logId_,
                "Re-authenticating connection because auth token expired (informed by auth "
                "manager)");
  }
  queue_.appendLogoff(ownHandler(replyKind::kNoOp));
  queue_.appendLogon(token.Tokens, ownHandler(replyKind::kNoOp));
  if (flush(ctx)) return err_;
  auth_ = std::move(token.Tokens);
  authManager_ = auth.Manager;
  if (!auth.ForceReAuth) return {};
  KIV_RETURN_IF_ERROR(queue_.receiveAll(ctx));
  return err_;
}

base::Error bolt5::fallbackReAuth(const base::Context& ctx, const ReAuthToken& auth) {
  KIV_RETURN_IF_ERROR(checkReAuth(auth, *this));
  if (resetAuth_.load(std::memory_order_relaxed)) {
    log_->Infof(policy_.component, logId_,
                "Closing connection because auth token expired (informed by other connection)");
    Close(ctx);
    return {};
  }
  KIV_ASSIGN_OR_RETURN(internal::auth::Token token, auth.Manager->GetAuthToken(ctx));
  if (token.Tokens == auth_) return {};
  log_->Infof(policy_.component, logId_,
              "Closing connection because auth token expired (informed by auth manager)");
  Close(ctx);
  return {};
}

base::Result<internal::db::RoutingTable> bolt5::GetRoutingTable(
    const base::Context& ctx, const RoutingContext& routing_context,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonated_user) {
  KIV_RETURN_IF_ERROR(assertState({kReady}));
  log_->Infof(policy_.component, logId_, "Retrieving routing table");
  if (policy_.v4() && minor_ < 4) {
    KIV_RETURN_IF_ERROR(checkImpersonationAndVersion(impersonated_user));
    if (minor_ <= 2) return callGetRoutingTable(ctx, routing_context, bookmarks, database);
    std::optional<internal::db::RoutingTable> table;
    queue_.appendRouteV43(routing_context, bookmarks, database,
                          expectedSuccess([&table](const success& m) { table = m.routingTable; }));
    if (flush(ctx)) return err_;
    KIV_RETURN_IF_ERROR(queue_.receiveAll(ctx));
    if (err_) return err_;
    internal::db::RoutingTable t = table.value_or(internal::db::RoutingTable{});
    t.DatabaseName = database;
    return t;
  }
  dbtype::Map extras;
  if (!database.empty()) extras.emplace("db", database);
  if (!impersonated_user.empty()) extras.emplace("imp_user", impersonated_user);
  std::optional<internal::db::RoutingTable> table;
  queue_.appendRoute(routing_context, bookmarks, extras,
                     expectedSuccess([&table](const success& m) { table = m.routingTable; }));
  if (flush(ctx)) return err_;
  KIV_RETURN_IF_ERROR(queue_.receiveAll(ctx));
  if (err_) return err_;
  // A SUCCESS without a table gives an empty one: no routers, readers or writers.
  return table.value_or(internal::db::RoutingTable{});
}

base::Result<internal::db::RoutingTable> bolt5::callGetRoutingTable(
    const base::Context& ctx, const RoutingContext& routing_context,
    const std::vector<std::string>& bookmarks, const std::string& database) {
  struct Restore {
    std::string& name;
    std::string saved;
    ~Restore() { name = std::move(saved); }
  } restore{databaseName_, databaseName_};
  databaseName_ = "system";
  dbtype::Map context;
  for (const auto& [k, v] : routing_context) context.emplace(k, v);
  dbtype::Map params{{"context", std::move(context)}};
  std::string query = "CALL dbms.routing.getRoutingTable($context)";
  if (!database.empty()) {
    params.emplace("database", database);
    query = "CALL dbms.routing.getRoutingTable($context, $database)";
  }
  TxConfig config;
  config.Mode = internal::db::ReadMode;
  config.Bookmarks = bookmarks;
  KIV_ASSIGN_OR_RETURN(StreamHandle s, Run(ctx, Command{query, params, -1}, config));
  NextResult first = Next(ctx, s);
  if (first.Err) return first.Err;
  if (!first.Record) return base::New("no routing table record");
  (void)Next(ctx, s);  // reads the summary
  std::optional<internal::db::RoutingTable> table = parseRoutingTableRecord(*first.Record);
  if (!table) return base::New("unable to parse routing table");
  table->DatabaseName = database;
  return *table;
}

void bolt5::Telemetry(telemetry::API api, bool* acknowledged) {
  if (!telemetryEnabled_ || !policy_.telemetry(minor_)) return;
  telemetryAck_ = acknowledged;
  // A reply read after a reset belongs to an earlier borrower, whose flag may be gone: only the
  // flag still registered is set.
  queue_.appendTelemetry(telemetry::AsInt(api),
                         expectedSuccess([this, acknowledged](const success&) {
                           if (acknowledged != nullptr && acknowledged == telemetryAck_) {
                             *acknowledged = true;
                           }
                         }));
}

// ---- transactions ----

dbtype::Map bolt5::toMeta(const TxConfig& config) {
  bool rounded = false;
  dbtype::Map meta = txMeta(config, &rounded);
  if (rounded) {
    log_->Infof(policy_.component, logId_, kTimeoutRounded);
  }
  if (!databaseName_.empty()) meta.emplace("db", databaseName_);
  if (!config.ImpersonatedUser.empty()) meta.emplace("imp_user", config.ImpersonatedUser);
  config.NotificationConfig.ToMeta(meta, Version());
  return meta;
}

base::Result<TxHandle> bolt5::TxBegin(const base::Context& ctx, const TxConfig& config,
                                      bool sync_messages) {
  if (state_ == kStreaming) {
    bufferStream(ctx);
    if (err_) return err_;
  }
  streams_.reset();
  KIV_RETURN_IF_ERROR(assertState({kReady}));
  KIV_RETURN_IF_ERROR(checkImpersonationAndVersion(config.ImpersonatedUser));
  // Without filters there is nothing for the server version to refuse.
  const bool no_filters = config.NotificationConfig.IsEmpty();
  if (!no_filters) {
    KIV_RETURN_IF_ERROR(checkNotificationFiltering(config.NotificationConfig, *this));
  }
  // The callback is set when the connection is borrowed, before any request of the borrower is
  // queued; with none set the reply has nothing to pin, and the handler needs no context. The
  // handler is made right into the queue's argument, without a move of its own.
  auto on_begin = [this, &ctx] {
    return pinHomeDatabaseCallback_
               ? expectedSuccess([this, ctx](const success& m) { pinHomeDatabase(ctx, m.db); })
               : ownHandler(replyKind::kNoOp);
  };
  if (config.Meta.empty() && no_filters) {
    // The usual transaction: its few entries are written as they are, without a map.
    bool rounded = false;
    const int64_t timeout_ms = txTimeoutMillis(config.Timeout, &rounded);
    if (rounded) log_->Infof(policy_.component, logId_, kTimeoutRounded);
    queue_.appendBeginFields(
        outgoing::beginFields{config.Bookmarks, databaseName_, config.ImpersonatedUser,
                              config.Mode == internal::db::ReadMode, timeout_ms},
        on_begin());
  } else {
    queue_.appendBegin(toMeta(config), on_begin());
  }
  if (sync_messages) {
    if (flush(ctx)) return err_;
    KIV_RETURN_IF_ERROR(queue_.receiveAll(ctx));
  }
  if (err_) return err_;
  state_ = kTx;
  // Each transaction of the connection gets a handle of its own, so that a handle kept from an
  // earlier one never matches; counting needs no clock.
  txId_ = ++lastTxId_;
  return txId_;
}

base::Error bolt5::txEnd(const base::Context& ctx, TxHandle txh, bool commit) {
  KIV_RETURN_IF_ERROR(assertTxHandle(txh));
  discardAllStreams(ctx);
  if (err_) return err_;
  KIV_RETURN_IF_ERROR(assertState({kTx}));
  if (commitQueued_) {
    // The COMMIT left with the query; only its reply is awaited.
    if (!commit) return base::New("the transaction's commit has already been sent");
  } else if (commit) {
    queue_.appendCommit(commitHandler());
  } else {
    queue_.appendRollback(ownHandler(replyKind::kNoOp));
  }
  if (!commitQueued_ && flush(ctx)) return err_;
  KIV_RETURN_IF_ERROR(queue_.receiveAll(ctx));
  commitQueued_ = false;
  if (err_) return err_;
  state_ = kReady;
  return {};
}

// ---- queries ----

base::Result<StreamHandle> bolt5::Run(const base::Context& ctx, const Command& cmd,
                                      const TxConfig& config) {
  KIV_RETURN_IF_ERROR(assertState({kStreaming, kReady}));
  KIV_RETURN_IF_ERROR(checkImpersonationAndVersion(config.ImpersonatedUser));
  KIV_RETURN_IF_ERROR(checkNotificationFiltering(config.NotificationConfig, *this));
  dbtype::Map meta = toMeta(config);
  return run(ctx, cmd.Cypher, cmd.Params, cmd.FetchSize, meta);
}

base::Result<StreamHandle> bolt5::RunTx(const base::Context& ctx, TxHandle txh,
                                        const Command& cmd) {
  KIV_RETURN_IF_ERROR(assertTxHandle(txh));
  if (commitQueued_) return base::New("the transaction's commit has already been sent");
  return run(ctx, cmd.Cypher, cmd.Params, cmd.FetchSize, dbtype::Map());
}

base::Result<StreamHandle> bolt5::RunTxThenCommit(const base::Context& ctx, TxHandle txh,
                                                  const Command& cmd, bool* commit_sent) {
  *commit_sent = false;
  KIV_RETURN_IF_ERROR(assertTxHandle(txh));
  if (commitQueued_) return base::New("the transaction's commit has already been sent");
  return run(ctx, cmd.Cypher, cmd.Params, -1, dbtype::Map(), commit_sent);
}

// Whether `kept` is held by nothing but the connection, so that it may be filled again.
template <typename T>
bool HeldOnlyHere(const std::shared_ptr<T>& kept) {
  if (kept == nullptr || kept.use_count() != 1) return false;
  // The last other holder may have let go on another thread (a result given up after its
  // session ended); what it did before is visible from here on.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

bool bolt5::lastStreamIsFree() const { return HeldOnlyHere(lastStream_); }

std::shared_ptr<db::Summary> bolt5::newSummary() {
  if (HeldOnlyHere(lastSummary_)) return lastSummary_;
  lastSummary_ = std::make_shared<db::Summary>();
  lastSummary_->Agent = serverVersion_;
  lastSummary_->Major = policy_.major;
  lastSummary_->Minor = minor_;
  lastSummary_->ServerName = serverName_;
  return lastSummary_;
}

std::shared_ptr<stream> bolt5::newStream(int fetch_size) {
  if (lastStreamIsFree()) {
    lastStream_->restart(fetch_size);
  } else {
    lastStream_ = std::make_shared<stream>(fetch_size);
  }
  return lastStream_;
}

void bolt5::runSuccess(stream* s, const success& m) {
  s->attached = true;
  // A connection mostly runs the same few queries: the names of the last result are shared when
  // they are the same again, rather than copied into a list of their own.
  if (lastKeys_ != m.fields) lastKeys_ = db::Keys(m.fields);
  s->keys = lastKeys_;
  s->qid = m.qid;
  s->tfirst = m.tfirst;
  if (m.qid >= 0) lastQid_ = m.qid;
  // The stream of the query just run is the connection's last one; only a reply to an earlier
  // query needs the stream's own count.
  if (s == lastStream_.get()) {
    streams_.attach(lastStream_);
  } else {
    streams_.attach(s->shared_from_this());
  }
}

responseHandler bolt5::commitHandler() { return ownHandler(replyKind::kCommit); }

base::Result<StreamHandle> bolt5::run(const base::Context& ctx, const std::string& cypher,
                                      const dbtype::Map& params, int fetch_size,
                                      const dbtype::Map& meta, bool* commit_sent) {
  if (state_ == kStreaming) {
    bufferStream(ctx);
    if (err_) return err_;
  } else if (state_ == kStreamingTx) {
    pauseStream(ctx);
    if (err_) return err_;
  }
  KIV_RETURN_IF_ERROR(assertState({kTx, kReady, kStreamingTx}));
  if (fetch_size < 0) {
    fetch_size = -1;
  } else if (fetch_size == 0) {
    fetch_size = kFetchSize;
  }
  std::shared_ptr<stream> s = newStream(fetch_size);
  // The reply's handler holds the stream. Only with a home-database callback set does it need a
  // callback of its own, with the caller's context; without one the reply goes to runSuccess
  // through the receiver.
  responseHandler on_run;
  if (pinHomeDatabaseCallback_) {
    on_run = expectedSuccess([this, ctx, s = s.get()](const success& m) {
      pinHomeDatabase(ctx, m.db);
      runSuccess(s, m);
    });
    on_run.keepAlive = s;
  } else {
    on_run = ownHandler(replyKind::kRun, s);
  }
  queue_.appendRun(cypher, params, meta, std::move(on_run));
  queue_.appendPullN(fetch_size, pullHandler(s));
  if (commit_sent != nullptr) {
    // The server answers the COMMIT with IGNORED when the query fails, so it commits only a
    // query that succeeded. A socket the server has already closed gets nothing: once anything
    // is written, a lost connection leaves the commit's outcome unknown (a failed write may
    // have sent part of the requests).
    queue_.appendCommit(commitHandler());
    commitQueued_ = true;
    if (state_ != kDead && conn_->PeerHasClosed()) {
      onIoError(ctx, errorutil::EndOfStream());
      return err_;
    }
    *commit_sent = state_ != kDead;
    if (flush(ctx)) return err_;
  } else if (flush(ctx)) {
    return err_;
  }
  while (!s->attached) {
    if (err_) return err_;
    KIV_RETURN_IF_ERROR(queue_.receive(ctx));
  }
  if (state_ == kReady) state_ = kStreaming;
  if (state_ == kTx) state_ = kStreamingTx;
  return StreamHandle(std::move(s));
}

// ---- streams ----

void bolt5::appendPullN(const std::shared_ptr<stream>& s) {
  if (state_ == kStreaming) {
    queue_.appendPullN(s->fetchSize, pullHandler(s));
  } else if (state_ == kStreamingTx) {
    if (s->qid == lastQid_) {
      queue_.appendPullN(s->fetchSize, pullHandler(s));
    } else {
      queue_.appendPullNQid(s->fetchSize, s->qid, pullHandler(s));
    }
  }
}

void bolt5::bufferStream(const base::Context& ctx) {
  std::shared_ptr<stream> s = streams_.curr;
  if (!s) return;
  while (!queue_.receiveAll(ctx) && !err_ && !s->sum && !s->err) {
    if (!s->endOfBatch) return;  // nothing pending and nothing to ask for: cannot progress
    s->fetchSize = -1;
    s->endOfBatch = false;
    appendPullN(s);
    if (flush(ctx)) return;
  }
}

void bolt5::pauseStream(const base::Context& ctx) {
  std::shared_ptr<stream> s = streams_.curr;
  if (!s) return;
  if (!queue_.receiveAll(ctx) && !err_ && !s->sum && !s->err && s->endOfBatch) streams_.pause();
}

void bolt5::resumeStream(const base::Context& ctx, const std::shared_ptr<stream>& s) {
  streams_.resume(s);
  s->endOfBatch = false;
  appendPullN(s);
  flush(ctx);
}

void bolt5::discardStream(const base::Context& ctx) {
  if (state_ != kStreaming && state_ != kStreamingTx) return;
  std::shared_ptr<stream> s = streams_.curr;
  if (!s) return;
  s->discarding = true;
  bool discarded = false;
  for (;;) {
    if (queue_.receiveAll(ctx) || err_ || s->sum || s->err) return;
    if (s->endOfBatch && discarded) break;
    s->fetchSize = -1;
    s->endOfBatch = false;
    if (state_ == kStreamingTx && s->qid != lastQid_) {
      queue_.appendDiscardNQid(-1, s->qid, discardHandler(s));
    } else {
      queue_.appendDiscardN(-1, discardHandler(s));
    }
    discarded = true;
    if (flush(ctx)) return;
  }
  streams_.remove(s.get());
  checkStreams();
}

void bolt5::discardAllStreams(const base::Context& ctx) {
  if (state_ != kStreaming && state_ != kStreamingTx) return;
  discardStream(ctx);
  streams_.reset();
  checkStreams();
}

base::Error bolt5::switchTo(const base::Context& ctx, const std::shared_ptr<stream>& s) {
  if (streams_.curr == s) return {};
  pauseStream(ctx);
  if (err_) return err_;
  resumeStream(ctx, s);
  return err_;
}

base::Result<std::vector<std::string>> bolt5::Keys(const StreamHandle& h) {
  KIV_ASSIGN_OR_RETURN(auto* s, openstreams::getUnsafe(h));
  return s->keys.names();
}

// The caller's handle keeps the stream alive throughout; a shared count of the stream is taken
// only where a request's handler must hold it. Every way out returns the one answer object, which
// is built in the caller's place.
NextResult bolt5::next(const base::Context& ctx, const StreamHandle& h,
                       std::vector<db::Record>* all) {
  NextResult n;
  base::Result<stream*> got = openstreams::getUnsafe(h);
  if (!got.ok()) {
    n.Err = got.error();
    return n;
  }
  stream* s = *got;
  // With `all`, the records already buffered go there first and the ones that arrive go there
  // straight; the handle keeps the stream alive until the way out.
  struct Drain {
    stream* s;
    ~Drain() { s->drainTo = nullptr; }
  } drain{s};
  if (all != nullptr) {
    s->takeRecords(all);
    s->drainTo = all;
  }
  for (;;) {
    if (s->bufferedNext(&n)) return n;
    if (s->endOfBatch) {
      appendPullN(std::static_pointer_cast<stream>(h));
      if (flush(ctx)) {
        n.Err = err_;
        return n;
      }
      s->endOfBatch = false;
    }
    if (queue_.isEmpty()) {
      n.Err = base::New("there should be more results to pull");
      return n;
    }
    if (base::Error err = queue_.receive(ctx)) {
      n.Err = std::move(err);
      return n;
    }
    if (err_) {
      n.Err = err_;
      return n;
    }
  }
}

base::Result<std::shared_ptr<const db::Summary>> bolt5::Consume(const base::Context& ctx,
                                                                const StreamHandle& h) {
  KIV_ASSIGN_OR_RETURN(auto* s, openstreams::getUnsafe(h));
  if (s->err) return s->err;
  if (s->sum) return s->sum;
  KIV_RETURN_IF_ERROR(streams_.isSafe(s));
  KIV_RETURN_IF_ERROR(assertState({kStreaming, kStreamingTx}));
  KIV_RETURN_IF_ERROR(switchTo(ctx, std::static_pointer_cast<stream>(h)));
  discardStream(ctx);
  if (s->err) return s->err;
  return s->sum;
}

base::Error bolt5::Buffer(const base::Context& ctx, const StreamHandle& h) {
  KIV_ASSIGN_OR_RETURN(auto* s, openstreams::getUnsafe(h));
  if (s->err || s->sum) return s->Err();
  KIV_RETURN_IF_ERROR(streams_.isSafe(s));
  KIV_RETURN_IF_ERROR(assertState({kStreaming, kStreamingTx}));
  KIV_RETURN_IF_ERROR(switchTo(ctx, std::static_pointer_cast<stream>(h)));
  bufferStream(ctx);
  return s->Err();
}

// ---- reset and close ----

void bolt5::ForceReset(const base::Context& ctx) {
  if (state_ == kDead) return;
  err_ = base::Error();
  if (queue_.receiveAll(ctx) || err_) return;
  queue_.appendReset(resetHandler());
  if (flush(ctx)) return;
  (void)queue_.receive(ctx);
}

void bolt5::Reset(const base::Context& ctx) {
  if (state_ != kReady) ForceReset(ctx);
  log_->Debugf(policy_.component, logId_, "Resetting connection internal state");
  txId_ = 0;
  commitQueued_ = false;
  telemetryAck_ = nullptr;
  bookmark_.clear();
  databaseName_.clear();
  err_ = base::Error();
  lastQid_ = -1;
  streams_.reset();
  // Back in the pool the connection keeps at most an empty stream: the last one's records,
  // summary and error go now, and a stream still held elsewhere is left to its holders.
  if (lastStreamIsFree()) {
    lastStream_->restart(lastStream_->fetchSize);
  } else {
    lastStream_ = nullptr;
  }
}

void bolt5::Close(const base::Context& ctx) {
  log_->Infof(policy_.component, logId_, "Close");
  if (policy_.v4()) {
    // Version 4 says goodbye in its current state, so a failed write is an I/O error like any
    // other (the listener hears of it), and is dead only once the socket is closed.
    if (state_ != kDead) {
      queue_.appendGoodbye();
      queue_.send(ctx);
    }
    if (conn_->Close()) log_->Warnf("driver", serverName_, "could not close underlying socket");
    state_ = kDead;
    return;
  }
  if (state_ != kDead) {
    state_ = kDead;
    queue_.appendGoodbye();
    queue_.send(ctx);
  }
  if (base::Error err = conn_->Close()) {
    log_->Warnf("driver", serverName_, "Could not close underlying socket: %v", err);
  }
}

}  // namespace

std::shared_ptr<internal::db::Connection> NewBolt4(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger) {
  return std::make_shared<bolt5>(policy{4, "bolt4"}, server_name, std::move(conn), listener,
                                 std::move(logger), std::move(bolt_logger));
}

std::shared_ptr<internal::db::Connection> NewBolt5(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger) {
  return std::make_shared<bolt5>(policy{5, "bolt5"}, server_name, std::move(conn), listener,
                                 std::move(logger), std::move(bolt_logger));
}

std::shared_ptr<internal::db::Connection> NewBolt6(const std::string& server_name,
                                                   std::unique_ptr<racing::Conn> conn,
                                                   internal::db::ConnectionErrorListener* listener,
                                                   std::shared_ptr<log::Logger> logger,
                                                   std::shared_ptr<log::BoltLogger> bolt_logger) {
  return std::make_shared<bolt5>(policy{6, "bolt6"}, server_name, std::move(conn), listener,
                                 std::move(logger), std::move(bolt_logger));
}

}  // namespace orvane::bolt
