// Server: builds every HTTP handler of the process, mounts them in the route table, listens on
// `server.port` with plain HTTP or TLS, prints the start-up banner and stops gracefully on the
// interrupt signal.
//
// Thread safety: Start runs on the main thread and blocks while serving; buildMux and
// startupBanner are const and may be called from any thread.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/server/constructors.h"
#include "libs/base/result.h"
#include "libs/http/mux.h"
#include "libs/logger/logger.h"

namespace kiv::server {

class Server {
 public:
  Server(config::Config cfg, Constructors constructors);

  // Builds the route table, listens and serves until the interrupt signal has shut the server
  // down; errors come wrapped with the operation name "server.Start".
  base::Error Start();

  // Builds the handlers in their fixed order and the route table, or returns the first
  // construction error.
  base::Result<std::shared_ptr<http::ServeMux>> buildMux() const;

  // Prints the banner on standard output when `server.StartupBanner` is set.
  void startupBanner() const;

  const config::Config& config() const { return config_; }

 private:
  base::Error start();

  config::Config config_;
  logger::Logger log_;
  Constructors constructors_;
};

// A Server for the configuration with this build's handler constructors.
Server New(config::Config cfg);

// Answers every method with 200 and "OK" as text/plain; charset=utf-8.
http::HandlerPtr healthHandler();

}  // namespace kiv::server
