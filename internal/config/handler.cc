/*
 * Loads the logs section and the full configuration through the ConfigLoader. Failures are wrapped
 * with a label for their kind and the operation name, and whatever loads successfully is logged.
 */
#include "internal/config/handler.h"

#include "internal/config/env.h"
#include "internal/libs/errors/errors.h"
#include "libs/base/format.h"

namespace kiv::config {
namespace {

// Puts the outer text that names the kind of failure around a load error.
base::Error Classify(const base::Error& err) {
  // The first matching sentinel decides the label, and an error that matches none is returned
  // unchanged.
  if (base::Is(err, ErrConfigFileNotFound())) {
    return base::Errorf("Configuration file not found: %w", err);
  }
  if (base::Is(err, ErrConfigFilePermission())) {
    return base::Errorf("Configuration file is not readable: %w", err);
  }
  if (base::Is(err, ErrConfigParse())) {
    return base::Errorf("Configuration file contains invalid YAML: %w", err);
  }
  if (base::Is(err, ErrConfigValidation())) {
    return base::Errorf("Configuration file has invalid or missing values: %w", err);
  }
  return err;
}

}  // namespace

base::Result<Logs> ConfigHandler::NewLogConfig() {
  base::Result<Logs> logs = loader.LoadLogsConfig();
  if (!logs.ok()) {
    base::Error err = Classify(logs.error());
    errors::Wrap("config_handler.new_log_config", &err);
    return err;
  }
  logger.Info("Log configuration loaded", {{"config", logs->LogValue()}});
  return logs;
}

base::Result<Config> ConfigHandler::NewConfig() {
  base::Result<Config> cfg = loader.LoadConfig();
  // Defaults and validation run only after a successful load. applyDefaults comes before Validate,
  // so validation sees the filled-in defaults.
  base::Error err = cfg.ok() ? base::Error() : cfg.error();
  if (!err) {
    applyDefaults(*cfg);
    err = cfg->Validate();
  }
  if (err) {
    err = Classify(err);
    errors::Wrap("config_handler.new_config", &err);
    return err;
  }
  logger.Info("Configuration loaded", {{"config", cfg->LogValue()}});
  return cfg;
}

ConfigHandler NewConfigHandler() { return NewConfigHandler(ProcessEnvironment()); }

ConfigHandler NewConfigHandler(std::vector<std::string> environment) {
  ConfigHandler h;
  // One environment supplies both the file path and the environment layer, so a caller-given
  // environment needs no process variables.
  std::string path = configPath(environment);
  h.loader = NewConfigLoader(
      {WithConfigFilePath(path), WithDefaults(configDefaults()), WithEnvironment(environment)});
  h.logger = logger::Named(logger::Default(), "config");
  return h;
}

}  // namespace kiv::config
