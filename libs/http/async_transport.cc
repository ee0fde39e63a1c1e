#include "libs/http/async_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "libs/base/format.h"
#include "libs/http/client_request.h"
#include "libs/http/response_parser.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The idle upstream connections of one io_context. Only the thread running it touches them; the
// io_context shuts the service down, closing them, before its socket machinery goes.
class UpstreamPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit UpstreamPool(asio::execution_context& owner) : service(owner) {}

  // An idle connection to `key` that is still open and silent, or nothing.
  std::optional<tcp::socket> Take(const std::string& key, std::chrono::nanoseconds max_idle) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    std::deque<Idle>& list = it->second;
    const Clock::time_point now = Clock::now();
    while (!list.empty()) {
      Idle idle = std::move(list.back());
      list.pop_back();
      if (now - idle.since < max_idle && Silent(idle.socket)) return std::move(idle.socket);
    }
    return std::nullopt;
  }

  void Put(const std::string& key, tcp::socket socket, std::chrono::nanoseconds max_idle,
           size_t max_per_host) {
    std::deque<Idle>& list = idle_[key];
    const Clock::time_point now = Clock::now();
    while (!list.empty() && (now - list.front().since >= max_idle || list.size() >= max_per_host)) {
      list.pop_front();
    }
    list.push_back(Idle{std::move(socket), now});
  }

 private:
  struct Idle {
    tcp::socket socket;
    Clock::time_point since;
  };

  // An idle connection has nothing to read: readable means closed by the peer or stray bytes.
  static bool Silent(tcp::socket& s) {
    char byte;
    const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void shutdown() override { idle_.clear(); }

  std::map<std::string, std::deque<Idle>> idle_;
};

base::Error NetError(std::string_view op, const std::string& addr, const error_code& ec) {
  return base::Errorf("%s tcp %s: %s", op, addr, ec.message());
}

class Exchange final : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& ioc, const Request& req, std::string body,
           const AsyncExchangeOptions& options, HeldResponseCallback done)
      : ioc_(ioc),
        pool_(asio::use_service<UpstreamPool>(ioc)),
        resolver_(ioc),
        options_(options),
        ctx_(req.ctx),
        method_(req.method),
        host_(req.url.Hostname()),
        port_(req.url.Port().empty() ? "80" : req.url.Port()),
        close_after_(HasToken(req.header, "Connection", "close")),
        done_(std::move(done)) {
    key_ = "http://" + host_ + ":" + port_;
    addr_ = host_ + ":" + port_;
    request_ = RequestHead(req, body.size()) + body;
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
    Connect(true);
  }

 private:
  void Cancel() {
    if (finished_) return;
    error_code ec;
    resolver_.cancel();
    if (socket_) socket_->close(ec);  // pending operations end with operation_aborted
  }

  void Connect(bool may_reuse) {
    begin_ = end_ = 0;
    received_any_ = false;
    bytes_written_ = 0;
    socket_.reset();
    if (may_reuse) socket_ = pool_.Take(key_, options_.idle_timeout);
    reused_ = socket_.has_value();
    if (reused_) {
      Write();
      return;
    }
    socket_.emplace(ioc_);
    error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host_, ec);
    if (!ec) {
      socket_->async_connect(tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port_))),
                             [self = shared_from_this()](error_code ec) { self->OnConnect(ec); });
      return;
    }
    resolver_.async_resolve(
        host_, port_,
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
          if (ec) {
            self->Fail(
                base::Errorf("dial tcp %s: lookup %s: %s", self->addr_, self->host_, ec.message()));
            return;
          }
          asio::async_connect(*self->socket_, results,
                              [self](error_code ec, const tcp::endpoint&) { self->OnConnect(ec); });
        });
  }

  void OnConnect(error_code ec) {
    if (ec) {
      Fail(base::Errorf("dial tcp %s: connect: %s", addr_, ec.message()));
      return;
    }
    socket_->set_option(tcp::no_delay(true), ec);
    Write();
  }

  void Write() {
    asio::async_write(*socket_, asio::buffer(request_),
                      [self = shared_from_this()](error_code ec, size_t n) {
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
    parser_ = std::make_unique<ResponseParser>(
        static_cast<uint32_t>(std::min<size_t>(options_.max_response_header_bytes, UINT32_MAX)),
        method_ == "HEAD");
    resp_ = HeldResponse();
  }

  void ReadMore() {
    if (end_ == buf_size_) {
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        // Grows only for a large head or chunk line, which the parser bounds.
        const size_t size = std::max<size_t>(16 * 1024, buf_size_ * 2);
        auto grown = std::make_unique_for_overwrite<char[]>(size);
        if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
        buf_ = std::move(grown);
        buf_size_ = size;
      }
    }
    socket_->async_read_some(
        asio::buffer(buf_.get() + end_, buf_size_ - end_),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  std::string_view Pending() const { return std::string_view(buf_.get() + begin_, end_ - begin_); }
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
      resp_.status = std::to_string(resp_.status_code) + " " + resp_.status;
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
      pool_.Put(key_, std::move(*socket_), options_.idle_timeout, options_.max_idle_per_host);
    }
    socket_.reset();
    Complete(std::move(resp_));
  }

  void Fail(base::Error err) {
    if (finished_) return;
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
    if (stop_) stop_();
    stop_ = nullptr;
    error_code ec;
    if (socket_) socket_->close(ec);
    HeldResponseCallback done = std::move(done_);
    done(std::move(result));
  }

  asio::io_context& ioc_;
  UpstreamPool& pool_;
  tcp::resolver resolver_;
  const AsyncExchangeOptions options_;
  const base::Context ctx_;
  const std::string method_;
  const std::string host_;
  const std::string port_;
  const bool close_after_;
  HeldResponseCallback done_;
  std::string key_;
  std::string addr_;
  std::string request_;
  base::StopFunc stop_;
  std::optional<tcp::socket> socket_;
  bool reused_ = false;
  int attempt_ = 0;
  bool received_any_ = false;
  uint64_t bytes_written_ = 0;
  bool finished_ = false;
  std::unique_ptr<char[]> buf_;  // not zeroed: only the bytes read are looked at
  size_t buf_size_ = 0;
  size_t begin_ = 0;  // buf_[begin_, end_) waits to be parsed
  size_t end_ = 0;
  std::unique_ptr<ResponseParser> parser_;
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
