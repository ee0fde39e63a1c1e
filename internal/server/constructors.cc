// The edge components mounted by this build. A component that exists is constructed by its
// NewHandler here; the others answer 501 until they are built.
#include "internal/server/constructors.h"

#include <chrono>

#include "internal/dbmsproxy/dbmsproxy.h"
#include "internal/deployments/deployments.h"
#include "internal/frontend/frontend.h"
#include "internal/maptiles/maptiles.h"
#include "libs/http/http2.h"
#include "libs/http/status.h"
#include "libs/http/timeout.h"

namespace kiv::server {

// The body is built once, when the handler is made, and every request writes the same bytes. The
// header is set before WriteHeader so that it is sent.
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
  c.Frontend = [](const std::string& dev_url,
                  const std::optional<std::string>& csp) -> HandlerResult {
    return frontend::NewHandler(dev_url, csp);
  };
  c.MapTiles = [](const config::MapTiles& m) -> HandlerResult { return maptiles::NewHandler(m); };
  c.DeploymentsList = [](const Deployments& d, const Tools& t,
                         const config::MapTiles& m) -> HandlerResult {
    return deployments::NewHandler(d, t, m);
  };
  c.StorageAPI = [](const Deployments&, const Storages&, const Tools&,
                    logger::Logger) -> HandlerResult {
    // The storage API is the 501 placeholder behind a 5-second limit, after which
    // kStorageTimeoutBody is sent instead. The deployments, storages, tools and logger passed in
    // are ignored.
    return http::TimeoutHandler(NotImplementedHandler("storageapi"), std::chrono::seconds(5),
                                kStorageTimeoutBody);
  };
  c.DBProxy = [](const Deployments& d) -> HandlerResult { return dbmsproxy::NewHandler(d); };
  // Lists h2 before http/1.1 for TLS negotiation and registers the HTTP/2 server under "h2". Start
  // calls this only when HTTPS is enabled.
  c.TLSProtocols = [](http::ServerOptions& o) {
    o.tls.next_protos = {"h2", "http/1.1"};
    o.next_proto["h2"] = http::NewHTTP2Server();
  };
  return c;
}

}  // namespace kiv::server
