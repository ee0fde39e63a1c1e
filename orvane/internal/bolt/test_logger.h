// A protocol logger for tests that keeps every formatted trace line.
#pragma once

#include <string>
#include <vector>

#include "libs/base/format.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

// Keeps the formatted trace lines in memory instead of writing them out, so a test can compare
// them with what it expects.
class RecordingBoltLogger : public log::BoltLogger {
 public:
  void LogClientMessageArgs(std::string_view id, std::string_view format,
                            std::span<const base::FormatArg> args) override {
    // Each line is the connection id, then " C: " or " S: " for the direction, then the formatted
    // message.
    client.push_back(std::string(id) + " C: " + base::SprintfArgs(format, args));
  }
  void LogServerMessageArgs(std::string_view id, std::string_view format,
                            std::span<const base::FormatArg> args) override {
    server.push_back(std::string(id) + " S: " + base::SprintfArgs(format, args));
  }
  std::vector<std::string> client;
  std::vector<std::string> server;
};

}  // namespace orvane::bolt
