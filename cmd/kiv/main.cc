// The kiv server's entry point. It takes no arguments: it loads the log settings, installs the
// process logger, loads and validates the whole configuration, and then serves. Any start-up
// failure logs one line and ends the process with status 1.
#include <vector>

#include "internal/config/config.h"
#include "internal/config/handler.h"
#include "internal/server/server.h"
#include "libs/base/result.h"
#include "libs/logger/logger.h"

namespace {

// The process logger for the log settings: console lines for the format "pretty" exactly,
// JSON lines otherwise.
logger::Logger ProcessLogger(const kiv::config::Logs& logs) {
  std::vector<logger::Option> options;
  if (logs.Format == "pretty") {
    options.push_back(logger::WithPrettyFormat());
    options.push_back(logger::WithInlineKeys(
        {{"handler", logger::InlineBracket}, {"error", logger::InlineError}}));
  }
  return logger::MakeLogger(logger::ParseLogLevel(logs.Level), false, options);
}

// Serves with the loaded configuration until shutdown; returns the exit status.
int Serve(const kiv::config::Config& cfg) {
  kiv::server::Server server = kiv::server::New(cfg);
  if (base::Error err = server.Start()) {
    logger::Default().Error("Failed to start server", {{"error", err}});
    return 1;
  }
  return 0;
}

int Run() {
  kiv::config::ConfigHandler handler = kiv::config::NewConfigHandler();

  base::Result<kiv::config::Logs> logs = handler.NewLogConfig();
  if (!logs.ok()) {
    logger::Default().Error("Failed to load log configuration", {{"error", logs.error()}});
    return 1;
  }
  logger::SetDefault(ProcessLogger(*logs));

  base::Result<kiv::config::Config> cfg = handler.NewConfig();
  if (!cfg.ok()) {
    logger::Default().Error("Failed to load configuration", {{"error", cfg.error()}});
    return 1;
  }
  cfg->Server.StartupBanner = true;
  return Serve(*cfg);
}

}  // namespace

int main() { return Run(); }
