#include "internal/dbmsproxy/dbmsproxy.h"

#include <utility>

#include "libs/http/reverseproxy.h"
#include "libs/http/status.h"
#include "libs/logger/logger.h"

namespace kiv::dbmsproxy {
namespace {

const base::Error& ErrReplyTooLarge() {
  static const base::Error err = base::New("dbms proxy: reply too large");
  return err;
}

// Holds a whole reply in memory up to a limit. Past the limit the reply is dropped, the upstream
// exchange is cancelled and every later Write fails.
class HoldingWriter final : public http::ResponseWriter {
 public:
  HoldingWriter(size_t limit, base::CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)) {}

  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_header_ = std::move(header_);  // later changes have no effect
    header_.Clear();
  }
  base::Error Write(std::string_view data) override {
    if (overflow_) return ErrReplyTooLarge();
    WriteHeader(http::kStatusOK);
    if (body_.size() + data.size() > limit_) {
      overflow_ = true;
      std::string().swap(body_);
      cancel_();
      return ErrReplyTooLarge();
    }
    body_.append(data);
    return {};
  }

  // The upstream's body broke off: what is held is not the whole reply.
  void Abort() override { aborted_ = true; }

  bool overflow() const { return overflow_; }
  bool aborted() const { return aborted_; }

  // Passes the held reply on to w; once, as it moves the header out.
  void CopyTo(http::ResponseWriter& w) {
    http::Header& dst = w.header();
    for (auto& [key, values] : (wrote_header_ ? sent_header_ : header_).fields()) {
      dst.fields()[key] = std::move(values);
    }
    w.WriteHeader(wrote_header_ ? status_ : http::kStatusOK);
    if (!body_.empty()) (void)w.Write(body_);
  }

 private:
  const size_t limit_;
  base::CancelFunc cancel_;
  http::Header header_;
  http::Header sent_header_;
  bool wrote_header_ = false;
  int status_ = http::kStatusOK;
  std::string body_;
  bool overflow_ = false;
  bool aborted_ = false;
};

class Dispatcher final : public http::Handler {
 public:
  Dispatcher(logger::Logger log, std::map<std::string, http::HandlerPtr> proxies,
             const Options& options)
      : log_(std::move(log)),
        proxies_(std::move(proxies)),
        limit_(options.max_reply_bytes),
        time_limit_(options.time_limit) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string_view path = r.url.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::string id(path.substr(0, path.find('/')));
    if (id.empty()) {
      log_.Info("DB proxy: no deployment ID", {{"path", r.url.path}});
      http::NotFound(w, r);
      return;
    }
    auto it = proxies_.find(id);
    if (it == proxies_.end()) {
      log_.Info("DB proxy: unknown deployment", {{"deploymentId", id}});
      http::NotFound(w, r);
      return;
    }
    // The exchange runs on this thread under the time limit: every wait in it (dial, upstream
    // reads and writes) ends when the limit passes, and the held reply is then replaced.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, time_limit_);
    base::Context outer = std::exchange(r.ctx, ctx);  // the request itself is not copied
    HoldingWriter held(limit_, cancel);
    it->second->ServeHTTP(held, r);
    r.ctx = std::move(outer);
    const base::Error ended = ctx.Err();
    cancel();
    if (ended && !held.overflow()) {
      w.WriteHeader(http::kStatusServiceUnavailable);
      if (ended == base::DeadlineExceeded()) (void)w.Write(kTimeoutBody);
      return;
    }
    if (held.overflow()) {
      log_.Error("DB proxy: reply too large, upstream exchange cancelled",
                 {{"deploymentId", id}, {"limitBytes", static_cast<uint64_t>(limit_)}});
      w.WriteHeader(http::kStatusBadGateway);
      return;
    }
    if (held.aborted()) {
      log_.Error("DB proxy: upstream reply broke off", {{"deploymentId", id}});
      w.WriteHeader(http::kStatusBadGateway);
      return;
    }
    held.CopyTo(w);
  }

 private:
  const logger::Logger log_;
  const std::map<std::string, http::HandlerPtr> proxies_;
  const size_t limit_;
  const std::chrono::nanoseconds time_limit_;
};

http::HandlerPtr NewDeploymentProxy(const std::string& id, const http::URL& target,
                                    std::shared_ptr<http::Transport> transport) {
  http::ReverseProxyOptions o;
  o.transport = std::move(transport);
  o.rewrite = [id, target](http::ProxyRequest& pr) {
    http::URL& u = pr.out.url;
    u.scheme = target.scheme;
    u.host = target.host;
    pr.out.host = target.host;
    // The path after "/<id>"; the dispatcher made sure it starts that way.
    const std::string_view path = pr.in.url.path;
    const std::string_view rest = path.substr(std::min(path.size(), id.size() + 1));
    u.path = http::SingleJoiningSlash(target.path, rest.empty() ? std::string_view("/") : rest);
    u.raw_path.clear();
    u.raw_query = http::JoinQuery(target.raw_query, pr.in.url.raw_query);
  };
  o.modify_response = [](http::Response& resp) {
    resp.header.Del("Www-Authenticate");
    resp.header.Del("Proxy-Authenticate");
    return base::Error();
  };
  o.error_log = [](std::string_view line) { logger::LogPlainLine(line); };
  return http::NewReverseProxy(std::move(o));
}

}  // namespace

base::Result<http::HandlerPtr> NewHandler(
    const std::map<std::string, config::Deployment>& deployments, const Options& options) {
  logger::Logger log = logger::Named(logger::Default(), "dbmsProxy");
  std::map<std::string, http::HandlerPtr> proxies;
  for (const auto& [id, d] : deployments) {
    base::Result<http::URL> target = http::ParseURL(d.URI);
    if (!target.ok()) return http::NotFoundHandler();
    proxies[id] = NewDeploymentProxy(id, *target, options.transport);
  }
  return http::HandlerPtr(std::make_shared<Dispatcher>(log, std::move(proxies), options));
}

}  // namespace kiv::dbmsproxy
