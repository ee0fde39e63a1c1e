// Server: an HTTP/1.1 server (and, over TLS, any protocol plugged in by ALPN).
//
// Sockets are driven by a few I/O threads; each request's handler runs on the handler pool, never
// on an I/O thread, with a request Context that is cancelled when the client goes away or after
// the handler returns. The server reads each whole request (header and body) before the handler
// starts, within `read_timeout`; that limit never cuts a handler that runs longer. Keep-alive
// connections wait `idle_timeout` for their next request and are then closed. A write to the
// client that makes no progress for `write_timeout` closes the connection: the handler's writes
// fail and its request Context ends. Every limit has a default, so a server built with only an
// address and a handler is safe to face the network.
//
// Lifecycle: Listen (optional: the serve calls bind when it was not called) → Serve/ServeTLS, which
// block → Shutdown from another thread makes them return ErrServerClosed. Shutdown stops
// accepting, closes idle connections and waits, until its Context ends, for every active request
// to finish and its connection to go idle. After Shutdown (even one called before serving) the
// serve calls return ErrServerClosed at once.
//
// Thread safety: Shutdown, Close and Port may be called from any thread; one thread serves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/http/handler.h"
#include "libs/http/tls.h"

namespace http {

class ThreadPool;

// "http: Server closed"
const base::Error& ErrServerClosed();

struct ServerOptions {
  // "host:port"; an empty host (":8080") listens on all interfaces, port 0 picks a free port.
  std::string addr;
  HandlerPtr handler;
  // Limit for reading one whole request, from its first byte; zero means none.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // Limit for reading a request's header; zero means read_timeout.
  std::chrono::nanoseconds read_header_timeout{0};
  // How long a keep-alive connection waits for its next request; zero means read_timeout.
  std::chrono::nanoseconds idle_timeout{0};
  // Limit for one write to the client to make progress; zero means none.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  size_t max_header_bytes = 1 << 20;
  // Larger bodies are answered 413 and the connection is closed.
  size_t max_body_bytes = 64 << 20;
  // I/O threads; zero picks a few from the number of cores.
  int io_threads = 0;
  TLSConfig tls;
  std::map<std::string, NextProtoFunc> next_proto;
  // Where handlers run; HandlerPool() when null. A request the pool refuses is answered 503.
  ThreadPool* pool = nullptr;
  // Receives the server's own error lines ("http: TLS handshake error from ..."); standard error
  // when unset.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address; returns the bound port.
  base::Result<int> Listen();
  // Serves plain HTTP until shut down; binds first when Listen was not called.
  base::Error Serve();
  // Serves TLS with the certificate chain and key loaded from these PEM files.
  base::Error ServeTLS(const std::string& cert_file, const std::string& key_file);

  base::Error Shutdown(const base::Context& ctx);
  // Closes the listener and every connection at once.
  base::Error Close();

  // The bound port, or 0 before Listen.
  int Port() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
