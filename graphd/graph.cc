/*
 * Keeps an in-memory property graph of nodes, relationships, labels, property indexes and
 * uniqueness constraints, and changes it through a journal. Each public mutation that changes
 * something appends a Change holding what is needed to reverse it, then applies it. Apply, Undo
 * and Replay use the same Insert/Remove/Put helpers, so labels_, index_entries_ and indexed_keys_
 * move together with the records. RollbackTo undoes changes newest first down to a savepoint, and
 * ClearJournal drops them once committed. Index entries map a key built from a node's properties
 * to the nodes holding it; clash_at_ marks where a constraint-owned key last gained a second node,
 * so CheckConstraints only rescans nodes when a clash may lie past the savepoint.
 */
#include "graphd/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>

#include "graphd/errors.h"

namespace graphd {

// A linear scan: a node's labels are a short vector, kept free of repeats by CreateNode and
// AddLabel.
bool NodeRecord::HasLabel(std::string_view label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Orders index keys part by part. When one key is a prefix of the other, the shorter sorts first:
// ["a"] comes before ["a","b"]. This lets IndexLookup's lower_bound on a prefix land on the first
// key that extends it.
bool KeyLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Texts, the usual key parts, compare here without the general order's dispatch.
    const std::string* x = a[i].Get<std::string>();
    const std::string* y = b[i].Get<std::string>();
    if (int c = x && y ? x->compare(*y) : OrderCompare(a[i], b[i])) return c < 0;
  }
  return a.size() < b.size();
}

// ---- reads ----

const NodeRecord* Graph::FindNode(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<NodeId> Graph::NodeIds() const {
  std::vector<NodeId> ids;
  ids.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

const RelRecord* Graph::FindRel(RelId id) const {
  auto it = rels_.find(id);
  return it == rels_.end() ? nullptr : &it->second;
}

const std::set<NodeId>* Graph::NodesWithLabel(const std::string& label) const {
  auto it = labels_.find(label);
  return it == labels_.end() ? nullptr : &it->second;
}

// Appends to `out` and never clears it. An unknown index name adds nothing.
void Graph::IndexLookup(const std::string& name, const std::vector<Value>& prefix,
                        std::vector<NodeId>& out) const {
  auto def = index_defs_.find(name);
  auto entries = index_entries_.find(name);
  if (def == index_defs_.end() || entries == index_entries_.end()) return;
  const IndexEntries& e = entries->second;
  // A full key is one exact lookup: an index on (name, age) with prefix ["Ann", 30] finds at most
  // one entry.
  if (prefix.size() == def->second.properties.size()) {
    auto it = e.find(prefix);
    if (it != e.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return;
  }
  // A shorter prefix scans from the first key at or after it and stops at the first key whose
  // leading parts differ. With ["Ann"] it yields every ["Ann", *] entry in key order; an empty
  // prefix yields every entry.
  for (auto it = e.lower_bound(prefix); it != e.end(); ++it) {
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (OrderCompare(it->first[i], prefix[i]) != 0) return;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

namespace {
// Writes kind, colon and decimal id: ('n', 42) gives "n:42". The buffer holds the two prefix
// characters plus the at most 20 characters of any int64.
std::string ElementId(char kind, int64_t id) {
  char buf[24] = {kind, ':'};
  char* end = std::to_chars(buf + 2, buf + sizeof(buf), id).ptr;
  return std::string(buf, end);
}
}  // namespace

std::string Graph::NodeElementId(NodeId id) { return ElementId('n', id); }
std::string Graph::RelElementId(RelId id) { return ElementId('r', id); }

// Accepts only "n:" followed by digits that fill the rest: "n:42" gives 42, while "n:", "n:4x",
// "r:42" and "n:-1" give nothing.
std::optional<NodeId> Graph::ParseNodeElementId(std::string_view s) {
  if (s.size() < 3 || s[0] != 'n' || s[1] != ':') return std::nullopt;
  NodeId id = 0;
  auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), id);
  if (ec != std::errc() || p != s.data() + s.size() || id < 0) return std::nullopt;
  return id;
}

// ---- journaled changes ----

namespace {
// The journal's room kept from one transaction to the next: most journal a handful of changes.
constexpr size_t kKeptJournal = 64;
}  // namespace

// The returned reference stays valid only until the next Journal call, since emplace_back may move
// the vector's elements. Room for 16 changes is taken on first use, including after ClearJournal
// released the buffer.
Change& Graph::Journal(Change::Op op) {
  if (journal_.capacity() == 0) journal_.reserve(16);
  return journal_.emplace_back(op);
}

// The new node takes next_node_id_, and InsertNode then raises the counter past it. Nothing lowers
// the counter, so a rolled-back create does not free its id for reuse.
NodeId Graph::CreateNode(std::vector<std::string> labels, dbtype::Map props) {
  Change& c = Journal(Change::Op::kCreateNode);
  c.id = next_node_id_;
  // Labels are a set: repeated ones count once.
  c.labels.reserve(labels.size());
  for (std::string& l : labels) {
    if (std::find(c.labels.begin(), c.labels.end(), l) == c.labels.end()) {
      c.labels.push_back(std::move(l));
    }
  }
  c.props = std::move(props);
  // InsertNode takes its arguments by value, so it gets copies and the Change keeps its own labels
  // and properties.
  InsertNode(c.id, c.labels, c.props);
  return c.id;
}

// A missing node is no error and journals nothing. A node with any incoming or outgoing
// relationship is refused before anything changes.
base::Error Graph::DeleteNode(NodeId id) {
  const NodeRecord* n = FindNode(id);
  if (!n) return base::Error();
  if (!n->out.empty() || !n->in.empty()) {
    return DeleteConnected(fmt::format(
        "Cannot delete node<{}>, because it still has relationships. To delete this node, you "
        "must first delete its relationships.",
        id));
  }
  // The labels and properties are saved so Undo can put the node back under the same id.
  Change& c = Journal(Change::Op::kDeleteNode);
  c.id = id;
  c.labels = n->labels;
  c.props = n->props;
  RemoveNode(id);
  return base::Error();
}

// Setting null on an absent key changes nothing and is not journaled; null on a present key
// removes it. PutNodeProperty fills old_value only when the key was there, so Undo can restore it.
void Graph::SetNodeProperty(NodeId id, const std::string& key, Value value) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  NodeRecord& n = it->second;
  if (value.is_null() && n.props.find(key) == n.props.end()) return;
  Change& c = Journal(Change::Op::kSetNodeProperty);
  c.id = id;
  c.key = key;
  c.new_value = value;
  PutNodeProperty(id, n, key, std::move(value), &c.old_value);
}

// The index bookkeeping for the new label lives in Apply, which Replay shares.
void Graph::AddLabel(NodeId id, const std::string& label) {
  const NodeRecord* n = FindNode(id);
  if (!n || n->HasLabel(label)) return;
  Change& c = Journal(Change::Op::kAddLabel);
  c.id = id;
  c.key = label;
  Apply(c);
}

// Both end nodes must exist: InsertRel reaches them with at(), which throws on a missing id.
RelId Graph::CreateRel(std::string type, NodeId start, NodeId end, dbtype::Map props) {
  Change& c = Journal(Change::Op::kCreateRel);
  c.id = next_rel_id_;
  c.key = std::move(type);
  c.start = start;
  c.end = end;
  c.props = std::move(props);
  InsertRel(c.id, c.key, start, end, c.props);
  return c.id;
}

// The type, ends and properties are saved so Undo can recreate the relationship under the same id.
void Graph::DeleteRel(RelId id) {
  const RelRecord* r = FindRel(id);
  if (!r) return;
  Change& c = Journal(Change::Op::kDeleteRel);
  c.id = id;
  c.key = r->type;
  c.start = r->start;
  c.end = r->end;
  c.props = r->props;
  RemoveRel(id);
}

void Graph::SetRelProperty(RelId id, const std::string& key, Value value) {
  auto it = rels_.find(id);
  if (it == rels_.end()) return;
  RelRecord& r = it->second;
  if (value.is_null() && r.props.find(key) == r.props.end()) return;
  Change& c = Journal(Change::Op::kSetRelProperty);
  c.id = id;
  c.key = key;
  c.new_value = value;
  PutRelProperty(r, key, std::move(value), &c.old_value);
}

// Index and constraint names share one namespace. The entries are built at once from the label's
// current nodes.
base::Error Graph::CreateIndex(IndexDef def) {
  if (index_defs_.count(def.name) || constraints_.count(def.name)) {
    return SchemaError(
        fmt::format("An index or constraint with the name '{}' already exists.", def.name));
  }
  Change& c = Journal(Change::Op::kCreateIndex);
  c.index = std::make_shared<const IndexDef>(std::move(def));
  InsertIndex(*c.index);
  return base::Error();
}

// An index that backs a constraint goes only with its constraint, through DropConstraint.
base::Error Graph::DropIndex(const std::string& name) {
  auto it = index_defs_.find(name);
  if (it == index_defs_.end()) {
    return SchemaError(fmt::format("Unable to drop index: Index '{}' does not exist.", name));
  }
  if (!it->second.owning_constraint.empty()) {
    return SchemaError(fmt::format("Unable to drop index: Index '{}' belongs to constraint '{}'.",
                                   name, it->second.owning_constraint));
  }
  Change& c = Journal(Change::Op::kDropIndex);
  c.index = std::make_shared<const IndexDef>(it->second);
  RemoveIndex(name);
  return base::Error();
}

// The constraint's keys live in a range index of the same name. Once it is built, any key already
// held by two nodes fails the call, naming the two smallest ids of that key. The index then stays
// journaled, and a rollback to the caller's savepoint removes it.
base::Error Graph::CreateConstraint(ConstraintDef def) {
  IndexDef index{def.name, IndexType::kRange, def.label, def.properties, def.name};
  KIV_RETURN_IF_ERROR(CreateIndex(std::move(index)));
  for (const auto& [key, ids] : index_entries_[def.name]) {
    if (ids.size() > 1) {
      return ConstraintViolation(fmt::format(
          "Unable to create constraint '{}': nodes {} and {} both have label `{}` and the same "
          "values of the constrained properties.",
          def.name, *ids.begin(), *std::next(ids.begin()), def.label));
    }
  }
  Change& c = Journal(Change::Op::kCreateConstraint);
  c.constraint = std::make_shared<const ConstraintDef>(std::move(def));
  constraints_[c.constraint->name] = *c.constraint;
  return base::Error();
}

// The constraint is journaled before its index. A rollback undoes newest first, so it restores the
// index before the constraint, and CheckNode always finds the index of every constraint.
base::Error Graph::DropConstraint(const std::string& name) {
  auto it = constraints_.find(name);
  if (it == constraints_.end()) {
    return SchemaError(
        fmt::format("Unable to drop constraint: Constraint '{}' does not exist.", name));
  }
  Change& c = Journal(Change::Op::kDropConstraint);
  c.constraint = std::make_shared<const ConstraintDef>(it->second);
  constraints_.erase(it);
  Change& drop = Journal(Change::Op::kDropIndex);
  drop.index = std::make_shared<const IndexDef>(index_defs_.at(name));
  RemoveIndex(name);
  return base::Error();
}

// ---- applying and undoing ----

std::optional<std::vector<Value>> Graph::KeyOf(const IndexDef& def, const NodeRecord& node) const {
  // Nodes often lack a key property (while a statement sets them one by one): that is found
  // before anything is copied. Each property is looked up once; what was found is kept on the
  // stack for the usual keys of a few properties.
  const size_t n = def.properties.size();
  const Value* on_stack[4];
  std::unique_ptr<const Value*[]> on_heap;
  const Value** found = on_stack;
  if (n > std::size(on_stack)) {
    on_heap = std::make_unique<const Value*[]>(n);
    found = on_heap.get();
  }
  // An index on (name, age) over a node that has only `name` stops at `age` and copies nothing. A
  // complete key lists the values in the index's property order.
  for (size_t i = 0; i < n; ++i) {
    auto it = node.props.find(def.properties[i]);
    if (it == node.props.end()) return std::nullopt;
    found[i] = &it->second;
  }
  std::vector<Value> key;
  key.reserve(n);
  for (size_t i = 0; i < n; ++i) key.push_back(*found[i]);
  return key;
}

namespace {
// A null key means every index counts as covering.
bool Covers(const IndexDef& def, const std::string* only_key) {
  return !only_key ||
         std::find(def.properties.begin(), def.properties.end(), *only_key) != def.properties.end();
}
}  // namespace

// indexed_keys_ counts the index definitions that name each property. A key that no index names is
// ruled out without walking the definitions.
bool Graph::Indexed(const NodeRecord& node, const std::string& key) const {
  if (indexed_keys_.find(key) == indexed_keys_.end()) return false;
  for (const auto& [name, def] : index_defs_) {
    if (Covers(def, &key) && node.HasLabel(def.label)) return true;
  }
  return false;
}

// Adds the node to each index that matches its labels and, when only_key is given, covers that
// key. Nodes missing any of an index's properties stay out of it.
void Graph::IndexInsert(NodeId id, const NodeRecord& node, const std::string* only_key) {
  for (const auto& [name, def] : index_defs_) {
    if (!Covers(def, only_key) || !node.HasLabel(def.label)) continue;
    auto key = KeyOf(def, node);
    if (!key) continue;
    std::set<NodeId>& ids = index_entries_[name][std::move(*key)];
    ids.insert(id);
    // The public mutations journal a change before applying it, so this mark lies past any
    // savepoint taken before the change. CheckConstraints needs that to look at the nodes at all.
    if (ids.size() > 1 && !def.owning_constraint.empty()) clash_at_ = journal_.size();
  }
}

// Keys come from the node's current labels and properties, so callers must run this before
// changing them. A key left with no nodes is dropped from the index.
void Graph::IndexErase(NodeId id, const NodeRecord& node, const std::string* only_key) {
  for (const auto& [name, def] : index_defs_) {
    if (!Covers(def, only_key) || !node.HasLabel(def.label)) continue;
    auto key = KeyOf(def, node);
    if (!key) continue;
    IndexEntries& entries = index_entries_[name];
    auto it = entries.find(*key);
    if (it == entries.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) entries.erase(it);
  }
}

// Rebuilds from scratch over the label's nodes. Duplicate keys are kept: CreateConstraint checks
// uniqueness, not this.
void Graph::BuildIndex(const IndexDef& def) {
  IndexEntries& entries = index_entries_[def.name];
  entries.clear();
  const std::set<NodeId>* ids = NodesWithLabel(def.label);
  if (!ids) return;
  for (NodeId id : *ids) {
    if (auto key = KeyOf(def, nodes_.at(id))) entries[std::move(*key)].insert(id);
  }
}

namespace {
// Removes only the first occurrence. A self-loop sits once in `out` and once in `in` of the same
// node, so each list loses one entry.
void EraseOne(std::vector<RelId>& v, RelId id) {
  auto it = std::find(v.begin(), v.end(), id);
  if (it != v.end()) v.erase(it);
}
}  // namespace

// Creates or overwrites the record, registers each label and, when any index exists, the index
// entries. next_node_id_ only grows, also when Undo or Replay reinserts an older id.
void Graph::InsertNode(NodeId id, std::vector<std::string> labels, dbtype::Map props) {
  NodeRecord& n = nodes_[id];
  n.labels = std::move(labels);
  n.props = std::move(props);
  for (const std::string& l : n.labels) labels_[l].insert(id);
  if (!index_defs_.empty()) IndexInsert(id, n, nullptr);
  next_node_id_ = std::max(next_node_id_, id + 1);
}

// Index entries are erased while the record still has its properties. The label sets are reached
// without an end check, because InsertNode and Apply register every label of a node in labels_.
void Graph::RemoveNode(NodeId id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  IndexErase(id, it->second, nullptr);
  for (const std::string& l : it->second.labels) {
    auto set = labels_.find(l);
    set->second.erase(id);
    if (set->second.empty()) labels_.erase(set);
  }
  nodes_.erase(it);
}

void Graph::PutNodeProperty(NodeId id, NodeRecord& n, const std::string& key, Value value,
                            Value* old) {
  // Only the indexes that cover the key change, and most keys are covered by none. A node
  // without the key is in none of them yet, and one that loses it leaves them.
  const bool indexed = Indexed(n, key);
  // Take an index on :Person(age) and node 5 with age 30 set to 31: the entry [30] loses 5, the
  // property changes, and [31] gains 5. Set to null instead, [30] loses 5 and nothing is inserted.
  // `indexed` is read before the change, on labels this never alters.
  const bool stays = !value.is_null();
  // lower_bound serves both as the presence test and as the insertion hint.
  auto it = n.props.lower_bound(key);
  const bool had = it != n.props.end() && it->first == key;
  if (indexed && had) IndexErase(id, n, &key);
  if (had) {
    if (old) *old = std::move(it->second);
    if (value.is_null()) {
      n.props.erase(it);
    } else {
      it->second = std::move(value);
    }
  } else if (stays) {
    n.props.emplace_hint(it, key, std::move(value));
  }
  if (indexed && stays) IndexInsert(id, n, &key);
}

// Both end nodes must already exist. The id is appended to the start node's outgoing list and the
// end node's incoming list.
void Graph::InsertRel(RelId id, std::string type, NodeId start, NodeId end, dbtype::Map props) {
  RelRecord& r = rels_[id];
  r.type = std::move(type);
  r.start = start;
  r.end = end;
  r.props = std::move(props);
  nodes_.at(start).out.push_back(id);
  nodes_.at(end).in.push_back(id);
  next_rel_id_ = std::max(next_rel_id_, id + 1);
}

void Graph::RemoveRel(RelId id) {
  auto it = rels_.find(id);
  if (it == rels_.end()) return;
  EraseOne(nodes_.at(it->second.start).out, id);
  EraseOne(nodes_.at(it->second.end).in, id);
  rels_.erase(it);
}

// Follows the same null rules as node properties: null removes a present key and is ignored on an
// absent one. No index is touched here.
void Graph::PutRelProperty(RelRecord& r, const std::string& key, Value value, Value* old) {
  auto it = r.props.lower_bound(key);
  if (it != r.props.end() && it->first == key) {
    if (old) *old = std::move(it->second);
    if (value.is_null()) {
      r.props.erase(it);
    } else {
      it->second = std::move(value);
    }
  } else if (!value.is_null()) {
    r.props.emplace_hint(it, key, std::move(value));
  }
}

// Registers the definition and counts its properties in indexed_keys_ before building the entries;
// RemoveIndex undoes both.
void Graph::InsertIndex(const IndexDef& def) {
  index_defs_[def.name] = def;
  for (const std::string& p : def.properties) ++indexed_keys_[p];
  BuildIndex(def);
}

void Graph::RemoveIndex(const std::string& name) {
  auto it = index_defs_.find(name);
  if (it == index_defs_.end()) return;
  for (const std::string& p : it->second.properties) {
    auto key = indexed_keys_.find(p);
    // A property leaves indexed_keys_ once no remaining index names it.
    if (--key->second == 0) indexed_keys_.erase(key);
  }
  index_defs_.erase(it);
  index_entries_.erase(name);
}

// Performs a change without journaling it. AddLabel and Replay use it.
void Graph::Apply(const Change& c) {
  using Op = Change::Op;
  switch (c.op) {
    case Op::kCreateNode:
      InsertNode(c.id, c.labels, c.props);
      break;
    case Op::kDeleteNode:
      RemoveNode(c.id);
      break;
    case Op::kSetNodeProperty:
      PutNodeProperty(c.id, nodes_.at(c.id), c.key, c.new_value, nullptr);
      break;
    case Op::kAddLabel: {
      NodeRecord& n = nodes_.at(c.id);
      // The node leaves every index under its old labels and rejoins under the new set, so the
      // indexes of the new label pick it up.
      IndexErase(c.id, n, nullptr);
      n.labels.push_back(c.key);
      labels_[c.key].insert(c.id);
      IndexInsert(c.id, n, nullptr);
      break;
    }
    case Op::kCreateRel:
      InsertRel(c.id, c.key, c.start, c.end, c.props);
      break;
    case Op::kDeleteRel:
      RemoveRel(c.id);
      break;
    case Op::kSetRelProperty:
      PutRelProperty(rels_.at(c.id), c.key, c.new_value, nullptr);
      break;
    case Op::kCreateIndex:
      InsertIndex(*c.index);
      break;
    case Op::kDropIndex:
      RemoveIndex(c.index->name);
      break;
    case Op::kCreateConstraint:
      constraints_[c.constraint->name] = *c.constraint;
      break;
    case Op::kDropConstraint:
      constraints_.erase(c.constraint->name);
      break;
  }
}

// Reverses one change and moves its data out. RollbackTo pops the change right after, so a Change
// must not be undone twice.
void Graph::Undo(Change& c) {
  using Op = Change::Op;
  switch (c.op) {
    case Op::kCreateNode:
      RemoveNode(c.id);
      break;
    case Op::kDeleteNode:
      InsertNode(c.id, std::move(c.labels), std::move(c.props));
      break;
    case Op::kSetNodeProperty:
      PutNodeProperty(c.id, nodes_.at(c.id), c.key, std::move(c.old_value), nullptr);
      break;
    case Op::kSetRelProperty:
      PutRelProperty(rels_.at(c.id), c.key, std::move(c.old_value), nullptr);
      break;
    case Op::kAddLabel: {
      NodeRecord& n = nodes_.at(c.id);
      IndexErase(c.id, n, nullptr);
      EraseLabel(n, c.id, c.key);
      IndexInsert(c.id, n, nullptr);
      break;
    }
    case Op::kCreateRel:
      RemoveRel(c.id);
      break;
    case Op::kDeleteRel:
      InsertRel(c.id, std::move(c.key), c.start, c.end, std::move(c.props));
      break;
    case Op::kCreateIndex:
      RemoveIndex(c.index->name);
      break;
    case Op::kDropIndex:
      InsertIndex(*c.index);
      break;
    case Op::kCreateConstraint:
      constraints_.erase(c.constraint->name);
      break;
    case Op::kDropConstraint:
      constraints_[c.constraint->name] = *c.constraint;
      break;
  }
}

// The label must be on the node: the result of find is erased without a check.
void Graph::EraseLabel(NodeRecord& n, NodeId id, const std::string& label) {
  n.labels.erase(std::find(n.labels.begin(), n.labels.end(), label));
  auto set = labels_.find(label);
  set->second.erase(id);
  if (set->second.empty()) labels_.erase(set);
}

// Undoes newest first, so each change is reversed against the state it left. A savepoint at or
// past the journal's size does nothing.
void Graph::RollbackTo(size_t savepoint) {
  while (journal_.size() > savepoint) {
    Undo(journal_.back());
    journal_.pop_back();
  }
}

void Graph::ClearJournal() {
  clash_at_ = 0;  // what was committed satisfied every constraint
  // A journal that grew past 64 changes gives its buffer back; a smaller one keeps its room for
  // the next transaction.
  if (journal_.capacity() > kKeptJournal) {
    std::vector<Change>().swap(journal_);
  } else {
    journal_.clear();
  }
}

// Looks up the node's key in the index of each constraint whose label it has. A key held by two or
// more nodes is a violation that names the smallest other id: with nodes 3 and 7 sharing an
// `email`, checking 7 names 3 and checking 3 names 7.
base::Error Graph::CheckNode(NodeId id, const NodeRecord& node) const {
  for (const auto& [name, def] : constraints_) {
    if (!node.HasLabel(def.label)) continue;
    auto key = KeyOf(index_defs_.at(name), node);
    if (!key) continue;
    const IndexEntries& entries = index_entries_.at(name);
    auto it = entries.find(*key);
    if (it == entries.end() || it->second.size() < 2) continue;
    NodeId other = *it->second.begin() == id ? *std::next(it->second.begin()) : *it->second.begin();
    std::string props;
    for (size_t i = 0; i < def.properties.size(); ++i) {
      if (i > 0) props += ", ";
      props += fmt::format("`{}` = {}", def.properties[i], Describe((*key)[i]));
    }
    return ConstraintViolation(
        fmt::format("Node({}) already exists with label `{}` and {} `{}`", other, def.label,
                    def.properties.size() == 1 ? "property" : "properties", props));
  }
  return base::Error();
}

base::Error Graph::CheckConstraints(size_t savepoint) const {
  // Does no work unless a clash was marked past the savepoint.
  if (constraints_.empty() || clash_at_ <= savepoint) return base::Error();
  std::vector<NodeId> changed;
  // Only node creates, property sets and label adds can give a node a constrained key. Nodes
  // deleted since then are passed over below, and the first violation in id order is returned.
  for (size_t i = savepoint; i < journal_.size(); ++i) {
    const Change& c = journal_[i];
    if (c.op == Change::Op::kCreateNode || c.op == Change::Op::kSetNodeProperty ||
        c.op == Change::Op::kAddLabel) {
      changed.push_back(c.id);
    }
  }
  // Each node once, in id order.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (NodeId id : changed) {
    if (const NodeRecord* n = FindNode(id)) KIV_RETURN_IF_ERROR(CheckNode(id, *n));
  }
  return base::Error();
}

// Rebuilds the graph from a logged change. It first checks that the change fits the current state:
// creates need a free id or name, a relationship's ends must exist, and other changes must find
// their target. Only then does it apply the change. Nothing is journaled, so replayed changes
// cannot be rolled back.
base::Error Graph::Replay(const Change& c) {
  using Op = Change::Op;
  bool ok = true;
  switch (c.op) {
    case Op::kCreateNode:
      ok = !FindNode(c.id);
      break;
    case Op::kDeleteNode:
    case Op::kSetNodeProperty:
    case Op::kAddLabel:
      ok = FindNode(c.id) != nullptr;
      break;
    case Op::kCreateRel:
      ok = !FindRel(c.id) && FindNode(c.start) && FindNode(c.end);
      break;
    case Op::kDeleteRel:
    case Op::kSetRelProperty:
      ok = FindRel(c.id) != nullptr;
      break;
    case Op::kCreateIndex:
      ok = c.index && !index_defs_.count(c.index->name);
      break;
    case Op::kDropIndex:
      ok = c.index && index_defs_.count(c.index->name) > 0;
      break;
    case Op::kCreateConstraint:
      ok = c.constraint && !constraints_.count(c.constraint->name);
      break;
    case Op::kDropConstraint:
      ok = c.constraint && constraints_.count(c.constraint->name) > 0;
      break;
  }
  if (!ok) return StorageError("the transaction log does not match the graph it rebuilds");
  Apply(c);
  return base::Error();
}

}  // namespace graphd
