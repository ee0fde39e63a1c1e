/*
 * Converts configuration tree nodes into string, int64_t and bool members, and keeps the
 * bookkeeping that the templated Decode walk relies on. The walk calls ExpectMap for each record
 * or string map, TakeField for each tagged field, ReportUnused once a record's fields are done,
 * and Scalar at the leaves. Every problem is appended to the one shared failures_ list rather than
 * stopping the walk. Result is read at the end and folds all collected failures into a single
 * error, or none when the list is empty.
 */
#include "internal/config/decode.h"

#include <cmath>

#include "libs/base/ascii.h"
#include "libs/base/format.h"
#include "libs/base/strconv.h"

namespace kiv::config::internal_decode {
namespace {

// Decimal, or with a 0x, 0o or 0b prefix, optionally signed; "" is 0.
std::optional<int64_t> ParseWhole(std::string_view s) {
  // An empty text is accepted as 0 before any sign or prefix handling.
  if (s.empty()) return 0;
  std::string_view sign;
  if (s[0] == '+' || s[0] == '-') {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix is recognised only when something follows it, so "0x" by itself stays base 10. For
  // example, "-0o17" keeps the sign "-", drops "0o", and parses "-17" in base 8 to -15.
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  // A second sign after the prefix ("0x-1") or nothing left after the sign is rejected here. The
  // sign was taken off once and is put back in front only for the parse.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  return base::ParseInt(std::string(sign) + std::string(s), base);
}

}  // namespace

// Tag options after a comma are dropped, so a tag value of "name,omitempty" yields "name". A value
// of "-" yields an empty key, which Decode treats as a field with no key.
std::string FieldKey(std::string_view tag) {
  std::string key = fields::GetTag(tag, "koanf");
  if (size_t comma = key.find(','); comma != std::string::npos) key.resize(comma);
  return key == "-" ? std::string() : key;
}

// A null leaves out untouched, and lists and maps fall out of the switch to the shared failure at
// the end.
void Decoder::Scalar(const Node& n, std::string& out, const std::string& path) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      return;
    case Node::Kind::kText:
      out = n.text();
      return;
    case Node::Kind::kInt:
      out = std::to_string(n.integer());
      return;
    case Node::Kind::kFloat:
      // Writes the shortest round-trip digits without an exponent, so 1.25 gives "1.25" and 1e21
      // gives all 22 digits.
      out = base::FormatFloat(n.number(), 'f', -1);
      return;
    case Node::Kind::kBool:
      out = n.boolean() ? "1" : "0";
      return;
    case Node::Kind::kList:
    case Node::Kind::kMap:
      break;
  }
  failures_.push_back(base::Sprintf("'%s' expected a text, got %s", path, KindName(n.kind())));
}

void Decoder::Scalar(const Node& n, int64_t& out, const std::string& path) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      return;
    case Node::Kind::kInt:
      out = n.integer();
      return;
    case Node::Kind::kBool:
      out = n.boolean() ? 1 : 0;
      return;
    case Node::Kind::kFloat: {
      // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is
      // [-2^63, 2^63), with the upper bound exclusive because 2^63 is the first double above
      // INT64_MAX. Converting a double outside int64_t's range is undefined.
      double t = std::trunc(n.number());
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        out = static_cast<int64_t>(t);
        return;
      }
      failures_.push_back(base::Sprintf("'%s' number %s is out of range for a whole number", path,
                                        base::FormatFloatV(n.number())));
      return;
    }
    case Node::Kind::kText:
      if (auto v = ParseWhole(n.text())) {
        out = *v;
        return;
      }
      failures_.push_back(base::Sprintf("'%s' cannot parse %q as a whole number", path, n.text()));
      return;
    case Node::Kind::kList:
    case Node::Kind::kMap:
      break;
  }
  failures_.push_back(
      base::Sprintf("'%s' expected a whole number, got %s", path, KindName(n.kind())));
}

void Decoder::Scalar(const Node& n, bool& out, const std::string& path) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      return;
    case Node::Kind::kBool:
      out = n.boolean();
      return;
    case Node::Kind::kInt:
      out = n.integer() != 0;
      return;
    case Node::Kind::kFloat:
      out = n.number() != 0;
      return;
    case Node::Kind::kText:
      // Empty text counts as false before base::ParseBool is asked, so "" never fails.
      if (n.text().empty()) {
        out = false;
        return;
      }
      if (auto v = base::ParseBool(n.text())) {
        out = *v;
        return;
      }
      failures_.push_back(base::Sprintf("'%s' cannot parse %q as a truth value", path, n.text()));
      return;
    case Node::Kind::kList:
    case Node::Kind::kMap:
      break;
  }
  failures_.push_back(
      base::Sprintf("'%s' expected a truth value, got %s", path, KindName(n.kind())));
}

const Node::Map* Decoder::ExpectMap(const Node& n, const std::string& path) {
  if (n.IsMap()) return &n.map();
  if (!n.IsNull()) {
    failures_.push_back(base::Sprintf("'%s' expected a mapping, got %s", path, KindName(n.kind())));
  }
  return nullptr;
}

// An exact key wins outright. Only when there is none is the first unused key that matches
// ignoring ASCII case taken, in the map's iteration order. Skipping used keys stops two fields
// from claiming the same entry, and inserting the map's own spelling lets ReportUnused find it.
const Node* Decoder::TakeField(const Node::Map& map, std::string_view key,
                               std::set<std::string>& used) {
  if (auto it = map.find(key); it != map.end()) {
    used.insert(it->first);
    return &it->second;
  }
  for (const auto& [name, value] : map) {
    if (!used.contains(name) && base::EqualFoldASCII(name, key)) {
      used.insert(name);
      return &value;
    }
  }
  return nullptr;
}

// All leftover keys go into one failure for the whole mapping, comma-separated, in the map's
// iteration order.
void Decoder::ReportUnused(const Node::Map& map, const std::set<std::string>& used,
                           const std::string& path) {
  std::string invalid;
  for (const auto& [name, value] : map) {
    if (used.contains(name)) continue;
    if (!invalid.empty()) invalid += ", ";
    invalid += name;
  }
  if (!invalid.empty()) {
    failures_.push_back(base::Sprintf("'%s' has invalid keys: %s", path, invalid));
  }
}

base::Error Decoder::Result() const {
  if (failures_.empty()) return base::Error();
  // Each failure is preceded by a newline, so the header's own newline plus the first one leaves a
  // blank line before the list.
  std::string text = "decoding failed due to the following error(s):\n";
  for (const std::string& f : failures_) {
    text += '\n';
    text += f;
  }
  return base::New(std::move(text));
}

}  // namespace kiv::config::internal_decode
