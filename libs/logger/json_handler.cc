/*
 * Implements the JSON and text log handlers as one class that differs only in how keys, values and
 * groups are written. Handle builds a whole line in a local buffer: time, level, message and
 * optional source, then the preformatted bound attributes, then the record's attributes under any
 * groups not yet opened, and closing braces in JSON. The line is then written under a mutex shared
 * by all handlers derived from one root. WithAttrs formats bound attributes once into
 * preformatted_ and records how many groups are open and the text key prefix. WithGroup only
 * appends a name, so a group is written when attributes first follow it and leaves no trace if
 * none do.
 */
#include "libs/logger/json_handler.h"

#include "libs/base/json_string.h"
#include "libs/base/strconv.h"
#include "libs/logger/text.h"

namespace logger {
namespace {

using base::AppendJSONString;

// One handler for both forms; they differ only in how keys, values and groups are written.
class CommonHandler final : public Handler {
 public:
  CommonHandler(bool json, std::shared_ptr<Writer> w, Level level, bool add_source)
      : json_(json),
        w_(std::move(w)),
        mu_(std::make_shared<std::mutex>()),
        level_(level),
        add_source_(add_source) {}

  bool Enabled(const base::Context&, Level level) const override { return level >= level_; }

  // Example: a JSON handler after WithGroup("g") with a record attribute x=1 opens "g" from index
  // 0 and writes ...,"msg":"m","g":{"x":1}. Here open becomes 1, so one '}' closes the group
  // before the final '}'.
  base::Error Handle(const base::Context&, const Record& record) const override {
    std::string buf;
    buf.reserve(128 + record.message.size() + preformatted_.size());
    State s{this, &buf, json_ ? "," : " ", ""};
    if (json_) {
      buf += "{\"time\":\"";
      internal_text::AppendRFC3339Millis(buf, record.time);
      buf += "\",\"level\":";
      AppendJSONString(buf, LevelString(record.level));
      buf += ",\"msg\":";
      AppendJSONString(buf, record.message);
      if (add_source_ && record.source.has_value()) {
        buf += ",\"source\":{\"function\":";
        AppendJSONString(buf, record.source->function_name());
        buf += ",\"file\":";
        AppendJSONString(buf, record.source->file_name());
        buf += ",\"line\":" + std::to_string(record.source->line()) + "}";
      }
    } else {
      buf += LevelString(record.level);
      buf += ' ';
      buf += record.message;
      if (add_source_ && record.source.has_value()) {
        s.AppendKey("source");
        s.AppendText(std::string(record.source->file_name()) + ":" +
                     std::to_string(record.source->line()));
      }
    }
    // In text form, record keys continue the dotted group path left by the bound attributes.
    s.prefix = prefix_;
    s.sep = json_ ? "," : " ";
    if (!preformatted_.empty()) {
      buf += s.sep;
      buf += preformatted_;
      // A comma must not follow an opening brace directly, so the separator is cleared when
      // preformatted_ ends in '{'.
      if (json_ && preformatted_.back() == '{') s.sep = "";
    }
    // If every record attribute is elided, the groups opened here are cut back off the buffer and
    // the separator restored. Only the groups already opened in preformatted_ are then closed, so
    // no empty "g":{} appears.
    size_t open = n_open_groups_;
    if (!record.attrs.empty()) {
      size_t pos = buf.size();
      std::string saved_sep = s.sep;
      s.OpenGroups(groups_, n_open_groups_);
      bool any = false;
      for (const Attr& a : record.attrs) any = s.AppendAttr(a) || any;
      if (any) {
        open = groups_.size();
      } else {
        buf.resize(pos);
        s.sep = saved_sep;
      }
    }
    if (json_) {
      // Text form needs no closers, since its groups exist only as key prefixes.
      buf.append(open, '}');
      buf += '}';
    }
    buf += '\n';
    // Only the write is locked; all formatting happens outside the lock.
    std::lock_guard<std::mutex> lock(*mu_);
    return w_->Write(buf);
  }

  // Formats the attributes onto a copy of preformatted_. If all are elided, the copy is returned
  // as is and pending groups stay unopened. Otherwise every group in groups_ is now open, so later
  // WithGroup names start after n_open_groups_. Example in text: WithGroup("a") then
  // WithAttrs({x=1}) gives "a.x=1" with prefix_ "a.".
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<CommonHandler>(*this);
    std::string buf = preformatted_;
    State s{h.get(), &buf, "", prefix_};
    if (!buf.empty()) s.sep = (json_ && buf.back() == '{') ? "" : (json_ ? "," : " ");
    s.OpenGroups(groups_, n_open_groups_);
    bool any = false;
    for (const Attr& a : attrs) any = s.AppendAttr(a) || any;
    if (!any) return h;
    h->preformatted_ = std::move(buf);
    h->prefix_ = s.prefix;
    h->n_open_groups_ = groups_.size();
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    // Opens nothing; the name is written by OpenGroups when attributes first appear.
    auto h = std::make_shared<CommonHandler>(*this);
    h->groups_.emplace_back(name);
    return h;
  }

 private:
  // The state of writing one line or one preformatted chunk.
  struct State {
    const CommonHandler* h;
    std::string* buf;
    std::string sep;
    std::string prefix;  // text form: the dotted group path of the keys, ending in "."

    // The pending separator is written before the key, and the separator for the next key is set
    // after it. In text form the prefixed key goes through AppendText, so a key that needs quoting
    // is quoted whole.
    void AppendKey(std::string_view key) {
      *buf += sep;
      if (h->json_) {
        AppendJSONString(*buf, key);
        *buf += ':';
        sep = ",";
      } else {
        AppendText(prefix + std::string(key));
        *buf += '=';
        sep = " ";
      }
    }

    void AppendText(const std::string& text) {
      if (h->json_) {
        AppendJSONString(*buf, text);
      } else if (internal_text::NeedsQuoting(text)) {
        *buf += base::Quote(text);
      } else {
        *buf += text;
      }
    }

    void OpenGroup(std::string_view name) {
      // A JSON group is a nested object whose first member takes no comma. A text group only
      // extends the prefix, and CloseGroup trims the name and its dot off again.
      if (h->json_) {
        AppendKey(name);
        *buf += '{';
        sep = "";
      } else {
        prefix += std::string(name) + ".";
      }
    }

    void CloseGroup(std::string_view name) {
      if (h->json_) {
        *buf += '}';
        sep = ",";
      } else {
        prefix.resize(prefix.size() - name.size() - 1);
      }
    }

    void OpenGroups(const std::vector<std::string>& groups, size_t from) {
      for (size_t i = from; i < groups.size(); ++i) OpenGroup(groups[i]);
    }

    // Appends one attribute; false when it was elided (empty attribute or empty group).
    bool AppendAttr(const Attr& attr) {
      Value v = attr.value.Resolve();
      if (attr.key.empty() && v.IsNil()) return false;
      if (v.kind() == Value::Kind::kGroup) {
        const std::vector<Attr>& members = v.group();
        if (members.empty()) return false;
        size_t pos = buf->size();
        std::string saved_sep = sep;
        std::string saved_prefix = prefix;
        if (!attr.key.empty()) OpenGroup(attr.key);
        bool any = false;
        for (const Attr& m : members) any = AppendAttr(m) || any;
        if (!any) {
          buf->resize(pos);
          sep = saved_sep;
          prefix = saved_prefix;
          return false;
        }
        if (!attr.key.empty()) CloseGroup(attr.key);
        return true;
      }
      AppendKey(attr.key);
      AppendValue(v);
      return true;
    }

    void AppendValue(const Value& v) {
      using K = Value::Kind;
      // In JSON, a duration is written as its count in the duration's own unit, and a time is
      // quoted with nanosecond precision. An empty error is written as null, and any_json text is
      // embedded verbatim.
      if (h->json_) {
        switch (v.kind()) {
          case K::kNil:
            *buf += "null";
            return;
          case K::kString:
            AppendJSONString(*buf, v.string());
            return;
          case K::kInt64:
            *buf += std::to_string(v.int64());
            return;
          case K::kUint64:
            *buf += std::to_string(v.uint64());
            return;
          case K::kFloat64:
            internal_text::AppendJSONFloat(*buf, v.float64());
            return;
          case K::kBool:
            *buf += v.boolean() ? "true" : "false";
            return;
          case K::kDuration:
            *buf += std::to_string(v.duration().count());
            return;
          case K::kTime:
            *buf += '"';
            internal_text::AppendRFC3339Nano(*buf, v.time());
            *buf += '"';
            return;
          case K::kError:
            if (v.error()) {
              AppendJSONString(*buf, v.error().Message());
            } else {
              *buf += "null";
            }
            return;
          case K::kAny:
            *buf += v.any_json();
            return;
          case K::kGroup:
          case K::kLogValuer:
            return;  // resolved and handled by AppendAttr
        }
        return;
      }
      // Text form writes times with millisecond precision and unquoted. Every other kind goes
      // through PlainText and is quoted only when NeedsQuoting says so.
      if (v.kind() == K::kTime) {
        std::string t;
        internal_text::AppendRFC3339Millis(t, v.time());
        *buf += t;
        return;
      }
      AppendText(internal_text::PlainText(v));
    }
  };

  bool json_;
  std::shared_ptr<Writer> w_;
  std::shared_ptr<std::mutex> mu_;
  Level level_;
  bool add_source_;
  std::string preformatted_;         // bound attributes, already written
  std::vector<std::string> groups_;  // every group opened by WithGroup
  size_t n_open_groups_ = 0;         // how many of groups_ preformatted_ has opened
  std::string prefix_;               // text form: the group path of preformatted_'s last keys
};

}  // namespace

std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Writer> w, Level level,
                                              bool add_source) {
  return std::make_shared<CommonHandler>(true, std::move(w), level, add_source);
}

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Writer> w, Level level) {
  // The text handler is built with add_source false, so it never writes a source.
  return std::make_shared<CommonHandler>(false, std::move(w), level, false);
}

}  // namespace logger
