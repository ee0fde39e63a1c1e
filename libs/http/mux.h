// ServeMux: the route table. Matches request paths against registered patterns.
//
// A pattern that ends in "/" names a subtree and matches every path below it; any other pattern
// matches only that path. The longest matching pattern wins. The mux itself answers with a
// permanent redirect (301) a request for a subtree root without its final slash (when only the
// subtree is registered) and a request whose path holds "." or ".." segments or repeated slashes
// (to the cleaned path, the final slash kept); a path that matches nothing gets "404 page not
// found". The query is kept on redirects. CONNECT requests are matched unchanged.
//
// Thread safety: register everything before serving; ServeHTTP may then run on many threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/http/handler.h"

namespace http {

class ServeMux final : public Handler {
 public:
  ServeMux() = default;
  ServeMux(const ServeMux&) = delete;  // its length order points into its own routes
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers h for pattern; a pattern must be non-empty and registered once (a programming error
  // aborts otherwise).
  void Handle(std::string pattern, HandlerPtr h);
  void HandleFunc(std::string pattern, HandlerFunc::Func f);

  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // As the handler r is routed to says; the mux's own answers (404, redirects) are at once.
  bool AnswersAtOnce(const Request& r) const override;
  bool ServesAsync(const Request& r) const override;
  void ServeAsync(boost::asio::io_context& ioc, Request r, AnswerLater done) override;

  // The handler and pattern a request would be routed to; the handler may be the mux's redirect
  // or not-found handler, with the pattern "".
  struct Match {
    HandlerPtr handler;
    std::string pattern;
  };
  Match Find(const Request& r) const;

 private:
  // Where a request goes: a registered route, or the mux's own answer (a redirect or 404). A
  // route is given by reference, so that routing costs no reference count on the handler
  // shared by every thread.
  using Route = std::pair<const std::string, HandlerPtr>;
  struct Resolved {
    const Route* route;
    HandlerPtr own;
    Handler& handler() const { return route != nullptr ? *route->second : *own; }
  };
  Resolved Resolve(const Request& r) const;
  // Longest registered pattern matching path, or nullptr.
  const Route* Lookup(std::string_view path) const;

  std::map<std::string, HandlerPtr, std::less<>> routes_;
  std::vector<const Route*> by_length_;  // routes_, the longest pattern first
};

// The lexically cleaned form of a URL path (always absolute; a final slash is kept).
std::string CleanPath(std::string_view path);

}  // namespace http
