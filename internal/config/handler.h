// ConfigHandler: the start-up entry points of the configuration.
//
//   ConfigHandler h = NewConfigHandler();
//   base::Result<Logs> logs = h.NewLogConfig();   // before the process logger exists
//   ... build and install the process logger from *logs ...
//   base::Result<Config> cfg = h.NewConfig();     // the whole tree, defaults applied, validated
//
// Failures are operation errors ("config_handler.new_log_config", "config_handler.new_config")
// whose cause names the kind of failure ("Configuration file not found: ...").
//
// Thread safety: used by the start-up thread only.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/loader.h"
#include "libs/base/result.h"
#include "libs/logger/logger.h"

namespace kiv::config {

class ConfigHandler {
 public:
  base::Result<Logs> NewLogConfig();
  base::Result<Config> NewConfig();

  ConfigLoader loader;
  // The process default logger when the handler was made, with component=config.
  logger::Logger logger;
};

// Reads the file path from KIV_CONFIG_PATH of the process environment and the layers from it.
ConfigHandler NewConfigHandler();
// As above, with `environment` (NAME=VALUE entries) in place of the process environment.
ConfigHandler NewConfigHandler(std::vector<std::string> environment);

}  // namespace kiv::config
