/*
 * Serves GET /deployments: a JSON listing of the configured deployments, the tools with their
 * enabled flags and the resolved map-tile settings. The router applies access-log and recovery
 * middleware, and the whole router runs under a three-second timeout handler.
 */
#include "internal/deployments/deployments.h"

#include <boost/json/value.hpp>
#include <chrono>

#include "internal/maptiles/maptiles.h"
#include "libs/http/timeout.h"
#include "libs/web/middleware.h"
#include "libs/web/router.h"

namespace kiv::deployments {
namespace {

// Holds its own copies of the configuration, fixed at construction, so one shared const instance
// answers concurrent requests.
class deploymentHandler {
 public:
  deploymentHandler(std::map<std::string, config::Deployment> deployments,
                    std::map<std::string, config::Tool> tools, maptiles::ResolvedConfig map_tiles)
      : deployments_(std::move(deployments)),
        tools_(std::move(tools)),
        map_tiles_(std::move(map_tiles)) {}

  base::Error handler(web::Context& c) const { return c.JSON(200, listResponse()); }

 private:
  boost::json::object listResponse() const {
    boost::json::array deployments;
    for (const auto& [id, d] : deployments_) deployments.push_back(deploymentInfo(id, d));
    boost::json::array tools;
    for (const auto& [id, t] : tools_) {
      // Each tool is listed only by its map key and Enabled flag, in key order.
      tools.push_back(boost::json::object{{"name", id}, {"enabled", t.Enabled}});
    }
    boost::json::object out;
    out["deployments"] = std::move(deployments);
    out["tools"] = std::move(tools);
    out["mapTiles"] = mapTilesInfo();
    return out;
  }

  static boost::json::object deploymentInfo(const std::string& id, const config::Deployment& d) {
    // When direct client queries are enabled, the browser gets the deployment's public URI;
    // otherwise it gets the relative path "dbms/<id>", which goes through this server's database
    // proxy.
    const bool direct = d.DirectClientQuery.has_value() && d.DirectClientQuery->Enabled;
    boost::json::object o;
    o["id"] = id;
    o["name"] = d.Name;
    o["uri"] = direct ? d.DirectClientQuery->PublicURI : "dbms/" + id;
    boost::json::object auth;
    auth["basic"] =
        boost::json::object{{"enabled", config::AuthMethodEnabled(d.Authentication.Basic.Enabled)}};
    auth["oidc"] =
        boost::json::object{{"enabled", config::AuthMethodEnabled(d.Authentication.OIDC.Enabled)}};
    o["authentication"] = std::move(auth);
    return o;
  }

  boost::json::object mapTilesInfo() const {
    const maptiles::ResolvedConfig& m = map_tiles_;
    boost::json::object o;
    o["enabled"] = m.Enabled;
    // Empty strings and a zero tile size are left out of the object instead of being sent as empty
    // values.
    if (!m.Type.empty()) o["type"] = m.Type;
    if (!m.TilesProviderURL.empty()) o["tilesProviderUrl"] = m.TilesProviderURL;
    if (m.TileSize != 0) o["tileSize"] = m.TileSize;
    if (!m.AttributionLabel.empty()) o["attributionLabel"] = m.AttributionLabel;
    if (!m.AttributionURL.empty()) o["attributionUrl"] = m.AttributionURL;
    return o;
  }

  const std::map<std::string, config::Deployment> deployments_;
  const std::map<std::string, config::Tool> tools_;
  const maptiles::ResolvedConfig map_tiles_;
};

}  // namespace

base::Result<http::HandlerPtr> NewHandler(
    const std::map<std::string, config::Deployment>& deployments,
    const std::map<std::string, config::Tool>& tools, const config::MapTiles& map_tiles,
    std::shared_ptr<logger::Writer> access_log) {
  auto router = std::make_shared<web::Router>();
  // When no access-log writer is given, access records go to standard output.
  router->Use(web::AccessLog(access_log ? access_log : logger::StdoutWriter()));
  router->Use(web::Recover());
  auto h =
      std::make_shared<const deploymentHandler>(deployments, tools, maptiles::Resolve(map_tiles));
  // The route captures the shared handler, which keeps it alive as long as the router.
  router->GET("/deployments", [h](web::Context& c) { return h->handler(c); });
  return http::TimeoutHandler(router, std::chrono::seconds(3), kTimeoutBody);
}

}  // namespace kiv::deployments
