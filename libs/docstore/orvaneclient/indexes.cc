/*
 * Keeps the database's managed indexes in line with the desired set. That set is the built-in
 * document indexes plus any extra specs. reconcileOrvaneIndexes validates the desired specs, then
 * reads back existing indexes whose names carry the managed prefix and that no constraint owns,
 * turning them into indexSpec values. It diffs the two sets by canonical name and runs the drop
 * statements, then the create statements, then optionally waits for the indexes to come online.
 * Every statement goes through Graph::ExecuteQuery, and the first failure stops the process with
 * earlier changes left in place.
 */
#include "libs/docstore/orvaneclient/indexes.h"

#include <map>
#include <optional>
#include <set>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/value_type.h"
#include "orvane/execute_query.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;

// The value of a row's column, or none when the row has no such column.
std::optional<dbtype::Value> Column(const orvane::db::Record& r, std::string_view key) {
  // Record::Get reports a missing column through its flag. The flag is turned into an empty
  // optional, so callers can tell "no column" apart from a null value.
  auto [v, ok] = r.Get(key);
  if (!ok) return std::nullopt;
  return v;
}

// The caller must keep the optional alive while it uses the pointer. Callers pass temporaries,
// which live until the end of the full expression.
const dbtype::Value* Ptr(const std::optional<dbtype::Value>& v) { return v ? &*v : nullptr; }

base::Result<std::vector<indexSpec>> listManagedIndexes(Graph& graph, const std::string& database,
                                                        const base::Context& ctx) {
  // The prefix goes in as a query parameter, so the statement text stays fixed.
  base::Result<std::vector<orvane::db::Record>> rows = graph.ExecuteQuery(
      ctx, database, kListManagedIndexesQuery, {{"prefix", kManagedIndexPrefix}});
  if (!rows.ok()) return base::Errorf("SHOW INDEXES failed: %w", rows.error());
  return managedIndexesFromRecords(*rows);
}

base::Error RunIndexStatement(Graph& graph, const std::string& database, const base::Context& ctx,
                              const std::string& text) {
  // Only the outcome matters for these statements, so the records are discarded.
  return graph.ExecuteQuery(ctx, database, text, {}).error();
}

base::Error awaitIndexes(Graph& graph, const std::string& database, const logger::Logger& log,
                         const base::Context& ctx) {
  log.DebugContext(ctx, "Waiting for indexes to come online");
  // This runs before reading states, so the later log shows states after the wait. A failure or
  // timeout here is returned without any states being read.
  if (base::Error err = RunIndexStatement(graph, database, ctx, "CALL db.awaitIndexes(20)")) {
    return NewError("awaitIndexes", base::Errorf("failed to await indexes: %w", err));
  }
  base::Result<std::vector<orvane::db::Record>> rows =
      graph.ExecuteQuery(ctx, database, "SHOW INDEXES YIELD name, state", {});
  if (!rows.ok()) {
    return NewError("awaitIndexes", base::Errorf("failed to show indexes: %w", rows.error()));
  }
  // With no indexes, nothing is logged.
  if (rows->empty()) return base::Error();
  std::vector<std::string> states;
  for (const orvane::db::Record& row : *rows) {
    auto name = orvane::GetRecordValue<std::string>(row, "name");
    if (name.Err) {
      return NewError("awaitIndexes", base::Errorf("failed to get index name: %w", name.Err));
    }
    auto state = orvane::GetRecordValue<std::string>(row, "state");
    if (state.Err) {
      return NewError("awaitIndexes", base::Errorf("failed to get index state: %w", state.Err));
    }
    // Each entry reads "name: state", and all entries go out in one info line.
    states.push_back(name.Value + ": " + state.Value);
  }
  log.InfoContext(ctx, base::Sprintf("Indexes %v", states));
  return base::Error();
}

}  // namespace

// The filter on owningConstraint leaves out indexes that back constraints, so reconciliation never
// lists them and never drops them.
const char kListManagedIndexesQuery[] =
    "SHOW INDEXES YIELD name, labelsOrTypes, properties, type, owningConstraint\n"
    "\t\tWHERE name STARTS WITH $prefix AND owningConstraint IS NULL\n"
    "\t\tRETURN name, labelsOrTypes, properties, type";

bool indexSpec::equal(const indexSpec& other) const {
  // Names are compared in canonical form and types through type(), so two specs that spell these
  // differently but resolve alike count as equal.
  return canonicalName() == other.canonicalName() && Label == other.Label &&
         type() == other.type() && Properties == other.Properties;
}

const std::vector<indexSpec>& docstoreIndexes() {
  // Each built-in spec leaves Type empty, so it resolves through indexSpec::type.
  static const std::vector<indexSpec> kSpecs = {
      {"doc_coll_path", kDocLabel, {kCollPathProperty}, ""},
      {"doc_id", kDocLabel, {kIDProperty}, ""},
      {"doc_store_id", kDocLabel, {kStoreProperty}, ""},
  };
  return kSpecs;
}

// Each backtick is doubled inside the surrounding backticks. For example, a`b becomes `a``b`, so a
// name cannot end the identifier early.
std::string quoteIdent(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

base::Error validateIndexSpecs(const std::vector<indexSpec>& specs) {
  std::set<std::string> seen;
  for (const indexSpec& s : specs) {
    if (s.Name.empty()) return base::New("index spec has empty Name");
    if (s.Label.empty()) return base::Errorf("index %q has empty Label", s.Name);
    if (s.Properties.empty()) return base::Errorf("index %q has no Properties", s.Name);
    for (const std::string& p : s.Properties) {
      if (p.empty()) return base::Errorf("index %q has an empty property name", s.Name);
    }
    const indexType t = s.type();
    // The error message quotes the raw Type field, while the check itself uses the resolved type.
    if (t != "RANGE" && t != "TEXT" && t != "POINT") {
      return base::Errorf("index %q has unsupported Type %q", s.Name, s.Type);
    }
    // Duplicate detection uses the bare Name, and the first duplicate ends validation.
    if (!seen.insert(s.Name).second) return base::Errorf("duplicate index name %q", s.Name);
  }
  return base::Error();
}

indexDiff diffIndexes(const std::vector<indexSpec>& existing,
                      const std::vector<indexSpec>& desired) {
  std::map<std::string, const indexSpec*> have;
  // try_emplace keeps the first existing index for each canonical name.
  for (const indexSpec& s : existing) have.try_emplace(s.canonicalName(), &s);
  std::set<std::string> want;
  for (const indexSpec& s : desired) want.insert(s.canonicalName());

  indexDiff diff;
  for (const indexSpec& s : desired) {
    auto it = have.find(s.canonicalName());
    if (it == have.end()) {
      diff.toCreate.push_back(s);
    } else if (!it->second->equal(s)) {
      diff.toDrop.push_back(s.canonicalName());
      diff.toCreate.push_back(s);
    }
  }
  // Existing indexes with no desired spec are dropped. This check runs for each occurrence, so a
  // repeated name is listed once per occurrence.
  for (const indexSpec& s : existing) {
    if (!want.count(s.canonicalName())) diff.toDrop.push_back(s.canonicalName());
  }
  return diff;
}

std::string buildCreateIndexQuery(const indexSpec& spec) {
  std::string props;
  for (const std::string& p : spec.Properties) {
    if (!props.empty()) props += ", ";
    props += "n." + quoteIdent(p);
  }
  const indexType t = spec.type();
  // For example, label L, properties p and q, and type TEXT give CREATE TEXT INDEX `<canonical
  // name>` IF NOT EXISTS FOR (n:`L`) ON (n.`p`, n.`q`). RANGE gives plain INDEX.
  const char* kind = t == "TEXT" ? "TEXT INDEX" : t == "POINT" ? "POINT INDEX" : "INDEX";
  return base::Sprintf("CREATE %s %s IF NOT EXISTS FOR (n:%s) ON (%s)", kind,
                       quoteIdent(spec.canonicalName()), quoteIdent(spec.Label), props);
}

std::string buildDropIndexQuery(const std::string& canonical_name) {
  return base::Sprintf("DROP INDEX %s IF EXISTS", quoteIdent(canonical_name));
}

base::Result<std::vector<std::string>> stringSlice(const dbtype::Value* v) {
  // A missing column and a null value both read as an empty list. A missing labelsOrTypes
  // therefore fails below with "got 0".
  if (v == nullptr || v->is_null()) return std::vector<std::string>();
  const dbtype::List* list = v->Get<dbtype::List>();
  if (list == nullptr) return base::Errorf("expected list, got %s", typeName(v));
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const dbtype::Value& e : *list) {
    const std::string* s = e.Get<std::string>();
    if (s == nullptr) return base::Errorf("expected element to be string, got %s", typeName(&e));
    out.push_back(*s);
  }
  return out;
}

base::Result<std::vector<indexSpec>> managedIndexesFromRecords(
    const std::vector<orvane::db::Record>& records) {
  std::vector<indexSpec> specs;
  for (const orvane::db::Record& row : records) {
    const std::optional<dbtype::Value> name_value = Column(row, "name");
    const std::string* name = name_value ? name_value->Get<std::string>() : nullptr;
    if (name == nullptr) {
      return base::Errorf("expected name to be string, got %s", typeName(Ptr(name_value)));
    }
    base::Result<std::vector<std::string>> labels = stringSlice(Ptr(Column(row, "labelsOrTypes")));
    if (!labels.ok()) {
      return base::Errorf("index %q: failed to read labelsOrTypes: %w", *name, labels.error());
    }
    // Only single-label indexes can be represented, since indexSpec holds one Label.
    if (labels->size() != 1) {
      return base::Errorf("index %q: expected exactly one label, got %d", *name, labels->size());
    }
    base::Result<std::vector<std::string>> props = stringSlice(Ptr(Column(row, "properties")));
    if (!props.ok()) {
      return base::Errorf("index %q: failed to read properties: %w", *name, props.error());
    }
    const std::optional<dbtype::Value> type_value = Column(row, "type");
    const std::string* type = type_value ? type_value->Get<std::string>() : nullptr;
    if (type == nullptr) {
      return base::Errorf("index %q: expected type to be string, got %s", *name,
                          typeName(Ptr(type_value)));
    }
    std::string bare = *name;
    // sizeof counts the terminating NUL, hence the - 1. The name is kept without the prefix, the
    // same bare form that desired specs carry in Name.
    if (bare.starts_with(kManagedIndexPrefix)) bare.erase(0, sizeof(kManagedIndexPrefix) - 1);
    specs.push_back({std::move(bare), (*labels)[0], std::move(*props), *type});
  }
  return specs;
}

base::Error reconcileOrvaneIndexes(Graph& graph, const std::string& database,
                                   const logger::Logger& log, const base::Context& ctx,
                                   const std::vector<indexSpec>& extra, bool await) {
  // This is a copy, so the extra specs never change the shared built-in list.
  std::vector<indexSpec> desired = docstoreIndexes();
  desired.insert(desired.end(), extra.begin(), extra.end());
  // Validation happens before any database call, so an invalid spec changes nothing.
  if (base::Error err = validateIndexSpecs(desired)) {
    return base::Errorf("invalid index spec: %w", err);
  }
  base::Result<std::vector<indexSpec>> existing = listManagedIndexes(graph, database, ctx);
  if (!existing.ok()) {
    return base::Errorf("failed to list existing managed indexes: %w", existing.error());
  }
  const indexDiff diff = diffIndexes(*existing, desired);
  // All drops run before any create, which lets changed specs be recreated under the same name.
  for (const std::string& name : diff.toDrop) {
    log.DebugContext(ctx, "Dropping managed Orvane index", {{"name", name}});
    if (base::Error err = RunIndexStatement(graph, database, ctx, buildDropIndexQuery(name))) {
      return base::Errorf("failed to drop index %q: %w", name, err);
    }
  }
  for (const indexSpec& spec : diff.toCreate) {
    log.DebugContext(ctx, "Creating managed Orvane index",
                     {{"name", spec.canonicalName()},
                      {"label", spec.Label},
                      {"properties", logger::Value::Strings(spec.Properties)},
                      {"type", spec.type()}});
    if (base::Error err = RunIndexStatement(graph, database, ctx, buildCreateIndexQuery(spec))) {
      return base::Errorf("failed to create index %q: %w", spec.canonicalName(), err);
    }
  }
  // When await is false, the function returns without waiting, and new indexes may still be
  // populating.
  if (!await) return base::Error();
  return awaitIndexes(graph, database, log, ctx);
}

}  // namespace orvaneclient
