// Strict decoding of a configuration tree into described records.
//
// Each record field takes the key named by its `koanf` tag (a field tagged "-" or untagged has no
// key). A key matches a field when it equals the field's key; only when no key at that level does
// may one that equals it ignoring case serve instead. Every key of a mapping decoded into a record
// must be taken by a field; the rest are reported as "'<path>' has invalid keys: a, b". The keys
// of std::map fields are free names.
//
// Supported member types: std::string, int64_t, bool, std::optional<T> (present exactly when its
// key holds a non-null value), std::vector<T>, std::map<std::string, T> and described records.
// A null, or an absent key, leaves a member at its zero value. Scalars convert loosely:
//   - to a whole number: decimal text or text with a 0x, 0o or 0b prefix ("" is 0), a float
//     (its fraction dropped), a truth value (1 or 0);
//   - to a truth value: 1 t T TRUE true True / 0 f F FALSE false False and "", a number (true
//     unless 0);
//   - to text: a number in decimal, a truth value as "1" or "0";
//   - to a list: a single value is a list of one, an empty mapping an empty list.
// Everything else fails. All failures are collected; the error reads
// "decoding failed due to the following error(s):\n\n" and one failure per line.
//
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/config/tree.h"
#include "libs/base/result.h"
#include "libs/fields/record.h"

namespace kiv::config {

namespace internal_decode {

class Decoder {
 public:
  void Scalar(const Node& n, std::string& out, const std::string& path);
  void Scalar(const Node& n, int64_t& out, const std::string& path);
  void Scalar(const Node& n, bool& out, const std::string& path);

  // The mapping a record or std::map is decoded from, or null (a failure is recorded for
  // anything but null).
  const Node::Map* ExpectMap(const Node& n, const std::string& path);
  // The node a field takes from `map`, marking its key used; null when there is none.
  const Node* TakeField(const Node::Map& map, std::string_view key, std::set<std::string>& used);
  void ReportUnused(const Node::Map& map, const std::set<std::string>& used,
                    const std::string& path);

  base::Error Result() const;

 private:
  std::vector<std::string> failures_;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

std::string FieldKey(std::string_view tag);
inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <typename T>
void Decode(Decoder& d, const Node& n, T& out, const std::string& path) {
  if constexpr (IsOptional<T>::value) {
    if (n.IsNull()) return;
    out.emplace();
    Decode(d, n, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (n.IsNull()) return;
    out.clear();
    if (n.kind() == Node::Kind::kList) {
      const Node::List& items = n.list();
      out.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        Decode(d, items[i], out[i], path + "[" + std::to_string(i) + "]");
      }
    } else if (!(n.IsMap() && n.map().empty())) {
      out.resize(1);
      Decode(d, n, out[0], path + "[0]");
    }
  } else if constexpr (IsStringMap<T>::value) {
    const Node::Map* map = d.ExpectMap(n, path);
    if (map == nullptr) return;
    for (const auto& [key, value] : *map) Decode(d, value, out[key], path + "[" + key + "]");
  } else if constexpr (fields::kIsRecord<T>) {
    const Node::Map* map = d.ExpectMap(n, path);
    if (map == nullptr) return;
    std::set<std::string> used;
    fields::ForEachField(out, [&](std::string_view, std::string_view tag, auto& member) {
      std::string key = FieldKey(tag);
      if (key.empty()) return;
      if (const Node* value = d.TakeField(*map, key, used)) {
        Decode(d, *value, member, Join(path, key));
      }
    });
    d.ReportUnused(*map, used, path);
  } else {
    static_assert(
        std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool>,
        "no configuration decoding for this member type");
    d.Scalar(n, out, path);
  }
}

}  // namespace internal_decode

// Decodes `tree` into a fresh T.
template <typename T>
base::Result<T> DecodeStrict(const Node& tree) {
  T out{};
  internal_decode::Decoder d;
  internal_decode::Decode(d, tree, out, "");
  if (base::Error err = d.Result()) return err;
  return out;
}

}  // namespace kiv::config
