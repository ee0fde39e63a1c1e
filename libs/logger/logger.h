// The structured logger: Logger, the process default logger, component loggers, request loggers
// carried in a Context, and the builder of the process logger.
//
// A Logger is a cheap handle to a Handler. Records carry a message and ordered attributes:
//
//   logger::Logger log = logger::Named(logger::Default(), "server");
//   log.Info("Server listening (HTTP)", {{"addr", ":8080"}});
//   logger::FromContext(ctx).ErrorContext(ctx, "request failed", {{"error", err}});
//
// Until SetDefault installs the process logger, the default logger writes plain text lines
// ("2006/01/02 15:04:05 INFO message k=v") on standard error. Installing a logger also redirects
// that plain output: every line that a logger made before the installation writes afterwards,
// and every line given to LogPlainLine, becomes one info record of the installed logger (without
// date and time, the whole line as the message).
//
// Thread safety: Loggers may be used from any thread. SetDefault and RegisterContextAttrFuncs are
// meant for start-up, but are safe at any time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/logger/handler.h"
#include "libs/logger/level.h"
#include "libs/logger/pretty_handler.h"
#include "libs/logger/source_location.h"
#include "libs/logger/value.h"
#include "libs/logger/writer.h"

namespace logger {

class Logger {
 public:
  // The empty logger; FromContext treats it as "no logger". Logging through it does nothing.
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  explicit operator bool() const { return handler_ != nullptr; }
  const std::shared_ptr<const Handler>& handler() const { return handler_; }

  bool Enabled(const base::Context& ctx, Level level) const;

  void Log(const base::Context& ctx, Level level, std::string_view msg,
           std::vector<Attr> attrs = {},
           SourceLocation loc = SourceLocation::current()) const;

  void Debug(std::string_view msg, std::vector<Attr> attrs = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(base::Background(), Level::kDebug, msg, std::move(attrs), loc);
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(base::Background(), Level::kInfo, msg, std::move(attrs), loc);
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(base::Background(), Level::kWarn, msg, std::move(attrs), loc);
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(base::Background(), Level::kError, msg, std::move(attrs), loc);
  }
  void DebugContext(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
                    SourceLocation loc = SourceLocation::current()) const {
    Log(ctx, Level::kDebug, msg, std::move(attrs), loc);
  }
  void InfoContext(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
                   SourceLocation loc = SourceLocation::current()) const {
    Log(ctx, Level::kInfo, msg, std::move(attrs), loc);
  }
  void WarnContext(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
                   SourceLocation loc = SourceLocation::current()) const {
    Log(ctx, Level::kWarn, msg, std::move(attrs), loc);
  }
  void ErrorContext(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
                    SourceLocation loc = SourceLocation::current()) const {
    Log(ctx, Level::kError, msg, std::move(attrs), loc);
  }

  // A logger that adds `attrs` to every record; the same logger when `attrs` is empty.
  Logger With(std::vector<Attr> attrs) const;
  // A logger that puts later attributes under the group `name`; the same logger for "".
  Logger WithGroup(std::string_view name) const;

 private:
  std::shared_ptr<const Handler> handler_;
};

// ---- the process default logger ----

// The process default logger (the plain standard-error logger until SetDefault).
Logger Default();
// Installs `l` as the process default and redirects the plain text output to its handler (unless
// `l` is itself a plain logger). An empty logger is ignored.
void SetDefault(Logger l);
// Writes one plain text line: on standard error with date and time before a logger is installed,
// as an info record of the installed logger afterwards. The HTTP server's own error lines go here.
void LogPlainLine(std::string_view line);
// Base logger with the bound attribute component=<component>.
Logger Named(const Logger& base, std::string_view component);

// ---- building the process logger ----

struct loggerOptions {  // the name the options record has in the design of this facility
  bool prettyFormat = false;
  std::vector<InlineKey> inlineKeys;
};
using Option = std::function<void(loggerOptions&)>;

Option WithPrettyFormat();
// Replaces the inline keys with `keys`.
Option WithInlineKeys(std::vector<InlineKey> keys);

// Builds the process logger for standard output: the console handler when the pretty format is
// chosen, else the JSON handler; either wrapped in the context-attribute handler. (Called
// `Logger` in the design of this facility; renamed because the class has that name.)
Logger MakeLogger(Level level, bool add_source, const std::vector<Option>& options);
// As MakeLogger, writing to `w` (tests use it).
Logger MakeLoggerTo(std::shared_ptr<Writer> w, Level level, bool add_source,
                    const std::vector<Option>& options);

// ---- request loggers ----

// A child of ctx that carries `l`.
base::Context WithLogger(const base::Context& ctx, Logger l);
// The logger ctx carries, or the process default when it carries none or an empty one.
Logger FromContext(const base::Context& ctx);

}  // namespace logger
