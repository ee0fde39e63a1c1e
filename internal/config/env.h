// The environment layer: KIV_ variables as configuration keys.
//
// A variable's name after "KIV_" is split at "_" into the levels of its key; a run of k >= 2
// underscores stands for k - 1 underscores inside one level, and a "." also separates levels.
// Letter case stays as written (KIV_server_port is server.port). KIV_CONFIG_PATH, and any name
// beginning with it, is not a setting. A value that looks like a JSON list or object ([...] or
// {...} after trimming) and parses as JSON is that JSON value; every other value is its text,
// untrimmed.
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/tree.h"

namespace kiv::config {

// A variable's key (empty when the variable is no setting) and value.
std::pair<std::string, Node> envTransformer(std::string_view name, std::string_view value);

// The layer built from NAME=VALUE entries (those whose name begins with "KIV_"), a later entry
// winning over an earlier one with the same key.
Node::Map EnvironmentLayer(const std::vector<std::string>& environment);

// The process environment as NAME=VALUE entries, in its order.
std::vector<std::string> ProcessEnvironment();

}  // namespace kiv::config
