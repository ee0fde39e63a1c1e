// RecordingLogger: a Logger for tests that keeps every line as "<level> <component>: <text>" (for
// example "info bolt5: Connected"), or "<level> <component> <id>: <text>" when made with
// `with_ids`, so that a test can read the lines, look for one, count it or wait until it has been
// logged.
//
// Thread safety: any thread; the lines are guarded by a mutex.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/format.h"
#include "orvane/log/log.h"

namespace orvane::log::testing {

class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(bool with_ids = false) : with_ids_(with_ids) {}

  void Error(std::string_view name, std::string_view id, const base::Error& err) override {
    Add("error", name, id, err.Message());
  }
  void WarnArgs(std::string_view name, std::string_view id, std::string_view format,
                std::span<const base::FormatArg> args) override {
    Add("warn", name, id, base::SprintfArgs(format, args));
  }
  void InfoArgs(std::string_view name, std::string_view id, std::string_view format,
                std::span<const base::FormatArg> args) override {
    Add("info", name, id, base::SprintfArgs(format, args));
  }
  void DebugArgs(std::string_view name, std::string_view id, std::string_view format,
                 std::span<const base::FormatArg> args) override {
    Add("debug", name, id, base::SprintfArgs(format, args));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  // Blocks until `line` has been logged `times` times.
  void WaitFor(const std::string& line, int times = 1) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Add(const char* level, std::string_view name, std::string_view id,
           const std::string& text) {
    std::string line = std::string(level) + " " + std::string(name);
    if (with_ids_) line += " " + std::string(id);
    line += ": " + text;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  const bool with_ids_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::log::testing
