// The HTTP/1.1 server on Boost.Asio and Beast's request parser.
//
// Threads: `io_threads` io_contexts, each run by one thread; a connection lives on one of them and
// all its socket work happens there, so a connection needs no lock. Handlers run on the handler
// pool and talk to their connection only by posting to its io_context; when they must wait (a
// flush, a large body, a hijacked stream) they block on a small Waiter.
//
// One connection's cycle: wait for the first byte of a request (idle limit) → read and parse the
// whole request (read limit) → run the handler while a background read watches for the client
// leaving (no limit) → write the response → again, or close.

#include "libs/http/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <map>
#include <cstring>
#include <thread>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/base/format.h"
#include "libs/base/strconv.h"
#include "libs/http/handler_pool.h"
#include "libs/http/sniff.h"
#include "libs/http/status.h"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Body bytes a handler may write before the response head goes out with chunked framing.
constexpr size_t kBufferBeforeChunking = 32 * 1024;
// The longest unfinished line the parser may leave waiting in the body: a chunk-size line with
// its extensions.
constexpr size_t kMaxChunkLine = 4096;

// A one-shot rendezvous between a handler thread and an io thread.
class Waiter {
 public:
  void Set(error_code ec, size_t n = 0) {
    std::lock_guard lock(mu_);
    ec_ = ec;
    n_ = n;
    done_ = true;
    cv_.notify_all();
  }
  std::pair<error_code, size_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return {ec_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  error_code ec_;
  size_t n_ = 0;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, computed once a second per thread.
const std::string& DateText() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Go-like text of a socket error: the system's text with a lower-case first letter.
std::string ErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string Endpoint(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// What the server keeps of each connection, so that shutdown can close idle ones and wait for the
// rest.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Called on any thread; the connection closes itself on its own thread when idle.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
};

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)) {
    if (options_.read_header_timeout.count() == 0) {
      options_.read_header_timeout = options_.read_timeout;
    }
    if (options_.idle_timeout.count() == 0) options_.idle_timeout = options_.read_timeout;
    int threads = options_.io_threads;
    if (threads <= 0) {
      unsigned cores = std::thread::hardware_concurrency();
      threads = static_cast<int>(std::clamp(cores / 2, 1u, 4u));
    }
    for (int i = 0; i < threads; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    shutdown_ctx_ = ctx;
    cancel_shutdown_ = cancel;
  }

  ~Impl() = default;

  const ServerOptions& options() const { return options_; }
  const base::Context& shutdown_context() const { return shutdown_ctx_; }

  void LogError(const std::string& line) const {
    if (options_.error_log) {
      options_.error_log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  bool shutting_down() const { return shutting_down_.load(std::memory_order_relaxed); }

  base::Result<int> Listen();
  base::Error Serve(std::shared_ptr<asio::ssl::context> tls);
  base::Result<std::shared_ptr<asio::ssl::context>> MakeTLSContext(const std::string& cert_file,
                                                                   const std::string& key_file);
  base::Error Shutdown(const base::Context& ctx);
  base::Error Close();
  // Marks the server closed and closes the listener on its I/O thread; mu_ must be held.
  void StopAccepting();
  int port() const { return port_.load(); }

  // Connection tracking, for the lifetime of each connection object. A tracked connection counts
  // as active for Shutdown until it is destroyed or Released (hijacked). Track returns false when
  // the server is closing and the connection must not start.
  bool Track(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    conns_[c.get()] = Tracked{c, true};
    return true;
  }
  void Release(ConnBase* c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c);
    if (it != conns_.end()) it->second.active = false;
    cv_.notify_all();
  }
  void Untrack(ConnBase* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    cv_.notify_all();
  }

  // Closes everything, waits until every connection object is gone and ends the io threads.
  void Destroy();

  ThreadPool& pool() const { return options_.pool != nullptr ? *options_.pool : HandlerPool(); }

 private:
  struct Tracked {
    std::weak_ptr<ConnBase> conn;
    bool active;  // counts as active for Shutdown
  };

  // Strong references to every connection still alive, taken under mu_. The caller drops them
  // after unlocking: the last reference may be the one that destroys a connection, whose
  // destructor takes mu_ to untrack itself.
  std::vector<std::shared_ptr<ConnBase>> LiveConns();

  void Accept(std::shared_ptr<asio::ssl::context> tls);
  void StartThreads();
  void StopThreads();

  ServerOptions options_;
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<std::thread> threads_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_timer_;  // the back-off after a failed accept
  std::chrono::milliseconds accept_delay_{0};
  size_t next_ioc_ = 0;
  std::atomic<int> port_{0};
  std::atomic<bool> shutting_down_{false};
  base::Context shutdown_ctx_;
  base::CancelFunc cancel_shutdown_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<ConnBase*, Tracked> conns_;
  std::string alpn_wire_;             // the ALPN protocol list in wire form
  bool closed_ = false;   // Shutdown or Close was called
  bool serving_ = false;  // a Serve call is running
  base::Error serve_error_;
};

namespace {

// Uniform access to the two stream types.
tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

template <typename Stream>
class Session;

// The ResponseWriter of one request on an HTTP/1.1 connection.
template <typename Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Session<Stream>> session, bool head, bool keep_alive, int proto_minor)
      : session_(std::move(session)), head_(head), keep_alive_(keep_alive),
        proto_minor_(proto_minor) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_ || wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    if (header_.Has("Content-Length")) {
      std::optional<uint64_t> n = base::ParseUint(header_.Get("Content-Length"));
      if (n && *n <= static_cast<uint64_t>(INT64_MAX)) {
        declared_length_ = static_cast<int64_t>(*n);
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  base::Error Write(std::string_view data) override {
    if (hijacked_) return ErrHijacked();
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
    if (base::Error err = Broken()) return err;
    written_ += static_cast<int64_t>(data.size());
    if (declared_length_ >= 0 && written_ > declared_length_) {
      static const base::Error err = base::New("http: wrote more than the declared Content-Length");
      return err;
    }
    if (head_) return base::Error();
    out_.append(data);
    if (out_.size() >= kBufferBeforeChunking) return Send(false);
    return base::Error();
  }

  base::Error Flush() override {
    if (hijacked_) return ErrHijacked();
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (base::Error err = Broken()) return err;
    return Send(false);
  }

  base::Result<std::unique_ptr<Conn>> Hijack() override;

  // After ServeHTTP returned: sends the rest and lets the connection go on. A body shorter than
  // its declared Content-Length goes out as it is and the connection closes, so the client sees
  // the response cut short instead of taking the next one for the rest of its body.
  void Finish() {
    if (hijacked_) return;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (Broken()) {
      session_->RequestDone(false);
      return;
    }
    if (declared_length_ >= 0 && !head_ && BodyAllowedForStatus(status_) &&
        written_ < declared_length_) {
      keep_alive_ = false;
    }
    std::string bytes = Frame(true);
    if (keep_alive_ && session_->FinishDirectly(bytes)) return;
    session_->PostWrite(std::move(bytes), nullptr, true, keep_alive_);
  }

  // Marks the writer broken after the handler failed; called on the handler's thread.
  void Break(base::Error err) { broken_ = std::move(err); }

  void Abort() override {
    if (hijacked_ || broken_) return;
    static const base::Error err = base::New("http: response aborted");
    broken_ = err;
  }

 private:
  // The writer's own failure, or the connection's (closed by the client, a limit or the server).
  base::Error Broken() const {
    if (broken_) return broken_;
    if (session_->closed()) {
      static const base::Error err = base::New("http: connection closed");
      return err;
    }
    return base::Error();
  }

  // Sends the head (once) and the buffered body, and waits until it is written.
  base::Error Send(bool final) {
    std::string bytes = Frame(final);
    if (bytes.empty()) return base::Error();
    Waiter waiter;
    session_->PostWrite(std::move(bytes), &waiter, false, keep_alive_);
    auto [ec, n] = waiter.Wait();
    if (ec) {
      broken_ = base::New(ErrorText(ec));
      return broken_;
    }
    return base::Error();
  }

  // The bytes to send now: the head when not yet sent, then the buffered body in its framing.
  std::string Frame(bool final) {
    std::string bytes;
    if (!head_sent_) {
      head_sent_ = true;
      bytes = Head(final);
    }
    if (chunked_) {
      if (!out_.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", out_.size());
        bytes += size;
        bytes += out_;
        bytes += "\r\n";
      }
      if (final) bytes += "0\r\n\r\n";
    } else {
      bytes += out_;
    }
    out_.clear();
    return bytes;
  }

  std::string Head(bool final) {
    const bool body_allowed = BodyAllowedForStatus(status_);
    if (body_allowed && !header_.Has("Content-Type") && !head_ && !out_.empty() &&
        !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Type", DetectContentType(out_));
    }
    bool has_length = header_.Has("Content-Length");
    std::string extra;
    if (body_allowed && !has_length && status_ != kStatusSwitchingProtocols) {
      if (final && (!head_ || written_ > 0)) {
        extra += "Content-Length: " + std::to_string(written_) + "\r\n";
      } else if (!head_ && !final) {
        if (proto_minor_ >= 1) {
          chunked_ = true;
          extra += "Transfer-Encoding: chunked\r\n";
        } else {
          keep_alive_ = false;  // the end of the body is the end of the connection
        }
      }
    }
    if (!body_allowed) header_.Del("Content-Length");
    if (session_->server_shutting_down()) keep_alive_ = false;
    if (!keep_alive_ && proto_minor_ >= 1) {
      header_.Set("Connection", "close");
    } else if (keep_alive_ && proto_minor_ == 0) {
      header_.Set("Connection", "keep-alive");
    }
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    head += StatusText(status_).empty() ? "status code " + std::to_string(status_)
                                        : std::string(StatusText(status_));
    head += "\r\n";
    for (const auto& [key, values] : header_) {
      for (const std::string& v : values) {
        head += key;
        head += ": ";
        // A line break in a value would start a header of its own; Go replaces them by spaces.
        for (char c : v) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
        head += "\r\n";
      }
    }
    if (!header_.Has("Date")) head += "Date: " + DateText() + "\r\n";
    head += extra;
    head += "\r\n";
    return head;
  }

  const std::shared_ptr<Session<Stream>> session_;
  const bool head_;
  bool keep_alive_;
  const int proto_minor_;
  Header header_;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  int status_ = kStatusOK;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string out_;
  base::Error broken_;
};

// The byte stream of a hijacked connection (or one handed to a NextProto function). Each call
// posts its operation to the connection's io thread and waits for it.
template <typename Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<Session<Stream>> session) : session_(std::move(session)) {}
  ~StreamConn() override { Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    Waiter waiter;
    session_->PostRawRead(buf, &waiter);
    auto [ec, n] = waiter.Wait();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return size_t{0};
    if (ec) return base::New(ErrorText(ec));
    return n;
  }

  base::Error Write(std::string_view data) override {
    if (data.empty()) return base::Error();
    Waiter waiter;
    session_->PostWrite(std::string(data), &waiter, false, true);
    auto [ec, n] = waiter.Wait();
    if (ec) return base::New(ErrorText(ec));
    return base::Error();
  }

  void CloseWrite() override { session_->PostCloseWrite(); }
  void Close() override {
    if (!closed_.exchange(true)) session_->PostClose();
  }
  std::string RemoteAddr() const override { return session_->remote_addr(); }

 private:
  const std::shared_ptr<Session<Stream>> session_;
  std::atomic<bool> closed_{false};
};

template <typename Stream>
class Session final : public ConnBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Args>
  Session(std::shared_ptr<Server::Impl> server, asio::io_context& ioc, Args&&... stream_args)
      : server_(std::move(server)), ioc_(ioc), stream_(std::forward<Args>(stream_args)...),
        timer_(ioc), write_timer_(ioc), accepted_at_(Clock::now()) {}

  ~Session() override { server_->Untrack(this); }

  // True once the socket is closed; any thread.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Starts the connection on its io thread; the server tracks it from the accept on.
  void Start() {
    remote_addr_ = Endpoint(Lowest(stream_));
    error_code ec;
    Lowest(stream_).set_option(tcp::no_delay(true), ec);
    Lowest(stream_).non_blocking(true, ec);
    if constexpr (std::is_same_v<Stream, tcp::socket>) fd_ = stream_.native_handle();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      NextRequest();
    } else {
      Handshake();
    }
  }

  // The server calls these with a strong reference it took while listing its connections.
  void CloseIfIdle() override {
    asio::post(ioc_, [self = this->shared_from_this()] { self->CloseWhenIdle(); });
  }
  void CloseNow() override {
    asio::post(ioc_, [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  bool server_shutting_down() const { return server_->shutting_down(); }
  const std::string& remote_addr() const { return remote_addr_; }

  // ---- the direct finish (plain sockets) ----
  //
  // Most responses fit the socket buffer at once. Then the handler's thread sends the last bytes
  // itself and leaves the connection to the background read, which already waits for the next
  // request: no hand-back to the io thread, whose wake-up costs more than the whole request.
  // `handling_` says who moves on: the io thread when it sees kFinished, the handler's thread
  // (by posting) when it finds the io thread parked.

  // Called on the handler's thread with the final bytes of a keep-alive response; false when
  // they must go the normal way (TLS, a write in flight, a full socket buffer).
  bool FinishDirectly(const std::string& bytes) {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      return false;
    } else {
      if (io_writing_.load() || fd_ < 0) return false;
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 || static_cast<size_t>(n) != bytes.size()) {
        if (n > 0) {
          // Partly sent: the rest goes the normal way.
          PostWrite(bytes.substr(static_cast<size_t>(n)), nullptr, true, true);
          return true;
        }
        return false;
      }
      request_cancel_();  // the handler has returned: its context ends
      finished_at_.store(Clock::now().time_since_epoch().count());
      int expected = kRunning;
      if (!handling_.compare_exchange_strong(expected, kFinished)) {
        RequestDone(true);  // the io thread saw the client's next bytes (or its end) and waits
      } else if (server_->shutting_down()) {
        CloseIfIdle();  // the shutdown may have looked at this connection before it was idle
      }
      return true;
    }
  }

  // ---- called from handler threads ----

  // Queues bytes for the client. `waiter`, when given, is told when they are written; `final`
  // marks the end of the response (then `keep_alive` says whether the connection goes on).
  void PostWrite(std::string bytes, Waiter* waiter, bool final, bool keep_alive) {
    asio::post(ioc_, [self = this->shared_from_this(), bytes = std::move(bytes), waiter, final,
                      keep_alive]() mutable {
      self->QueueWrite(std::move(bytes), waiter, final, keep_alive);
    });
  }

  void RequestDone(bool keep_alive) {
    asio::post(ioc_, [self = this->shared_from_this(), keep_alive] {
      self->OnResponseWritten(keep_alive);
    });
  }

  void PostRawRead(std::span<char> buf, Waiter* waiter) {
    asio::post(ioc_, [self = this->shared_from_this(), buf, waiter] { self->RawRead(buf, waiter); });
  }
  void PostCloseWrite() {
    asio::post(ioc_, [self = this->shared_from_this()] {
      error_code ec;
      Lowest(self->stream_).shutdown(tcp::socket::shutdown_send, ec);
    });
  }
  void PostClose() {
    asio::post(ioc_, [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  // Turns the connection into a raw stream that no longer counts for Shutdown (on the handler
  // thread; the io thread sees phase kRaw before it could start another request, because the
  // response never finishes).
  std::unique_ptr<Conn> Detach() {
    Waiter waiter;
    asio::post(ioc_, [self = this->shared_from_this(), &waiter] {
      if (self->phase_ != Phase::kClosed) self->phase_ = Phase::kRaw;
      self->timer_.cancel();
      self->server_->Release(self.get());
      waiter.Set(error_code());
    });
    waiter.Wait();
    return std::make_unique<StreamConn<Stream>>(this->shared_from_this());
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kRaw, kClosing, kClosed };
  // States of `handling_` while phase_ is kHandling.
  static constexpr int kRunning = 0;   // the handler runs (or its response goes the normal way)
  static constexpr int kParked = 1;    // the io thread got bytes or an end and waits for the post
  static constexpr int kFinished = 2;  // the handler's thread sent the whole response itself
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kNewConnectionGrace{5};

  // Shutdown's rule for one connection: an idle one closes now; one just accepted that has not
  // sent anything yet gets a few seconds to send its request first (its timer closes it after).
  void CloseWhenIdle() {
    if (FinishedDirectly() || (phase_ == Phase::kIdle && served_)) {
      CloseSocket();
      return;
    }
    if (phase_ != Phase::kIdle) return;
    auto grace = accepted_at_ + kNewConnectionGrace - Clock::now();
    if (grace <= Clock::duration::zero()) {
      CloseSocket();
    } else {
      Arm(std::chrono::duration_cast<std::chrono::nanoseconds>(grace));
    }
  }

  // On the io thread: the response was finished directly and the connection is idle.
  bool FinishedDirectly() const {
    return phase_ == Phase::kHandling && handling_.load() == kFinished;
  }

  // ---- TLS ----

  void Handshake() {
    Arm(server_->options().read_timeout);
    phase_ = Phase::kReading;
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](error_code ec) {
                              self->OnHandshake(ec);
                            });
  }

  void OnHandshake(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      server_->LogError(base::Sprintf("http: TLS handshake error from %s: %s", remote_addr_,
                                      ErrorText(ec)));
      CloseSocket();
      return;
    }
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      alpn_.assign(reinterpret_cast<const char*>(proto), len);
      auto it = server_->options().next_proto.find(alpn_);
      if (!alpn_.empty() && alpn_ != "http/1.1" && it != server_->options().next_proto.end()) {
        timer_.cancel();
        phase_ = Phase::kRaw;
        NextProtoConn npc;
        npc.conn = std::make_unique<StreamConn<Stream>>(this->shared_from_this());
        npc.handler = server_->options().handler;
        npc.remote_addr = remote_addr_;
        npc.shutdown = server_->shutdown_context();
        npc.error_log = [server = server_](std::string_view line) {
          server->LogError(std::string(line));
        };
        npc.pool = &server_->pool();
        auto holder = std::make_shared<NextProtoConn>(std::move(npc));
        // No thread for it: dropping the stream closes the connection.
        if (!server_->pool().Spawn([f = it->second, holder] { f(std::move(*holder)); })) {
          server_->LogError(base::Sprintf("http: no thread for a %s connection from %s", alpn_,
                                          remote_addr_));
        }
        return;
      }
    }
    NextRequest();
  }

  // ---- reading requests ----

  void NextRequest() {
    if (server_->shutting_down() && in_.empty() && served_) {
      CloseSocket();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(server_->options().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(server_->options().max_body_bytes);
    parser_->eager(true);
    sent_continue_ = false;
    checked_framing_ = false;
    if (in_.empty()) {
      phase_ = Phase::kIdle;
      if (in_.capacity() > 0) std::string().swap(in_);  // idle connections hold no buffer
      Arm(server_->options().idle_timeout);
      if (server_->shutting_down()) CloseWhenIdle();  // a new connection: its grace period
      ReadMore();
    } else {
      BeginReading();
      Parse();
    }
  }

  void BeginReading() {
    phase_ = Phase::kReading;
    Arm(server_->options().read_timeout);
  }

  void Arm(std::chrono::nanoseconds limit) {
    if (limit.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return;  // re-armed or cancelled
      self->OnTimer();
    });
  }

  void OnTimer() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kReading) {
      CloseSocket();
      return;
    }
    if (phase_ != Phase::kHandling) return;
    // While a handler runs there is no limit; after a direct finish the idle limit counts from
    // the moment the response went out.
    const auto idle = server_->options().idle_timeout;
    if (handling_.load() == kFinished) {
      auto since = Clock::now() - Clock::time_point(Clock::duration(finished_at_.load()));
      if (since >= idle) {
        CloseSocket();
        return;
      }
      Arm(std::chrono::duration_cast<std::chrono::nanoseconds>(idle - since));
      return;
    }
    Arm(idle);
  }

  // Reads whatever arrives into in_, then continues in OnRead. At most one read is in flight.
  // Plain sockets read in a loop: when OnRead asks for more while the loop runs, the loop goes
  // round again instead of recursing, so a long body arriving at once costs no stack.
  void ReadMore() {
    if (read_pending_ || phase_ == Phase::kClosed) return;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (in_read_loop_) {
        read_again_ = true;
        return;
      }
      in_read_loop_ = true;
      bool would_block = false;
      do {
        read_again_ = false;
        would_block = !TryRead();
      } while (!would_block && read_again_ && phase_ != Phase::kClosed);
      in_read_loop_ = false;
      if (!would_block || phase_ == Phase::kClosed) return;
      // Nothing there yet: wait for readiness with no buffer held while waiting.
      read_pending_ = true;
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
        self->read_pending_ = false;
        if (ec) {
          self->OnRead(ec);
          return;
        }
        self->ReadMore();
      });
    } else {
      read_pending_ = true;
      size_t old = in_.size();
      in_.resize(old + 4096);
      stream_.async_read_some(asio::buffer(in_.data() + old, 4096),
                              [self = this->shared_from_this(), old](error_code ec, size_t n) {
                                self->read_pending_ = false;
                                self->in_.resize(old + n);
                                self->OnRead(ec);
                              });
    }
  }

  // Plain sockets: a non-blocking read into in_. Returns false when nothing was there yet.
  bool TryRead() {
    constexpr size_t kReadSize = 16 * 1024;
    const size_t old = in_.size();
    in_.resize(old + kReadSize);
    error_code ec;
    size_t n = stream_.read_some(asio::buffer(in_.data() + old, kReadSize), ec);
    in_.resize(old + n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    OnRead(ec);
    return true;
  }

  void OnRead(error_code ec) {
    switch (phase_) {
      case Phase::kClosed:
        return;
      case Phase::kClosing:
        // Draining what the client still sends until it closes its side too.
        in_.clear();
        if (ec) {
          CloseSocket();
        } else {
          ReadMore();
        }
        return;
      case Phase::kRaw:
        if (raw_waiter_ != nullptr) DeliverRaw(ec);
        return;
      case Phase::kHandling: {
        // The background read: bytes are the next request; an end or error means the client
        // left.
        if (ec) {
          client_gone_ = true;
          if (cancel_request_) cancel_request_();
        }
        int expected = kRunning;
        if (!handling_.compare_exchange_strong(expected, kParked) && expected == kFinished) {
          OnResponseWritten(true);  // finished directly: go on with what arrived
        }
        return;
      }
      case Phase::kIdle:
        if (ec || in_.empty()) {
          CloseSocket();
          return;
        }
        BeginReading();
        Parse();
        return;
      case Phase::kReading:
        if (ec) {
          CloseSocket();
          return;
        }
        Parse();
        return;
    }
  }

  void Parse() {
    size_t offset = 0;
    while (offset < in_.size()) {
      error_code ec;
      size_t n = 0;
      // Beast's field storage throws for a field too long for it (std::length_error), and any
      // allocation may fail; neither may end the process.
      try {
        n = parser_->put(asio::buffer(in_.data() + offset, in_.size() - offset), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
      } catch (const std::exception&) {
        ec = bhttp::error::bad_value;
      }
      offset += n;
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        Reject(ec);
        return;
      }
      if (!checked_framing_ && parser_->is_header_done()) {
        checked_framing_ = true;
        if (!FramingValid(parser_->get())) {
          RejectWith("400 Bad Request");
          return;
        }
      }
      if (parser_->is_done()) {
        in_.erase(0, offset);
        Dispatch();
        return;
      }
      if (n == 0) break;
    }
    in_.erase(0, offset);
    // What the parser left waiting is an unfinished line: the head (bounded by the header limit)
    // or, in the body, a chunk-size line whose extensions must not grow without end.
    if (parser_->is_header_done() && in_.size() > kMaxChunkLine) {
      RejectWith("400 Bad Request");
      return;
    }
    if (parser_->is_header_done() && !sent_continue_ && !parser_->is_done()) {
      sent_continue_ = true;
      auto expect = parser_->get()[bhttp::field::expect];
      if (base::EqualFoldASCII(expect, "100-continue") && parser_->get().version() >= 11) {
        QueueWrite("HTTP/1.1 100 Continue\r\n\r\n", nullptr, false, true);
      }
    }
    ReadMore();
  }

  // A Transfer-Encoding must end in "chunked"; otherwise the end of the body is unknown and the
  // bytes after the head could be read as a request of their own.
  static bool FramingValid(const bhttp::request<bhttp::string_body>& msg) {
    auto it = msg.find(bhttp::field::transfer_encoding);
    if (it == msg.end()) return true;
    std::string_view te = it->value();
    size_t comma = te.rfind(',');
    std::string_view last = comma == std::string_view::npos ? te : te.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    return base::EqualFoldASCII(last, "chunked");
  }

  // Answers a request that cannot be read and closes.
  void Reject(error_code ec) {
    std::string text = "400 Bad Request";
    if (ec == bhttp::error::header_limit) text = "431 Request Header Fields Too Large";
    if (ec == bhttp::error::body_limit) text = "413 Request Entity Too Large";
    RejectWith(text);
  }

  void RejectWith(const std::string& text) {
    phase_ = Phase::kHandling;
    timer_.cancel();
    in_.clear();
    std::string bytes = "HTTP/1.1 " + text +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                        text;
    QueueWrite(std::move(bytes), nullptr, true, false);
  }

  void Dispatch() {
    auto& msg = parser_->get();
    Request r;
    r.method = std::string(msg.method_string());
    r.request_uri = std::string(msg.target());
    base::Result<URL> url = ParseRequestURI(r.request_uri);
    if (!url.ok() || HasControlByte(url->path)) {
      RejectWith("400 Bad Request");
      return;
    }
    r.url = std::move(url).value();
    r.proto_major = 1;
    r.proto_minor = msg.version() == 10 ? 0 : 1;
    r.proto = r.proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    bool has_host = false;
    for (const auto& field : msg) {
      if (field.name() == bhttp::field::host) {
        if (has_host) {
          RejectWith("400 Bad Request: too many Host headers");
          return;
        }
        has_host = true;
        r.host = std::string(field.value());
        continue;
      }
      r.header.Add(field.name_string(), std::string(field.value()));
    }
    if (!has_host && r.proto_minor == 1) {
      RejectWith("400 Bad Request: missing required Host header");
      return;
    }
    if (r.host.empty()) r.host = r.url.host;
    std::string body = std::move(msg.body());
    r.content_length = static_cast<int64_t>(body.size());
    if (!body.empty()) r.body = MakeStringBody(std::move(body));
    r.remote_addr = remote_addr_;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      r.tls = true;
      r.tls_protocol = alpn_;
    }
    bool keep_alive = parser_->keep_alive() && !server_->shutting_down();
    served_ = true;
    bool head = r.method == "HEAD";
    parser_.reset();

    auto [ctx, cancel] = base::WithCancel(base::Background());
    r.ctx = ctx;
    cancel_request_ = cancel;
    request_cancel_ = cancel;
    client_gone_ = false;
    phase_ = Phase::kHandling;
    // Pipelined bytes already wait: the io thread must be called back to parse them.
    handling_.store(in_.empty() ? kRunning : kParked);
    Arm(server_->options().idle_timeout);  // see OnTimer: no limit on the handler itself
    ReadMore();  // watches for the client leaving while the handler runs

    auto writer = std::make_shared<Writer<Stream>>(this->shared_from_this(), head, keep_alive,
                                                   r.proto_minor);
    const bool accepted =
        server_->pool().Submit([server = server_, writer, r = std::move(r)]() mutable {
          try {
            server->options().handler->ServeHTTP(*writer, r);
          } catch (const std::exception& e) {
            server->LogError(base::Sprintf("http: panic serving %s: %s", r.remote_addr,
                                           std::string(e.what())));
            writer->Break(base::New("http: handler failed"));
          }
          writer->Finish();
        });
    if (!accepted) {
      // Every handler thread is busy and the queue is full: the answer is written from here, the
      // writer never waits for this thread.
      AnswerBusy(*writer);
      writer->Finish();
    }
  }

  // ---- writing ----

  struct PendingWrite {
    std::string bytes;
    Waiter* waiter;
    bool final;
    bool keep_alive;
  };

  void QueueWrite(std::string bytes, Waiter* waiter, bool final, bool keep_alive) {
    if (phase_ == Phase::kClosed) {
      if (waiter != nullptr) waiter->Set(asio::error::broken_pipe);
      return;
    }
    writes_.push_back({std::move(bytes), waiter, final, keep_alive});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (writes_.empty()) {
      writing_ = false;
      io_writing_.store(false);
      write_timer_.cancel();
      return;
    }
    writing_ = true;
    io_writing_.store(true);
    ArmWriteLimit();
    asio::async_write(stream_, asio::buffer(writes_.front().bytes),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        self->OnWritten(ec);
                      });
  }

  // A write that makes no progress for the write limit closes the connection: its waiters fail,
  // the request's Context ends, and a peer that stopped reading holds nothing.
  void ArmWriteLimit() {
    const auto limit = server_->options().write_timeout;
    if (limit.count() <= 0) return;
    write_timer_.expires_after(limit);
    write_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
  }

  void OnWritten(error_code ec) {
    PendingWrite done = std::move(writes_.front());
    writes_.pop_front();
    if (done.waiter != nullptr) done.waiter->Set(ec);
    if (ec) {
      for (PendingWrite& p : writes_) {
        if (p.waiter != nullptr) p.waiter->Set(ec);
      }
      writes_.clear();
      writing_ = false;
      io_writing_.store(false);
      if (cancel_request_) cancel_request_();
      CloseSocket();
      return;
    }
    if (done.final) OnResponseWritten(done.keep_alive);
    WriteNext();
  }

  void OnResponseWritten(bool keep_alive) {
    if (phase_ == Phase::kClosed || phase_ == Phase::kRaw) return;
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    if (!keep_alive || client_gone_ || server_->shutting_down()) {
      CloseGracefully();
      return;
    }
    NextRequest();
  }

  // ---- raw streams ----

  void RawRead(std::span<char> buf, Waiter* waiter) {
    raw_waiter_ = waiter;
    raw_buf_ = buf;
    if (!in_.empty() || phase_ == Phase::kClosed) {
      DeliverRaw(phase_ == Phase::kClosed ? error_code(asio::error::operation_aborted)
                                          : error_code());
      return;
    }
    ReadMore();
  }

  void DeliverRaw(error_code ec) {
    Waiter* waiter = raw_waiter_;
    raw_waiter_ = nullptr;
    if (!in_.empty()) {
      size_t n = std::min(in_.size(), raw_buf_.size());
      std::memcpy(raw_buf_.data(), in_.data(), n);
      in_.erase(0, n);
      waiter->Set(error_code(), n);
      return;
    }
    waiter->Set(ec ? ec : error_code(asio::error::eof), 0);
  }

  // ---- closing ----

  // Sends the end of the stream and closes once the client closed its side (or after a short
  // wait), so that unread bytes from the client cannot make the kernel reset the connection
  // before the client has read the response.
  void CloseGracefully() {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      CloseSocket();
    } else {
      error_code ec;
      stream_.shutdown(tcp::socket::shutdown_send, ec);
      phase_ = Phase::kClosing;
      in_.clear();
      timer_.expires_after(std::chrono::milliseconds(500));
      timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->CloseSocket();
      });
      ReadMore();
    }
  }

  void CloseSocket() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    closed_.store(true, std::memory_order_release);
    timer_.cancel();
    write_timer_.cancel();
    if (cancel_request_) cancel_request_();
    error_code ec;
    Lowest(stream_).close(ec);
    if (raw_waiter_ != nullptr) DeliverRaw(asio::error::operation_aborted);
  }

  const std::shared_ptr<Server::Impl> server_;
  asio::io_context& ioc_;
  Stream stream_;
  asio::steady_timer timer_;
  asio::steady_timer write_timer_;
  std::string remote_addr_;
  std::string alpn_;
  Phase phase_ = Phase::kIdle;
  std::string in_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool sent_continue_ = false;
  bool checked_framing_ = false;  // the head's framing fields were checked
  bool read_pending_ = false;
  bool in_read_loop_ = false;     // ReadMore's loop runs (plain sockets)
  bool read_again_ = false;       // OnRead asked for more while the loop ran
  std::atomic<bool> closed_{false};
  bool client_gone_ = false;
  base::CancelFunc cancel_request_;
  // The same function for the handler's thread (cancel_request_ is the io thread's).
  base::CancelFunc request_cancel_;
  int fd_ = -1;  // the plain socket's descriptor, for the direct finish
  Clock::time_point accepted_at_;
  bool served_ = false;  // a request has been read on this connection
  std::atomic<int> handling_{kRunning};
  std::atomic<Clock::rep> finished_at_{0};
  std::atomic<bool> io_writing_{false};
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  Waiter* raw_waiter_ = nullptr;
  std::span<char> raw_buf_;
};

template <typename Stream>
base::Result<std::unique_ptr<Conn>> Writer<Stream>::Hijack() {
  if (hijacked_) return ErrHijacked();
  if (wrote_header_ && !head_sent_) {
    if (base::Error err = Send(false)) return err;
  }
  hijacked_ = true;
  return session_->Detach();
}

}  // namespace

// ---- Server::Impl ----

base::Result<int> Server::Impl::Listen() {
  std::lock_guard lock(mu_);
  if (acceptor_) return port_.load();
  const std::string& addr = options_.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Errorf("listen tcp %s: address %s: missing port in address", addr, addr);
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*iocs_[0]);
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ec.clear();
      endpoint = tcp::endpoint(tcp::v4(), 0);
      acceptor->close(ec);
      acceptor->open(endpoint.protocol(), ec);
    }
  } else {
    tcp::resolver resolver(*iocs_[0]);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      return base::Errorf("listen tcp %s: lookup %s: %s", addr, host, ErrorText(ec));
    }
    endpoint = *results.begin();
    acceptor->open(endpoint.protocol(), ec);
  }
  char* end = nullptr;
  long port_number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || port_number < 0 || port_number > 65535) {
    return base::Errorf("listen tcp %s: address %s: invalid port", addr, port);
  }
  endpoint.port(static_cast<unsigned short>(port_number));
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return base::Errorf("listen tcp %s: socket: %s", addr, ErrorText(ec));
  acceptor->bind(endpoint, ec);
  if (ec) return base::Errorf("listen tcp %s: bind: %s", addr, ErrorText(ec));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp %s: listen: %s", addr, ErrorText(ec));
  port_ = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  accept_timer_ = std::make_unique<asio::steady_timer>(*iocs_[0]);
  return port_.load();
}

void Server::Impl::StartThreads() {
  for (auto& ioc : iocs_) guards_.push_back(asio::make_work_guard(*ioc));
  for (auto& ioc : iocs_) {
    threads_.emplace_back([this, ioc = ioc.get()] {
      // The last guard: an exception that escaped a connection's own handling is logged, and the
      // thread serves on.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          LogError(base::Sprintf("http: I/O thread: %s", std::string(e.what())));
        }
      }
    });
  }
}

// The threads end once their io_context has no work left.
void Server::Impl::StopThreads() {
  guards_.clear();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Server::Impl::Accept(std::shared_ptr<asio::ssl::context> tls) {
  asio::io_context& target = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_->async_accept(target, [self = shared_from_this(), tls, &target](error_code ec,
                                                                             tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_->is_open()) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        // Temporary (out of descriptors, say): back off from 5 ms up to 1 s, then try again.
        self->accept_delay_ = std::clamp(self->accept_delay_ * 2, std::chrono::milliseconds(5),
                                         std::chrono::milliseconds(1000));
        self->LogError(base::Sprintf("http: Accept error: %s; retrying in %v", ErrorText(ec),
                                     self->accept_delay_));
        self->accept_timer_->expires_after(self->accept_delay_);
        self->accept_timer_->async_wait([self, tls](error_code ec) {
          if (!ec && self->acceptor_->is_open()) self->Accept(tls);
        });
        return;
      }
      std::lock_guard lock(self->mu_);
      self->serve_error_ = base::Errorf("accept tcp: %s", ErrorText(ec));
      self->cv_.notify_all();
      return;
    }
    self->accept_delay_ = std::chrono::milliseconds(0);
    // Tracked here, in accept order, so that a shutdown never misses a connection it accepted.
    auto start = [self, &target](auto session) {
      if (self->Track(session)) asio::post(target, [session] { session->Start(); });
    };
    if (tls) {
      start(std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(self, target,
                                                                      std::move(socket), *tls));
    } else {
      start(std::make_shared<Session<tcp::socket>>(self, target, std::move(socket)));
    }
    self->Accept(tls);
  });
}

base::Error Server::Impl::Serve(std::shared_ptr<asio::ssl::context> tls) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrServerClosed();
    if (serving_) return base::New("http: Server is already serving");
  }
  base::Result<int> port = Listen();
  if (!port.ok()) return port.error();
  std::unique_lock lock(mu_);
  if (closed_) return ErrServerClosed();
  serving_ = true;
  StartThreads();
  asio::post(*iocs_[0], [self = shared_from_this(), tls] { self->Accept(tls); });
  cv_.wait(lock, [this] { return closed_ || serve_error_; });
  serving_ = false;
  if (closed_) return ErrServerClosed();
  base::Error err = serve_error_;
  lock.unlock();
  Close();
  return err;
}

base::Result<std::shared_ptr<asio::ssl::context>> Server::Impl::MakeTLSContext(
    const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* native = options_.tls.context ? options_.tls.context.get()
                                         : SSL_CTX_new(TLS_server_method());
  if (native == nullptr) return base::New("tls: cannot create context");
  if (options_.tls.context) SSL_CTX_up_ref(native);
  auto ctx = std::make_shared<asio::ssl::context>(native);  // takes the reference
  int min = options_.tls.min_version == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_get_min_proto_version(native) < min) SSL_CTX_set_min_proto_version(native, min);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return base::Errorf("open %s: cannot load certificate chain", cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return base::Errorf("tls: cannot load private key %s matching the certificate", key_file);
  }
  // ALPN: the first of the server's protocols that the client offers.
  alpn_wire_.clear();
  for (const std::string& p : options_.tls.next_protos) {
    alpn_wire_.push_back(static_cast<char>(p.size()));
    alpn_wire_ += p;
  }
  SSL_CTX_set_alpn_select_cb(
      native,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void* arg) -> int {
        const std::string& wire = *static_cast<const std::string*>(arg);
        for (size_t i = 0; i < wire.size(); i += 1 + static_cast<unsigned char>(wire[i])) {
          std::string_view ours(wire.data() + i + 1, static_cast<unsigned char>(wire[i]));
          for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
            std::string_view theirs(reinterpret_cast<const char*>(in + j + 1), in[j]);
            if (ours == theirs) {
              *out = in + j + 1;
              *outlen = in[j];
              return SSL_TLSEXT_ERR_OK;
            }
          }
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      &alpn_wire_);
  return ctx;
}

void Server::Impl::StopAccepting() {
  closed_ = true;
  shutting_down_ = true;
  cancel_shutdown_();
  if (acceptor_) {
    asio::post(*iocs_[0], [self = shared_from_this()] {
      error_code ec;
      self->acceptor_->close(ec);
      self->accept_timer_->cancel();
    });
  }
}

std::vector<std::shared_ptr<ConnBase>> Server::Impl::LiveConns() {
  std::vector<std::shared_ptr<ConnBase>> live;
  live.reserve(conns_.size());
  for (auto& [c, tracked] : conns_) {
    if (auto strong = tracked.conn.lock()) live.push_back(std::move(strong));
  }
  return live;
}

base::Error Server::Impl::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(mu_);
    StopAccepting();
    cv_.notify_all();
    live = LiveConns();
  }
  for (const auto& c : live) c->CloseIfIdle();
  live.clear();
  // Connections finish their request and close themselves (keep-alive is off from now on); each
  // one that ends wakes this wait.
  base::StopFunc stop = ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  auto none_active = [this] {
    for (auto& [c, tracked] : conns_) {
      if (tracked.active) return false;
    }
    return true;
  };
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return none_active() || ctx.Done(); });
  bool done = none_active();
  lock.unlock();
  stop();
  return done ? base::Error() : ctx.Err();
}

base::Error Server::Impl::Close() {
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(mu_);
    StopAccepting();
    cv_.notify_all();
    live = LiveConns();
  }
  for (const auto& c : live) c->CloseNow();
  return base::Error();
}

void Server::Impl::Destroy() {
  Close();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return conns_.empty(); });
  }
  StopThreads();
  // Handlers still queued (never run when no thread served) hold this object; destroying the
  // contexts drops them.
  accept_timer_.reset();
  acceptor_.reset();
  iocs_.clear();
}

// ---- Server ----

const base::Error& ErrServerClosed() {
  static const base::Error err = base::New("http: Server closed");
  return err;
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { impl_->Destroy(); }

base::Result<int> Server::Listen() { return impl_->Listen(); }

base::Error Server::Serve() { return impl_->Serve(nullptr); }

base::Error Server::ServeTLS(const std::string& cert_file, const std::string& key_file) {
  base::Result<std::shared_ptr<asio::ssl::context>> tls =
      impl_->MakeTLSContext(cert_file, key_file);
  if (!tls.ok()) return tls.error();
  return impl_->Serve(std::move(tls).value());
}

base::Error Server::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }

base::Error Server::Close() { return impl_->Close(); }

int Server::Port() const { return impl_->port(); }

}  // namespace http
