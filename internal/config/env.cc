/*
 * Turns KIV_ environment variables into a configuration layer. envTransformer maps one variable
 * name to a dotted key and its value to a node. EnvironmentLayer runs it over NAME=VALUE entries
 * and unfolds the flat keys into a tree. Values shaped like JSON lists or objects are parsed with
 * Boost.JSON and converted by FromJSON.
 */
#include "internal/config/env.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>

extern char** environ;

namespace kiv::config {
namespace {

constexpr std::string_view kPrefix = "KIV_";

Node FromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Node();
    case boost::json::kind::bool_:
      return Node(v.get_bool());
    case boost::json::kind::int64:
      return Node(static_cast<int64_t>(v.get_int64()));
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // Unsigned values that fit in int64_t stay whole numbers; larger ones become doubles, which
      // may round them.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Node(static_cast<int64_t>(u));
      return Node(static_cast<double>(u));
    }
    case boost::json::kind::double_:
      return Node(v.get_double());
    case boost::json::kind::string:
      return Node(std::string(v.get_string()));
    case boost::json::kind::array: {
      Node::List items;
      for (const auto& item : v.get_array()) items.push_back(FromJSON(item));
      return Node(std::move(items));
    }
    case boost::json::kind::object: {
      Node::Map map;
      for (const auto& [key, value] : v.get_object()) map[std::string(key)] = FromJSON(value);
      return Node(std::move(map));
    }
  }
  return Node();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, Node> envTransformer(std::string_view name, std::string_view value) {
  if (name.starts_with("KIV_CONFIG_PATH")) return {"", Node()};
  // Names without the prefix are used whole; EnvironmentLayer passes only prefixed ones.
  std::string_view rest = name.substr(name.starts_with(kPrefix) ? kPrefix.size() : 0);

  std::vector<std::string> segments;
  std::string current;
  bool previous_empty = false;
  size_t start = 0;
  while (true) {
    // Empty parts between underscores append '_' to the current level, and previous_empty stops
    // the next non-empty part from starting a new level. For example, "a__b_c" splits into a,
    // empty, b, c, giving current "a_", then "a_b", then a new level "c", so the key is "a_b.c". A
    // leading underscore stays inside the first level.
    size_t underscore = rest.find('_', start);
    // On the last part underscore is npos, and substr clamps the oversized count to the rest of
    // the string.
    std::string_view part = rest.substr(start, underscore - start);
    if (!part.empty()) {
      if (!current.empty() && !previous_empty) segments.push_back(std::exchange(current, ""));
      current += part;
    } else {
      current += '_';
    }
    previous_empty = part.empty();
    if (underscore == std::string_view::npos) break;
    start = underscore + 1;
  }
  if (!current.empty()) segments.push_back(std::move(current));
  std::string key;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key += '.';
    key += segments[i];
  }

  std::string_view trimmed = Trim(value);
  // Both brackets must match and the JSON must parse; otherwise the value falls through as text.
  if (trimmed.size() >= 2 && ((trimmed.front() == '[' && trimmed.back() == ']') ||
                              (trimmed.front() == '{' && trimmed.back() == '}'))) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(trimmed, ec);
    if (!ec) return {std::move(key), FromJSON(parsed)};
  }
  // The untrimmed original is kept, so surrounding spaces stay part of a text value.
  return {std::move(key), Node(std::string(value))};
}

Node::Map EnvironmentLayer(const std::vector<std::string>& environment) {
  std::vector<std::pair<std::string, Node>> flat;
  for (const std::string& entry : environment) {
    if (!std::string_view(entry).starts_with(kPrefix)) continue;
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    // An entry without '=' gets an empty value.
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    auto [key, node] = envTransformer(name, value);
    // Only names beginning with KIV_CONFIG_PATH give an empty key, and those entries are dropped.
    if (key.empty()) continue;
    flat.emplace_back(std::move(key), std::move(node));
  }
  return Unfold(flat);
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // environ is a null-terminated array, and a null environ gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace kiv::config
