// Server::Impl: the listener behind Server, and ConnBase, what it keeps of each connection. The
// listener binds, accepts on the first I/O thread and deals connections out round-robin to the
// I/O threads; it tracks every connection so that Shutdown can close the idle ones and wait for
// the rest, and Close can end them all.
//
// Thread safety: the public methods may be called from any thread; connection tracking takes mu_,
// which is never held while calling into a connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/http/handler_pool.h"
#include "libs/http/server.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A connection's socket and timers, bound to its I/O thread's io_context: their executor is one
// pointer, where the type-erased default would hold several.
using IoSocket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using IoTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>,
                                           asio::io_context::executor_type>;

// Go-like text of a socket error: the system's text with a lower-case first letter.
std::string ErrorText(const boost::system::error_code& ec);

// What the server keeps of each connection, so that shutdown can close idle ones and wait for the
// rest. The tracking links live in the connection itself: tracking costs no allocation.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Begins serving, on the connection's I/O thread.
  virtual void Start() = 0;
  // Called on any thread; the connection closes itself on its own thread when idle.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
  // A strong reference, or null once the connection is being destroyed.
  virtual std::shared_ptr<ConnBase> Lock() = 0;

 private:
  friend class Server::Impl;
  // The server's list of tracked connections, guarded by its mutex.
  ConnBase* prev_ = nullptr;
  ConnBase* next_ = nullptr;
  bool tracked_ = false;
  bool active_ = false;  // counts as active for Shutdown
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
    c->tracked_ = true;
    c->active_ = true;
    c->prev_ = nullptr;
    c->next_ = conns_;
    if (conns_ != nullptr) conns_->prev_ = c.get();
    conns_ = c.get();
    ++tracked_count_;
    ++active_count_;
    return true;
  }
  void Release(ConnBase* c) {
    std::lock_guard lock(mu_);
    if (c->tracked_ && c->active_) {
      c->active_ = false;
      --active_count_;
    }
    cv_.notify_all();
  }
  void Untrack(ConnBase* c) {
    std::lock_guard lock(mu_);
    if (!c->tracked_) return;
    if (c->active_) --active_count_;
    if (c->prev_ != nullptr) c->prev_->next_ = c->next_;
    if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
    if (conns_ == c) conns_ = c->next_;
    c->tracked_ = false;
    --tracked_count_;
    cv_.notify_all();
  }

  // Closes everything, waits until every connection object is gone and ends the io threads.
  void Destroy();

  ThreadPool& pool() const { return options_.pool != nullptr ? *options_.pool : HandlerPool(); }

 private:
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
  ConnBase* conns_ = nullptr;  // the tracked connections, most recent first
  size_t tracked_count_ = 0;
  size_t active_count_ = 0;   // tracked and not released
  std::string alpn_wire_;             // the ALPN protocol list in wire form
  bool closed_ = false;   // Shutdown or Close was called
  bool serving_ = false;  // a Serve call is running
  base::Error serve_error_;
};


}  // namespace http
