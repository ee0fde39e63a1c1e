// The configuration loader: built-in defaults, then the YAML file, then the KIV_ environment,
// merged on one tree and decoded strictly into a record.
//
//   - defaults: a flat table of dotted keys, unfolded and merged plainly;
//   - file: read once under the configured path (to tell a missing or unreadable file apart), then
//     again under its cleaned path and parsed; its nulls are dropped before the merge, so the file
//     cannot clear a default;
//   - environment: KIV_ variables (env.h), merged plainly.
//
// Thread safety: a loader is used by one thread, during start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/tree.h"
#include "libs/base/result.h"

namespace kiv::config {

using FlatTable = std::vector<std::pair<std::string, Node>>;

// The built-in defaults, in their order.
const FlatTable& configDefaults();

// The configuration file's path: KIV_CONFIG_PATH from `environment` (NAME=VALUE entries) when it
// is set and not empty, else "config.yaml".
std::string configPath(const std::vector<std::string>& environment);

// `path` when it is absolute, else the working directory, "/" and `path` (not cleaned); `path`
// itself when the working directory is unknown.
std::string absPath(const std::string& path);

// The lexically cleaned path: repeated separators, "." and ".." elements resolved.
std::string CleanPath(std::string_view path);

class ConfigLoader {
 public:
  base::Result<Logs> LoadLogsConfig();
  base::Result<Config> LoadConfig();

  Node::Map k;  // the layered store
  std::string configFilePath;
  FlatTable defaults;
  // The NAME=VALUE list the environment layer reads; the process environment when unset.
  std::optional<std::vector<std::string>> environment;

 private:
  // Merges the three layers into k and returns the subtree at `path` ("" for the whole tree).
  base::Result<Node> Layers(std::string_view path);
};

using Options = std::function<void(ConfigLoader&)>;

ConfigLoader NewConfigLoader(const std::vector<Options>& options);
Options WithConfigFilePath(std::string path);
Options WithDefaults(FlatTable defaults);
// Reads the environment layer from `environment` instead of the process environment.
Options WithEnvironment(std::vector<std::string> environment);

}  // namespace kiv::config
