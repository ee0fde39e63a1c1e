#include "libs/http/async_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "libs/base/format.h"
#include "libs/http/client_request.h"
#include "libs/http/response_parser.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What an upstream connection reads into; grown only for a long head or chunk line.
constexpr size_t kReadBuffer = 16 * 1024;

// One upstream connection with its read buffer, which it keeps while pooled (unless it grew past
// the usual size): an exchange on a reused connection allocates no buffer.
struct UpstreamConn {
  explicit UpstreamConn(asio::io_context& ioc) : socket(ioc) {}

  tcp::socket socket;
  std::unique_ptr<char[]> buf;  // not zeroed: only the bytes read are looked at
  size_t buf_size = 0;
  Clock::time_point idle_since;
};

// The idle upstream connections of one io_context. Only the thread running it touches them; the
// io_context shuts the service down, closing them, before its socket machinery goes.
class UpstreamPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit UpstreamPool(asio::execution_context& owner) : service(owner) {}

  // An idle connection to `key` that is still open and silent, or nothing. One the upstream
  // closed, or that holds stray bytes (which the next request would take for its reply), is
  // dropped.
  std::unique_ptr<UpstreamConn> Take(std::string_view key, std::chrono::nanoseconds max_idle) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::deque<std::unique_ptr<UpstreamConn>>& list = it->second;
    const Clock::time_point now = Clock::now();
    while (!list.empty()) {
      std::unique_ptr<UpstreamConn> conn = std::move(list.back());
      list.pop_back();
      if (now - conn->idle_since < max_idle && Silent(conn->socket)) return conn;
    }
    return nullptr;
  }

  void Put(std::string_view key, std::unique_ptr<UpstreamConn> conn,
           std::chrono::nanoseconds max_idle, size_t max_per_host) {
    auto it = idle_.find(key);
    if (it == idle_.end()) it = idle_.emplace(std::string(key), Idle()).first;
    Idle& list = it->second;
    const Clock::time_point now = Clock::now();
    while (!list.empty() &&
           (now - list.front()->idle_since >= max_idle || list.size() >= max_per_host)) {
      list.pop_front();
    }
    conn->idle_since = now;
    list.push_back(std::move(conn));
  }

 private:
  using Idle = std::deque<std::unique_ptr<UpstreamConn>>;

  // An idle connection has nothing to read: readable means closed by the peer or stray bytes.
  static bool Silent(tcp::socket& s) {
    char byte;
    const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void shutdown() override { idle_.clear(); }

  std::map<std::string, Idle, std::less<>> idle_;
};

// Something with a deadline that the io_context's deadline list ends: it unlinks itself when it
// finishes first (or is destroyed).
class Deadlined : public bi::list_base_hook<bi::link_mode<bi::auto_unlink>> {
 public:
  virtual void Expire() = 0;

 protected:
  ~Deadlined() = default;

 private:
  friend class ExchangeDeadlines;
  Clock::time_point deadline_;
};

// The time limits of the exchanges on one io_context. Exchanges with the same limit start in
// order, so their deadlines come in order too: each limit keeps a plain list, adding and removing
// cost no search, and one timer waits for the earliest deadline. It is moved only when an earlier
// deadline comes; a wake-up for an exchange that finished long ago just waits again for the next
// one, so a steady stream of exchanges costs about one wake-up per time limit. The timer waits
// only while some exchange is listed: a pending wait would keep the io_context running.
class ExchangeDeadlines final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ExchangeDeadlines(asio::execution_context& owner)
      : service(owner), timer_(static_cast<asio::io_context&>(owner)) {}

  void Add(Deadlined& d, std::chrono::nanoseconds limit) {
    d.deadline_ = Clock::now() + limit;
    lists_[limit].push_back(d);
    if (!armed_ || d.deadline_ < armed_for_) Arm(d.deadline_);
  }

  // Takes a finished exchange off its list.
  void Remove(Deadlined& d) {
    d.unlink();
    if (armed_ && std::all_of(lists_.begin(), lists_.end(),
                              [](const auto& entry) { return entry.second.empty(); })) {
      armed_ = false;
      timer_.cancel();
    }
  }

 private:
  using List = bi::list<Deadlined, bi::constant_time_size<false>>;

  void Arm(Clock::time_point when) {
    armed_ = true;
    armed_for_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;  // moved to an earlier deadline, or shut down
      armed_ = false;
      OnTimer();
    });
  }

  void OnTimer() {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [limit, list] : lists_) {
      while (!list.empty() && list.front().deadline_ <= now) {
        Deadlined& d = list.front();
        list.pop_front();
        d.Expire();  // ends the exchange later, from its own handlers
      }
      if (!list.empty() && (!next || list.front().deadline_ < *next)) {
        next = list.front().deadline_;
      }
    }
    if (next) Arm(*next);
  }

  void shutdown() override {
    for (auto& [limit, list] : lists_) list.clear();
    timer_.cancel();
  }

  std::map<std::chrono::nanoseconds, List> lists_;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armed_for_;
};

base::Error NetError(std::string_view op, const std::string& addr, const error_code& ec) {
  return base::Errorf("%s tcp %s: %s", op, addr, ec.message());
}

class Exchange final : public std::enable_shared_from_this<Exchange>, private Deadlined {
 public:
  Exchange(asio::io_context& ioc, const Request& req, std::string body,
           const AsyncExchangeOptions& options, HeldResponseCallback done)
      : ioc_(ioc),
        pool_(asio::use_service<UpstreamPool>(ioc)),
        options_(options),
        ctx_(req.ctx),
        method_(req.method),
        host_(req.url.Hostname()),
        port_(req.url.Port().empty() ? "80" : req.url.Port()),
        close_after_(HasToken(req.header, "Connection", "close")),
        done_(std::move(done)),
        request_head_(RequestHead(req, body.size())),
        request_body_(std::move(body)) {
    addr_.reserve(host_.size() + 1 + port_.size());
    addr_.append(host_).append(1, ':').append(port_);
  }

  // An exchange dropped unfinished (its io_context went first) leaves no callback behind.
  ~Exchange() {
    if (stop_) stop_();
  }

  void Start() {
    if (base::Error err = ctx_.Err()) {
      Complete(err);
      return;
    }
    // The Context may end on any thread; the socket is closed on this one.
    stop_ = ctx_.AfterFunc([weak = weak_from_this(), ioc = &ioc_] {
      asio::post(*ioc, [weak] {
        if (auto self = weak.lock()) self->Cancel();
      });
    });
    if (options_.time_limit.count() > 0) {
      deadlines_ = &asio::use_service<ExchangeDeadlines>(ioc_);
      deadlines_->Add(*this, options_.time_limit);
    }
    Connect(true);
  }

 private:
  void Expire() override {
    expired_ = true;
    Cancel();
  }

  void Cancel() {
    if (finished_) return;
    error_code ec;
    if (resolver_) resolver_->cancel();
    if (conn_) conn_->socket.close(ec);  // pending operations end with operation_aborted
  }

  void Connect(bool may_reuse) {
    begin_ = end_ = 0;
    received_any_ = false;
    bytes_written_ = 0;
    conn_.reset();
    if (may_reuse) conn_ = pool_.Take(addr_, options_.idle_timeout);
    reused_ = conn_ != nullptr;
    if (reused_) {
      Write();
      return;
    }
    conn_ = std::make_unique<UpstreamConn>(ioc_);
    error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host_, ec);
    unsigned short port = 0;
    const auto [end, perr] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    if (!ec && perr == std::errc() && end == port_.data() + port_.size()) {
      conn_->socket.async_connect(tcp::endpoint(ip, port), [self = shared_from_this()](
                                                               error_code ec) { self->OnConnect(ec); });
      return;
    }
    if (!resolver_) resolver_.emplace(ioc_);
    resolver_->async_resolve(
        host_, port_,
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
          if (ec) {
            self->Fail(
                base::Errorf("dial tcp %s: lookup %s: %s", self->addr_, self->host_, ec.message()));
            return;
          }
          asio::async_connect(self->conn_->socket, results,
                              [self](error_code ec, const tcp::endpoint&) { self->OnConnect(ec); });
        });
  }

  void OnConnect(error_code ec) {
    if (ec) {
      Fail(base::Errorf("dial tcp %s: connect: %s", addr_, ec.message()));
      return;
    }
    conn_->socket.set_option(tcp::no_delay(true), ec);
    Write();
  }

  // The head and the body go out in one gather write: the body is not copied behind the head.
  void Write() {
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(request_head_),
                                                     asio::buffer(request_body_)};
    asio::async_write(conn_->socket, parts, [self = shared_from_this()](error_code ec, size_t n) {
      self->bytes_written_ += n;
      if (ec) {
        self->Fail(NetError("write", self->addr_, ec));
        return;
      }
      self->NewParser();
      self->ReadMore();
    });
  }

  void NewParser() {
    parser_.emplace(
        static_cast<uint32_t>(std::min<size_t>(options_.max_response_header_bytes, UINT32_MAX)),
        method_ == "HEAD");
    resp_ = HeldResponse();
  }

  void ReadMore() {
    UpstreamConn& c = *conn_;
    if (end_ == c.buf_size) {
      if (begin_ > 0) {
        std::memmove(c.buf.get(), c.buf.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        // Grows only for a large head or chunk line, which the parser bounds.
        const size_t size = std::max<size_t>(kReadBuffer, c.buf_size * 2);
        auto grown = std::make_unique_for_overwrite<char[]>(size);
        if (end_ > 0) std::memcpy(grown.get(), c.buf.get(), end_);
        c.buf = std::move(grown);
        c.buf_size = size;
      }
    }
    c.socket.async_read_some(
        asio::buffer(c.buf.get() + end_, c.buf_size - end_),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  std::string_view Pending() const {
    return std::string_view(conn_->buf.get() + begin_, end_ - begin_);
  }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  void OnRead(error_code ec, size_t n) {
    end_ += n;
    if (n > 0) received_any_ = true;
    const bool eof = ec == asio::error::eof;
    if (ec && !eof) {
      Fail(NetError("read", addr_, ec));
      return;
    }
    if (base::Error err = Parse(eof)) Fail(err);
  }

  // Parses what has arrived; reads more, or completes. An error fails the exchange.
  base::Error Parse(bool eof) {
    int version = 11;
    while (!parser_->head_done()) {
      if (!Pending().empty()) {
        KIV_ASSIGN_OR_RETURN(
            size_t used, parser_->ParseHead(Pending(), &resp_.status_code, &resp_.status, &version,
                                            &resp_.header));
        Consume(used);
      }
      if (!parser_->head_done()) {
        if (eof) return parser_->End();  // fails: there is no reply yet
        ReadMore();
        return base::Error();
      }
      if (resp_.status_code < 200) {
        // Informational replies are skipped; a switch of protocols was not asked for.
        if (resp_.status_code == 101) return base::New("http: unexpected 101 from upstream");
        NewParser();
        continue;
      }
      std::string status = std::to_string(resp_.status_code);
      status += ' ';
      status += resp_.status;
      resp_.status = std::move(status);
      if (parser_->chunked()) {
        resp_.header.Del("Transfer-Encoding");
        resp_.header.Del("Content-Length");
      }
    }
    while (!parser_->done()) {
      const std::string_view pending = Pending();
      if (!pending.empty()) {
        // The body bytes parsed from `pending` are never more than it holds.
        const size_t old = resp_.body.size();
        resp_.body.resize(old + pending.size());
        size_t written = 0;
        base::Result<size_t> used = parser_->ParseBody(
            pending, std::span<char>(resp_.body.data() + old, pending.size()), &written);
        resp_.body.resize(old + written);
        if (!used.ok()) return used.error();
        Consume(*used);
        if (resp_.body.size() > options_.max_body_bytes) return ErrResponseTooLarge();
        if (*used > 0 || written > 0) continue;
      }
      if (eof) {
        // Fine only for a body that the end of the connection delimits.
        KIV_RETURN_IF_ERROR(parser_->End());
        if (!parser_->done()) return base::New("unexpected EOF");
        break;
      }
      ReadMore();
      return base::Error();
    }
    Succeed(eof);
    return base::Error();
  }

  void Succeed(bool eof) {
    if (!eof && parser_->keep_alive() && !close_after_ && Pending().empty()) {
      if (conn_->buf_size > kReadBuffer) {
        conn_->buf.reset();
        conn_->buf_size = 0;
      }
      pool_.Put(addr_, std::move(conn_), options_.idle_timeout, options_.max_idle_per_host);
    }
    conn_.reset();
    Complete(std::move(resp_));
  }

  void Fail(base::Error err) {
    if (finished_) return;
    if (expired_) {
      Complete(base::DeadlineExceeded());
      return;
    }
    if (ctx_.Done()) {
      Complete(ctx_.Err());
      return;
    }
    // A pooled connection the upstream closed before answering: once more on a fresh one, when
    // the client's rule allows it.
    if (reused_ && !received_any_ && attempt_ == 0 &&
        MayRetryOnFreshConnection(method_, bytes_written_ > 0)) {
      ++attempt_;
      Connect(false);
      return;
    }
    Complete(std::move(err));
  }

  void Complete(base::Result<HeldResponse> result) {
    finished_ = true;
    if (deadlines_ != nullptr) deadlines_->Remove(*this);
    if (stop_) stop_();
    stop_ = nullptr;
    error_code ec;
    if (conn_) conn_->socket.close(ec);
    HeldResponseCallback done = std::move(done_);
    done(std::move(result));
  }

  asio::io_context& ioc_;
  UpstreamPool& pool_;
  const AsyncExchangeOptions options_;
  const base::Context ctx_;
  const std::string method_;
  const std::string host_;
  const std::string port_;
  const bool close_after_;
  HeldResponseCallback done_;
  const std::string request_head_;
  const std::string request_body_;
  std::string addr_;  // "host:port", also the key of the pooled connections
  std::optional<tcp::resolver> resolver_;  // only for a host name
  ExchangeDeadlines* deadlines_ = nullptr;  // with a time limit
  base::StopFunc stop_;
  std::unique_ptr<UpstreamConn> conn_;
  bool reused_ = false;
  int attempt_ = 0;
  bool received_any_ = false;
  bool expired_ = false;
  uint64_t bytes_written_ = 0;
  bool finished_ = false;
  size_t begin_ = 0;  // conn_->buf[begin_, end_) waits to be parsed
  size_t end_ = 0;
  std::optional<ResponseParser> parser_;
  HeldResponse resp_;
};

}  // namespace

const base::Error& ErrResponseTooLarge() {
  static const base::Error err = base::New("http: response body too large");
  return err;
}

void AsyncRoundTrip(asio::io_context& ioc, const Request& req, std::string body,
                    const AsyncExchangeOptions& options, HeldResponseCallback done) {
  std::make_shared<Exchange>(ioc, req, std::move(body), options, std::move(done))->Start();
}

}  // namespace http
