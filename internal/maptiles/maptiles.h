// The map-tile proxy mounted at "/map-tiles/", and the resolution of the `mapTiles` section into
// the settings the browser sees (shared with the deployments list, so both always agree).
//
// The proxy forwards to the configured HTTP tile source, answers from one local file, or, with no
// custom provider, forwards every request to the default public planet-wide pmtiles file. Every
// reply carries the proxy's CORS headers, which replace any the upstream sends.
//
// Thread safety: Resolve is pure; the handler may serve any number of requests at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "libs/base/result.h"
#include "libs/http/client.h"
#include "libs/http/handler.h"

namespace kiv::maptiles {

struct ResolvedConfig {
  bool Enabled = false;
  std::string Type;
  std::string TilesProviderURL;
  int64_t TileSize = 0;
  std::string AttributionLabel;
  std::string AttributionURL;
};

inline constexpr int64_t defaultRasterTileSize = 256;

// The public planet-wide pmtiles file used when no custom provider is configured.
inline constexpr char kDefaultPMTilesURL[] = "https://build.protomaps.com/current/planet.pmtiles";

ResolvedConfig Resolve(const config::MapTiles& cfg);

struct Options {
  // Where requests go when no custom provider is configured.
  std::string default_upstream = kDefaultPMTilesURL;
  // Upstream connections; the process-wide pool when null.
  std::shared_ptr<http::Transport> transport;
};

base::Result<http::HandlerPtr> NewHandler(const config::MapTiles& cfg, const Options& options = {});

}  // namespace kiv::maptiles
