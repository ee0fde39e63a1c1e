/*
 * Runs the HTTP server from start to finish. Start wraps start, which builds the route table
 * through the Constructors record and sets the timeouts. With HTTPS on, start also loads the
 * certificates through tlspolicy. It then prepares the process, arms the interrupt task, prints
 * the banner and serves. The interrupt callback calls Shutdown, which makes serving return
 * ErrServerClosed. start then waits for the callback to finish and returns no error. Any other
 * serving error is logged and returned.
 */
#include "internal/server/server.h"

#include <chrono>

#include "internal/libs/errors/errors.h"
#include "internal/server/banner.h"
#include "internal/server/interrupt.h"
#include "internal/server/process.h"
#include "internal/server/tlspolicy/tlspolicy.h"
#include "libs/base/format.h"
#include "libs/http/server.h"
#include "libs/logger/writer.h"

namespace kiv::server {

Server::Server(config::Config cfg, Constructors constructors)
    : config_(std::move(cfg)),
      log_(logger::Named(logger::Default(), "server")),
      constructors_(std::move(constructors)) {}

Server New(config::Config cfg) { return Server(std::move(cfg), DefaultConstructors()); }

http::HandlerPtr healthHandler() {
  // A function-local static is built once, on the first call, so every call returns the same
  // handler.
  static const http::HandlerPtr h =
      http::AtOnce(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
        w.header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(200);
        (void)w.Write("OK");
      }));
  return h;
}

base::Result<std::shared_ptr<http::ServeMux>> Server::buildMux() const {
  const config::Config& c = config_;
  // The constructors run in a fixed order. The first failure returns at once, so later
  // constructors are never called.
  HandlerResult frontend =
      constructors_.Frontend(c.Server.DevFrontendURL, c.Server.ContentSecurityPolicyHeader);
  if (!frontend.ok()) return base::Errorf("failed to create frontend handler: %w", frontend.error());
  HandlerResult tiles = constructors_.MapTiles(c.MapTiles);
  if (!tiles.ok()) return base::Errorf("failed to create maptiles handler: %w", tiles.error());
  HandlerResult deployments = constructors_.DeploymentsList(c.OrvaneDeployments, c.Tools, c.MapTiles);
  if (!deployments.ok()) {
    return base::Errorf("failed to create deployments handler: %w", deployments.error());
  }
  HandlerResult storage = constructors_.StorageAPI(c.OrvaneDeployments, c.Storages, c.Tools,
                                                   logger::Named(logger::Default(), "storageApi"));
  if (!storage.ok()) return base::Errorf("failed to create storageapi handler: %w", storage.error());
  HandlerResult proxy = constructors_.DBProxy(c.OrvaneDeployments);
  if (!proxy.ok()) return base::Errorf("failed to create db proxy handler: %w", proxy.error());

  auto mux = std::make_shared<http::ServeMux>();
  // StripPrefix drops the mount path without its trailing slash, so /api/shared-storage/v1/x
  // arrives as /v1/x. Patterns ending in "/" also match deeper paths, while "/api/deployments" and
  // "/health" match only exactly.
  mux->Handle("/api/shared-storage/", http::StripPrefix("/api/shared-storage", *storage));
  mux->Handle("/api/deployments", http::StripPrefix("/api", *deployments));
  mux->Handle("/map-tiles/", http::StripPrefix("/map-tiles", *tiles));
  mux->Handle("/health", healthHandler());
  mux->Handle("/dbms/", http::StripPrefix("/dbms", *proxy));
  // "/" catches every path that no other pattern matches, such as "/health/" and
  // "/api/deployments/".
  mux->Handle("/", *frontend);
  return mux;
}

void Server::startupBanner() const {
  if (!config_.Server.StartupBanner) return;
  for (const std::string& line : BannerLines(config_)) (void)logger::WriteStdout(line + "\n");
}

base::Error Server::Start() {
  base::Error err = start();
  errors::Wrap("server.Start", &err);
  return err;
}

base::Error Server::start() {
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<http::ServeMux> mux, buildMux());

  const std::string addr = ":" + std::to_string(config_.Server.Port);
  http::ServerOptions options;
  options.addr = addr;
  options.handler = mux;
  options.read_timeout = std::chrono::seconds(30);
  options.read_header_timeout = std::chrono::seconds(30);
  options.error_log = [](std::string_view line) { logger::LogPlainLine(line); };

  const config::ServerHTTPS& https = config_.Server.HTTPS;
  std::string cert_file, key_file;
  if (https.Enabled) {
    base::Result<tlspolicy::TLSBundle> bundle =
        tlspolicy::Bootstrap(https.Certificates.BaseDirectory, https.Certificates.PrivateKey,
                             https.Certificates.PublicCertificate);
    if (!bundle.ok()) return base::Errorf("HTTPS TLS initialization failed: %w", bundle.error());
    options.tls.context = bundle->Config;
    // Protocol setup happens only for HTTPS, and only when the record has TLSProtocols set.
    if (constructors_.TLSProtocols) constructors_.TLSProtocols(options);
    cert_file = bundle->CertFile;
    key_file = bundle->KeyFile;
    log_.Info("Server listening (HTTPS)", {{"addr", addr}, {"cert", cert_file}});
  } else {
    log_.Info("Server listening (HTTP)", {{"addr", addr}});
  }
  auto server = std::make_shared<http::Server>(std::move(options));

  IgnoreSIGPIPE();
  RaiseOpenFileLimit();
  // The callback keeps its own copies of the server pointer and logger, so it stays usable even if
  // it runs after start has returned.
  InterruptTask interrupt([server, log = log_] {
    base::Error err = server->Shutdown(base::Background());
    if (err) log.Error("HTTP server shutdown error", {{"error", err}});
  });

  startupBanner();

  base::Error err = https.Enabled ? server->ServeTLS(cert_file, key_file) : server->Serve();
  // ErrServerClosed follows the Shutdown call in the interrupt callback. Waiting makes sure that
  // callback, including any logging of errors, has finished before Start returns.
  if (err == http::ErrServerClosed()) {
    interrupt.Wait();
    return base::Error();
  }
  log_.Error("server ListenAndServe error", {{"error", err}});
  return err;
}

}  // namespace kiv::server
