/*
 * Parses YAML text with yaml-cpp and turns the loaded node tree into config::Node values,
 * resolving plain scalars with the core-schema patterns below. ParseYAML loads the document and
 * rejects a top level that is not a mapping, then passes the root to ConvertMap. ConvertMap and
 * Convert call each other, carrying a depth counter that limits nesting. yaml-cpp exceptions,
 * whether thrown while loading or while converting, become error values.
 */
#include "internal/config/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

#include "libs/base/format.h"
#include "libs/base/strconv.h"

namespace kiv::config {
namespace {

// The core schema's patterns, compiled once.
const std::regex& DecimalInt() {
  // The regex is allocated on the heap and never freed, so it stays usable while other statics are
  // destroyed; the function-local static builds it on the first call only.
  static const auto* re = new std::regex("[-+]?[0-9]+");
  return *re;
}
const std::regex& OctalInt() {
  static const auto* re = new std::regex("0o[0-7]+");
  return *re;
}
const std::regex& HexInt() {
  static const auto* re = new std::regex("0x[0-9a-fA-F]+");
  return *re;
}
const std::regex& DecimalFloat() {
  static const auto* re = new std::regex("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  return *re;
}
const std::regex& Infinity() {
  static const auto* re = new std::regex("[-+]?\\.(inf|Inf|INF)");
  return *re;
}

base::Error LineError(const YAML::Node& node, std::string_view what) {
  // yaml-cpp counts lines from zero, hence the +1 in every message.
  return base::Errorf("yaml: line %d: %s", node.Mark().line + 1, what);
}

base::Result<Node> Convert(const YAML::Node& node, int depth);

base::Result<Node::Map> ConvertMap(const YAML::Node& node, int depth) {
  Node::Map out;
  // Records the line where each key name was first seen, so a duplicate can point back to it.
  std::map<std::string, int> lines;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar() && !key.IsNull()) return LineError(key, "a mapping key must be a scalar");
    std::string name = key.IsScalar() ? key.Scalar() : "";
    // A plain key that resolves to null, such as "~" or "null", is stored under "" like an empty
    // key, so "~" and a missing key count as duplicates of each other.
    if (key.IsScalar() && key.Tag() == "?" && ResolvePlainScalar(name).IsNull()) name.clear();
    auto [it, fresh] = lines.emplace(name, key.Mark().line + 1);
    if (!fresh) {
      return LineError(
          key, base::Sprintf("mapping key %q already defined at line %d", name, it->second));
    }
    KIV_ASSIGN_OR_RETURN(Node value, Convert(entry.second, depth + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

base::Result<Node> Convert(const YAML::Node& node, int depth) {
  constexpr int kMaxDepth = 100;
  // The top-level mapping's values are converted at depth 1 and each container adds one, so a
  // value 101 containers deep is rejected.
  if (depth > kMaxDepth) return LineError(node, "the document is nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Node();
    case YAML::NodeType::Scalar:
      // "?" marks a plain scalar; quoted and block scalars ("!") and tagged ones stay text.
      if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
      return Node(node.Scalar());
    case YAML::NodeType::Sequence: {
      Node::List items;
      for (const auto& item : node) {
        KIV_ASSIGN_OR_RETURN(Node value, Convert(item, depth + 1));
        items.push_back(std::move(value));
      }
      return Node(std::move(items));
    }
    case YAML::NodeType::Map: {
      KIV_ASSIGN_OR_RETURN(Node::Map map, ConvertMap(node, depth));
      return Node(std::move(map));
    }
  }
  return Node();
}

}  // namespace

Node ResolvePlainScalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Node();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Node(true);
  if (text == "false" || text == "False" || text == "FALSE") return Node(false);
  if (std::regex_match(text, DecimalInt())) {
    std::string digits = text[0] == '+' ? text.substr(1) : text;
    // The leading '+' is dropped and a '-' is kept; a decimal that ParseInt cannot hold, such as
    // 99999999999999999999, becomes a float instead of an error.
    if (auto v = base::ParseInt(digits, 10)) return Node(*v);
    if (auto f = base::ParseFloat(digits)) return Node(*f);
  }
  if (std::regex_match(text, OctalInt())) {
    // An octal or hex literal that overflows stays text rather than becoming a float.
    if (auto v = base::ParseInt(text.substr(2), 8)) return Node(*v);
    return Node(text);
  }
  if (std::regex_match(text, HexInt())) {
    if (auto v = base::ParseInt(text.substr(2), 16)) return Node(*v);
    return Node(text);
  }
  if (std::regex_match(text, DecimalFloat())) {
    if (auto f = base::ParseFloat(text[0] == '+' ? text.substr(1) : text)) return Node(*f);
  }
  // Only a leading '-' gives negative infinity; '+' and an unsigned form both give positive
  // infinity.
  if (std::regex_match(text, Infinity())) return Node(text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return Node(std::nan(""));
  return Node(text);
}

base::Result<Node::Map> ParseYAML(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  // An empty document loads as null or undefined and yields an empty map, not an error.
  if (doc.IsNull() || !doc.IsDefined()) return Node::Map();
  if (!doc.IsMap()) {
    return LineError(doc, doc.IsSequence()
                              ? "the top level of the document must be a mapping, not a list"
                              : "the top level of the document must be a mapping, not a scalar");
  }
  // Exceptions thrown while walking the tree are turned into an error that carries yaml-cpp's own
  // message.
  try {
    return ConvertMap(doc, 0);
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

}  // namespace kiv::config
