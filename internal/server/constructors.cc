// The edge components mounted by this build. A component that exists is constructed by its
// NewHandler here; the others answer 501 until they are built.
#include "internal/server/constructors.h"

#include <chrono>

#include "libs/http/status.h"
#include "libs/http/timeout.h"

namespace kiv::server {

http::HandlerPtr NotImplementedHandler(const std::string& component) {
  std::string body = "{\"error\":\"" + component + " is not implemented\"}\n";
  return http::MakeHandler([body](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(http::kStatusNotImplemented);
    (void)w.Write(body);
  });
}

Constructors DefaultConstructors() {
  Constructors c;
  c.Frontend = [](const std::string&, const std::optional<std::string>&) -> HandlerResult {
    return NotImplementedHandler("frontend");
  };
  c.MapTiles = [](const config::MapTiles&) -> HandlerResult {
    return NotImplementedHandler("maptiles");
  };
  c.DeploymentsList = [](const Deployments&, const Tools&,
                         const config::MapTiles&) -> HandlerResult {
    return NotImplementedHandler("deployments");
  };
  c.StorageAPI = [](const Deployments&, const Storages&, const Tools&,
                    logger::Logger) -> HandlerResult {
    return http::TimeoutHandler(NotImplementedHandler("storageapi"), std::chrono::seconds(5),
                                kStorageTimeoutBody);
  };
  c.DBProxy = [](const Deployments&) -> HandlerResult {
    return NotImplementedHandler("dbmsproxy");
  };
  return c;
}

}  // namespace kiv::server
