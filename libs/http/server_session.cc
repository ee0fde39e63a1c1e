#include "libs/http/server_session.h"

#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <span>
#include <string>

#include "libs/base/format.h"
#include "libs/http/connection_link.h"
#include "libs/http/link_conn.h"
#include "libs/http/read_poller.h"
#include "libs/http/request_reader.h"
#include "libs/http/server_writer.h"

namespace http {
namespace {

using boost::system::error_code;

IoResult ResultOf(const error_code& ec, size_t n = 0) {
  IoResult r;
  r.n = n;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    r.eof = true;
  } else if (ec) {
    r.error = ErrorText(ec);
  }
  return r;
}

std::string Endpoint(const IoSocket& socket) {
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

// The allocator of the waits that stay pending while a connection is idle (for its next request
// and its time limit): each is allocated at its own size. Asio's default recycles blocks per
// thread, so a long wait would keep whatever larger block it was handed.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

// Requests that handlers serve from the event loop (Handler::ServesAsync), across the process.
// They hold no thread but an upstream socket each, so they are bounded like the requests that wait
// on a thread (the pool's threads plus its queue); past the bound they are answered 503.
class AsyncSlot {
 public:
  static std::shared_ptr<AsyncSlot> Take() {
    static const size_t limit = [] {
      const PoolLimits l = MachinePoolLimits();
      return l.max_threads + l.max_queue;
    }();
    if (in_use_.fetch_add(1) >= limit) {
      in_use_.fetch_sub(1);
      return nullptr;
    }
    return std::make_shared<AsyncSlot>();
  }
  ~AsyncSlot() { in_use_.fetch_sub(1); }

 private:
  static inline std::atomic<size_t> in_use_{0};
};

// Uniform access to the two stream types.
IoSocket& Lowest(IoSocket& s) { return s; }
IoSocket& Lowest(asio::ssl::stream<IoSocket>& s) { return s.next_layer(); }

template <typename Stream>
class Session final : public ConnBase,
                      public ConnectionLink,
                      public ReadPoller::Reader,
                      public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kPlain = std::is_same_v<Stream, IoSocket>;

 public:
  template <typename... Args>
  Session(std::shared_ptr<Server::Impl> server, asio::io_context& ioc, Args&&... stream_args)
      : server_(std::move(server)),
        untrack_{server_.get(), this},
        stream_(std::forward<Args>(stream_args)...),
        timer_(ioc),
        reader_({server_->options().max_header_bytes, server_->options().max_body_bytes}),
        accepted_at_(Clock::now()) {}

  bool closed() const override { return closed_.load(std::memory_order_acquire); }

  // Starts the connection on its io thread; the server tracks it from the accept on.
  void Start() override {
    remote_addr_ = Endpoint(Lowest(stream_));
    error_code ec;
    Lowest(stream_).set_option(tcp::no_delay(true), ec);
    Lowest(stream_).non_blocking(true, ec);
    if constexpr (kPlain) fd_ = stream_.native_handle();
    if constexpr (kPlain) {
      // Registered once with the thread's poller, the socket is waited on with no system call
      // per request. The registration holds the connection until CloseSocket removes it.
      ReadPoller& poller =
          asio::use_service<ReadPoller>(Lowest(stream_).get_executor().context());
      if (poller.Add(fd_, this)) {
        poller_ = &poller;
        polled_self_ = this->shared_from_this();
      }
      NextRequest();
    } else {
      Handshake();
    }
  }

  // The server calls these with a strong reference it took while listing its connections.
  void CloseIfIdle() override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this()] { self->CloseWhenIdle(); });
  }
  void CloseNow() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  std::shared_ptr<ConnBase> Lock() override { return this->weak_from_this().lock(); }

  // The poller saw bytes or an end arrive; they matter only to a read that waits.
  void OnReadable() override {
    if (!read_pending_ || phase_ == Phase::kClosed) return;
    auto self = this->shared_from_this();  // the read may close the connection
    read_pending_ = false;
    ReadMore();
  }

  bool server_shutting_down() const override { return server_->shutting_down(); }
  const std::string& remote_addr() const override { return remote_addr_; }

  // ---- the direct finish (plain sockets) ----
  //
  // Most responses fit the socket buffer at once. Then the handler's thread sends the last bytes
  // itself and leaves the connection to the background read, which already waits for the next
  // request: no hand-back to the io thread, whose wake-up costs more than the whole request.
  // `handling_` says who moves on: the io thread when it sees kFinished, the handler's thread
  // (by posting) when it finds the io thread parked.

  // Called on the handler's thread with the final bytes of a keep-alive response; false when
  // they must go the normal way (TLS, a write in flight, a full socket buffer).
  bool FinishDirectly(const std::string& bytes) override {
    if constexpr (!kPlain) {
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
      // The handler has returned: its context ends. (The I/O thread may call the same function at
      // the same time, which is safe; it replaces it only after this response is done.)
      cancel_request_();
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
  void PostWrite(std::string bytes, Waiter* waiter, bool final, bool keep_alive) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes),
                                        waiter, final, keep_alive]() mutable {
      self->QueueWrite(std::move(bytes), waiter, final, keep_alive);
    });
  }

  void PostFile(int fd, int64_t offset, int64_t length, Waiter* waiter) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), fd, offset, length, waiter] {
                 if (self->phase_ == Phase::kClosed) {
                   ::close(fd);
                   if (waiter != nullptr) waiter->Set(ResultOf(asio::error::broken_pipe));
                   return;
                 }
                 PendingWrite p{std::string(), waiter, false, true};
                 p.file = fd;
                 p.file_offset = offset;
                 p.file_left = length;
                 self->writes_.push_back(std::move(p));
                 if (!self->writing_) self->WriteNext();
               });
  }

  void RequestDone(bool keep_alive) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), keep_alive] {
      self->OnResponseWritten(keep_alive);
    });
  }

  void PostRawRead(std::span<char> buf, Waiter* waiter) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), buf, waiter] { self->RawRead(buf, waiter); });
  }
  void PostCloseWrite() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      error_code ec;
      Lowest(self->stream_).shutdown(IoSocket::shutdown_send, ec);
    });
  }
  void PostClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  // Turns the connection into a raw stream that no longer counts for Shutdown (on the handler
  // thread; the io thread sees phase kRaw before it could start another request, because the
  // response never finishes).
  std::unique_ptr<Conn> Detach() override {
    Waiter waiter;
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), &waiter] {
      if (self->phase_ != Phase::kClosed) self->phase_ = Phase::kRaw;
      self->Disarm();
      self->server_->Release(self.get());
      waiter.Set(IoResult{});
    });
    waiter.Wait();
    return std::make_unique<LinkConn>(this->shared_from_this());
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kRaw, kClosing, kClosed };
  // States of `handling_` while phase_ is kHandling.
  static constexpr int kRunning = 0;   // the handler runs (or its response goes the normal way)
  static constexpr int kParked = 1;    // the io thread got bytes or an end and waits for the post
  static constexpr int kFinished = 2;  // the handler's thread sent the whole response itself
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kNewConnectionGrace{5};
  // How long a closing connection keeps reading what the client still sends.
  static constexpr std::chrono::seconds kLinger{2};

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
    stream_.async_handshake(
        asio::ssl::stream_base::server,
        [self = this->shared_from_this()](error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      server_->LogError(
          base::Sprintf("http: TLS handshake error from %s: %s", remote_addr_, ErrorText(ec)));
      CloseSocket();
      return;
    }
    if constexpr (!kPlain) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      std::string& alpn = tls_.alpn;
      alpn.assign(reinterpret_cast<const char*>(proto), len);
      auto it = server_->options().next_proto.find(alpn);
      if (!alpn.empty() && alpn != "http/1.1" && it != server_->options().next_proto.end()) {
        Disarm();
        phase_ = Phase::kRaw;
        NextProtoConn npc;
        npc.conn = std::make_unique<LinkConn>(this->shared_from_this());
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
          server_->LogError(
              base::Sprintf("http: no thread for a %s connection from %s", alpn, remote_addr_));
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
    reader_.Reset();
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

  // Sets the connection's limit to `limit` from now. The timer itself is moved only when the new
  // limit ends before its pending wake-up; a wake-up that comes before the limit waits again
  // for the rest. So the re-arms of every request cost no cancelled wait and no timer-queue
  // change, only the wake-up once per limit.
  void Arm(std::chrono::nanoseconds limit) {
    if (limit.count() <= 0) {
      Disarm();
      return;
    }
    deadline_ = Clock::now() + limit;
    if (timer_armed_ && timer_.expiry() <= deadline_) return;
    WaitUntilDeadline();
  }

  void WaitUntilDeadline() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(asio::bind_allocator(
        ExactAllocator<void>(), [self = this->shared_from_this()](error_code ec) {
          if (ec) return;  // cancelled, or replaced by an earlier wake-up
          self->timer_armed_ = false;
          if (Clock::now() < self->deadline_) {
            self->WaitUntilDeadline();
            return;
          }
          self->OnTimer();
        }));
  }

  void Disarm() {
    timer_.cancel();
    timer_armed_ = false;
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
    if constexpr (kPlain) {
      if (in_read_loop_) {
        read_again_ = true;
        return;
      }
      in_read_loop_ = true;
      bool would_block = false;
      bool drained = false;
      do {
        read_again_ = false;
        // A read that came back short emptied the socket: waiting for readiness re-arms the
        // edge-triggered poll, which reports bytes that came since, so another read that would
        // only fail is saved.
        would_block = drained || !TryRead(&drained);
      } while (!would_block && read_again_ && phase_ != Phase::kClosed);
      in_read_loop_ = false;
      if (!would_block || phase_ == Phase::kClosed) return;
      // Nothing there yet: wait for readiness with no buffer held while waiting.
      read_pending_ = true;
      if (poller_ != nullptr) return;  // OnReadable goes on
      stream_.async_wait(IoSocket::wait_read,
                         asio::bind_allocator(ExactAllocator<void>(),
                                              [self = this->shared_from_this()](error_code ec) {
                                                self->read_pending_ = false;
                                                if (ec) {
                                                  self->OnRead(ec);
                                                  return;
                                                }
                                                self->ReadMore();
                                              }));
    } else {
      // A buffer of its own: in_ may be parsed, cleared or released while the read is pending.
      read_pending_ = true;
      if (tls_.read.empty()) tls_.read.resize(4096);
      stream_.async_read_some(asio::buffer(tls_.read),
                              [self = this->shared_from_this()](error_code ec, size_t n) {
                                self->read_pending_ = false;
                                self->in_.append(self->tls_.read.data(), n);
                                self->OnRead(ec);
                              });
    }
  }

  // Plain sockets: a non-blocking read into in_. Returns false when nothing was there yet. The
  // bytes land in the I/O thread's own buffer first, so an idle connection holds none.
  // `drained` is set when the read took less than it could: nothing more is waiting.
  bool TryRead(bool* drained) {
    thread_local char buffer[16 * 1024];
    error_code ec;
    size_t n = stream_.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    *drained = n < sizeof buffer;
    in_.append(buffer, n);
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
    const RequestReader::Progress p = reader_.Feed(in_);
    in_.erase(0, p.consumed);
    switch (p.state) {
      case RequestReader::State::kFailed:
        RejectWith(reader_.failure());
        return;
      case RequestReader::State::kDone:
        Dispatch();
        return;
      case RequestReader::State::kNeedMore:
        break;
    }
    if (reader_.TakeContinue()) QueueWrite("HTTP/1.1 100 Continue\r\n\r\n", nullptr, false, true);
    ReadMore();
  }

  // Answers a request that cannot be read and closes.
  void RejectWith(std::string_view text) {
    phase_ = Phase::kHandling;
    Disarm();
    in_.clear();
    std::string bytes = "HTTP/1.1 ";
    bytes += text;
    bytes += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    bytes += text;
    QueueWrite(std::move(bytes), nullptr, true, false);
  }

  void Dispatch() {
    Request r;
    bool keep_alive = false;
    if (std::string refused = reader_.Take(&r, &keep_alive); !refused.empty()) {
      RejectWith(refused);
      return;
    }
    r.remote_addr = remote_addr_;
    if constexpr (!kPlain) {
      r.tls = true;
      r.tls_protocol = tls_.alpn;
    }
    keep_alive = keep_alive && !server_->shutting_down();
    served_ = true;
    bool head = r.method == "HEAD";

    auto [ctx, cancel] = base::WithCancel(base::Background());
    r.ctx = ctx;
    cancel_request_ = std::move(cancel);
    client_gone_ = false;
    phase_ = Phase::kHandling;
    // Pipelined bytes already wait: the io thread must be called back to parse them.
    handling_.store(in_.empty() ? kRunning : kParked);
    Arm(server_->options().idle_timeout);  // see OnTimer: no limit on the handler itself
    ReadMore();                            // watches for the client leaving while the handler runs

    const HandlerPtr& handler = server_->options().handler;
    if (handler->ServesAsync(r)) {
      ServeAsync(handler, std::move(r), head, keep_alive);
      return;
    }
    if (handler->AnswersAtOnce(r)) {
      ServerWriter writer(this->shared_from_this(), head, keep_alive, r.proto_minor, true);
      try {
        handler->ServeHTTP(writer, r);
      } catch (const std::exception& e) {
        server_->LogError(
            base::Sprintf("http: panic serving %s: %s", r.remote_addr, std::string(e.what())));
        writer.Break(base::New("http: handler failed"));
      }
      writer.Finish();
      // Sent at once from here: the connection goes idle now, freeing what the request held.
      // (Pipelined bytes would have made the finish go by the queue.)
      if (handling_.load() == kFinished) OnResponseWritten(true);
      return;
    }
    const int proto_minor = r.proto_minor;
    auto writer = std::make_shared<ServerWriter>(this->shared_from_this(), head, keep_alive,
                                                 proto_minor, false);
    const bool accepted =
        server_->pool().Submit([server = server_, writer, r = std::move(r)]() mutable {
          try {
            server->options().handler->ServeHTTP(*writer, r);
          } catch (const std::exception& e) {
            server->LogError(
                base::Sprintf("http: panic serving %s: %s", r.remote_addr, std::string(e.what())));
            writer->Break(base::New("http: handler failed"));
          }
          writer->Finish();
        });
    if (!accepted) {
      // Every handler thread is busy and the queue is full: the answer is written from here.
      ServerWriter busy(this->shared_from_this(), head, keep_alive, proto_minor, true);
      AnswerBusy(busy);
      busy.Finish();
    }
  }

  // A handler that answers later from this thread's event loop: no thread is woken or parked for
  // it. Its answer is written like an at-once handler's; the request's Context (cancelled when the
  // client leaves or the connection closes) ends its work.
  void ServeAsync(const HandlerPtr& handler, Request r, bool head, bool keep_alive) {
    const int proto_minor = r.proto_minor;
    const std::string remote_addr = r.remote_addr;
    std::shared_ptr<AsyncSlot> slot = AsyncSlot::Take();
    if (slot == nullptr) {
      ServerWriter busy(this->shared_from_this(), head, keep_alive, proto_minor, true);
      AnswerBusy(busy);
      busy.Finish();
      return;
    }
    // The slot is given back when the answer has been written (or dropped unwritten).
    auto answer_once = [self = this->shared_from_this(), head, keep_alive, proto_minor, remote_addr,
                        slot = std::move(slot)](Answer answer) {
      ServerWriter writer(self, head, keep_alive, proto_minor, true);
      try {
        answer(writer);
      } catch (const std::exception& e) {
        self->server_->LogError(
            base::Sprintf("http: panic serving %s: %s", remote_addr, std::string(e.what())));
        writer.Break(base::New("http: handler failed"));
      }
      writer.Finish();
    };
    try {
      handler->ServeAsync(Lowest(stream_).get_executor().context(), std::move(r),
                          std::move(answer_once));
    } catch (const std::exception& e) {
      server_->LogError(
          base::Sprintf("http: panic serving %s: %s", remote_addr, std::string(e.what())));
      CloseSocket();
    }
  }

  // ---- writing ----

  struct PendingWrite {
    std::string bytes;
    Waiter* waiter;
    bool final;
    bool keep_alive;
    // A file part instead of bytes (plain sockets): the descriptor is owned and closed here.
    int file = -1;
    int64_t file_offset = 0;
    int64_t file_left = 0;
  };

  void QueueWrite(std::string bytes, Waiter* waiter, bool final, bool keep_alive) {
    if (phase_ == Phase::kClosed) {
      if (waiter != nullptr) waiter->Set(ResultOf(asio::error::broken_pipe));
      return;
    }
    writes_.push_back({std::move(bytes), waiter, final, keep_alive});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (writes_.empty()) {
      writing_ = false;
      io_writing_.store(false);
      if (write_timer_) write_timer_->cancel();
      return;
    }
    writing_ = true;
    io_writing_.store(true);
    ArmWriteLimit();
    if (writes_.front().file >= 0) {
      SendFilePart();
      return;
    }
    asio::async_write(
        stream_, asio::buffer(writes_.front().bytes),
        [self = this->shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  // A write that makes no progress for the write limit closes the connection: its waiters fail,
  // the request's Context ends, and a peer that stopped reading holds nothing.
  void ArmWriteLimit() {
    const auto limit = server_->options().write_timeout;
    if (limit.count() <= 0) return;
    if (!write_timer_) write_timer_ = std::make_unique<IoTimer>(stream_.get_executor());
    write_timer_->expires_after(limit);
    write_timer_->async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
  }

  // Sends the file part at the head of the queue as far as the socket takes it, then waits for
  // room; every wait re-arms the write limit, so a peer that stops reading is closed. Over TLS
  // the part is read into one buffer at a time (the one copy into the record layer).
  void SendFilePart() {
    if constexpr (!kPlain) {
      PendingWrite& p = writes_.front();
      if (p.file_left == 0) {
        OnWritten(error_code());
        return;
      }
      p.bytes.resize(static_cast<size_t>(std::min<int64_t>(p.file_left, 64 * 1024)));
      ssize_t n;
      do {
        n = ::pread(p.file, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.file_offset));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        OnWritten(error_code(EIO, asio::error::get_system_category()));
        return;
      }
      p.bytes.resize(static_cast<size_t>(n));
      p.file_offset += n;
      p.file_left -= n;
      ArmWriteLimit();
      asio::async_write(stream_, asio::buffer(p.bytes),
                        [self = this->shared_from_this()](error_code ec, size_t) {
                          if (ec) {
                            self->OnWritten(ec);
                          } else {
                            self->SendFilePart();
                          }
                        });
    } else {
      PendingWrite& p = writes_.front();
      while (p.file_left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(p.file_left, 1 << 20));
        off_t off = static_cast<off_t>(p.file_offset);
        const ssize_t n = ::sendfile(fd_, p.file, &off, want);
        if (n > 0) {
          p.file_offset += n;
          p.file_left -= n;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          ArmWriteLimit();
          stream_.async_wait(IoSocket::wait_write,
                             [self = this->shared_from_this()](error_code ec) {
                               if (ec) {
                                 self->OnWritten(ec);
                               } else {
                                 self->SendFilePart();
                               }
                             });
          return;
        }
        // 0: the file ended early (the body is cut short); otherwise the socket failed.
        OnWritten(error_code(n == 0 ? EIO : errno, asio::error::get_system_category()));
        return;
      }
      OnWritten(error_code());
    }
  }

  void OnWritten(error_code ec) {
    PendingWrite done = std::move(writes_.front());
    writes_.pop_front();
    if (done.file >= 0) ::close(done.file);
    if (done.waiter != nullptr) done.waiter->Set(ResultOf(ec));
    if (ec) {
      for (PendingWrite& p : writes_) {
        if (p.waiter != nullptr) p.waiter->Set(ResultOf(ec));
        if (p.file >= 0) ::close(p.file);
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
    // The request's context is freed now, not when the next request replaces it.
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
      waiter->Set(ResultOf(error_code(), n));
      return;
    }
    waiter->Set(ResultOf(ec ? ec : error_code(asio::error::eof)));
  }

  // ---- closing ----

  // Sends the end of the stream and closes once the client closed its side (or after a short
  // wait), so that unread bytes from the client cannot make the kernel reset the connection
  // before the client has read the response. Over TLS the close goes below the TLS layer: the
  // records the client still sends are read and dropped like plain bytes would be.
  void CloseGracefully() {
    error_code ec;
    Lowest(stream_).shutdown(IoSocket::shutdown_send, ec);
    phase_ = Phase::kClosing;
    in_.clear();
    timer_armed_ = false;  // the wait below replaces the limit's
    timer_.expires_after(kLinger);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
    ReadMore();
  }

  void CloseSocket() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    closed_.store(true, std::memory_order_release);
    Disarm();
    if (write_timer_) write_timer_->cancel();
    if (cancel_request_) cancel_request_();
    // Out of the poller's set; the reference it held is dropped from the event loop, as the
    // caller may still use the connection.
    if (poller_ != nullptr) {
      poller_->Remove(fd_);
      poller_ = nullptr;
      asio::post(stream_.get_executor(), [self = std::move(polled_self_)] {});
    }
    error_code ec;
    Lowest(stream_).close(ec);
    if (raw_waiter_ != nullptr) DeliverRaw(asio::error::operation_aborted);
  }

  // Untracks the connection when everything else of it is gone: the server may destroy its
  // I/O contexts as soon as the last connection is untracked, and the sockets and timers below
  // must not outlive them. Declared right after the server it untracks from, so destroyed just
  // before it and after everything else.
  struct Untrack {
    Server::Impl* server;
    ConnBase* conn;
    ~Untrack() { server->Untrack(conn); }
  };
  const std::shared_ptr<Server::Impl> server_;
  Untrack untrack_;
  Stream stream_;
  IoTimer timer_;
  Clock::time_point deadline_;  // when the current limit ends (see Arm)
  bool timer_armed_ = false;    // a wait for the limit is pending on timer_
  // Made when a write first waits in the queue: most responses are sent directly.
  std::unique_ptr<IoTimer> write_timer_;
  std::string remote_addr_;
  Phase phase_ = Phase::kIdle;
  std::string in_;
  // What only a TLS connection holds: the negotiated protocol and what the pending read fills.
  struct TlsState {
    std::string alpn;
    std::string read;
  };
  struct NoTlsState {};
  [[no_unique_address]] std::conditional_t<kPlain, NoTlsState, TlsState> tls_;
  RequestReader reader_;
  bool read_pending_ = false;
  // The thread's poller while the socket is open in its set (plain sockets), and the reference
  // that keeps the connection alive meanwhile.
  ReadPoller* poller_ = nullptr;
  std::shared_ptr<Session> polled_self_;
  bool in_read_loop_ = false;  // ReadMore's loop runs (plain sockets)
  bool read_again_ = false;    // OnRead asked for more while the loop ran
  std::atomic<bool> closed_{false};
  bool client_gone_ = false;
  // Ends the current request's context. Set and reset on the I/O thread; the handler's thread
  // calls it in the direct finish, before the I/O thread may replace it.
  base::CancelFunc cancel_request_;
  int fd_ = -1;  // the plain socket's descriptor, for the direct finish
  Clock::time_point accepted_at_;
  bool served_ = false;  // a request has been read on this connection
  std::atomic<int> handling_{kRunning};
  std::atomic<Clock::rep> finished_at_{0};
  std::atomic<bool> io_writing_{false};
  // A list: an idle connection holds no storage for it, and a pending write's bytes never move.
  std::list<PendingWrite> writes_;
  bool writing_ = false;
  Waiter* raw_waiter_ = nullptr;
  std::span<char> raw_buf_;
};

}  // namespace

std::shared_ptr<ConnBase> NewSession(std::shared_ptr<Server::Impl> server, asio::io_context& ioc,
                                     IoSocket socket, asio::ssl::context* tls) {
  if (tls != nullptr) {
    return std::make_shared<Session<asio::ssl::stream<IoSocket>>>(std::move(server), ioc,
                                                                  std::move(socket), *tls);
  }
  return std::make_shared<Session<IoSocket>>(std::move(server), ioc, std::move(socket));
}

}  // namespace http
