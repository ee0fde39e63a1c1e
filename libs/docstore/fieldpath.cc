/*
 * Parses, checks and renders field paths, and writes values into nested maps by path.
 * parseDotSeparatedString screens for forbidden characters, splits on dots, then applies validate.
 * toServiceFieldPath quotes each component through toServiceFieldPathComponent. checkNoDupOrPrefix
 * sorts with byPath so that overlapping paths become neighbours; setAtPath expects paths that
 * passed this check.
 */
#include "libs/docstore/fieldpath.h"

#include <algorithm>

#include "libs/base/format.h"
#include "libs/base/utf8.h"

namespace docstore {
namespace {

// Refused anywhere in the dotted text, checked before splitting.
constexpr std::string_view kInvalidRunes = "~*/[]";

// ASCII only, so bytes of multi-byte UTF-8 characters never count as identifier characters and
// "café" gets quoted.
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Whether the component matches ^[A-Za-z_][A-Za-z_0-9]*$.
bool IsUnquotedField(std::string_view c) {
  if (c.empty() || !IsIdentStart(c[0])) return false;
  return std::all_of(c.begin() + 1, c.end(),
                     [](char ch) { return IsIdentStart(ch) || (ch >= '0' && ch <= '9'); });
}

}  // namespace

base::Error FieldPath::validate() const {
  if (empty()) return base::New("docstore: empty field path");
  for (const std::string& c : *this) {
    if (c.empty()) return base::New("docstore: empty component in field path");
  }
  return base::Error();
}

std::string toServiceFieldPathComponent(std::string_view component) {
  // Other components are rebuilt rune by rune: "x`y" gives "`x\`y`", and an empty component gives
  // "``".
  if (IsUnquotedField(component)) return std::string(component);
  std::string out = "`";
  while (!component.empty()) {
    base::DecodedRune r = base::DecodeRune(component);
    if (r.rune == '`' || r.rune == '\\') out.push_back('\\');
    base::AppendRune(out, r.rune);
    component.remove_prefix(r.width);
  }
  out.push_back('`');
  return out;
}

std::string FieldPath::toServiceFieldPath() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back('.');
    out += toServiceFieldPathComponent((*this)[i]);
  }
  return out;
}

std::string FieldPath::String() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += (*this)[i];
  }
  out.push_back(']');
  return out;
}

FieldPath FieldPath::with(const std::string& component) const {
  FieldPath out = *this;
  out.push_back(component);
  return out;
}

base::Result<FieldPath> parseDotSeparatedString(std::string_view s) {
  // This check runs first, so "a/b" fails on the character even though it would split cleanly.
  if (s.find_first_of(kInvalidRunes) != std::string_view::npos) {
    return base::Errorf("docstore: %q contains an invalid rune (one of %s)", s, kInvalidRunes);
  }
  FieldPath fp;
  size_t start = 0;
  // Splitting keeps empty pieces: "a..b" gives a, "", b, and "" gives one empty component, which
  // validate then refuses.
  for (size_t dot = s.find('.'); dot != std::string_view::npos; dot = s.find('.', start)) {
    fp.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  fp.emplace_back(s.substr(start));
  KIV_RETURN_IF_ERROR(fp.validate());
  return fp;
}

bool byPath(const FieldPath& a, const FieldPath& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

base::Error checkNoDupOrPrefix(std::vector<FieldPath>& paths) {
  std::sort(paths.begin(), paths.end(), byPath);
  // After sorting, a prefix sorts before every path that extends it, and any path between them
  // also starts with that prefix. So comparing neighbours finds every overlap; for example, [a b]
  // and [a] become [a], [a b].
  for (size_t i = 1; i < paths.size(); ++i) {
    const FieldPath& earlier = paths[i - 1];
    const FieldPath& later = paths[i];
    if (earlier.size() <= later.size() &&
        std::equal(earlier.begin(), earlier.end(), later.begin())) {
      return base::Errorf("field path %v cannot be used in the same update as %v", earlier, later);
    }
  }
  return base::Error();
}

void setAtPath(docstoredata::ValueMap& m, const FieldPath& fp,
               std::shared_ptr<docstoredata::Value> val) {
  if (val == nullptr) return;
  docstoredata::ValueMap* cur = &m;
  // Every component but the last names a map, created on first use, so [a b] followed by [a x]
  // share one map under a.
  for (size_t i = 0; i + 1 < fp.size(); ++i) {
    std::shared_ptr<docstoredata::Value>& entry = (*cur)[fp[i]];
    if (entry == nullptr) entry = docstoredata::NewMapValue({});
    cur = &docstoredata::GetMapValue(entry)->Fields;
  }
  (*cur)[fp.back()] = std::move(val);
}

}  // namespace docstore
