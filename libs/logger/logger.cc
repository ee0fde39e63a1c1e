/*
 * Connects Logger handles, the process default handler and the plain standard-error output. The
 * default starts as a PlainHandler around a text handler whose writer is PlainOutput, so plain
 * lines get a date and go to standard error. SetDefault swaps the atomic default and, for a
 * non-plain logger, points PlainOutput at the new handler. Loggers derived earlier keep their text
 * handler, but each finished line then becomes an info record of the installed handler. Request
 * loggers travel in a Context under a key private to this file.
 */
#include "libs/logger/logger.h"

#include <unistd.h>

#include <atomic>

#include "libs/logger/context_handler.h"
#include "libs/logger/json_handler.h"
#include "libs/logger/text.h"

namespace logger {
namespace {

// Where plain text lines go: standard error until a logger is installed, then that logger's
// handler.
class PlainOutput final : public Writer {
 public:
  // Without a redirect target, the line gets the date and time and exactly one trailing newline,
  // and is written under a mutex so concurrent lines do not interleave. With a target, the line
  // becomes one info record at the current time, with no attributes or source.
  base::Error Write(std::string_view line) override {
    std::shared_ptr<const Handler> target = redirect_.load();
    if (target == nullptr) {
      std::string out;
      internal_text::AppendDateTime(out, std::chrono::system_clock::now());
      out += ' ';
      out += line;
      // out is never empty here, since it holds at least the date and a space, so back() is valid
      // even for an empty line.
      if (out.back() != '\n') out += '\n';
      std::lock_guard<std::mutex> lock(stderr_mu_);
      return WriteAllFd(STDERR_FILENO, out);
    }
    // The text handler ends each line with a newline. Only that one newline is dropped, so the
    // message is the bare line, such as "http: TLS handshake error".
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    base::Context bg = base::Background();
    // When the installed handler's level is above info, redirected lines are dropped and reported
    // as success.
    if (!target->Enabled(bg, Level::kInfo)) return base::Error();
    Record r;
    r.time = std::chrono::system_clock::now();
    r.level = Level::kInfo;
    r.message = std::string(line);
    return target->Handle(bg, r);
  }

  void Redirect(std::shared_ptr<const Handler> h) { redirect_.store(std::move(h)); }

 private:
  std::atomic<std::shared_ptr<const Handler>> redirect_;
  std::mutex stderr_mu_;
};

const std::shared_ptr<PlainOutput>& Plain() {
  // Allocated once and never deleted, so no destructor runs at exit and the output stays usable
  // for the rest of the process.
  static auto* out = new std::shared_ptr<PlainOutput>(std::make_shared<PlainOutput>());
  return *out;
}

// The handler of the plain logger: the key=value text form written to the plain output. Its own
// type marks loggers that are plain, which SetDefault must not redirect to.
class PlainHandler final : public Handler {
 public:
  // Every derived handler is wrapped again, so loggers built from the plain default keep the
  // PlainHandler type that SetDefault tests for.
  explicit PlainHandler(std::shared_ptr<const Handler> text) : text_(std::move(text)) {}
  bool Enabled(const base::Context& ctx, Level level) const override {
    return text_->Enabled(ctx, level);
  }
  base::Error Handle(const base::Context& ctx, const Record& record) const override {
    return text_->Handle(ctx, record);
  }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<PlainHandler>(text_->WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<PlainHandler>(text_->WithGroup(name));
  }

 private:
  std::shared_ptr<const Handler> text_;
};

std::atomic<std::shared_ptr<const Handler>>& DefaultHandler() {
  // Starts as the plain logger at info level; SetDefault replaces the stored pointer atomically.
  static auto* h = new std::atomic<std::shared_ptr<const Handler>>(
      std::make_shared<PlainHandler>(NewTextHandler(Plain(), Level::kInfo)));
  return *h;
}

const base::ContextKey<Logger>& LoggerKey() {
  // loggerKeyType: a private key object, so no other part can collide with it.
  static const base::ContextKey<Logger> key;
  return key;
}

}  // namespace

bool Logger::Enabled(const base::Context& ctx, Level level) const {
  return handler_ != nullptr && handler_->Enabled(ctx, level);
}

void Logger::Log(const base::Context& ctx, Level level, std::string_view msg,
                 std::vector<Attr> attrs, SourceLocation loc) const {
  // Enabled is false for an empty logger, so handler_ is never dereferenced when it is null.
  if (!Enabled(ctx, level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  r.source = loc;
  (void)handler_->Handle(ctx, r);  // a failed write is dropped, as the logger has nowhere to say so
}

Logger Logger::With(std::vector<Attr> attrs) const {
  // Returns a copy that shares the same handler, so nothing new is allocated.
  if (attrs.empty() || handler_ == nullptr) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty() || handler_ == nullptr) return *this;
  return Logger(handler_->WithGroup(name));
}

Logger Default() { return Logger(DefaultHandler().load()); }

void SetDefault(Logger l) {
  if (!l) return;
  DefaultHandler().store(l.handler());
  // Redirecting to a plain handler would feed its own lines back into the plain output that
  // produced them, so plain loggers are stored but never made the target.
  if (dynamic_cast<const PlainHandler*>(l.handler().get()) == nullptr)
    Plain()->Redirect(l.handler());
}

void LogPlainLine(std::string_view line) { (void)Plain()->Write(line); }

Logger Named(const Logger& base, std::string_view component) {
  // On an empty base, With returns it unchanged, so the result is also empty.
  return base.With({{"component", std::string(component)}});
}

Option WithPrettyFormat() {
  return [](loggerOptions& o) { o.prettyFormat = true; };
}

Option WithInlineKeys(std::vector<InlineKey> keys) {
  return [keys = std::move(keys)](loggerOptions& o) { o.inlineKeys = keys; };
}

Logger MakeLoggerTo(std::shared_ptr<Writer> w, Level level, bool add_source,
                    const std::vector<Option>& options) {
  loggerOptions opts;
  // Options apply in order, so a later one overwrites fields set by an earlier one. Empty
  // std::function entries are skipped.
  for (const Option& o : options) {
    if (o) o(opts);
  }
  std::shared_ptr<const Handler> base;
  if (opts.prettyFormat) {
    base = NewPrettyHandler(std::move(w), level, add_source, opts.inlineKeys);
  } else {
    base = NewJSONHandler(std::move(w), level, add_source);
  }
  return Logger(std::make_shared<ContextHandler>(std::move(base)));
}

Logger MakeLogger(Level level, bool add_source, const std::vector<Option>& options) {
  return MakeLoggerTo(StdoutWriter(), level, add_source, options);
}

base::Context WithLogger(const base::Context& ctx, Logger l) {
  return base::WithValue(ctx, LoggerKey(), std::move(l));
}

Logger FromContext(const base::Context& ctx) {
  const Logger* l = ctx.Value(LoggerKey());
  // Default() is loaded at call time, so a context without a logger follows the latest SetDefault.
  if (l == nullptr || !*l) return Default();
  return *l;
}

}  // namespace logger
