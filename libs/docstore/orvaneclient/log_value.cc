/*
 * Turns database values into log values. Booleans, integers, floats and texts map straight onto
 * typed logger values, and null onto an empty one. Lists, maps, date-times, byte strings and any
 * other kind are rendered by the recursive Append into two strings side by side, a Go-%v-like text
 * and a JSON form, which together become one generic log value. Explain records' generic values
 * are first converted by FromGeneric into database values, so both kinds of value render through
 * the same code. Both recursions replace anything nested past kMaxLogDepth with "...".
 */
#include "libs/docstore/orvaneclient/log_value.h"

#include <cmath>
#include <string>

#include "libs/base/strconv.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;

// Depth counts nesting levels from 0 at the value logValue receives, so a value at depth 17 is the
// first one replaced.
constexpr int kMaxLogDepth = 16;

// Appends the plain text (Go's %v style) and the JSON form of v.
void Append(const dbtype::Value& v, int depth, std::string& text, std::string& json) {
  // The cut-off goes into the JSON as a quoted string, so the JSON stays well-formed however deep
  // the value is.
  if (depth > kMaxLogDepth) {
    text += "...";
    json += "\"...\"";
    return;
  }
  if (v.is_null()) {
    text += "<nil>";
    json += "null";
  } else if (const bool* b = v.Get<bool>()) {
    text += *b ? "true" : "false";
    json += *b ? "true" : "false";
  } else if (const int64_t* i = v.Get<int64_t>()) {
    text += std::to_string(*i);
    json += std::to_string(*i);
  } else if (const double* d = v.Get<double>()) {
    const std::string s = base::FormatFloat(*d, 'g', -1);
    text += s;
    // JSON has no literal for NaN or the infinities, so only finite floats are written bare; the
    // others are written as JSON strings.
    if (std::isfinite(*d)) {
      json += s;
    } else {
      logger::AppendJSONString(json, s);
    }
  } else if (const std::string* s = v.Get<std::string>()) {
    text += *s;
    logger::AppendJSONString(json, *s);
  } else if (const dbtype::List* list = v.Get<dbtype::List>()) {
    // Elements are separated by a space in the text and by a comma in the JSON, so a list of 1 and
    // "a" gives text [1 a] and JSON [1,"a"].
    text += '[';
    json += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) {
        text += ' ';
        json += ',';
      }
      Append((*list)[i], depth + 1, text, json);
    }
    text += ']';
    json += ']';
  } else if (const dbtype::Map* map = v.Get<dbtype::Map>()) {
    // Entries appear in the map's iteration order, as map[k:v k2:v2] in the text and as an object
    // with quoted keys in the JSON.
    text += "map[";
    json += '{';
    bool first = true;
    for (const auto& [key, entry] : *map) {
      if (!first) {
        text += ' ';
        json += ',';
      }
      first = false;
      text += key + ":";
      logger::AppendJSONString(json, key);
      json += ':';
      Append(entry, depth + 1, text, json);
    }
    text += ']';
    json += '}';
  } else if (const dbtype::DateTime* t = v.Get<dbtype::DateTime>()) {
    text += t->String();
    logger::AppendJSONString(json, t->String());
  } else if (const dbtype::Bytes* bytes = v.Get<dbtype::Bytes>()) {
    // Bytes are written as decimal numbers inside brackets, and the JSON gets the same text as a
    // string: bytes 1 and 2 give [1 2] and "[1 2]".
    std::string s = "[";
    for (size_t i = 0; i < bytes->size(); ++i) {
      if (i > 0) s += ' ';
      s += std::to_string((*bytes)[i]);
    }
    s += ']';
    text += s;
    logger::AppendJSONString(json, s);
  } else {
    // Any kind not handled above is logged by its kind name alone.
    const std::string kind(dbtype::KindName(v.kind()));
    text += kind;
    logger::AppendJSONString(json, kind);
  }
}

// The database value of an explain record's value, so that both render alike.
dbtype::Value FromGeneric(const docstoredata::GenericValue& v, int depth) {
  // The cut-off becomes the text "...", so Append later renders it like its own cut-off.
  if (depth > kMaxLogDepth) return dbtype::Value("...");
  return std::visit(
      [depth](const auto& x) -> dbtype::Value {
        using T = std::decay_t<decltype(x)>;
        // An empty generic value becomes null, which logValue turns into an empty logger value.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return dbtype::Value();
        } else if constexpr (std::is_same_v<T, docstoredata::Timestamp>) {
          // Timestamps become DateTime values, so they are rendered with DateTime::String like
          // database date-times.
          return dbtype::DateTime(x);
        } else if constexpr (std::is_same_v<T, docstoredata::GenericValue::List>) {
          dbtype::List list;
          for (const auto& e : x) list.push_back(FromGeneric(e, depth + 1));
          return list;
        } else if constexpr (std::is_same_v<T, docstoredata::GenericValue::Map>) {
          dbtype::Map map;
          for (const auto& [k, e] : x) map.emplace(k, FromGeneric(e, depth + 1));
          return map;
        } else {
          // The remaining alternatives convert directly into a database value of the same kind.
          return x;  // bool, int64_t, double, std::string
        }
      },
      v.v);
}

}  // namespace

// Each top-level entry becomes one attribute of a group. Its value starts at depth 1 because the
// map itself counts as one level.
logger::Value genericLogValue(const docstoredata::GenericValue::Map& m) {
  std::vector<logger::Attr> attrs;
  for (const auto& [key, value] : m) attrs.push_back({key, logValue(FromGeneric(value, 1))});
  return logger::Value::Group(std::move(attrs));
}

// Scalars return early so they keep their kind in the log. Only the remaining kinds pay for the
// two renderings, starting at depth 0.
logger::Value logValue(const dbtype::Value& v) {
  if (v.is_null()) return logger::Value();
  if (const bool* b = v.Get<bool>()) return *b;
  if (const int64_t* i = v.Get<int64_t>()) return *i;
  if (const double* d = v.Get<double>()) return *d;
  if (const std::string* s = v.Get<std::string>()) return *s;
  std::string text;
  std::string json;
  Append(v, 0, text, json);
  return logger::Value::Any(std::move(text), std::move(json));
}

}  // namespace orvaneclient
