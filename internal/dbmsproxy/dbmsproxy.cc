#include "internal/dbmsproxy/dbmsproxy.h"

#include <algorithm>
#include <utility>

#include "libs/base/format.h"
#include "libs/http/async_transport.h"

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

void LogTooLarge(const logger::Logger& log, const std::string& id, size_t limit) {
  log.Error("DB proxy: reply too large, upstream exchange cancelled",
            {{"deploymentId", id}, {"limitBytes", static_cast<uint64_t>(limit)}});
}

class Dispatcher final : public http::Handler {
 public:
  Dispatcher(logger::Logger log, std::map<std::string, http::HandlerPtr> proxies,
             const Options& options)
      : log_(std::move(log)),
        proxies_(std::move(proxies)),
        limit_(options.max_reply_bytes),
        time_limit_(options.time_limit) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string id = DeploymentId(r);
    const http::HandlerPtr* proxy = Find(id, r);
    if (proxy == nullptr) {
      http::NotFound(w, r);
      return;
    }
    // The exchange runs on this thread under the time limit: every wait in it (dial, upstream
    // reads and writes) ends when the limit passes, and the held reply is then replaced.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, time_limit_);
    base::Context outer = std::exchange(r.ctx, ctx);  // the request itself is not copied
    HoldingWriter held(limit_, cancel);
    (*proxy)->ServeHTTP(held, r);
    r.ctx = std::move(outer);
    Reply(w, held, ctx, cancel, id);
  }

  // Every deployment proxy serves the request on the I/O thread, or none is asked to.
  bool ServesAsync(const http::Request& r) const override {
    return !proxies_.empty() && std::all_of(proxies_.begin(), proxies_.end(), [&](const auto& p) {
      return p.second->ServesAsync(r);
    });
  }

  // As ServeHTTP, with the exchange on the connection's event loop. The deployment's proxy holds
  // the reply whole under the same size and time limits itself (see NewDeploymentProxy), so its
  // answer goes to the client as it is: no second copy of the reply, no Context deadline per
  // request.
  void ServeAsync(boost::asio::io_context& ioc, http::Request r, http::AnswerLater done) override {
    const std::string id = DeploymentId(r);
    const http::HandlerPtr* proxy = Find(id, r);
    if (proxy == nullptr) {
      done([](http::ResponseWriter& w) {
        http::Request none;
        http::NotFound(w, none);
      });
      return;
    }
    (*proxy)->ServeAsync(ioc, std::move(r), std::move(done));
  }

 private:
  static std::string DeploymentId(const http::Request& r) {
    std::string_view path = r.url.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    return std::string(path.substr(0, path.find('/')));
  }

  // The deployment's proxy, or null (logged) when there is none.
  const http::HandlerPtr* Find(const std::string& id, const http::Request& r) const {
    if (id.empty()) {
      log_.Info("DB proxy: no deployment ID", {{"path", r.url.path}});
      return nullptr;
    }
    auto it = proxies_.find(id);
    if (it == proxies_.end()) {
      log_.Info("DB proxy: unknown deployment", {{"deploymentId", id}});
      return nullptr;
    }
    return &it->second;
  }

  // Answers with the held reply, or with what replaces it when the exchange under `ctx` ended,
  // overflowed or broke off.
  void Reply(http::ResponseWriter& w, HoldingWriter& held, const base::Context& ctx,
             const base::CancelFunc& cancel, const std::string& id) const {
    const base::Error ended = ctx.Err();
    cancel();
    if (ended && !held.overflow()) {
      w.WriteHeader(http::kStatusServiceUnavailable);
      if (ended == base::DeadlineExceeded()) (void)w.Write(kTimeoutBody);
      return;
    }
    if (held.overflow()) {
      LogTooLarge(log_, id, limit_);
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

  const logger::Logger log_;
  const std::map<std::string, http::HandlerPtr> proxies_;
  const size_t limit_;
  const std::chrono::nanoseconds time_limit_;
};

http::HandlerPtr NewDeploymentProxy(const logger::Logger& log, const std::string& id,
                                    const http::URL& target, const Options& options) {
  http::ReverseProxyOptions o;
  o.transport = options.transport;
  // Plain-http upstreams are reached from the connection's own event loop, the reply held whole
  // under the dispatcher's limits.
  if (target.scheme == "http" && options.transport == nullptr) {
    o.hold_on_io_thread = options.max_reply_bytes;
    o.hold_time_limit = options.time_limit;
  }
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
  o.error_handler = [log, id, limit = options.max_reply_bytes](
                        http::ResponseWriter& w, http::Request&, const base::Error& err) {
    if (err == http::ErrResponseTooLarge()) {
      LogTooLarge(log, id, limit);
    } else {
      logger::LogPlainLine(base::Sprintf("http: proxy error: %v", err));
    }
    // An exchange held on the I/O thread ends with its own time limit or the request's end; on a
    // handler thread the dispatcher answers these itself, replacing what is written here.
    if (err == base::DeadlineExceeded() || err == base::Canceled()) {
      w.WriteHeader(http::kStatusServiceUnavailable);
      if (err == base::DeadlineExceeded()) (void)w.Write(kTimeoutBody);
      return;
    }
    w.WriteHeader(http::kStatusBadGateway);
  };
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
    proxies[id] = NewDeploymentProxy(log, id, *target, options);
  }
  return http::HandlerPtr(std::make_shared<Dispatcher>(log, std::move(proxies), options));
}

}  // namespace kiv::dbmsproxy
