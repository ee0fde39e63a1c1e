/*
 * Generic operations on the configuration tree: naming a node's kind for error texts, layering one
 * mapping onto another, dropping nulls, and moving between flat dotted keys and nested mappings.
 * SplitDots serves both SetPath, which builds paths, and Lookup, which only reads them. Neither
 * treats an empty segment specially, so "a..b" addresses the key "" under "a".
 */
#include "internal/config/tree.h"

namespace kiv::config {

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "a truth value";
    case Node::Kind::kInt:
      return "a whole number";
    case Node::Kind::kFloat:
      return "a number";
    case Node::Kind::kText:
      return "a text";
    case Node::Kind::kList:
      return "a list";
    case Node::Kind::kMap:
      return "a mapping";
  }
  // Reached only for a value outside the enumerators; each named kind returns above.
  return "";
}

void Merge(Node::Map& store, const Node::Map& layer) {
  for (const auto& [key, value] : layer) {
    auto it = store.find(key);
    if (it == store.end()) {
      store.emplace(key, value);
    } else if (it->second.IsMap() && value.IsMap()) {
      Merge(it->second.map(), value.map());
    } else {
      // This also covers a null in the layer: it replaces the stored value, even a whole mapping.
      it->second = value;
    }
  }
}

Node::Map StripNulls(const Node::Map& tree) {
  Node::Map out;
  for (const auto& [key, value] : tree) {
    if (value.IsNull()) continue;
    out.emplace(key, value.IsMap() ? Node(StripNulls(value.map())) : value);
  }
  return out;
}

namespace {
std::vector<std::string_view> SplitDots(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // With no dot, dot - start wraps past the end, so substr takes the rest; an empty key yields
    // one empty part.
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}
}  // namespace

void SetPath(Node::Map& tree, std::string_view dotted_key, Node value) {
  std::vector<std::string_view> parts = SplitDots(dotted_key);
  Node::Map* level = &tree;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = level->find(parts[i]);
    if (it == level->end()) {
      it = level->emplace(std::string(parts[i]), Node(Node::Map())).first;
    } else if (!it->second.IsMap()) {
      // A scalar in the way is dropped, so unfolding {"x": 1, "x.y": 2} ends with x = {y: 2}.
      it->second = Node(Node::Map());
    }
    level = &it->second.map();
  }
  (*level)[std::string(parts.back())] = std::move(value);
}

Node::Map Unfold(const std::vector<std::pair<std::string, Node>>& flat) {
  Node::Map tree;
  for (const auto& [key, value] : flat) SetPath(tree, key, value);
  return tree;
}

Node Lookup(const Node::Map& tree, std::string_view dotted_key) {
  if (dotted_key.empty()) return Node(tree);
  const Node::Map* level = &tree;
  std::vector<std::string_view> parts = SplitDots(dotted_key);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto it = level->find(parts[i]);
    if (it == level->end()) return Node();
    if (i + 1 == parts.size()) return it->second;
    if (!it->second.IsMap()) return Node();
    level = &it->second.map();
  }
  return Node();
}

}  // namespace kiv::config
