// The deployments list: GET "/deployments" (mounted below "/api") answers the configured
// deployments, the tools with their switches and the resolved map-tile settings, for the browser
// front end. Runs on the routing framework with its JSON access log and recovery, under a 3-second
// limit.
//
// Thread safety: the handler only reads what construction built; any number of requests at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "libs/base/result.h"
#include "libs/http/handler.h"
#include "libs/logger/writer.h"

namespace kiv::deployments {

// The body of the 503 reply when the 3-second limit passes.
inline constexpr char kTimeoutBody[] =
    "<html><head><title>Timeout</title></head><body><h1>Timeout</h1></body></html>";

// Never fails. `access_log` receives the access log lines (standard output when null).
base::Result<http::HandlerPtr> NewHandler(
    const std::map<std::string, config::Deployment>& deployments,
    const std::map<std::string, config::Tool>& tools, const config::MapTiles& map_tiles,
    std::shared_ptr<logger::Writer> access_log = nullptr);

}  // namespace kiv::deployments
