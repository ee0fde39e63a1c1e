/*
 * Parses service-form field paths into unquoted components by scanning left to right: backquoted
 * components go through ReadQuoted and plain ones run to the next dot. storedFieldKey joins the
 * components again with dots to form the stored property key.
 */
#include "libs/docstore/orvaneclient/field_key.h"

#include <optional>

namespace orvaneclient {
namespace {

// Reads the quoted component that begins at s[i] (a backquote); moves i past its closing
// backquote. None when it is not closed.
std::optional<std::string> ReadQuoted(std::string_view s, size_t& i) {
  std::string out;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && j + 1 < s.size()) {
      out += s[++j];
    } else if (s[j] == '`') {
      i = j + 1;
      return out;
    } else {
      out += s[j];
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> fieldPathComponents(std::string_view service_path) {
  std::vector<std::string> components;
  size_t i = 0;
  while (true) {
    if (i < service_path.size() && service_path[i] == '`') {
      std::optional<std::string> quoted = ReadQuoted(service_path, i);
      // Any bad quoting drops everything parsed so far and gives the whole text as one component,
      // e.g. `a`b, where b follows the closing backquote.
      if (!quoted || (i < service_path.size() && service_path[i] != '.')) {
        return {std::string(service_path)};
      }
      components.push_back(std::move(*quoted));
    } else {
      size_t dot = service_path.find('.', i);
      size_t end = dot == std::string_view::npos ? service_path.size() : dot;
      components.emplace_back(service_path.substr(i, end - i));
      i = end;
    }
    if (i >= service_path.size()) return components;
    // A path ending in "." reaches the next pass with i at the end and reads one empty plain
    // component: "a." gives {"a", ""}, and "" gives {""}.
    ++i;  // the "." between components
  }
}

std::string storedFieldKey(std::string_view service_path) {
  // Without a backquote nothing needs unquoting, so the service path is already the key.
  if (service_path.find('`') == std::string_view::npos) return std::string(service_path);
  std::vector<std::string> components = fieldPathComponents(service_path);
  // fieldPathComponents always gives at least one component, so components[0] exists.
  std::string key = components[0];
  for (size_t i = 1; i < components.size(); ++i) key += "." + components[i];
  return key;
}

}  // namespace orvaneclient
