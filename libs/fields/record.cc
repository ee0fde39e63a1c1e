/*
 * Reads one key's value from a Go-style struct tag, the text that KIV_FIELD_TAGS attaches to each
 * member.
 */
#include "libs/fields/record.h"

#include "libs/base/strconv.h"

namespace fields {

std::optional<std::string> LookupTag(std::string_view tag, std::string_view key) {
  // Same grammar as Go's reflect.StructTag.Lookup: space-separated key:"quoted value" pairs.
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    // A missing name, or one not followed by :", ends the scan, so later pairs are never reached.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // A backslash skips the next byte, so an escaped quote does not close the value.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    const std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    if (name == key) return base::Unquote(quoted);
  }
  return std::nullopt;
}

std::string GetTag(std::string_view tag, std::string_view key) {
  return LookupTag(tag, key).value_or(std::string());
}

}  // namespace fields
