/*
 * Keeps all routes in one list, each with its pattern split into segments. For every request, Find
 * scans the whole list and picks the match for the request's method whose ranks compare lowest;
 * otherwise it builds a 404, 405 or OPTIONS fallback. Group middleware wraps a route once, when it
 * is added. The router's own middleware wraps the found handler on each request in ServeHTTP.
 */
#include "libs/web/router.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <optional>

#include "libs/http/status.h"

namespace web {

struct Group::State {
  std::string prefix;
  std::vector<MiddlewareFunc> middleware;
};

struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  HandlerFunc handler;
};

namespace {

enum Rank { kStatic = 0, kParam = 1, kAny = 2 };

// Removes one leading slash and keeps empty segments. So "/users/42/" gives {"users", "42", ""}
// and "/" gives {""}, which means a trailing slash never matches a pattern that lacks it.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

struct Match {
  std::vector<int> ranks;
  std::vector<std::pair<std::string, std::string>> params;
};

std::optional<Match> MatchRoute(const std::vector<std::string>& pattern,
                                const std::vector<std::string>& path) {
  Match m;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (seg == "*" && i + 1 == pattern.size()) {
      std::string rest;
      for (size_t j = i; j < path.size(); ++j) rest += (j > i ? "/" : "") + path[j];
      // The rest may be empty, but its segment must exist. "/static/" splits to {"static", ""} and
      // matches with "*" = "", while "/static" has no second segment and fails.
      if (i >= path.size()) return std::nullopt;
      m.ranks.push_back(kAny);
      m.params.emplace_back("*", rest);
      return m;
    }
    if (i >= path.size()) return std::nullopt;
    if (seg.size() > 1 && seg[0] == ':') {
      if (path[i].empty()) return std::nullopt;
      m.ranks.push_back(kParam);
      m.params.emplace_back(seg.substr(1), path[i]);
    } else if (seg == path[i]) {
      m.ranks.push_back(kStatic);
    } else {
      return std::nullopt;
    }
  }
  // Patterns without a catch-all must use up the whole path. "/users/:id" fails on "/users/42/"
  // because the empty third segment is left over.
  if (pattern.size() != path.size()) return std::nullopt;
  return m;
}

HandlerFunc Chain(HandlerFunc h, const std::vector<MiddlewareFunc>& middleware) {
  // Applying the list back to front makes the first middleware the outermost: for {a, b}, a runs,
  // then b, then h.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// The Allow header: OPTIONS first, then the methods in a fixed order.
std::string AllowHeader(std::vector<std::string> methods) {
  static const std::vector<std::string> kOrder = {"CONNECT", "DELETE",   "GET", "HEAD",  "PATCH",
                                                  "POST",    "PROPFIND", "PUT", "TRACE", "REPORT"};
  auto rank = [](const std::string& m) {
    auto it = std::find(kOrder.begin(), kOrder.end(), m);
    return it == kOrder.end() ? kOrder.size() : static_cast<size_t>(it - kOrder.begin());
  };
  std::sort(methods.begin(), methods.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  // After the sort, duplicates sit next to each other, so unique drops a method that several
  // routes share.
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out = "OPTIONS";
  for (const std::string& m : methods) {
    if (m != "OPTIONS") out += ", " + m;
  }
  return out;
}

base::Error NotFoundHandler(Context&) { return NewHTTPError(http::kStatusNotFound); }

}  // namespace

std::string HTTPError::Message() const {
  return "code=" + std::to_string(code_) + ", message=" + message_;
}

base::Error NewHTTPError(int code, std::string message) {
  if (message.empty()) message = std::string(http::StatusText(code));
  return base::Make<HTTPError>(code, std::move(message));
}

void Group::Use(MiddlewareFunc m) { state_->middleware.push_back(std::move(m)); }

Group Group::NewGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware) {
  auto state = std::make_shared<State>();
  state->prefix = state_->prefix + std::string(prefix);
  // The parent's list is copied, not shared, so a later Use on the parent does not reach groups
  // already made.
  state->middleware = state_->middleware;
  for (MiddlewareFunc& m : middleware) state->middleware.push_back(std::move(m));
  router_->groups_.push_back(state);
  return Group(router_, std::move(state));
}

void Group::Add(std::string_view method, std::string_view path, HandlerFunc h,
                std::vector<MiddlewareFunc> middleware) {
  // Route middleware is wrapped first and the group's around it, so the group's runs outside. A
  // Use on the group after this Add does not reach this route.
  HandlerFunc chained = Chain(Chain(std::move(h), middleware), state_->middleware);
  router_->AddRoute(std::string(method), state_->prefix + std::string(path), std::move(chained));
}

Router::Router() : root_(this, std::make_shared<Group::State>()) {}
Router::~Router() = default;

void Router::AddRoute(std::string method, std::string path, HandlerFunc h) {
  std::vector<std::string> segments = Split(path);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(segments), std::move(h)});
}

HandlerFunc Router::Find(Context& c) {
  const http::Request& r = c.Request();
  const std::vector<std::string> path = Split(r.url.path);
  const Route* best = nullptr;
  std::optional<Match> best_match;
  std::vector<std::string> allowed;
  std::string matched_pattern;
  for (const Route& route : routes_) {
    std::optional<Match> m = MatchRoute(route.segments, path);
    if (!m) continue;
    allowed.push_back(route.method);
    if (matched_pattern.empty()) matched_pattern = route.pattern;
    if (route.method != r.method) continue;
    // Rank vectors compare lexicographically, so the earliest segment where two routes differ
    // decides. For "/users/me", {0,0} beats {0,1}. When ranks are equal, the first registered
    // route is kept.
    if (best == nullptr || m->ranks < best_match->ranks) {
      best = &route;
      best_match = std::move(m);
    }
  }
  if (best != nullptr) {
    c.SetRoute(best->pattern, std::move(best_match->params));
    return best->handler;
  }

  HandlerFunc fallback = &NotFoundHandler;
  if (!allowed.empty()) {
    const std::string allow = AllowHeader(allowed);
    // Path reports the first pattern that matched in any method, and no parameters are set for the
    // fallback.
    c.SetRoute(matched_pattern, {});
    if (r.method == "OPTIONS") {
      fallback = [allow](Context& ctx) {
        ctx.Response().header().Set("Allow", allow);
        return ctx.NoContent(http::kStatusNoContent);
      };
    } else {
      fallback = [allow](Context& ctx) {
        ctx.Response().header().Set("Allow", allow);
        return NewHTTPError(http::kStatusMethodNotAllowed);
      };
    }
  }
  // The deepest group whose prefix holds the path wraps the fallback with its middleware.
  const Group::State* group = nullptr;
  for (const auto& g : groups_) {
    const std::string& p = g->prefix;
    const std::string& rp = r.url.path;
    // A prefix holds the path only at a segment boundary: "/v1" holds "/v1" and "/v1/x" but not
    // "/v1x".
    if (!rp.starts_with(p) || (rp.size() > p.size() && !p.ends_with('/') && rp[p.size()] != '/')) {
      continue;
    }
    // The longest matching prefix wins. Its list already holds its ancestors' middleware, copied
    // in NewGroup.
    if (group == nullptr || p.size() > group->prefix.size()) group = g.get();
  }
  return group != nullptr ? Chain(std::move(fallback), group->middleware) : fallback;
}

void Router::DefaultErrorHandler(const base::Error& err, Context& c) {
  // Once the head is sent the status can no longer change. This also keeps a second call harmless
  // after middleware has answered early.
  if (c.Response().committed()) return;
  int code = http::kStatusInternalServerError;
  std::string message(http::StatusText(code));
  if (auto he = base::As<HTTPError>(err)) {
    code = he->code();
    message = he->message();
  }
  if (c.Request().method == "HEAD") {
    (void)c.NoContent(code);
    return;
  }
  (void)c.JSON(code, boost::json::object{{"message", message}});
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  Context c(r, w, error_handler_);
  // The router's middleware is wrapped around the found handler freshly for each request, so
  // middleware added with Use also covers the fallbacks.
  HandlerFunc h = Chain(Find(c), middleware_);
  if (base::Error err = h(c)) error_handler_(err, c);
}

}  // namespace web
