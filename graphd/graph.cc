#include "graphd/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "graphd/errors.h"

namespace graphd {

bool NodeRecord::HasLabel(std::string_view label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool KeyLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = OrderCompare(a[i], b[i])) return c < 0;
  }
  return a.size() < b.size();
}

// ---- reads ----

const NodeRecord* Graph::FindNode(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const RelRecord* Graph::FindRel(RelId id) const {
  auto it = rels_.find(id);
  return it == rels_.end() ? nullptr : &it->second;
}

const std::set<NodeId>* Graph::NodesWithLabel(const std::string& label) const {
  auto it = labels_.find(label);
  return it == labels_.end() ? nullptr : &it->second;
}

void Graph::IndexLookup(const std::string& name, const std::vector<Value>& prefix,
                        std::vector<NodeId>& out) const {
  auto def = index_defs_.find(name);
  auto entries = index_entries_.find(name);
  if (def == index_defs_.end() || entries == index_entries_.end()) return;
  const IndexEntries& e = entries->second;
  if (prefix.size() == def->second.properties.size()) {
    auto it = e.find(prefix);
    if (it != e.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return;
  }
  for (auto it = e.lower_bound(prefix); it != e.end(); ++it) {
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (OrderCompare(it->first[i], prefix[i]) != 0) return;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

std::string Graph::NodeElementId(NodeId id) { return fmt::format("n:{}", id); }
std::string Graph::RelElementId(RelId id) { return fmt::format("r:{}", id); }

std::optional<NodeId> Graph::ParseNodeElementId(std::string_view s) {
  if (s.size() < 3 || s[0] != 'n' || s[1] != ':') return std::nullopt;
  NodeId id = 0;
  auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), id);
  if (ec != std::errc() || p != s.data() + s.size() || id < 0) return std::nullopt;
  return id;
}

// ---- journaled changes ----

void Graph::Record(Change c) {
  Apply(c);
  journal_.push_back(std::move(c));
}

NodeId Graph::CreateNode(std::vector<std::string> labels, dbtype::Map props) {
  Change c{Change::Op::kCreateNode};
  c.id = next_node_id_;
  // Labels are a set: repeated ones count once.
  for (std::string& l : labels) {
    if (std::find(c.labels.begin(), c.labels.end(), l) == c.labels.end()) {
      c.labels.push_back(std::move(l));
    }
  }
  c.props = std::move(props);
  Record(std::move(c));
  return next_node_id_ - 1;
}

base::Error Graph::DeleteNode(NodeId id) {
  const NodeRecord* n = FindNode(id);
  if (!n) return base::Error();
  if (!n->out.empty() || !n->in.empty()) {
    return DeleteConnected(fmt::format(
        "Cannot delete node<{}>, because it still has relationships. To delete this node, you "
        "must first delete its relationships.",
        id));
  }
  Change c{Change::Op::kDeleteNode};
  c.id = id;
  c.labels = n->labels;
  c.props = n->props;
  Record(std::move(c));
  return base::Error();
}

void Graph::SetNodeProperty(NodeId id, const std::string& key, Value value) {
  const NodeRecord* n = FindNode(id);
  if (!n) return;
  auto it = n->props.find(key);
  Value old = it == n->props.end() ? Value() : it->second;
  if (old.is_null() && value.is_null()) return;
  Change c{Change::Op::kSetNodeProperty};
  c.id = id;
  c.key = key;
  c.old_value = std::move(old);
  c.new_value = std::move(value);
  Record(std::move(c));
}

void Graph::AddLabel(NodeId id, const std::string& label) {
  const NodeRecord* n = FindNode(id);
  if (!n || n->HasLabel(label)) return;
  Change c{Change::Op::kAddLabel};
  c.id = id;
  c.key = label;
  Record(std::move(c));
}

RelId Graph::CreateRel(std::string type, NodeId start, NodeId end, dbtype::Map props) {
  Change c{Change::Op::kCreateRel};
  c.id = next_rel_id_;
  c.key = std::move(type);
  c.start = start;
  c.end = end;
  c.props = std::move(props);
  Record(std::move(c));
  return next_rel_id_ - 1;
}

void Graph::DeleteRel(RelId id) {
  const RelRecord* r = FindRel(id);
  if (!r) return;
  Change c{Change::Op::kDeleteRel};
  c.id = id;
  c.key = r->type;
  c.start = r->start;
  c.end = r->end;
  c.props = r->props;
  Record(std::move(c));
}

void Graph::SetRelProperty(RelId id, const std::string& key, Value value) {
  const RelRecord* r = FindRel(id);
  if (!r) return;
  auto it = r->props.find(key);
  Value old = it == r->props.end() ? Value() : it->second;
  if (old.is_null() && value.is_null()) return;
  Change c{Change::Op::kSetRelProperty};
  c.id = id;
  c.key = key;
  c.old_value = std::move(old);
  c.new_value = std::move(value);
  Record(std::move(c));
}

base::Error Graph::CreateIndex(IndexDef def) {
  if (index_defs_.count(def.name) || constraints_.count(def.name)) {
    return SchemaError(
        fmt::format("An index or constraint with the name '{}' already exists.", def.name));
  }
  Change c{Change::Op::kCreateIndex};
  c.index = std::move(def);
  Record(std::move(c));
  return base::Error();
}

base::Error Graph::DropIndex(const std::string& name) {
  auto it = index_defs_.find(name);
  if (it == index_defs_.end()) {
    return SchemaError(fmt::format("Unable to drop index: Index '{}' does not exist.", name));
  }
  if (!it->second.owning_constraint.empty()) {
    return SchemaError(fmt::format("Unable to drop index: Index '{}' belongs to constraint '{}'.",
                                   name, it->second.owning_constraint));
  }
  Change c{Change::Op::kDropIndex};
  c.index = it->second;
  Record(std::move(c));
  return base::Error();
}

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
  Change c{Change::Op::kCreateConstraint};
  c.constraint = std::move(def);
  Record(std::move(c));
  return base::Error();
}

base::Error Graph::DropConstraint(const std::string& name) {
  auto it = constraints_.find(name);
  if (it == constraints_.end()) {
    return SchemaError(
        fmt::format("Unable to drop constraint: Constraint '{}' does not exist.", name));
  }
  Change c{Change::Op::kDropConstraint};
  c.constraint = it->second;
  Record(std::move(c));
  Change drop{Change::Op::kDropIndex};
  drop.index = index_defs_.at(name);
  Record(std::move(drop));
  return base::Error();
}

// ---- applying and undoing ----

std::optional<std::vector<Value>> Graph::KeyOf(const IndexDef& def, const NodeRecord& node) const {
  std::vector<Value> key;
  key.reserve(def.properties.size());
  for (const std::string& p : def.properties) {
    auto it = node.props.find(p);
    if (it == node.props.end()) return std::nullopt;
    key.push_back(it->second);
  }
  return key;
}

void Graph::IndexInsert(NodeId id, const NodeRecord& node, const std::string* only_key) {
  for (const auto& [name, def] : index_defs_) {
    if (!node.HasLabel(def.label)) continue;
    if (only_key && std::find(def.properties.begin(), def.properties.end(), *only_key) ==
                        def.properties.end()) {
      continue;
    }
    if (auto key = KeyOf(def, node)) index_entries_[name][std::move(*key)].insert(id);
  }
}

void Graph::IndexErase(NodeId id, const NodeRecord& node, const std::string* only_key) {
  for (const auto& [name, def] : index_defs_) {
    if (!node.HasLabel(def.label)) continue;
    if (only_key && std::find(def.properties.begin(), def.properties.end(), *only_key) ==
                        def.properties.end()) {
      continue;
    }
    auto key = KeyOf(def, node);
    if (!key) continue;
    IndexEntries& entries = index_entries_[name];
    auto it = entries.find(*key);
    if (it == entries.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) entries.erase(it);
  }
}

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
void EraseOne(std::vector<RelId>& v, RelId id) {
  auto it = std::find(v.begin(), v.end(), id);
  if (it != v.end()) v.erase(it);
}
}  // namespace

void Graph::Apply(const Change& c) {
  using Op = Change::Op;
  switch (c.op) {
    case Op::kCreateNode: {
      NodeRecord& n = nodes_[c.id];
      n.labels = c.labels;
      n.props = c.props;
      for (const std::string& l : n.labels) labels_[l].insert(c.id);
      IndexInsert(c.id, n, nullptr);
      next_node_id_ = std::max(next_node_id_, c.id + 1);
      break;
    }
    case Op::kDeleteNode: {
      auto it = nodes_.find(c.id);
      if (it == nodes_.end()) break;
      IndexErase(c.id, it->second, nullptr);
      for (const std::string& l : it->second.labels) {
        auto set = labels_.find(l);
        set->second.erase(c.id);
        if (set->second.empty()) labels_.erase(set);
      }
      nodes_.erase(it);
      break;
    }
    case Op::kSetNodeProperty: {
      NodeRecord& n = nodes_.at(c.id);
      IndexErase(c.id, n, &c.key);
      if (c.new_value.is_null()) {
        n.props.erase(c.key);
      } else {
        n.props.insert_or_assign(c.key, c.new_value);
      }
      IndexInsert(c.id, n, &c.key);
      break;
    }
    case Op::kAddLabel: {
      NodeRecord& n = nodes_.at(c.id);
      IndexErase(c.id, n, nullptr);
      n.labels.push_back(c.key);
      labels_[c.key].insert(c.id);
      IndexInsert(c.id, n, nullptr);
      break;
    }
    case Op::kCreateRel: {
      RelRecord& r = rels_[c.id];
      r.type = c.key;
      r.start = c.start;
      r.end = c.end;
      r.props = c.props;
      nodes_.at(c.start).out.push_back(c.id);
      nodes_.at(c.end).in.push_back(c.id);
      next_rel_id_ = std::max(next_rel_id_, c.id + 1);
      break;
    }
    case Op::kDeleteRel: {
      auto it = rels_.find(c.id);
      if (it == rels_.end()) break;
      EraseOne(nodes_.at(it->second.start).out, c.id);
      EraseOne(nodes_.at(it->second.end).in, c.id);
      rels_.erase(it);
      break;
    }
    case Op::kSetRelProperty: {
      RelRecord& r = rels_.at(c.id);
      if (c.new_value.is_null()) {
        r.props.erase(c.key);
      } else {
        r.props.insert_or_assign(c.key, c.new_value);
      }
      break;
    }
    case Op::kCreateIndex:
      index_defs_[c.index.name] = c.index;
      BuildIndex(c.index);
      break;
    case Op::kDropIndex:
      index_defs_.erase(c.index.name);
      index_entries_.erase(c.index.name);
      break;
    case Op::kCreateConstraint:
      constraints_[c.constraint.name] = c.constraint;
      break;
    case Op::kDropConstraint:
      constraints_.erase(c.constraint.name);
      break;
  }
}

void Graph::Undo(const Change& c) {
  using Op = Change::Op;
  switch (c.op) {
    case Op::kCreateNode: {
      Change inverse = c;
      inverse.op = Op::kDeleteNode;
      Apply(inverse);
      break;
    }
    case Op::kDeleteNode: {
      Change inverse = c;
      inverse.op = Op::kCreateNode;
      Apply(inverse);
      break;
    }
    case Op::kSetNodeProperty:
    case Op::kSetRelProperty: {
      Change inverse = c;
      std::swap(inverse.old_value, inverse.new_value);
      Apply(inverse);
      break;
    }
    case Op::kAddLabel: {
      NodeRecord& n = nodes_.at(c.id);
      IndexErase(c.id, n, nullptr);
      EraseLabel(n, c.id, c.key);
      IndexInsert(c.id, n, nullptr);
      break;
    }
    case Op::kCreateRel: {
      Change inverse = c;
      inverse.op = Op::kDeleteRel;
      Apply(inverse);
      break;
    }
    case Op::kDeleteRel: {
      Change inverse = c;
      inverse.op = Op::kCreateRel;
      Apply(inverse);
      break;
    }
    case Op::kCreateIndex: {
      Change inverse = c;
      inverse.op = Op::kDropIndex;
      Apply(inverse);
      break;
    }
    case Op::kDropIndex: {
      Change inverse = c;
      inverse.op = Op::kCreateIndex;
      Apply(inverse);
      break;
    }
    case Op::kCreateConstraint: {
      Change inverse = c;
      inverse.op = Op::kDropConstraint;
      Apply(inverse);
      break;
    }
    case Op::kDropConstraint: {
      Change inverse = c;
      inverse.op = Op::kCreateConstraint;
      Apply(inverse);
      break;
    }
  }
}

void Graph::EraseLabel(NodeRecord& n, NodeId id, const std::string& label) {
  n.labels.erase(std::find(n.labels.begin(), n.labels.end(), label));
  auto set = labels_.find(label);
  set->second.erase(id);
  if (set->second.empty()) labels_.erase(set);
}

void Graph::RollbackTo(size_t savepoint) {
  while (journal_.size() > savepoint) {
    Undo(journal_.back());
    journal_.pop_back();
  }
}

std::vector<Change> Graph::TakeJournal() {
  std::vector<Change> out;
  out.swap(journal_);
  return out;
}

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
  if (constraints_.empty()) return base::Error();
  std::set<NodeId> checked;
  for (size_t i = savepoint; i < journal_.size(); ++i) {
    const Change& c = journal_[i];
    if (c.op != Change::Op::kCreateNode && c.op != Change::Op::kSetNodeProperty &&
        c.op != Change::Op::kAddLabel) {
      continue;
    }
    if (!checked.insert(c.id).second) continue;
    if (const NodeRecord* n = FindNode(c.id)) KIV_RETURN_IF_ERROR(CheckNode(c.id, *n));
  }
  return base::Error();
}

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
      ok = !index_defs_.count(c.index.name);
      break;
    case Op::kDropIndex:
      ok = index_defs_.count(c.index.name) > 0;
      break;
    case Op::kCreateConstraint:
      ok = !constraints_.count(c.constraint.name);
      break;
    case Op::kDropConstraint:
      ok = constraints_.count(c.constraint.name) > 0;
      break;
  }
  if (!ok) return StorageError("the transaction log does not match the graph it rebuilds");
  Apply(c);
  return base::Error();
}

}  // namespace graphd
