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
#include <map>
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

// Go-like text of a socket error: the system's text with a lower-case first letter.
std::string ErrorText(const boost::system::error_code& ec);

// What the server keeps of each connection, so that shutdown can close idle ones and wait for the
// rest.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Begins serving, on the connection's I/O thread.
  virtual void Start() = 0;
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


}  // namespace http
