// Graph: one database's nodes, relationships, label sets, property indexes and uniqueness
// constraints, changed through journaled operations.
//
// Every change appends a Change to the graph's journal, which holds what is needed both to undo
// it (statement failure, rollback) and to replay it (the durable log). A transaction marks a
// savepoint (journal size) before each statement, rolls back to it on failure, and at commit
// logs the journal and clears it.
//
// Ids are never reused. Element ids are "n:<id>" for nodes and "r:<id>" for relationships.
//
// Thread safety: none inside; the owning Database's lock serialises writers against readers
// (graphd/database.h). Readers may run concurrently with each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphd/ast.h"
#include "graphd/values.h"
#include "libs/base/result.h"

namespace graphd {

using NodeId = int64_t;
using RelId = int64_t;

struct NodeRecord {
  std::vector<std::string> labels;  // in the order added
  dbtype::Map props;                // never holds null
  std::vector<RelId> out, in;

  bool HasLabel(std::string_view label) const;
};

struct RelRecord {
  std::string type;
  NodeId start = 0, end = 0;
  dbtype::Map props;
};

struct IndexDef {
  std::string name;
  IndexType type = IndexType::kRange;
  std::string label;
  std::vector<std::string> properties;
  std::string owning_constraint;  // empty for a free-standing index
};

struct ConstraintDef {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
};

// One journaled change. `id` is the node or relationship; `key` the label, property key or
// type; old_value/new_value the property before and after (null = absent). Only a schema change
// carries an index or constraint definition, so the journal entry of the common data changes
// stays small and cheap to move.
struct Change {
  enum class Op : uint8_t {
    kCreateNode,
    kDeleteNode,
    kSetNodeProperty,
    kAddLabel,
    kCreateRel,
    kDeleteRel,
    kSetRelProperty,
    kCreateIndex,
    kDropIndex,
    kCreateConstraint,
    kDropConstraint,
  };
  explicit Change(Op o) : op(o) {}

  Op op;
  int64_t id = 0;
  std::string key;
  Value old_value, new_value;
  std::vector<std::string> labels;                  // create/delete node
  dbtype::Map props;                                // create/delete node or relationship
  NodeId start = 0, end = 0;                        // create/delete relationship
  std::shared_ptr<const IndexDef> index;            // create/drop index; else null
  std::shared_ptr<const ConstraintDef> constraint;  // create/drop constraint; else null
};

// Orders index keys by the total order of values.
struct KeyLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const;
};

class Graph {
 public:
  using IndexEntries = std::map<std::vector<Value>, std::set<NodeId>, KeyLess>;

  // ---- reads ----
  const NodeRecord* FindNode(NodeId id) const;
  const RelRecord* FindRel(RelId id) const;
  // Every node's id, ascending.
  std::vector<NodeId> NodeIds() const;
  // The ids of the nodes with a label; null when none has it.
  const std::set<NodeId>* NodesWithLabel(const std::string& label) const;

  const std::map<std::string, IndexDef>& indexes() const { return index_defs_; }
  const std::map<std::string, ConstraintDef>& constraints() const { return constraints_; }
  // The nodes of index `name` whose key starts with `prefix` (the whole key when prefix covers
  // every property), in key order, appended to out.
  void IndexLookup(const std::string& name, const std::vector<Value>& prefix,
                   std::vector<NodeId>& out) const;

  static std::string NodeElementId(NodeId id);
  static std::string RelElementId(RelId id);
  // The id in a node element id, or nullopt when `element_id` is not one.
  static std::optional<NodeId> ParseNodeElementId(std::string_view element_id);

  // ---- journaled changes (the caller holds the write lock) ----
  NodeId CreateNode(std::vector<std::string> labels, dbtype::Map props);
  // Fails when the node still has relationships.
  base::Error DeleteNode(NodeId id);
  // Sets (or, for null, removes) a node property; the value must be storable.
  void SetNodeProperty(NodeId id, const std::string& key, Value value);
  void AddLabel(NodeId id, const std::string& label);
  RelId CreateRel(std::string type, NodeId start, NodeId end, dbtype::Map props);
  void DeleteRel(RelId id);
  void SetRelProperty(RelId id, const std::string& key, Value value);
  // Fail with SchemaError on a name in use (callers handle IF NOT EXISTS first).
  base::Error CreateIndex(IndexDef def);
  base::Error DropIndex(const std::string& name);
  // Creates the constraint and its backing index; fails when existing data breaks it.
  base::Error CreateConstraint(ConstraintDef def);
  base::Error DropConstraint(const std::string& name);

  // ---- journal ----
  size_t Savepoint() const { return journal_.size(); }
  void RollbackTo(size_t savepoint);
  // Forgets the journal at commit (its changes stay in the graph); a small journal's room is
  // kept for the next transaction.
  void ClearJournal();
  const std::vector<Change>& journal() const { return journal_; }
  // Checks every uniqueness constraint for the nodes changed since `savepoint`.
  base::Error CheckConstraints(size_t savepoint) const;
  // Re-applies a change read from the durable log (not journaled).
  base::Error Replay(const Change& change);

 private:
  // A new journal entry for `op`, to be filled in and applied by the caller.
  Change& Journal(Change::Op op);
  void Apply(const Change& c);  // forward, without journaling
  // Reverses the last journal entry `c`, which the caller then drops (so its values may move).
  void Undo(Change& c);

  // The primitive changes Apply and Undo are made of. A property put stores `value` (null
  // removes the key) and, when `old` is given, moves the value it replaces there.
  void InsertNode(NodeId id, std::vector<std::string> labels, dbtype::Map props);
  void RemoveNode(NodeId id);
  void PutNodeProperty(NodeId id, NodeRecord& n, const std::string& key, Value value, Value* old);
  void InsertRel(RelId id, std::string type, NodeId start, NodeId end, dbtype::Map props);
  void RemoveRel(RelId id);
  void PutRelProperty(RelRecord& r, const std::string& key, Value value, Value* old);
  void InsertIndex(const IndexDef& def);
  void RemoveIndex(const std::string& name);

  void EraseLabel(NodeRecord& n, NodeId id, const std::string& label);
  // Index maintenance for a node; `only_key` limits it to the indexes that cover that property.
  void IndexInsert(NodeId id, const NodeRecord& node, const std::string* only_key);
  void IndexErase(NodeId id, const NodeRecord& node, const std::string* only_key);
  // True when some index covers property `key` of nodes with a label `node` has.
  bool Indexed(const NodeRecord& node, const std::string& key) const;
  std::optional<std::vector<Value>> KeyOf(const IndexDef& def, const NodeRecord& node) const;
  void BuildIndex(const IndexDef& def);
  base::Error CheckNode(NodeId id, const NodeRecord& node) const;

  std::unordered_map<NodeId, NodeRecord> nodes_;
  std::unordered_map<RelId, RelRecord> rels_;
  std::unordered_map<std::string, std::set<NodeId>> labels_;
  std::map<std::string, IndexDef> index_defs_;
  std::unordered_map<std::string, IndexEntries> index_entries_;
  // Every property key some index covers, with the number of indexes covering it: most property
  // changes are of keys no index covers, and this tells so without looking at each index.
  std::unordered_map<std::string, int> indexed_keys_;
  std::map<std::string, ConstraintDef> constraints_;
  NodeId next_node_id_ = 0;
  RelId next_rel_id_ = 0;
  std::vector<Change> journal_;
  // The journal's size after the latest index insert that gave a constraint's key a second
  // node, or 0 when there was none since the journal was last cleared. Uniqueness can only break
  // through such an insert, so CheckConstraints looks at the nodes only when one came after
  // its savepoint.
  size_t clash_at_ = 0;
};

}  // namespace graphd
