/*
 * Pairs each Bolt request with the handler of its replies. The append methods encode one request
 * into out and push its handler onto the back of handlers, send writes what out holds, and receive
 * reads one reply and dispatches it to the front handler. That handler either has callbacks of its
 * own or is served by a plain call to receiver. A read failure or an unpairable reply is stored in
 * err and reported once through onIoErr; a server FAILURE is returned but not stored.
 */
#include "orvane/internal/bolt/queue.h"

#include "orvane/internal/bolt/dechunker.h"

namespace orvane::bolt {

void onIgnoredNoOp() {}

// Every request queues one handler, in the order it was encoded, and receive pairs replies with
// requests by that order alone.
void messageQueue::appendHello(const dbtype::Map& hello, responseHandler h) {
  out.appendHello(hello);
  handlers.push_back(std::move(h));
}
void messageQueue::appendLogon(const dbtype::Map& token, responseHandler h) {
  out.appendLogon(token);
  handlers.push_back(std::move(h));
}
void messageQueue::appendLogoff(responseHandler h) {
  out.appendLogoff();
  handlers.push_back(std::move(h));
}
void messageQueue::appendRoute(const std::map<std::string, std::string>& routing_context,
                               const std::vector<std::string>& bookmarks, const dbtype::Map& extras,
                               responseHandler h) {
  out.appendRoute(routing_context, &bookmarks, extras);
  handlers.push_back(std::move(h));
}
void messageQueue::appendRouteV43(const std::map<std::string, std::string>& routing_context,
                                  const std::vector<std::string>& bookmarks,
                                  const std::string& database, responseHandler h) {
  out.appendRouteToV43(routing_context, &bookmarks, database);
  handlers.push_back(std::move(h));
}
void messageQueue::appendBegin(const dbtype::Map& meta, responseHandler h) {
  out.appendBegin(meta);
  handlers.push_back(std::move(h));
}
void messageQueue::appendBeginFields(const outgoing::beginFields& fields, responseHandler h) {
  out.appendBeginFields(fields);
  handlers.push_back(std::move(h));
}
void messageQueue::appendRun(const std::string& cypher, const dbtype::Map& params,
                             const dbtype::Map& meta, responseHandler h) {
  out.appendRun(cypher, params, meta);
  handlers.push_back(std::move(h));
}
void messageQueue::appendPullN(int64_t n, responseHandler h) {
  out.appendPullN(n);
  handlers.push_back(std::move(h));
}
void messageQueue::appendPullNQid(int64_t n, int64_t qid, responseHandler h) {
  out.appendPullNQid(n, qid);
  handlers.push_back(std::move(h));
}
void messageQueue::appendDiscardN(int64_t n, responseHandler h) {
  out.appendDiscardN(n);
  handlers.push_back(std::move(h));
}
void messageQueue::appendDiscardNQid(int64_t n, int64_t qid, responseHandler h) {
  out.appendDiscardNQid(n, qid);
  handlers.push_back(std::move(h));
}
void messageQueue::appendCommit(responseHandler h) {
  out.appendCommit();
  handlers.push_back(std::move(h));
}
void messageQueue::appendRollback(responseHandler h) {
  out.appendRollback();
  handlers.push_back(std::move(h));
}
void messageQueue::appendReset(responseHandler h) {
  out.appendReset();
  handlers.push_back(std::move(h));
}
void messageQueue::appendTelemetry(int64_t api, responseHandler h) {
  out.appendTelemetry(api);
  handlers.push_back(std::move(h));
}
// GOODBYE gets no reply from the server, so no handler is queued; one left in the ring would make
// receiveAll wait for a reply that never comes.
void messageQueue::appendGoodbye() { out.appendGoodbye(); }

void messageQueue::send(const base::Context& ctx) {
  // The write callback captures only the connection pointer; a failed write is passed through
  // processWriteError, and a successful one returns the empty error as it is.
  racing::Conn* conn = targetConnection;
  out.send(ctx, [conn](const base::Context& c, std::span<const uint8_t> bytes) {
    base::Error err = conn->Write(c, bytes);
    return err ? processWriteError(err, c) : err;
  });
}

base::Error messageQueue::violation(const base::Context& ctx, const char* text) {
  // Stored so that every later receive returns it without reading, because the pairing of replies
  // with requests is lost.
  err = base::New(text);
  onIoErr(ctx, err);
  return err;
}

base::Error messageQueue::receive(const base::Context& ctx) {
  if (err) return err;
  Hydrated h = in.next(ctx, *targetConnection);
  if (h.err) {
    // A read failure pops no handler: every one stays queued, and none of them is called.
    err = std::move(h.err);
    onIoErr(ctx, err);
    return err;
  }
  // Stamped only while at most one handler waits. With three requests pending, the first two
  // replies see sizes 3 and 2 and leave the time alone, while the third sees 1 and sets it. Each
  // RECORD of a last PULL also stamps it, and so does a reply with no handler at all.
  if (handlers.size() <= 1 && lastReplyAt != nullptr) *lastReplyAt = base::Clock::now();
  if (handlers.empty()) return violation(ctx, "no more response callback to apply");
  responseHandler& front = handlers.front();
  if (front.kind == replyKind::kCallbacks) return receiveByCallbacks(ctx, h);
  if (receiver == nullptr) {
    handlers.pop_front();
    return violation(ctx, "no receiver for the reply");
  }
  // A RECORD is accepted only by a PULL handler and leaves it at the front. takeRecord gets that
  // handler by reference, so whatever it changes there is still in place for the next RECORD.
  if (auto* rec = std::get_if<db::Record>(&h.msg)) {
    if (front.kind != replyKind::kPull) {
      handlers.pop_front();
      return violation(ctx, "protocol violation: the server sent an unexpected RECORD response");
    }
    if (base::Error refused = receiver->takeRecord(front, std::move(*rec))) {
      err = refused;
      onIoErr(ctx, err);
      return err;
    }
    return {};
  }
  // The handler leaves the queue before the receiver runs (which may queue more requests); what
  // it holds stays alive for the call.
  const replyKind kind = front.kind;
  // Read before pop_front, after which front no longer refers to this handler.
  stream* const target = front.target;
  const std::shared_ptr<const void> keep_alive = std::move(front.keepAlive);
  handlers.pop_front();
  if (auto* s = std::get_if<const success*>(&h.msg)) {
    receiver->takeSuccess(kind, target, **s);
    return {};
  }
  if (auto* f = std::get_if<FailurePtr>(&h.msg)) {
    receiver->takeFailure(kind, target, ctx, *f);
    // The FAILURE is returned but not stored in err: the server answers the requests behind it
    // with IGNORED, and later receive calls still read those.
    return base::Error(*f);
  }
  if (std::holds_alternative<const ignored*>(h.msg)) {
    receiver->takeIgnored(kind, target);
    return {};
  }
  return violation(ctx, "protocol violation: the server sent an empty response");
}

base::Error messageQueue::receiveByCallbacks(const base::Context& ctx, Hydrated& h) {
  responseHandler& front = handlers.front();
  // Present because the handler's kind is kCallbacks; the reference points into the front handler,
  // so it stays valid only until that handler is popped.
  responseCallbacks& callbacks = *front.callbacks;
  if (auto* rec = std::get_if<db::Record>(&h.msg)) {
    // The handler stays at the front for the rest of its PULL's replies.
    if (!callbacks.onRecord) {
      handlers.pop_front();
      return violation(ctx, "protocol violation: the server sent an unexpected RECORD response");
    }
    if (base::Error refused = callbacks.onRecord(std::move(*rec))) {
      err = refused;
      onIoErr(ctx, err);
      return err;
    }
    return {};
  }
  // Every other reply ends its request: the handler leaves the queue before its callback runs
  // (the callback may queue more requests), and of it only that callback and what keeps the
  // callback's captures alive are kept for the call.
  const std::shared_ptr<const void> keep_alive = std::move(front.keepAlive);
  // Moves the callback out before popping, because popping destroys the responseCallbacks it lives
  // in. The handler is popped even when the callback is empty, before the violation is reported.
  auto take = [this](auto& callback) {
    auto taken = std::move(callback);
    handlers.pop_front();
    return taken;
  };
  if (auto* s = std::get_if<const success*>(&h.msg)) {
    const auto on_success = take(callbacks.onSuccess);
    if (!on_success) {
      return violation(ctx, "protocol violation: the server sent an unexpected SUCCESS response");
    }
    on_success(**s);
    return {};
  }
  if (auto* f = std::get_if<FailurePtr>(&h.msg)) {
    const auto on_failure = take(callbacks.onFailure);
    if (!on_failure) {
      return violation(ctx, "protocol violation: the server sent an unexpected FAILURE response");
    }
    on_failure(ctx, *f);
    return base::Error(*f);
  }
  if (std::holds_alternative<const ignored*>(h.msg)) {
    const auto on_ignored = take(callbacks.onIgnored);
    if (!on_ignored) {
      return violation(ctx, "protocol violation: the server sent an unexpected IGNORED response");
    }
    on_ignored();
    return {};
  }
  // No callback was taken on this path, so the handler is still at the front and is popped here.
  handlers.pop_front();
  return violation(ctx, "protocol violation: the server sent an empty response");
}

base::Error messageQueue::receiveAll(const base::Context& ctx) {
  // Stops at the first error and leaves the remaining handlers queued. After a server FAILURE, a
  // later call resumes with the replies still owed; after a stored read failure, it returns at
  // once.
  while (!handlers.empty()) {
    if (base::Error e = receive(ctx)) return e;
  }
  return {};
}

void messageQueue::setLogId(const std::string& log_id) {
  in.hyd.logId = log_id;
  out.logId = log_id;
}

void messageQueue::setBoltLogger(log::BoltLogger* logger) {
  in.hyd.boltLogger = logger;
  out.boltLogger = logger;
}

}  // namespace orvane::bolt
