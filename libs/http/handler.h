// Handler: the interface every HTTP component implements, and the small standard handlers.
//
// ServeHTTP is an ordinary blocking function. The server calls it on a thread of the handler pool,
// never on an I/O thread, once per request; one handler object serves many requests at once, so
// its own state must be read-only or guarded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/http/request.h"
#include "libs/http/response_writer.h"

namespace http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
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
