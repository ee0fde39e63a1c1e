// The configuration tree: the dynamic value that the layers (defaults, file, environment) are
// read into and merged on before it is decoded into the records.
//
// A Node is null, a truth value, a whole number, a float, a text, a list or a mapping with text
// keys. Mappings keep their keys sorted, which also fixes the order in which entries are decoded
// and reported.
//
// Thread safety: a Node is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::config {

class Node {
 public:
  using List = std::vector<Node>;
  using Map = std::map<std::string, Node, std::less<>>;
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap };

  Node() = default;
  explicit Node(bool v) : value_(v) {}
  explicit Node(int64_t v) : value_(v) {}
  explicit Node(int v) : value_(static_cast<int64_t>(v)) {}
  explicit Node(double v) : value_(v) {}
  explicit Node(std::string v) : value_(std::move(v)) {}
  explicit Node(const char* v) : value_(std::string(v)) {}
  explicit Node(List v) : value_(std::move(v)) {}
  explicit Node(Map v) : value_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsMap() const { return kind() == Kind::kMap; }

  bool boolean() const { return std::get<bool>(value_); }
  int64_t integer() const { return std::get<int64_t>(value_); }
  double number() const { return std::get<double>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const List& list() const { return std::get<List>(value_); }
  const Map& map() const { return std::get<Map>(value_); }
  Map& map() { return std::get<Map>(value_); }

  friend bool operator==(const Node&, const Node&) = default;

 private:
  // The alternatives are in the order of Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> value_;
};

// "a mapping", "a list", "a text", ... : how decoding failures name a node's kind.
std::string_view KindName(Node::Kind kind);

// Merges `layer` into `store` key by key: missing keys are added, two mappings merge
// recursively, and in every other case the layer's value replaces the store's.
void Merge(Node::Map& store, const Node::Map& layer);

// A copy of `tree` without the null values of every mapping, at every depth of nested mappings
// (null elements of lists, and mappings inside lists, stay as they are).
Node::Map StripNulls(const Node::Map& tree);

// Sets the value at a dotted path, creating mappings on the way and replacing any non-mapping
// value that stands where a mapping is needed.
void SetPath(Node::Map& tree, std::string_view dotted_key, Node value);

// Unfolds a flat table of dotted keys into nested mappings, in the table's order (a later entry
// overrides an earlier one along its path).
Node::Map Unfold(const std::vector<std::pair<std::string, Node>>& flat);

// The value at a dotted path, or null when the path does not exist; the empty path is the tree.
Node Lookup(const Node::Map& tree, std::string_view dotted_key);

}  // namespace kiv::config
