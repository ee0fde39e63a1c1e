/*
 * Builds the front-end handler in one of two ways. One is a reverse proxy that rewrites each
 * request onto the development server's URL. The other is a static handler that serves files from
 * a root directory and answers every other GET with an index page read once at construction.
 * NewHandler picks the proxy when a development URL is given; otherwise it builds the static
 * handler from "static" and wraps it so a non-empty policy is set as the Content-Security-Policy
 * header. The wrapper passes AnswersAtOnce through, so the server gets the inner handler's answer.
 */
#include "internal/frontend/frontend.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "libs/base/format.h"
#include "libs/http/fileserver.h"
#include "libs/http/mux.h"
#include "libs/http/reverseproxy.h"
#include "libs/http/status.h"
#include "libs/logger/logger.h"

namespace kiv::frontend {
namespace {

// Opens the file in binary mode. On an open failure the first letter of the errno text is
// lowercased, so the message reads, for example, "open static/index.html: no such file or
// directory".
base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return base::Errorf("open %s: %s", path, reason);
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Errorf("read %s: input/output error", path);
  return data;
}

// Go's path.Clean for an absolute request path: no final slash except for the root.
std::string CleanRequestPath(const std::string& path) {
  std::string clean = http::CleanPath(path);
  // Example: "/x/../app.js/" cleans to "/app.js/" and loses its final slash here, so it names the
  // file "/app.js".
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Joins the development server's path and the request path with one slash, in decoded and, when
// either side has one, in encoded form.
void JoinPath(const http::URL& base, http::URL& out) {
  // The encoded form is kept only when either URL has an explicit raw path; otherwise it is
  // cleared and only the decoded path is sent. Example: "/base" and "/src/a.ts" join to
  // "/base/src/a.ts".
  const bool raw = !base.raw_path.empty() || !out.raw_path.empty();
  const std::string escaped = http::SingleJoiningSlash(base.EscapedPath(), out.EscapedPath());
  out.path = http::SingleJoiningSlash(base.path, out.path);
  out.raw_path = raw ? escaped : "";
}

class StaticHandler final : public http::Handler {
 public:
  StaticHandler(std::string root, std::string index)
      : root_(std::move(root)), index_(std::move(index)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Every method other than GET, HEAD included, gets the plain 404, so only GET reaches files or
    // the index.
    if (r.method != "GET") {
      http::NotFound(w, r);
      return;
    }
    const std::string clean = CleanRequestPath(r.url.path);
    // The root and an empty path go straight to the index. Every other path first tries a file and
    // falls back to the index when none matches, so a client-side route such as "/dashboards/42"
    // still loads the application.
    if (clean != "/" && clean != ".") {
      const std::string file = root_ + clean;  // clean holds no "..": the file stays below root
      if (http::ServeFileIfExists(w, r, file)) return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    // no-store keeps browsers from caching the index page; files served from disk do not get this
    // header.
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(http::kStatusOK);
    (void)w.Write(index_);
  }

  // The index page and the 404 come from memory and files from the local disk; the server sends
  // a file of any size without holding it in memory.
  bool AnswersAtOnce(const http::Request&) const override { return true; }

 private:
  const std::string root_;
  const std::string index_;
};

}  // namespace

base::Result<http::HandlerPtr> newDevFrontendHandler(const std::string& dev_url) {
  base::Result<http::URL> parsed = http::ParseURL(dev_url);
  if (!parsed.ok()) return base::Errorf("invalid development server URL: %w", parsed.error());
  const http::URL target = *parsed;
  http::ReverseProxyOptions o;
  // Each proxied request takes its scheme, host and Host header from the development URL. Its path
  // is joined below the development path, and its query is the development query followed by the
  // client's. Example: "/base?q=1" and "/src/a.ts?y=2" give "/base/src/a.ts?q=1&y=2".
  o.rewrite = [target](http::ProxyRequest& pr) {
    http::URL& u = pr.out.url;
    u.scheme = target.scheme;
    u.host = target.host;
    pr.out.host = target.host;
    JoinPath(target, u);
    u.raw_query = http::JoinQuery(target.raw_query, pr.in.url.raw_query);
  };
  o.error_log = [](std::string_view line) { logger::LogPlainLine(line); };
  return http::NewReverseProxy(std::move(o));
}

base::Result<http::HandlerPtr> newStaticFrontendHandler(const std::string& root) {
  // A missing or unreadable index stops construction, so the failure shows when the handler is
  // built rather than on a request.
  base::Result<std::string> index = ReadWholeFile(root + "/index.html");
  if (!index.ok()) return base::Errorf("failed to read index.html: %w", index.error());
  return http::HandlerPtr(std::make_shared<StaticHandler>(root, std::move(*index)));
}

class CSPHandler final : public http::Handler {
 public:
  CSPHandler(std::string policy, http::HandlerPtr h) : policy_(std::move(policy)), h_(std::move(h)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    w.header().Set("Content-Security-Policy", policy_);
    h_->ServeHTTP(w, r);
  }
  bool AnswersAtOnce(const http::Request& r) const override { return h_->AnswersAtOnce(r); }

 private:
  const std::string policy_;
  const http::HandlerPtr h_;
};

http::HandlerPtr withCSPHeader(std::string policy, http::HandlerPtr h) {
  return std::make_shared<CSPHandler>(std::move(policy), std::move(h));
}

base::Result<http::HandlerPtr> NewHandler(const std::string& dev_url,
                                          const std::optional<std::string>& csp) {
  // Development mode returns before the policy step, so proxied replies never get the header.
  if (!dev_url.empty()) {
    logger::Named(logger::Default(), "frontend")
        .Info("Proxying frontend server", {{"url", dev_url}});
    return newDevFrontendHandler(dev_url);
  }
  KIV_ASSIGN_OR_RETURN(http::HandlerPtr h, newStaticFrontendHandler());
  // An absent or empty policy leaves replies without the header.
  if (csp && !csp->empty()) return withCSPHeader(*csp, std::move(h));
  return h;
}

}  // namespace kiv::frontend
