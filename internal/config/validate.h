// The URL checks of the configuration validator (Config::Validate is declared in config.h).
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kiv::config {

// Schemes a deployment may use with direct client queries; http and https without them.
const std::vector<std::string>& orvaneSchemes();
const std::vector<std::string>& httpSchemes();

// No error when `text` parses, its scheme is in `schemes` and it has an authority.
base::Error validateOrvaneURI(std::string_view text, const std::vector<std::string>& schemes);
// No error when `text` parses as an https URL with an authority.
base::Error validateHTTPSURL(std::string_view text);

}  // namespace kiv::config
