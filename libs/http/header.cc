#include "libs/http/header.h"

#include <array>

namespace http {
namespace {

// The classes of bytes in a header name: not a token character, a lower-case or upper-case
// letter, or another token character. A table, as every lookup of a header key reads each byte.
enum : unsigned char { kNotToken = 0, kLower, kUpper, kOtherToken };

constexpr std::array<unsigned char, 256> MakeTokenClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kOtherToken;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = kOtherToken;
  return t;
}
constexpr std::array<unsigned char, 256> kTokenClass = MakeTokenClasses();

// Token characters of RFC 7230 (the bytes a header name may hold).
bool IsTokenChar(unsigned char c) { return kTokenClass[c] != kNotToken; }

const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// True when key is already in canonical form, so a lookup can use it as it is.
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (unsigned char c : key) {
    const unsigned char cls = kTokenClass[c];
    if (cls == kNotToken) return true;  // not a token: canonicalization leaves it as it is
    if (cls == (upper ? kLower : kUpper)) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

// Lookups canonicalize into a new string only for a key that is not canonical already: most
// callers pass literal names like "Content-Type".
Header::Map::const_iterator Header::Find(std::string_view key) const {
  if (fields_.empty()) return fields_.end();  // as many requests' headers are
  if (IsCanonical(key)) return fields_.find(key);
  return fields_.find(CanonicalHeaderKey(key));
}

std::vector<std::string>& Header::Slot(std::string_view key) {
  if (IsCanonical(key)) {
    auto it = fields_.find(key);
    if (it != fields_.end()) return it->second;
    return fields_.emplace(std::string(key), std::vector<std::string>()).first->second;
  }
  return fields_[CanonicalHeaderKey(key)];
}

std::string Header::Get(std::string_view key) const {
  const std::vector<std::string>& v = Values(key);
  return v.empty() ? std::string() : v.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  auto it = Find(key);
  return it == fields_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view key) const { return Find(key) != fields_.end(); }

void Header::Set(std::string_view key, std::string value) {
  std::vector<std::string>& v = Slot(key);
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  Slot(key).push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  auto it = Find(key);
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace http
