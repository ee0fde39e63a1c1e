/*
 * Supplies the standard handlers and reply helpers: Error writes the plain-text failure that
 * NotFound, AnswerBusy and the default ServeAsync build on, and Redirect resolves a relative
 * target against the request path before setting Location. AtOnce and StripPrefix wrap another
 * handler and forward each call to it. The wrappers hold only the wrapped handler and, for
 * StripPrefix, its prefix, so one instance can serve many requests at once.
 */
#include "libs/http/handler.h"

#include "libs/http/mux.h"
#include "libs/http/status.h"

namespace http {
namespace {

// Escapes the five HTML special characters.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Whether a redirect target starts with a scheme ("http:", "https:", ...).
bool HasScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

class StripPrefixHandler final : public Handler {
 public:
  StripPrefixHandler(std::string prefix, HandlerPtr h)
      : prefix_(std::move(prefix)), h_(std::move(h)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& raw = r.url.raw_path;
    if (!Matches(r)) {
      NotFound(w, r);
      return;
    }
    // Works on a copy so the caller's Request keeps its full path: for prefix "/static", path
    // "/static/a.css" becomes "/a.css". raw_path is cut only when set, since Matches already
    // required it to carry the prefix too.
    Request stripped = r;
    stripped.url.path = r.url.path.substr(prefix_.size());
    if (!raw.empty()) stripped.url.raw_path = raw.substr(prefix_.size());
    h_->ServeHTTP(w, stripped);
  }

  bool ServesAsync(const Request& r) const override {
    return r.url.path.starts_with(prefix_) && Matches(r) && h_->ServesAsync(r);
  }

  void ServeAsync(boost::asio::io_context& ioc, Request r, AnswerLater done) override {
    // Takes r by value and cuts the prefix in place; it relies on being called only after
    // ServesAsync, which checked Matches, returned true.
    r.url.path.erase(0, prefix_.size());
    if (!r.url.raw_path.empty()) r.url.raw_path.erase(0, prefix_.size());
    h_->ServeAsync(ioc, std::move(r), std::move(done));
  }

  // The 404 is at once; otherwise the inner handler decides (asked with the unstripped request,
  // which is what a handler deciding by its kind rather than by the path needs).
  bool AnswersAtOnce(const Request& r) const override {
    return !r.url.path.starts_with(prefix_) || h_->AnswersAtOnce(r);
  }

 private:
  // An empty raw_path counts as matching, so then only the decoded path is tested.
  bool Matches(const Request& r) const {
    const std::string& raw = r.url.raw_path;
    return r.url.path.starts_with(prefix_) && (raw.empty() || raw.starts_with(prefix_));
  }

  const std::string prefix_;
  const HandlerPtr h_;
};

class AtOnceHandler final : public Handler {
 public:
  explicit AtOnceHandler(HandlerPtr h) : h_(std::move(h)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { h_->ServeHTTP(w, r); }
  bool AnswersAtOnce(const Request&) const override { return true; }

 private:
  const HandlerPtr h_;
};

}  // namespace

// A handler that claims ServesAsync without overriding this still calls done exactly once, with a
// 500 answer.
void Handler::ServeAsync(boost::asio::io_context&, Request, AnswerLater done) {
  done([](ResponseWriter& w) {
    Error(w, "500 internal server error", kStatusInternalServerError);
  });
}

HandlerPtr AtOnce(HandlerPtr h) { return std::make_shared<AtOnceHandler>(std::move(h)); }

void Error(ResponseWriter& w, std::string_view error, int code) {
  Header& h = w.header();
  // The plain-text body replaces whatever the handler planned to send, so a Content-Length it
  // already set would no longer fit.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(error);
  body.push_back('\n');
  (void)w.Write(body);
}

void AnswerBusy(ResponseWriter& w) {
  w.header().Set("Retry-After", "1");
  Error(w, "503 service unavailable", kStatusServiceUnavailable);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", kStatusNotFound); }

HandlerPtr NotFoundHandler() {
  // Built on the first call and then shared by every caller; AtOnce marks it as answering from
  // memory.
  static const HandlerPtr h =
      AtOnce(MakeHandler([](ResponseWriter& w, Request& r) { NotFound(w, r); }));
  return h;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string target(url);
  if (!HasScheme(url)) {
    // Resolve a relative target against the request path, keeping its query.
    if (target.empty() || target.front() != '/') {
      std::string dir = r.url.path.empty() ? "/" : r.url.path;
      dir = dir.substr(0, dir.rfind('/') + 1);
      target = dir + target;
    }
    // The query is split off so path cleaning leaves it untouched, and it is appended unchanged
    // afterwards.
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    // The trailing slash is recorded before CleanPath and put back when the result no longer ends
    // in one; a target of just "/" is not counted.
    bool trailing = target.size() > 1 && target.back() == '/';
    target = CleanPath(target);
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  Header& h = w.header();
  // Read before Location is set. A Content-Type chosen by the handler turns off the HTML body, and
  // HEAD gets the type below but no body.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) +
                       "</a>.\n\n";
    (void)w.Write(body);
  }
}

HandlerPtr RedirectHandler(std::string url, int code) {
  return AtOnce(MakeHandler([url = std::move(url), code](ResponseWriter& w, Request& r) {
    Redirect(w, r, url, code);
  }));
}

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return std::make_shared<StripPrefixHandler>(std::move(prefix), std::move(h));
}

}  // namespace http
