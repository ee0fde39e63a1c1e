// The start-up banner: a box on standard output that says where the server is and which
// deployments it serves, coloured when the log format is "pretty" (any letter case).
//
// Thread safety: pure functions of the configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace kiv::server {

// The banner's lines, without line feeds, as they are printed.
std::vector<std::string> BannerLines(const config::Config& cfg);

// The width a terminal shows: code points, not counting ESC "[" ... "m" colour sequences.
size_t visibleLength(std::string_view text);
// text followed by spaces up to `width` visible columns; unchanged when already as wide.
std::string padRight(std::string_view text, size_t width);
// The deployments' display names (name, or id when the name is empty) in byte order.
std::vector<std::string> deploymentList(const std::map<std::string, config::Deployment>& deps);

}  // namespace kiv::server
