// PrettyHandler: the one-line coloured console format.
//
//   15:04:05 <level> [dashboards] Request handled <red>error=boom</red> <dim>k=v k2=v2</dim>
//
// Inline keys lift chosen attributes out of the dim tail: InlineBracket shows the value in
// brackets before the message, InlinePrefix shows key=value before the message, InlineError
// shows key=value in red after it. Values have their control characters escaped (\n, \r, \t,
// \x1b, \xHH) so that a value cannot start a new line or send a terminal sequence.
//
// Thread safety: a handler and every handler derived from it by WithAttrs or WithGroup share one
// mutex, held only for the single write of a finished line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/logger/handler.h"
#include "libs/logger/writer.h"

namespace logger {

enum class InlineStyle : int { InlineBracket = 0, InlinePrefix = 1, InlineError = 2 };
inline constexpr InlineStyle InlineBracket = InlineStyle::InlineBracket;
inline constexpr InlineStyle InlinePrefix = InlineStyle::InlinePrefix;
inline constexpr InlineStyle InlineError = InlineStyle::InlineError;

struct InlineKey {
  std::string Key;
  InlineStyle Style = InlineBracket;
};

// The deepest nesting of groups that the console value formatter descends.
inline constexpr int maxLogFormatDepth = 100;

class PrettyHandler final : public Handler {
 public:
  PrettyHandler(Level level, std::shared_ptr<Writer> w, std::shared_ptr<std::mutex> mu,
                bool add_source, std::vector<Attr> pre_attrs, std::string group,
                std::vector<InlineKey> inline_keys);

  bool Enabled(const base::Context& ctx, Level level) const override;
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  Level level_;
  std::shared_ptr<Writer> w_;
  std::shared_ptr<std::mutex> mu_;
  bool addSource_;
  std::vector<Attr> preAttrs_;
  std::string group_;
  std::vector<InlineKey> inlineKeys_;
};

// A console handler with a fresh mutex, no bound attributes and no group.
std::shared_ptr<PrettyHandler> NewPrettyHandler(std::shared_ptr<Writer> w, Level level,
                                                bool add_source,
                                                std::vector<InlineKey> inline_keys);

// The console text of a value: groups as "[k=v ...]" ("[]" when empty), a marker in place of
// anything nested deeper than maxLogFormatDepth, every other value in its plain text form with
// control characters escaped.
std::string FormatLogValue(const Value& v, int depth = 0);

}  // namespace logger
