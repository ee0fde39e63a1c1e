// Handler: the interface every HTTP component implements, and the small standard handlers.
//
// ServeHTTP is an ordinary blocking function. The server calls it once per request on a thread of
// the handler pool, where waiting costs no I/O thread; one handler object serves many requests at
// once, so its own state must be read-only or guarded. A handler that answers from memory without
// waiting on anything says so through AnswersAtOnce, and the server then calls it on its I/O
// thread with no hand-off (and its writes never wait there). A handler that waits only on sockets
// it can drive from an event loop says so through ServesAsync: the server then starts it on the
// connection's I/O thread with ServeAsync, and it answers later, when its work completes, without
// a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/http/request.h"
#include "libs/http/response_writer.h"

namespace boost::asio {
class io_context;
}

namespace http {

// Writes a handler's answer; the server calls it once, on the connection's I/O thread, with a
// writer whose sends never wait. It must answer from memory.
using Answer = std::function<void(ResponseWriter&)>;
// How an asynchronous handler finishes: called exactly once, from the I/O thread it was started
// on, with the answer to write.
using AnswerLater = std::function<void(Answer)>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // True when the handler answers r at once: it computes a small reply from memory and waits on
  // no network, database, file or lock that others hold long. False unless a handler says so.
  virtual bool AnswersAtOnce(const Request&) const { return false; }
  // True when ServeAsync serves r: the work waits on nothing but sockets and timers on `ioc`.
  virtual bool ServesAsync(const Request&) const { return false; }
  // Called on the thread running `ioc` when ServesAsync(r) is true; returns at once and calls
  // `done` later on that thread, also when r.ctx ends first. The default answers 500, for a
  // handler that wrongly claimed ServesAsync.
  virtual void ServeAsync(boost::asio::io_context& ioc, Request r, AnswerLater done);
};

using HandlerPtr = std::shared_ptr<Handler>;

// A handler made from a function.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  Func f_;
};

inline HandlerPtr MakeHandler(HandlerFunc::Func f) {
  return std::make_shared<HandlerFunc>(std::move(f));
}

// h, marked as answering every request at once (see Handler::AnswersAtOnce).
HandlerPtr AtOnce(HandlerPtr h);

// Answers with `code` and the text `error` plus a line feed, as text/plain; charset=utf-8 with
// "X-Content-Type-Options: nosniff"; drops any Content-Length the handler set.
void Error(ResponseWriter& w, std::string_view error, int code);

// 503 with "Retry-After: 1", for a request the server has no thread for.
void AnswerBusy(ResponseWriter& w);

// 404 with the body "404 page not found" (and its line feed).
void NotFound(ResponseWriter& w, Request& r);
HandlerPtr NotFoundHandler();

// Answers with a redirect to `url` (relative targets are resolved against the request path) and
// `code`; for GET and HEAD without a Content-Type set, a short HTML body names the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
HandlerPtr RedirectHandler(std::string url, int code);

// Serves requests whose path and raw path both begin with `prefix` by calling `h` with the prefix
// removed from both; every other request gets NotFound.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace http
