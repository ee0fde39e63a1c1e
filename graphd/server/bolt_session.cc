#include "graphd/server/bolt_session.h"

#include <algorithm>
#include <utility>

#include "graphd/errors.h"
#include "graphd/server/legacy_protocol.h"
#include "libs/base/format.h"
#include "orvane/internal/bolt/server/responses.h"
#include "orvane/internal/packstream/messages.h"

namespace graphd::server {
namespace {

namespace ps = orvane::packstream;
using orvane::bolt::server::Request;

const std::string* TextAt(const dbtype::Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.Get<std::string>();
}

// The "_classification" of a diagnostic record for a status code's classification.
std::string DiagnosticClassification(const std::string& classification) {
  if (classification == "ClientError") return "CLIENT_ERROR";
  if (classification == "TransientError") return "TRANSIENT_ERROR";
  return "DATABASE_ERROR";
}

// A reply that could not be encoded (a value PackStream cannot hold).
base::Error Unencodable(const base::Error& err) {
  return base::Make<StatementError>("Orv.DatabaseError.General.UnknownError", "50N42",
                                    err.Message());
}

// A transaction sent whole in one write, as a client's one-call query sends it.
constexpr uint8_t kRunPullCommit[] = {ps::msgRun, ps::msgPullN, ps::msgCommit};

}  // namespace

BoltSession::BoltSession(Engine& engine, const Authenticator& auth, const SessionOptions& options,
                         std::unique_ptr<Socket> socket, std::string connection_id,
                         logger::Logger log, HangupWatcher* hangups)
    : engine_(engine),
      auth_(auth),
      options_(options),
      socket_(std::move(socket)),
      connection_id_(std::move(connection_id)),
      log_(std::move(log)),
      hangups_(hangups),
      reader_(options.max_unauthenticated_message_bytes) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

BoltSession::~BoltSession() { cancel_(); }

void BoltSession::Stop() {
  cancel_();
  socket_->Shutdown();
}

void BoltSession::Serve() {
  const Socket::Clock::time_point start = Socket::Clock::now();
  auth_deadline_ = start + options_.auth_timeout;
  socket_->SetReadDeadline(start + options_.handshake_timeout);
  socket_->SetWriteDeadline(start + options_.handshake_timeout);
  auto negotiated = Negotiate(*socket_, options_.max_version);
  if (!negotiated.ok()) {
    log_.Debug("Bolt handshake failed",
               {{"connection", connection_id_}, {"error", negotiated.error()}});
    return;
  }
  version_ = *negotiated;
  // The watch lives while Serve runs: the server may stop its watcher as soon as Serve returns.
  if (hangups_ != nullptr) hangup_watch_.emplace(hangups_->Add(socket_->fd()));
  log_.Debug("Bolt connection opened",
             {{"connection", connection_id_},
              {"version", base::Sprintf("%d.%d", version_.major, version_.minor)}});
  while (state_ != State::kClosed) {
    if (!reader_.buffered()) {
      // Stop is looked for before each wait, not before each request: the requests already
      // received are handled first (their statements end at once, their Context being the
      // session's), which takes no wait.
      if (ctx_.Err()) break;
      if (base::Error err = AwaitRequest()) {
        log_.Debug("Bolt connection ends", {{"connection", connection_id_}, {"error", err}});
        break;
      }
    }
    const bool logged_in = principal_.has_value();
    // A message already here whole is read without a wait, so one clock reading serves its read
    // limit and the time-out check of its handling.
    const bool whole = reader_.HasMessage();
    Socket::Clock::time_point now = Socket::Clock::now();
    socket_->SetReadDeadline(logged_in ? now + options_.read_timeout : auth_deadline_);
    reader_.set_max(logged_in ? options_.max_message_bytes
                              : options_.max_unauthenticated_message_bytes);
    auto message = reader_.Read(*socket_);
    if (!message.ok()) {
      if (base::Is(message.error(), MessageTooLarge())) {
        // The rest of the message is not read, so the connection cannot go on.
        Failure(base::Make<StatementError>(
            "Orv.ClientError.Request.Invalid", "08N06",
            base::Sprintf(
                "The message is larger than the %d bytes this connection accepts.",
                static_cast<int64_t>(logged_in ? options_.max_message_bytes
                                               : options_.max_unauthenticated_message_bytes))));
        state_ = State::kClosed;
      }
      break;
    }
    if (base::Error err = orvane::bolt::server::DecodeRequest(
            *message, Rules(), orvane::bolt::server::Bookmarks::kSkipped, &request_)) {
      // A message that cannot be read leaves the stream in an unknown place: answer and close.
      Failure(
          base::Make<StatementError>("Orv.ClientError.Request.Invalid", "08N06", err.Message()));
      state_ = State::kClosed;
    } else {
      if (!whole) now = Socket::Clock::now();
      Handle(request_, now);
    }
    // Replies leave once every request read so far is answered: a client's pipeline arrives in
    // one read, and asking the socket for more after each request would cost a call each.
    if (state_ == State::kClosed || !reader_.buffered()) {
      socket_->SetWriteDeadline(Socket::Clock::now() + options_.write_timeout);
      if (writer_.Flush(*socket_)) break;
    }
  }
  socket_->SetWriteDeadline(Socket::Clock::now() + options_.write_timeout);
  (void)writer_.Flush(*socket_);
  Reset();  // rolls back an open transaction and releases its locks
  hangup_watch_.reset();
  log_.Debug("Bolt connection closed", {{"connection", connection_id_}});
}

base::Error BoltSession::AwaitRequest() {
  Socket::Clock::time_point idle_deadline = Socket::Clock::now() + options_.idle_timeout;
  for (;;) {
    // Before a login the login's limit applies; an open transaction, or an auto-commit result
    // still being made (it holds a lock), waits to its time-out and is not idle before it;
    // otherwise the idle limit.
    const bool timed = tx_ != nullptr || (auto_cursor_ != nullptr && auto_cursor_->streaming());
    const Socket::Clock::time_point deadline = !principal_ ? auth_deadline_
                                               : timed     ? tx_deadline_
                                                           : idle_deadline;
    // The wait ends with the request's first bytes read; the rest of it must follow within the
    // read limit, which also bounds a TLS record begun in that read.
    socket_->SetReadDeadline(principal_ ? Socket::Clock::now() + options_.read_timeout
                                        : auth_deadline_);
    base::Error err = reader_.Fill(*socket_, deadline);
    if (!err || !base::Is(err, TimedOut()) || !principal_ || !timed) return err;
    TimeOutTransaction();
    idle_deadline = Socket::Clock::now() + options_.idle_timeout;
  }
}

void BoltSession::TimeOutTransaction() {
  log_.Info("Transaction rolled back at its time-out", {{"connection", connection_id_}});
  tx_cursors_.clear();
  auto_cursor_.reset();
  if (tx_) tx_->Rollback();  // releases its locks at once, whatever the client does next
  tx_.reset();
  tx_timed_out_ = true;
}

Socket::Clock::time_point BoltSession::TransactionDeadline(const dbtype::Map& extra) const {
  // A client's own tx_timeout (milliseconds) is honoured; none, or zero, takes the setting.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600 * 1000;  // keeps the sum in range
  auto it = extra.find("tx_timeout");
  const int64_t* ms = it == extra.end() ? nullptr : it->second.Get<int64_t>();
  const auto now = Socket::Clock::now();
  if (ms != nullptr && *ms > 0) return now + std::chrono::milliseconds(std::min(*ms, kLongest));
  return now + options_.transaction_timeout;
}

BoltSession::StatementScope::StatementScope(BoltSession& session,
                                            Socket::Clock::time_point deadline) {
  std::tie(ctx_, cancel_) = base::WithDeadline(session.ctx_, deadline);
  watch_ = session.hangup_watch_ ? &*session.hangup_watch_ : nullptr;
  if (watch_ != nullptr) watch_->Arm(cancel_);
}

BoltSession::StatementScope::~StatementScope() {
  if (watch_ != nullptr) watch_->Disarm();
  cancel_();
}

orvane::packstream::ValueRules BoltSession::Rules() const {
  return ps::ValueRules{version_.major, version_.major >= 5 || utc_patch_};
}

void BoltSession::Handle(const Request& request, Socket::Clock::time_point now) {
  const uint8_t sig = request.signature;
  // Set by BEGIN for the RUN right after it.
  const bool then_commit = std::exchange(run_then_commit_, false);
  if (sig == ps::msgGoodbye) {
    state_ = State::kClosed;
    return;
  }
  // A transaction whose commit is logged already is past rolling back: its COMMIT reports it.
  if (tx_ && !tx_->commit_logged() && now >= tx_deadline_) TimeOutTransaction();
  if (tx_timed_out_ && sig != ps::msgReset) {
    tx_timed_out_ = false;
    return Failure(TransactionTimedOut(
        "The transaction has been rolled back because it reached its time-out."));
  }
  if (state_ == State::kFailed) {
    if (sig == ps::msgReset) {
      Reset();
      Success();
    } else {
      Ignored();
    }
    return;
  }
  if (sig == ps::msgReset) {
    Reset();
    Success();
    return;
  }
  switch (state_) {
    case State::kHello:
      if (sig == ps::msgHello) return HandleHello(request);
      return Violation(request);
    case State::kLogon:
      if (sig == ps::msgLogon) return HandleLogon(request.extra);
      return Violation(request);
    default:
      break;
  }
  switch (sig) {
    case ps::msgLogoff:
      if (state_ != State::kReady) return Violation(request);
      principal_.reset();
      auth_deadline_ = Socket::Clock::now() + options_.auth_timeout;
      state_ = State::kLogon;
      return Success();
    case ps::msgTelemetry:
      return Success();
    case ps::msgBegin:
      if (state_ != State::kReady) return Violation(request);
      return HandleBegin(request);
    case ps::msgRun:
      return HandleRun(request, then_commit);
    case ps::msgPullN:
    case ps::msgDiscardN:
      return HandlePullOrDiscard(request, sig == ps::msgPullN);
    case ps::msgCommit:
      return HandleCommit();
    case ps::msgRollback:
      if (state_ != State::kTxReady && state_ != State::kTxStreaming) return Violation(request);
      tx_cursors_.clear();
      tx_->Rollback();
      tx_.reset();
      state_ = State::kReady;
      return Success();
    case ps::msgRoute:
      if (state_ != State::kReady) return Violation(request);
      return HandleRoute(request);
    default:
      return Violation(request);
  }
}

void BoltSession::HandleHello(const Request& request) {
  const dbtype::Map& extra = request.extra;
  if (TextAt(extra, "user_agent") == nullptr) {
    Failure(base::Make<StatementError>("Orv.ClientError.Request.Invalid", "08N06",
                                       "HELLO must carry a user_agent"));
    state_ = State::kClosed;
    return;
  }
  dbtype::Map meta;
  meta["server"] = options_.server_agent;
  meta["connection_id"] = connection_id_;
  meta["hints"] = dbtype::Map();
  if (AcceptsUtcPatch(version_, extra)) {
    utc_patch_ = true;
    meta["patch_bolt"] = UtcPatchReply();
  }
  if (CredentialsInHello(version_)) {
    // Versions without LOGON: the credentials travel in HELLO.
    auto user =
        auth_.Authenticate(TextAt(extra, "scheme") ? *TextAt(extra, "scheme") : "none",
                           TextAt(extra, "principal") ? *TextAt(extra, "principal") : "",
                           TextAt(extra, "credentials") ? *TextAt(extra, "credentials") : "");
    if (!user.ok()) {
      Failure(user.error());
      state_ = State::kClosed;
      return;
    }
    principal_ = Principal{user->name, user->roles, user->can_write};
    state_ = State::kReady;
  } else {
    state_ = State::kLogon;
  }
  Success(meta);
}

void BoltSession::HandleLogon(const dbtype::Map& auth_map) {
  const std::string* scheme = TextAt(auth_map, "scheme");
  const std::string* principal = TextAt(auth_map, "principal");
  const std::string* credentials = TextAt(auth_map, "credentials");
  auto user = auth_.Authenticate(scheme ? *scheme : "none", principal ? *principal : "",
                                 credentials ? *credentials : "");
  if (!user.ok()) {
    log_.Info("Login refused",
              {{"connection", connection_id_}, {"user", principal ? *principal : ""}});
    Failure(user.error());
    state_ = State::kClosed;
    return;
  }
  principal_ = Principal{user->name, user->roles, user->can_write};
  state_ = State::kReady;
  Success();
}

std::string BoltSession::DatabaseOf(const dbtype::Map& extra) const {
  const std::string* db = TextAt(extra, "db");
  return db && !db->empty() ? *db : options_.default_database;
}

AccessMode BoltSession::ModeOf(const dbtype::Map& extra) const {
  const std::string* mode = TextAt(extra, "mode");
  return mode && *mode == "r" ? AccessMode::kRead : AccessMode::kWrite;
}

void BoltSession::HandleBegin(const Request& request) {
  auto tx = engine_.Begin(DatabaseOf(request.extra), *principal_, ModeOf(request.extra));
  if (!tx.ok()) return Failure(tx.error());
  tx_ = std::move(*tx);
  tx_deadline_ = TransactionDeadline(request.extra);
  next_qid_ = 0;
  last_qid_ = -1;
  state_ = State::kTxReady;
  // RUN, PULL and COMMIT already here: the statement and the commit can run as one job.
  run_then_commit_ = reader_.NextAre(kRunPullCommit);
  Success();
}

void BoltSession::HandleRun(const Request& request, bool then_commit) {
  if (auto routing = RoutingProcedure(version_, request.query, options_.advertised_address,
                                      options_.routing_ttl_seconds)) {
    Request answered = request;
    answered.query = std::move(routing->query);
    answered.parameters = std::move(routing->parameters);
    return HandleRun(answered, then_commit);
  }
  dbtype::Map meta;
  if (state_ == State::kReady) {
    auto cursor = engine_.RunAutoCommit(DatabaseOf(request.extra), *principal_,
                                        ModeOf(request.extra), request.query, request.parameters);
    if (!cursor.ok()) return Failure(cursor.error());
    auto_cursor_ = std::move(*cursor);
    tx_deadline_ = TransactionDeadline(request.extra);
    meta["fields"] = dbtype::List(auto_cursor_->columns().begin(), auto_cursor_->columns().end());
    state_ = State::kStreaming;
  } else if (state_ == State::kTxReady || state_ == State::kTxStreaming) {
    auto cursor = then_commit ? tx_->RunThenCommit(request.query, request.parameters)
                              : tx_->Run(request.query, request.parameters);
    if (!cursor.ok()) return Failure(cursor.error());
    const int64_t qid = next_qid_++;
    meta["fields"] = dbtype::List((*cursor)->columns().begin(), (*cursor)->columns().end());
    meta["qid"] = qid;
    tx_cursors_.emplace_back(qid, std::move(*cursor));
    last_qid_ = qid;
    state_ = State::kTxStreaming;
  } else {
    return Violation(request);
  }
  meta["t_first"] = int64_t{0};
  Success(meta);
}

Cursor* BoltSession::FindCursor(int64_t qid) {
  if (state_ == State::kStreaming) return auto_cursor_.get();
  if (state_ != State::kTxStreaming) return nullptr;
  auto it = TxCursor(qid);
  return it == tx_cursors_.end() ? nullptr : it->second.get();
}

std::vector<std::pair<int64_t, std::unique_ptr<Cursor>>>::iterator BoltSession::TxCursor(
    int64_t qid) {
  if (qid < 0) qid = last_qid_;
  return std::find_if(tx_cursors_.begin(), tx_cursors_.end(),
                      [qid](const auto& entry) { return entry.first == qid; });
}

void BoltSession::DropCursor(int64_t qid) {
  if (state_ == State::kStreaming) {
    auto_cursor_.reset();
    state_ = State::kReady;
    return;
  }
  auto it = TxCursor(qid);
  if (it != tx_cursors_.end()) tx_cursors_.erase(it);
  if (tx_cursors_.empty()) state_ = State::kTxReady;
}

void BoltSession::HandlePullOrDiscard(const Request& request, bool pull) {
  Cursor* cursor = FindCursor(request.qid);
  if (cursor == nullptr) return Violation(request);
  bool has_more = false;
  StatementScope scope(*this, tx_deadline_);
  if (pull) {
    std::vector<std::vector<Value>> rows;
    base::Error err = cursor->Fetch(scope.ctx(), request.n == 0 ? -1 : request.n, &rows, &has_more);
    if (err) {
      DropCursor(request.qid);
      return Failure(err);
    }
    for (const auto& row : rows) {
      base::Error enc = writer_.QueueEncoded([&](std::vector<uint8_t>* out) {
        return orvane::bolt::server::EncodeRecord(dbtype::List(row.begin(), row.end()), Rules(),
                                                  out);
      });
      if (enc) {
        DropCursor(request.qid);
        return Failure(Unencodable(enc));
      }
    }
  } else if (base::Error err = cursor->Discard(scope.ctx())) {
    DropCursor(request.qid);
    return Failure(err);
  }
  if (has_more) {
    dbtype::Map meta;
    meta["has_more"] = true;
    return Success(meta);
  }
  const Summary& summary = cursor->summary();
  dbtype::Map meta;
  meta["type"] = summary.query_type;
  meta["t_last"] = int64_t{0};
  meta["db"] = summary.database;
  dbtype::Map stats = summary.counters.ToMap();
  if (!stats.empty()) meta["stats"] = std::move(stats);
  if (summary.plan) meta["plan"] = *summary.plan;
  if (summary.profile) meta["profile"] = *summary.profile;
  if (!summary.bookmark.empty()) meta["bookmark"] = summary.bookmark;
  DropCursor(request.qid);
  Success(meta);
}

void BoltSession::HandleCommit() {
  if (state_ != State::kTxReady && state_ != State::kTxStreaming) {
    return Failure(base::Make<StatementError>("Orv.ClientError.Request.Invalid", "08N06",
                                              "COMMIT outside a transaction"));
  }
  // Results left unread are discarded, as a client that commits expects. Only that and a
  // writing transaction's log flush can wait; a read-only commit with its results all read
  // waits for nothing and skips the deadline and the hang-up watch.
  std::optional<StatementScope> scope;
  if (!tx_cursors_.empty() || tx_->writes()) scope.emplace(*this, tx_deadline_);
  const base::Context& ctx = scope ? scope->ctx() : ctx_;
  for (auto& [qid, cursor] : tx_cursors_) {
    if (base::Error err = cursor->Discard(ctx)) {
      tx_cursors_.clear();
      tx_.reset();
      state_ = State::kReady;
      return Failure(err);
    }
  }
  tx_cursors_.clear();
  auto bookmark = tx_->Commit(ctx);
  tx_.reset();
  state_ = State::kReady;
  if (!bookmark.ok()) return Failure(bookmark.error());
  if (base::Error err = writer_.QueueEncoded([&](std::vector<uint8_t>* out) {
        return orvane::bolt::server::EncodeTextSuccess("bookmark", *bookmark, out);
      })) {
    return Failure(Unencodable(err));
  }
}

void BoltSession::HandleRoute(const Request& request) {
  std::string db = request.database.value_or("");
  if (db.empty()) {
    const std::string* named = TextAt(request.extra, "db");
    db = named && !named->empty() ? *named : options_.default_database;
  }
  dbtype::Map rt;
  rt["ttl"] = options_.routing_ttl_seconds;
  rt["db"] = db;
  rt["servers"] = RoutingServers(options_.advertised_address);
  dbtype::Map meta;
  meta["rt"] = std::move(rt);
  Success(meta);
}

void BoltSession::Reset() {
  tx_timed_out_ = false;
  auto_cursor_.reset();
  tx_cursors_.clear();
  if (tx_) {
    tx_->Rollback();
    tx_.reset();
  }
  if (state_ != State::kClosed && state_ != State::kHello && state_ != State::kLogon) {
    state_ = State::kReady;
  }
}

void BoltSession::Success(const dbtype::Map& metadata) {
  if (base::Error err = writer_.QueueEncoded([&](std::vector<uint8_t>* out) {
        return orvane::bolt::server::EncodeSuccess(metadata, Rules(), out);
      })) {
    return Failure(Unencodable(err));
  }
}

void BoltSession::Success() { QueueFixed(orvane::bolt::server::EncodeEmptySuccess); }

void BoltSession::Ignored() { QueueFixed(orvane::bolt::server::EncodeIgnored); }

void BoltSession::QueueFixed(void (*encode)(std::vector<uint8_t>* body)) {
  (void)writer_.QueueEncoded([encode](std::vector<uint8_t>* out) {
    encode(out);
    return base::Error();
  });
}

void BoltSession::Failure(const base::Error& err) {
  std::string code = "Orv.DatabaseError.General.UnknownError";
  std::string gql_status = "50N42";
  std::string classification = "DatabaseError";
  if (auto statement = base::As<StatementError>(err)) {
    code = statement->code();
    gql_status = statement->gql_status();
    classification = statement->classification();
  } else if (auto refused = base::As<AuthFailure>(err)) {
    code = refused->code();
    gql_status = "42NFF";
    classification = "ClientError";
  }
  dbtype::Map meta;
  meta["code"] = code;
  meta["message"] = err.Message();
  if (BoltVersion{5, 7} <= version_) {
    dbtype::Map diagnostic;
    diagnostic["_classification"] = DiagnosticClassification(classification);
    diagnostic["OPERATION"] = "";
    diagnostic["OPERATION_CODE"] = "0";
    diagnostic["CURRENT_SCHEMA"] = "/";
    meta["gql_status"] = gql_status;
    meta["description"] = "error: " + err.Message();
    meta["diagnostic_record"] = std::move(diagnostic);
  }
  if (writer_.QueueEncoded([&](std::vector<uint8_t>* out) {
        return orvane::bolt::server::EncodeFailure(meta, Rules(), out);
      })) {
    (void)writer_.QueueEncoded([&](std::vector<uint8_t>* out) {
      return orvane::bolt::server::EncodeFailure(code, "failure could not be encoded", out);
    });
  }
  tx_cursors_.clear();  // the transaction is failed now; RESET or ROLLBACK discards it
  auto_cursor_.reset();
  // Before a login nothing but the login may follow: a failure there ends the connection.
  state_ = principal_ ? State::kFailed : State::kClosed;
}

void BoltSession::Violation(const Request& request) {
  Failure(base::Make<StatementError>(
      "Orv.ClientError.Request.Invalid", "08N06",
      base::Sprintf("Message %s cannot be handled by a session in this state.", request.Name())));
}

}  // namespace graphd::server
