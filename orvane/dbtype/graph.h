// The graph entities: Node, Relationship, Path, and RelNode (an unbound relationship as the
// protocol sends it inside paths; one met outside a path stands in a record as itself).
//
// The Props of an entity is its own map: GetProperties returns it, not a copy.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/dbtype/value.h"

namespace orvane::dbtype {

struct Node {
  int64_t Id = 0;  // legacy numeric id
  std::string ElementId;
  std::vector<std::string> Labels;
  Map Props;

  int64_t GetId() const { return Id; }
  const std::string& GetElementId() const { return ElementId; }
  Map& GetProperties() { return Props; }
  const Map& GetProperties() const { return Props; }
  friend bool operator==(const Node&, const Node&) = default;
};

struct Relationship {
  int64_t Id = 0;
  std::string ElementId;
  int64_t StartId = 0;
  std::string StartElementId;
  int64_t EndId = 0;
  std::string EndElementId;
  std::string Type;
  Map Props;

  int64_t GetId() const { return Id; }
  const std::string& GetElementId() const { return ElementId; }
  Map& GetProperties() { return Props; }
  const Map& GetProperties() const { return Props; }
  friend bool operator==(const Relationship&, const Relationship&) = default;
};

struct Path {
  std::vector<Node> Nodes;                  // in path order
  std::vector<Relationship> Relationships;  // between consecutive nodes
  friend bool operator==(const Path&, const Path&) = default;
};

struct RelNode {
  int64_t Id = 0;
  std::string ElementId;
  std::string Name;  // the relationship type
  Map Props;
  friend bool operator==(const RelNode&, const RelNode&) = default;
};

}  // namespace orvane::dbtype
