// The constructors of the edge handlers that the route table mounts, gathered in one record so
// that start-up uses the real components and tests can mount stubs.
//
// Each constructor returns the component's handler or the error that stops start-up. A component
// that is not part of this build is stood in for by NotImplementedHandler.
//
// Thread safety: the record is filled before the server starts and read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "libs/base/result.h"
#include "libs/http/handler.h"
#include "libs/http/server.h"
#include "libs/logger/logger.h"

namespace kiv::server {

using HandlerResult = base::Result<http::HandlerPtr>;
using Deployments = std::map<std::string, config::Deployment>;
using Tools = std::map<std::string, config::Tool>;
using Storages = std::map<std::string, config::Storage>;

struct Constructors {
  // The front end: `server.devFrontendUrl`, `server.contentSecurityPolicyHeader`.
  std::function<HandlerResult(const std::string&, const std::optional<std::string>&)> Frontend;
  // The map-tile proxy: the `mapTiles` section.
  std::function<HandlerResult(const config::MapTiles&)> MapTiles;
  // The deployments list: `orvaneDeployments`, `tools`, `mapTiles`.
  std::function<HandlerResult(const Deployments&, const Tools&, const config::MapTiles&)>
      DeploymentsList;
  // The shared storage API: `orvaneDeployments`, `assetStore`, `tools` and its logger.
  std::function<HandlerResult(const Deployments&, const Storages&, const Tools&, logger::Logger)>
      StorageAPI;
  // The database proxy: `orvaneDeployments`.
  std::function<HandlerResult(const Deployments&)> DBProxy;
  // Adds protocols negotiated over TLS (HTTP/2) to the HTTP server's settings; none when unset.
  std::function<void(http::ServerOptions&)> TLSProtocols;
};

// The constructors of this build.
Constructors DefaultConstructors();

// Answers every request with 501 and {"error":"<component> is not implemented"}.
http::HandlerPtr NotImplementedHandler(const std::string& component);

// The body the shared storage API answers with when its 5-second limit passes.
inline constexpr char kStorageTimeoutBody[] =
    "<html><head><title>Timeout</title></head><body><h1>Timeout</h1></body></html>";

}  // namespace kiv::server
