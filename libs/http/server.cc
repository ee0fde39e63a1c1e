// The listener: binding, accepting, dealing connections out to the I/O threads, and the
// graceful and immediate ends.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "libs/base/format.h"
#include "libs/http/server_impl.h"
#include "libs/http/server_session.h"

namespace http {

using boost::system::error_code;

// Lowers the first letter only when it is an ASCII capital: adding 32 maps 'A'..'Z' to 'a'..'z',
// so "Connection refused" becomes "connection refused"; an empty message comes back empty.
std::string ErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// ---- Server::Impl ----

base::Result<int> Server::Impl::Listen() {
  // mu_ is held for the whole bind, so a second call, or Serve after Listen, returns the bound
  // port without binding again.
  std::lock_guard lock(mu_);
  if (acceptor_) return port_.load();
  const std::string& addr = options_.addr;
  // Split at the last colon so IPv6 hosts work: "[::1]:8080" gives host "[::1]" and port "8080",
  // and the brackets are stripped next.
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
  // An empty host tries one dual-stack IPv6 socket (v6_only off also takes IPv4); if opening or
  // the option fails, it falls back to an IPv4 any-address socket.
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
    // Only the first resolved endpoint is used; its port is replaced below by the parsed number.
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      return base::Errorf("listen tcp %s: lookup %s: %s", addr, host, ErrorText(ec));
    }
    endpoint = *results.begin();
    acceptor->open(endpoint.protocol(), ec);
  }
  char* end = nullptr;
  // strtol must consume the whole string: "", "80x" and "70000" are refused, while "0" lets the
  // kernel pick.
  long port_number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || port_number < 0 || port_number > 65535) {
    return base::Errorf("listen tcp %s: address %s: invalid port", addr, port);
  }
  endpoint.port(static_cast<unsigned short>(port_number));
  // An open failure from either branch skips the option and is reported here as a socket error.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return base::Errorf("listen tcp %s: socket: %s", addr, ErrorText(ec));
  acceptor->bind(endpoint, ec);
  if (ec) return base::Errorf("listen tcp %s: bind: %s", addr, ErrorText(ec));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp %s: listen: %s", addr, ErrorText(ec));
  // Reading back the local endpoint turns port 0 into the real port; acceptor_ is set only on
  // success, so a failed Listen can be retried.
  port_ = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  // The back-off timer shares iocs_[0] with the acceptor, so Accept's retries and StopAccepting's
  // cancel run on the same thread.
  accept_timer_ = std::make_unique<asio::steady_timer>(*iocs_[0]);
  return port_.load();
}

void Server::Impl::StartThreads() {
  // The guards keep run() from returning while a context has no work yet; StopThreads drops them.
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
  // Round-robin: with three contexts, connections go to 0, 1, 2, 0 and so on; the accept itself
  // runs on iocs_[0].
  asio::io_context& target = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_->async_accept(target, [self = shared_from_this(), tls, &target](error_code ec,
                                                                             IoSocket socket) {
    // Aborted or closed means StopAccepting ran: no further accept is posted, so the chain ends.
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
      // Any other accept error is fatal: it wakes Serve's wait, and Serve then closes everything.
      std::lock_guard lock(self->mu_);
      self->serve_error_ = base::Errorf("accept tcp: %s", ErrorText(ec));
      self->cv_.notify_all();
      return;
    }
    self->accept_delay_ = std::chrono::milliseconds(0);
    // Tracked here, in accept order, so that a shutdown never misses a connection it accepted.
    std::shared_ptr<ConnBase> session = NewSession(self, target, std::move(socket), tls.get());
    // When Track refuses because the server closed, the session is dropped without starting;
    // accepting goes on until the closed acceptor aborts it.
    if (self->Track(session)) asio::post(target, [session] { session->Start(); });
    self->Accept(tls);
  });
}

base::Error Server::Impl::Serve(std::shared_ptr<asio::ssl::context> tls) {
  {
    std::lock_guard lock(mu_);
    // Checked before Listen, so a server already shut down does not bind here.
    if (closed_) return ErrServerClosed();
    if (serving_) return base::New("http: Server is already serving");
  }
  base::Result<int> port = Listen();
  if (!port.ok()) return port.error();
  std::unique_lock lock(mu_);
  // Checked again: Shutdown may have run between Listen releasing mu_ and this lock.
  if (closed_) return ErrServerClosed();
  serving_ = true;
  StartThreads();
  asio::post(*iocs_[0], [self = shared_from_this(), tls] { self->Accept(tls); });
  // Blocks until Shutdown or Close sets closed_, or an accept fails fatally.
  cv_.wait(lock, [this] { return closed_ || serve_error_; });
  serving_ = false;
  if (closed_) return ErrServerClosed();
  base::Error err = serve_error_;
  lock.unlock();
  (void)Close();  // Close reports no failure of its own; the serve error is the result
  return err;
}

void Server::Impl::StopAccepting() {
  // Cancelling the shutdown context tells next-protocol connections to end; the acceptor is closed
  // on iocs_[0], the thread that runs its accepts.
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
  live.reserve(tracked_count_);
  // Lock() yields null for a connection whose destructor already runs; such entries are skipped.
  for (ConnBase* c = conns_; c != nullptr; c = c->next_) {
    if (auto strong = c->Lock()) live.push_back(std::move(strong));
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
  // Calls are made without mu_; clearing here drops the references outside the lock, as LiveConns
  // requires.
  for (const auto& c : live) c->CloseIfIdle();
  live.clear();
  // Connections finish their request and close themselves (keep-alive is off from now on); each
  // one that ends wakes this wait.
  base::StopFunc stop = ctx.AfterFunc([this] {
    // The callback takes mu_ before notifying, so the wake-up cannot fall between the predicate
    // check and the wait.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  auto none_active = [this] { return active_count_ == 0; };
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return none_active() || ctx.Done(); });
  bool done = none_active();
  lock.unlock();
  stop();
  // On a deadline the remaining connections keep running; only the context's error is returned.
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
  (void)Close();  // reports no failure of its own
  {
    std::unique_lock lock(mu_);
    // Untrack empties conns_ as each connection object dies; the contexts must outlive every
    // socket and timer.
    cv_.wait(lock, [this] { return conns_ == nullptr; });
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
  // Built once, so every call returns the same Error object.
  static const base::Error err = base::New("http: Server closed");
  return err;
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Blocks until all connection objects are gone and the I/O threads have joined.
Server::~Server() { impl_->Destroy(); }

base::Result<int> Server::Listen() { return impl_->Listen(); }

base::Error Server::Serve() { return impl_->Serve(nullptr); }

base::Error Server::ServeTLS(const std::string& cert_file, const std::string& key_file) {
  base::Result<std::shared_ptr<asio::ssl::context>> tls =
      impl_->MakeTLSContext(cert_file, key_file);
  if (!tls.ok()) return tls.error();
  // A non-null TLS context makes each accepted connection a TLS session; Serve() passes null for
  // plain HTTP.
  return impl_->Serve(std::move(tls).value());
}

base::Error Server::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }

base::Error Server::Close() { return impl_->Close(); }

int Server::Port() const { return impl_->port(); }

}  // namespace http
