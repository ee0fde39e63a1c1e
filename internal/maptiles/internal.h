// The steps of the map-tile proxy, exposed for maptiles.cc and its tests only.
//
// Thread safety: pure functions; the handlers are as any Handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "libs/base/result.h"
#include "libs/http/client.h"
#include "libs/http/handler.h"
#include "libs/logger/logger.h"

namespace kiv::maptiles {

std::string browserProxyURL(std::string_view type, std::string_view url);
std::string upstreamHTTPBase(std::string_view type, std::string_view url);
std::string singleSlashJoin(std::string_view base, std::string_view suffix);

base::Result<http::HandlerPtr> newHTTPHandler(logger::Logger log, const std::string& type,
                                              const config::HTTPUpstream& upstream,
                                              std::shared_ptr<http::Transport> transport);
http::HandlerPtr newFileHandler(std::string path);
http::HandlerPtr wrapCORS(std::string allowed_origin, http::HandlerPtr h);

}  // namespace kiv::maptiles
