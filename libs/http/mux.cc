#include "libs/http/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libs/http/status.h"

namespace http {
namespace {

// Lexical path cleaning: collapses repeated slashes, drops "." segments and resolves ".."
// against the segment before it (never above the root).
std::string CleanAbsolute(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out.push_back('/');
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// True when CleanPath would return path unchanged: absolute, with no empty, "." or ".." segment
// except for a final slash. Most request paths are; they are routed without a copy.
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t start = 1;  // the current segment's first byte
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string_view seg = p.substr(start, i - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && i < p.size()) return false;  // "//"; a final "/" is kept by CleanPath
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = CleanAbsolute(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void ServeMux::Handle(std::string pattern, HandlerPtr h) {
  if (pattern.empty() || !h || routes_.count(pattern) != 0) {
    std::fprintf(stderr, "fatal: http: invalid or duplicate pattern %s\n", pattern.c_str());
    std::abort();
  }
  const auto* route = &*routes_.emplace(std::move(pattern), std::move(h)).first;
  by_length_.insert(std::upper_bound(by_length_.begin(), by_length_.end(), route,
                                     [](const Route* a, const Route* b) {
                                       return a->first.size() > b->first.size();
                                     }),
                    route);
}

void ServeMux::HandleFunc(std::string pattern, HandlerFunc::Func f) {
  Handle(std::move(pattern), MakeHandler(std::move(f)));
}

// The patterns longest first: the first that matches is the exact one or else the longest
// subtree (a subtree pattern as long as the path that matches it is the path itself).
const ServeMux::Route* ServeMux::Lookup(std::string_view path) const {
  for (const Route* route : by_length_) {
    const std::string& pattern = route->first;
    if (pattern.size() > path.size()) continue;
    if (pattern.size() == path.size() ? pattern == path
                                      : pattern.back() == '/' && path.starts_with(pattern)) {
      return route;
    }
  }
  return nullptr;
}

ServeMux::Resolved ServeMux::Resolve(const Request& r) const {
  if (r.method == "CONNECT") {
    const auto* route = Lookup(r.url.path);
    if (route == nullptr) return {nullptr, NotFoundHandler()};
    return {route, nullptr};
  }
  std::string cleaned;
  std::string_view path = r.url.path;
  if (!IsClean(path)) {
    cleaned = CleanPath(path);
    path = cleaned;
  }
  const auto* route = Lookup(path);
  bool exact = route != nullptr && route->first == path;
  if (!exact && !path.ends_with('/')) {
    // "/tree" with only "/tree/" registered: send the client to the subtree root.
    const std::string tree = std::string(path) + "/";
    if (routes_.find(tree) != routes_.end()) {
      URL u;
      u.path = tree;
      u.raw_query = r.url.raw_query;
      return {nullptr, RedirectHandler(u.String(), kStatusMovedPermanently)};
    }
  }
  if (path != r.url.path) {
    URL u;
    u.path = std::string(path);
    u.raw_query = r.url.raw_query;
    return {nullptr, RedirectHandler(u.String(), kStatusMovedPermanently)};
  }
  if (route == nullptr) return {nullptr, NotFoundHandler()};
  return {route, nullptr};
}

ServeMux::Match ServeMux::Find(const Request& r) const {
  Resolved to = Resolve(r);
  if (to.route == nullptr) return {std::move(to.own), ""};
  return {to.route->second, to.route->first};
}

bool ServeMux::AnswersAtOnce(const Request& r) const {
  return r.request_uri == "*" || Resolve(r).handler().AnswersAtOnce(r);
}

bool ServeMux::ServesAsync(const Request& r) const {
  return r.request_uri != "*" && Resolve(r).handler().ServesAsync(r);
}

void ServeMux::ServeAsync(boost::asio::io_context& ioc, Request r, AnswerLater done) {
  const HandlerPtr handler = Find(r).handler;
  handler->ServeAsync(ioc, std::move(r), std::move(done));
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.request_uri == "*") {
    if (r.proto_major > 1 || r.proto_minor >= 1) w.header().Set("Connection", "close");
    w.WriteHeader(kStatusBadRequest);
    return;
  }
  Resolve(r).handler().ServeHTTP(w, r);
}

}  // namespace http
