// messageQueue: the pipelining of one Bolt connection (versions 4 to 6). Every append* encodes a
// request into the outgoing buffer and puts its responseHandler at the back of a FIFO; nothing is
// written until send, which writes every buffered request in one write. Replies are read one at a
// time with receive, each handed to the handler at the front: the server answers requests in
// order, each with one SUCCESS, FAILURE or IGNORED, except PULL, which may first send any number
// of RECORDs. A RECORD leaves the handler at the front (so the rest of its PULL's replies find
// it); every other reply takes it off. A handler runs callbacks of its own, or names the kind of
// request (BEGIN, RUN, PULL, DISCARD, COMMIT), whose replies go to the queue's receiver, the
// connection, by a plain call.
//
// The first read failure (socket, framing or decoding) is kept: it is reported once through
// onIoErr, and every later receive returns it without touching the socket. A reply that no
// pending request can take (a kind its handler does not expect, or no request pending) counts
// the same: after it the pairing of requests and replies is lost, so the connection must not be
// used again. Write failures are
// reported by the outgoing side through its own callback.
//
// incoming is the reading half: the receive buffer, the hydrator and the per-read time limit
// (negative: none) that the server's hint sets.
//
// Used by one task at a time (the connection's user).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "orvane/db/errors.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/bolt/dechunker.h"
#include "orvane/internal/bolt/hydrator.h"
#include "orvane/internal/bolt/outgoing.h"
#include "orvane/internal/collections/ring.h"
#include "orvane/internal/racing/conn.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

using FailurePtr = std::shared_ptr<const db::OrvaneError>;

class stream;

// Who handles a reply: the request's own callbacks, or, for the requests every query makes, the
// queue's replyReceiver by a plain call (no callback is made, moved or called for those).
enum class replyKind : uint8_t {
  kCallbacks,
  kNoOp,     // SUCCESS and IGNORED are accepted as they are
  kRun,      // the RUN of `target`
  kPull,     // a PULL of `target`: RECORDs, then the SUCCESS
  kDiscard,  // a DISCARD of `target`
  kCommit,
};

// The callbacks of one request, one per reply kind; an absent one makes that reply a protocol
// violation, and so does an error returned by onRecord (a record the request did not ask for).
struct responseCallbacks {
  std::function<void(const success&)> onSuccess;
  std::function<base::Error(db::Record&&)> onRecord;
  std::function<void(const base::Context&, const FailurePtr&)> onFailure;
  std::function<void()> onIgnored;
};

// The handling of one request's replies: its callbacks (kind kCallbacks), or a kind that the
// queue's receiver handles. A handler of the receiver's holds no callbacks, so that making,
// queueing and dropping it moves a few words.
struct responseHandler {
  // A handler for the receiver, of kind kNoOp until the maker sets another. Written out rather
  // than defaulted: the defaulted one zeroes the callbacks' whole room first.
  responseHandler() {}
  // A handler of callbacks.
  responseHandler(std::function<void(const success&)> on_success,
                  std::function<base::Error(db::Record&&)> on_record,
                  std::function<void(const base::Context&, const FailurePtr&)> on_failure,
                  std::function<void()> on_ignored,
                  std::shared_ptr<const void> keep_alive = nullptr)
      : callbacks(responseCallbacks{std::move(on_success), std::move(on_record),
                                    std::move(on_failure), std::move(on_ignored)}),
        keepAlive(std::move(keep_alive)),
        kind(replyKind::kCallbacks) {}

  // Present exactly when kind is kCallbacks.
  std::optional<responseCallbacks> callbacks;
  // What the callbacks (or the receiver, through target) refer to by plain pointer, held as long
  // as the handler: a callback whose captures are plain pointers fits in its std::function
  // without an allocation of its own.
  std::shared_ptr<const void> keepAlive = nullptr;
  replyKind kind = replyKind::kNoOp;
  stream* target = nullptr;
  // The records a PULL may still bring; negative: any number.
  int64_t left = -1;
};

// The handling of the replies of the handlers that are not kCallbacks: the connection itself.
// The handler has left the queue when takeSuccess, takeFailure or takeIgnored runs (they may
// queue more requests); takeRecord gets the handler at the front, which stays there.
class replyReceiver {
 public:
  virtual void takeSuccess(replyKind kind, stream* target, const success& m) = 0;
  // An error refuses the record and breaks the connection.
  virtual base::Error takeRecord(responseHandler& pull, db::Record&& rec) = 0;
  virtual void takeFailure(replyKind kind, stream* target, const base::Context& ctx,
                           const FailurePtr& f) = 0;
  virtual void takeIgnored(replyKind kind, stream* target) = 0;

 protected:
  ~replyReceiver() = default;
};

// The shared callback that accepts an IGNORED and does nothing.
void onIgnoredNoOp();

class incoming {
 public:
  incoming(int bolt_major, bool use_utc) : hyd(bolt_major, use_utc) {}
  // Reads and decodes one message.
  Hydrated next(const base::Context& ctx, racing::Conn& conn) {
    base::Result<std::span<const uint8_t>> msg =
        dechunkMessage(ctx, conn, buf, connReadTimeout, maxMessage);
    if (!msg.ok()) return {{}, msg.error()};
    return hyd.hydrate(*msg);
  }

  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  bolt::hydrator hyd;
  std::chrono::nanoseconds connReadTimeout{-1};
  size_t maxMessage = kDefaultMaxMessage;
};

class messageQueue {
 public:
  messageQueue(incoming in, outgoing out, racing::Conn* conn,
               base::Clock::time_point* last_reply_at,
               std::function<void(const base::Context&, const base::Error&)> on_io_err)
      : in(std::move(in)),
        out(std::move(out)),
        targetConnection(conn),
        lastReplyAt(last_reply_at),
        onIoErr(std::move(on_io_err)) {}

  void appendHello(const dbtype::Map& hello, responseHandler h);
  void appendLogon(const dbtype::Map& token, responseHandler h);
  void appendLogoff(responseHandler h);
  void appendRoute(const std::map<std::string, std::string>& routing_context,
                   const std::vector<std::string>& bookmarks, const dbtype::Map& extras,
                   responseHandler h);
  void appendRouteV43(const std::map<std::string, std::string>& routing_context,
                      const std::vector<std::string>& bookmarks, const std::string& database,
                      responseHandler h);
  void appendBegin(const dbtype::Map& meta, responseHandler h);
  void appendBeginFields(const outgoing::beginFields& fields, responseHandler h);
  void appendRun(const std::string& cypher, const dbtype::Map& params, const dbtype::Map& meta,
                 responseHandler h);
  void appendPullN(int64_t n, responseHandler h);
  void appendPullNQid(int64_t n, int64_t qid, responseHandler h);
  void appendDiscardN(int64_t n, responseHandler h);
  void appendDiscardNQid(int64_t n, int64_t qid, responseHandler h);
  void appendCommit(responseHandler h);
  void appendRollback(responseHandler h);
  void appendReset(responseHandler h);
  void appendTelemetry(int64_t api, responseHandler h);
  void appendGoodbye();

  // Writes every buffered request in one write; a failure goes to the outgoing side's callback.
  void send(const base::Context& ctx);
  // Reads one message and dispatches it to the handler at the front.
  base::Error receive(const base::Context& ctx);
  // Reads and dispatches until no handler waits; the first error.
  base::Error receiveAll(const base::Context& ctx);
  void pushFront(responseHandler h) { handlers.push_front(std::move(h)); }
  bool isEmpty() const { return handlers.empty(); }
  void setLogId(const std::string& log_id);
  void setBoltLogger(log::BoltLogger* logger);

  incoming in;
  outgoing out;
  collections::Ring<responseHandler> handlers;
  racing::Conn* targetConnection;
  base::Error err;
  // Set to the clock's time after each message read for the last request that waits, so that the
  // connection's idle time is taken once per exchange rather than once per reply. May be null.
  base::Clock::time_point* lastReplyAt;
  std::function<void(const base::Context&, const base::Error&)> onIoErr;
  // Takes the replies of every handler that is not kCallbacks; set by the connection that makes
  // such handlers.
  replyReceiver* receiver = nullptr;

 private:
  // Records a protocol violation as the queue's read failure.
  base::Error violation(const base::Context& ctx, const char* text);
  // Hands the reply to the callbacks of the handler at the front.
  base::Error receiveByCallbacks(const base::Context& ctx, Hydrated& h);
};

}  // namespace orvane::bolt
