// The database client's logging interfaces: Logger, the component logger that the driver, its
// sessions, the pool, the router and every connection share, and BoltLogger, the optional
// protocol message logger of a connection. Void is the Logger that drops everything; NewId hands
// out the log ids of drivers and sessions.
//
// The formatted operations take a Go-style format and its arguments (libs/base/format.h); an
// implementation overrides the *Args forms, which receive the captured arguments.
//
// Thread safety: a Logger is called from many threads at once and must allow it; Void does, having
// no state. A BoltLogger serves the one connection that holds it. NewId may be called from any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/format.h"

namespace orvane::log {

class Logger {
 public:
  virtual ~Logger() = default;

  // `name` is the logging component ("driver", "session", "pool", "router", "bolt3" ... "bolt6"),
  // `id` the log id of the driver, session or connection.
  virtual void Error(std::string_view name, std::string_view id, const base::Error& err) = 0;
  virtual void WarnArgs(std::string_view name, std::string_view id, std::string_view format,
                        std::span<const base::FormatArg> args) = 0;
  virtual void InfoArgs(std::string_view name, std::string_view id, std::string_view format,
                        std::span<const base::FormatArg> args) = 0;
  virtual void DebugArgs(std::string_view name, std::string_view id, std::string_view format,
                         std::span<const base::FormatArg> args) = 0;
  // False for a logger that drops every debug line, so Debugf need not capture its arguments.
  virtual bool DebugEnabled() const { return true; }

  template <typename... Args>
  void Warnf(std::string_view name, std::string_view id, std::string_view format,
             const Args&... args) {
    const base::FormatArg captured[] = {base::ToFormatArg(args)..., base::FormatArg::Nil()};
    WarnArgs(name, id, format, std::span<const base::FormatArg>(captured, sizeof...(Args)));
  }
  template <typename... Args>
  void Infof(std::string_view name, std::string_view id, std::string_view format,
             const Args&... args) {
    const base::FormatArg captured[] = {base::ToFormatArg(args)..., base::FormatArg::Nil()};
    InfoArgs(name, id, format, std::span<const base::FormatArg>(captured, sizeof...(Args)));
  }
  template <typename... Args>
  void Debugf(std::string_view name, std::string_view id, std::string_view format,
              const Args&... args) {
    if (!DebugEnabled()) return;
    const base::FormatArg captured[] = {base::ToFormatArg(args)..., base::FormatArg::Nil()};
    DebugArgs(name, id, format, std::span<const base::FormatArg>(captured, sizeof...(Args)));
  }
};

class BoltLogger {
 public:
  virtual ~BoltLogger() = default;

  // One line per protocol message sent or received, formatted from `format` and the arguments.
  virtual void LogClientMessageArgs(std::string_view id, std::string_view format,
                                    std::span<const base::FormatArg> args) = 0;
  virtual void LogServerMessageArgs(std::string_view id, std::string_view format,
                                    std::span<const base::FormatArg> args) = 0;

  template <typename... Args>
  void LogClientMessage(std::string_view id, std::string_view format, const Args&... args) {
    const base::FormatArg captured[] = {base::ToFormatArg(args)..., base::FormatArg::Nil()};
    LogClientMessageArgs(id, format, std::span<const base::FormatArg>(captured, sizeof...(Args)));
  }
  template <typename... Args>
  void LogServerMessage(std::string_view id, std::string_view format, const Args&... args) {
    const base::FormatArg captured[] = {base::ToFormatArg(args)..., base::FormatArg::Nil()};
    LogServerMessageArgs(id, format, std::span<const base::FormatArg>(captured, sizeof...(Args)));
  }
};

// The Logger whose operations do nothing (named `void` in the client's vocabulary; a keyword in
// C++).
class Void final : public Logger {
 public:
  void Error(std::string_view, std::string_view, const base::Error&) override {}
  void WarnArgs(std::string_view, std::string_view, std::string_view,
                std::span<const base::FormatArg>) override {}
  void InfoArgs(std::string_view, std::string_view, std::string_view,
                std::span<const base::FormatArg>) override {}
  void DebugArgs(std::string_view, std::string_view, std::string_view,
                 std::span<const base::FormatArg>) override {}
  bool DebugEnabled() const override { return false; }
};

// The next value of the process-wide log id counter as decimal text; the first is "1".
std::string NewId();

}  // namespace orvane::log
