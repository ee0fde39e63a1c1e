/*
 * Formats each log record as one coloured console line and writes it through a shared Writer.
 * Handle sorts the bound attributes and the record's attributes by their group-qualified key. Each
 * goes either into the slot of a configured inline key or into the dim tail. The line is then
 * built in a fixed order: clock, level label, pre-message inline values, message, red error
 * values, then the tail. WithAttrs and WithGroup return new handlers that copy the settings and
 * share the writer and mutex, so one lock covers the whole family. That lock is held only around
 * the final write.
 */
#include "libs/logger/pretty_handler.h"

#include <optional>

#include "libs/logger/text.h"

namespace logger {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kDim = "\x1b[2m";

// The 14-byte coloured level label.
std::string_view LevelLabel(Level level) {
  // Thresholds are compared as integers from the highest down, so any level under kInfo prints as
  // DEBUG. Every label shows five characters (WARN and INFO are padded with a space), which keeps
  // messages aligned.
  int v = static_cast<int>(level);
  if (v >= static_cast<int>(Level::kError)) return "\x1b[31mERROR\x1b[0m";
  if (v >= static_cast<int>(Level::kWarn)) return "\x1b[33mWARN \x1b[0m";
  if (v >= static_cast<int>(Level::kInfo)) return "\x1b[32mINFO \x1b[0m";
  return "\x1b[34mDEBUG\x1b[0m";
}

// Keeps only what follows the last '/', e.g. "libs/logger/pretty_handler.cc" gives
// "pretty_handler.cc"; a path with no slash is returned whole.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatLogValue(const Value& value, int depth) {
  // The top call uses depth 0 and each nested group adds one, so with maxLogFormatDepth at 100 the
  // marker replaces whatever sits at depth 101.
  if (depth > maxLogFormatDepth) return "<max format depth reached>";
  // Valuers are resolved first, so a valuer that supplies a group is written as a group.
  Value v = value.Resolve();
  if (v.kind() != Value::Kind::kGroup)
    return internal_text::EscapeControl(internal_text::PlainText(v));
  // Group({{"id", 7}, {"path", "/x"}}) gives "[id=7 path=/x]"; keys are written as given and only
  // values go through escaping.
  std::string out = "[";
  bool first = true;
  for (const Attr& a : v.group()) {
    if (!first) out += ' ';
    first = false;
    out += a.key;
    out += '=';
    out += FormatLogValue(a.value, depth + 1);
  }
  out += ']';
  return out;
}

PrettyHandler::PrettyHandler(Level level, std::shared_ptr<Writer> w, std::shared_ptr<std::mutex> mu,
                             bool add_source, std::vector<Attr> pre_attrs, std::string group,
                             std::vector<InlineKey> inline_keys)
    : level_(level),
      w_(std::move(w)),
      mu_(std::move(mu)),
      addSource_(add_source),
      preAttrs_(std::move(pre_attrs)),
      group_(std::move(group)),
      inlineKeys_(std::move(inline_keys)) {}

bool PrettyHandler::Enabled(const base::Context&, Level level) const { return level >= level_; }

base::Error PrettyHandler::Handle(const base::Context&, const Record& record) const {
  // One slot per inline key, in configured order; an empty optional means the key did not occur in
  // this record.
  std::vector<std::optional<std::string>> inline_values(inlineKeys_.size());
  std::vector<std::string> extras;

  auto add = [&](const Attr& attr) {
    // Keys are qualified with the handler's group, e.g. group "http" and key "status" give
    // "http.status", so inline keys must name the full dotted key. A later attribute with the same
    // key overwrites the slot, while unmatched attributes all stay in the tail in order.
    std::string key = group_.empty() ? attr.key : group_ + "." + attr.key;
    std::string value = FormatLogValue(attr.value);
    for (size_t i = 0; i < inlineKeys_.size(); ++i) {
      if (inlineKeys_[i].Key == key) {
        inline_values[i] = std::move(value);
        return;
      }
    }
    extras.push_back(key + "=" + value);
  };
  // Bound attributes go first, so a record attribute with the same key replaces them in an inline
  // slot and follows them in the tail.
  for (const Attr& a : preAttrs_) add(a);
  for (const Attr& a : record.attrs) add(a);
  // The source bypasses add, so it can never fill an inline slot and always ends the tail; a
  // location with an empty file name is skipped.
  if (addSource_ && record.source.has_value() && record.source->file_name()[0] != '\0') {
    extras.push_back("source=" + std::string(BaseName(record.source->file_name())) + ":" +
                     std::to_string(record.source->line()));
  }

  std::string line;
  // The 64 bytes are headroom for clock, label and separators; the string still grows as needed.
  line.reserve(64 + record.message.size());
  internal_text::AppendClock(line, record.time);
  line += ' ';
  line += LevelLabel(record.level);
  for (size_t i = 0; i < inlineKeys_.size(); ++i) {
    const std::optional<std::string>& v = inline_values[i];
    // A missing or empty value prints nothing, not even its key.
    if (!v.has_value() || v->empty()) continue;
    switch (inlineKeys_[i].Style) {
      case InlineBracket:
        line += " [" + *v + "]";
        break;
      case InlinePrefix:
        line += " " + inlineKeys_[i].Key + "=" + *v;
        break;
      case InlineError:
        // Error-style keys are written after the message instead.
        break;
    }
  }
  line += ' ';
  line += record.message;
  for (size_t i = 0; i < inlineKeys_.size(); ++i) {
    const std::optional<std::string>& v = inline_values[i];
    if (inlineKeys_[i].Style != InlineError || !v.has_value() || v->empty()) continue;
    line += ' ';
    line += kRed;
    line += inlineKeys_[i].Key + "=" + *v;
    line += kReset;
  }
  // The whole tail is wrapped in one dim sequence rather than one per pair.
  if (!extras.empty()) {
    line += ' ';
    line += kDim;
    for (size_t i = 0; i < extras.size(); ++i) {
      if (i > 0) line += ' ';
      line += extras[i];
    }
    line += kReset;
  }
  line += '\n';

  // All formatting is done before locking; only the write is serialised, and its error becomes the
  // handler's result.
  std::lock_guard<std::mutex> lock(*mu_);
  return w_->Write(line);
}

std::shared_ptr<const Handler> PrettyHandler::WithAttrs(std::vector<Attr> attrs) const {
  // The receiver is left unchanged. Bound attributes are qualified with the group only at Handle
  // time, so attributes bound before a later WithGroup call also get that group.
  std::vector<Attr> combined = preAttrs_;
  for (Attr& a : attrs) combined.push_back(std::move(a));
  return std::make_shared<PrettyHandler>(level_, w_, mu_, addSource_, std::move(combined), group_,
                                         inlineKeys_);
}

std::shared_ptr<const Handler> PrettyHandler::WithGroup(std::string_view name) const {
  // Nested groups join with '.', e.g. WithGroup("a") then WithGroup("b") gives "a.b".
  std::string group = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return std::make_shared<PrettyHandler>(level_, w_, mu_, addSource_, preAttrs_, std::move(group),
                                         inlineKeys_);
}

std::shared_ptr<PrettyHandler> NewPrettyHandler(std::shared_ptr<Writer> w, Level level,
                                                bool add_source,
                                                std::vector<InlineKey> inline_keys) {
  // Each call makes its own mutex, so only handlers derived from this one by WithAttrs or
  // WithGroup share its lock.
  return std::make_shared<PrettyHandler>(level, std::move(w), std::make_shared<std::mutex>(),
                                         add_source, std::vector<Attr>(), std::string(),
                                         std::move(inline_keys));
}

}  // namespace logger
