// graphd: the small graph database server. Started as `graphd --config PATH` (graphd.yaml when
// absent); serves Bolt and the HTTP query endpoint until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_server.h"
#include "graphd/server/config.h"
#include "graphd/server/query_endpoint.h"
#include "libs/http/handler_pool.h"
#include "libs/http/server.h"
#include "libs/logger/logger.h"

namespace {

// The memory budget of one statement: the setting, or a quarter of the machine's memory.
size_t StatementMemory(const graphd::server::Config& config) {
  if (config.statement_memory > 0) return config.statement_memory;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return size_t{1} << 30;
  return static_cast<size_t>(pages) * static_cast<size_t>(page_size) / 4;
}

int Run(const std::string& config_path) {
  logger::Logger log = logger::MakeLogger(logger::Level::kInfo, false, {});
  logger::SetDefault(log);
  log = logger::Named(log, "graphd");

  auto config = graphd::server::LoadConfig(config_path);
  if (!config.ok()) {
    log.Error("Failed to load the configuration", {{"error", config.error()}});
    return 1;
  }
  auto engine = graphd::Engine::Open({.data_dir = config->data_dir,
                                      .version = config->kernel_version,
                                      .clock = nullptr,
                                      .statement_memory = StatementMemory(*config)});
  if (!engine.ok()) {
    log.Error("Failed to open the databases", {{"error", engine.error()}});
    return 1;
  }
  graphd::server::Authenticator auth(config->users, config->tokens,
                                     config->accept_any_credentials);

  graphd::server::SessionOptions session;
  session.max_version = config->max_bolt_version;
  session.server_agent = "Orvane/" + config->kernel_version;
  session.advertised_address = config->advertised_address;
  session.handshake_timeout = config->handshake_timeout;
  session.auth_timeout = config->auth_timeout;
  session.read_timeout = config->read_timeout;
  session.write_timeout = config->write_timeout;
  session.idle_timeout = config->idle_timeout;
  session.transaction_timeout = config->transaction_timeout;
  graphd::server::BoltServer bolt(**engine, auth, session, log,
                                  {.max_connections = config->max_connections});
  auto bolt_port = bolt.Start(config->bolt_listen);
  if (!bolt_port.ok()) {
    log.Error("Failed to start the Bolt listener", {{"error", bolt_port.error()}});
    return 1;
  }
  log.Info("Bolt listening", {{"address", config->bolt_listen}, {"port", *bolt_port}});
  if (!config->bolt_tls_listen.empty()) {
    auto tls = graphd::server::TlsContext::Load(config->tls_cert_file, config->tls_key_file);
    auto tls_port =
        tls.ok() ? bolt.StartTls(config->bolt_tls_listen, *tls) : base::Result<int>(tls.error());
    if (!tls_port.ok()) {
      log.Error("Failed to start the Bolt TLS listener", {{"error", tls_port.error()}});
      bolt.Stop();
      return 1;
    }
    log.Info("Bolt TLS listening", {{"address", config->bolt_tls_listen}, {"port", *tls_port}});
  }
  if (!config->bolt_unix_socket.empty()) {
    if (base::Error err = bolt.StartLocal(config->bolt_unix_socket)) {
      log.Error("Failed to start the Bolt local-socket listener", {{"error", err}});
      bolt.Stop();
      return 1;
    }
    log.Info("Bolt listening", {{"socket", config->bolt_unix_socket}});
  }

  std::unique_ptr<http::ThreadPool> http_pool;
  std::unique_ptr<http::Server> http_server;
  std::thread http_thread;
  if (!config->http_listen.empty()) {
    // A statement may recurse as deep as the parser's nesting budget allows: its handler runs
    // on a stack as large as a Bolt connection thread's (8 MiB), not the pool's default.
    http::PoolLimits pool_limits = http::MachinePoolLimits();
    pool_limits.stack_bytes = std::max<size_t>(pool_limits.stack_bytes, size_t{8} << 20);
    http_pool = std::make_unique<http::ThreadPool>(pool_limits);
    http::ServerOptions options;
    options.addr = config->http_listen;
    options.pool = http_pool.get();
    // The server reads a body whole before the endpoint sees the request: no larger than the
    // endpoint takes, so that a request without credentials cannot make it hold more.
    options.max_body_bytes = graphd::server::kMaxQueryBodyBytes;
    options.handler =
        graphd::server::NewQueryEndpoint(**engine, auth, config->transaction_timeout);
    // The same request limits as kiv's own listener.
    options.read_timeout = config->read_timeout;
    options.read_header_timeout = config->read_timeout;
    options.idle_timeout = config->read_timeout;
    options.error_log = [log](std::string_view line) { log.Warn(std::string(line)); };
    http_server = std::make_unique<http::Server>(std::move(options));
    auto http_port = http_server->Listen();
    if (!http_port.ok()) {
      log.Error("Failed to start the HTTP listener", {{"error", http_port.error()}});
      bolt.Stop();
      return 1;
    }
    log.Info("HTTP listening", {{"address", config->http_listen}, {"port", *http_port}});
    http_thread = std::thread([&] { (void)http_server->Serve(); });
  }

  // Wait for the stop signal on this thread; the servers run on their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  log.Info("Stopping", {{"signal", std::string(strsignal(signal_number))}});

  if (http_server) {
    (void)http_server->Shutdown(base::Background());
    http_thread.join();
  }
  bolt.Stop();
  log.Info("Stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path = "graphd.yaml";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else {
      std::fprintf(stderr, "usage: graphd [--config PATH]\n");
      return 2;
    }
  }
  // Block the stop signals in every thread; the main thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Run(config_path);
}
