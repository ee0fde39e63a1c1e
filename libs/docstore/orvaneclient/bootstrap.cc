/*
 * Checks and prepares a storage database before a client is handed out, as one run of steps in
 * bootstrapStorage: authentication, the kernel component's name, edition and version, the
 * database's existence, the stored storage version, constraints, index reconciliation, the store
 * node and a rolled-back write probe. Most steps send their statement through Run, which prepares
 * the text with the target's profiling flag. Authentication, the probe's transaction and index
 * reconciliation go through their own Graph calls instead. Each helper returns its own error, and
 * bootstrapStorage stops at the first one and wraps it with a message naming the step.
 */
#include "libs/docstore/orvaneclient/bootstrap.h"

#include "libs/base/format.h"
#include "libs/base/strconv.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/split.h"
#include "libs/docstore/orvaneclient/statement.h"
#include "orvane/execute_query.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using Rows = std::vector<orvane::db::Record>;

// System-level queries (components, database listing and creation) run against this database,
// since the target database may not exist yet.
constexpr char kSystemDatabase[] = "system";
constexpr char kKernelName[] = "Orvane Kernel";
constexpr char kRequiredEdition[] = "altus";
// The semver minimum applies when the kernel version's first dotted part is "5", the calver
// minimum otherwise.
constexpr char kMinSemver[] = "5.26";
constexpr char kMinCalver[] = "2025";

// Keeps the text before the first "-", or all of it when there is none, because find gives npos
// and substr treats npos as the end; "5.26.0-rc1" becomes "5.26.0".
std::string_view CutAtDash(std::string_view s) { return s.substr(0, s.find('-')); }

// Runs a prepared statement as a one-call query.
base::Result<Rows> Run(Graph& graph, const bootstrapTarget& target, const base::Context& ctx,
                       const std::string& database, std::string_view text,
                       const dbtype::Map& params = {}) {
  return graph.ExecuteQuery(ctx, database, prepareQuery(target.queryProfile, text), params);
}

// Reads every returned row fully, so a missing or mistyped name, edition or versions column in any
// row fails the whole call, even after a good kernel row. Errors are wrapped by NewError under
// this function's name, and an empty result is an error rather than an empty list.
base::Result<std::vector<orvaneComponentInfo>> getComponentsInfo(Graph& graph,
                                                                 const bootstrapTarget& target,
                                                                 const base::Context& ctx) {
  auto fail = [](base::Error err) { return NewError("getComponentsInfo", std::move(err)); };
  base::Result<Rows> rows = Run(graph, target, ctx, kSystemDatabase, kComponentsQuery);
  if (!rows.ok()) return fail(rows.error());
  if (rows->empty()) return fail(base::New("no results returned from dbms.components()"));
  std::vector<orvaneComponentInfo> components;
  for (const orvane::db::Record& row : *rows) {
    orvaneComponentInfo info;
    auto edition = orvane::GetRecordValue<std::string>(row, "edition");
    if (edition.Err) return fail(edition.Err);
    info.edition = std::move(edition.Value);
    auto versions = orvane::GetRecordValue<dbtype::List>(row, "versions");
    if (versions.Err) return fail(versions.Err);
    // Non-text entries in versions are dropped without an error; a list holding only numbers
    // leaves versions empty, which the kernel check then reports as no version.
    for (const dbtype::Value& v : versions.Value) {
      if (const std::string* s = v.Get<std::string>()) info.versions.push_back(*s);
    }
    auto name = orvane::GetRecordValue<std::string>(row, "name");
    if (name.Err) return fail(name.Err);
    info.name = std::move(name.Value);
    components.push_back(std::move(info));
  }
  return components;
}

// Only the first row whose name equals the kernel name exactly is considered; later rows with that
// name are ignored, and a name with a suffix does not match.
base::Error verifyOrvaneKernel(Graph& graph, const bootstrapTarget& target,
                               const base::Context& ctx) {
  base::Result<std::vector<orvaneComponentInfo>> components = getComponentsInfo(graph, target, ctx);
  if (!components.ok()) {
    return base::Errorf("failed to get Orvane components info: %w", components.error());
  }
  const orvaneComponentInfo* kernel = nullptr;
  for (const orvaneComponentInfo& c : *components) {
    if (c.name == kKernelName) {
      kernel = &c;
      break;
    }
  }
  if (kernel == nullptr) return base::New("Orvane Kernel component info not found");
  if (kernel->edition != kRequiredEdition) {
    return base::Errorf("unsupported Orvane edition: %s (required: %s)", kernel->edition,
                        kRequiredEdition);
  }
  if (kernel->versions.empty()) return base::New("Orvane Kernel component reports no version");
  // Only the first reported version is compared. Example: "4.4.12" has first part "4", so it is
  // held against "2025" and fails at 4 < 2025; "5.25.3" is held against "5.26" and fails at 25 <
  // 26.
  const std::string& version = kernel->versions[0];
  const char* required = splitAll(version, '.')[0] == "5" ? kMinSemver : kMinCalver;
  if (!versionGreaterOrEqual(version, required)) {
    return base::Errorf(
        "the Orvane kernel version %v failed to meet the minimum required version (semver: %s, "
        "calver: %s)",
        version, kMinSemver, kMinCalver);
  }
  return base::Error();
}

// Any row from the listing means the database exists; otherwise it is created with WAIT. A failed
// creation discards the server's error and answers a message asking for an existing database to be
// configured, so that message is all the caller sees.
base::Error ensureOrvaneDatabase(Graph& graph, const bootstrapTarget& target,
                                 const logger::Logger& log, const base::Context& ctx) {
  const dbtype::Map params = {{"name", target.database}};
  base::Result<Rows> found = Run(graph, target, ctx, kSystemDatabase, kShowDatabaseQuery, params);
  if (!found.ok()) {
    return base::Errorf("failed to check database existence: %w",
                        base::Errorf("failed to execute SHOW DATABASES: %w", found.error()));
  }
  if (!found->empty()) {
    log.DebugContext(ctx, "Storage database is ready",
                     {{"database", target.database}, {"status", "existing"}});
    return base::Error();
  }
  base::Result<Rows> created =
      Run(graph, target, ctx, kSystemDatabase, kCreateDatabaseQuery, params);
  if (!created.ok()) {
    return base::Errorf(
        "storage database %q not found; set assetStore.default.database (in config or "
        "KIV_assetStore_default_database env) to an existing database (or create it in Orvane) "
        "before starting Altus Atrium",
        target.database);
  }
  log.DebugContext(ctx, "Storage database is ready",
                   {{"database", target.database}, {"status", "created"}});
  return base::Error();
}

// The MERGE sets storage_version only when it creates the node, so an existing node answers its
// stored version and a fresh one answers the target's. No rows gives an empty text, which
// bootstrapStorage then reports as a mismatch unless the expected version is empty too.
base::Result<std::string> getMetadata(Graph& graph, const bootstrapTarget& target,
                                      const base::Context& ctx) {
  base::Result<Rows> rows = Run(graph, target, ctx, target.database, kMetadataQuery,
                                {{"storage_version", target.storageVersion}});
  if (!rows.ok()) return base::Errorf("failed to get metadata node: %w", rows.error());
  if (rows->empty()) return std::string();
  if (rows->size() > 1) {
    return base::Errorf("expected at most one metadata node, got %d", rows->size());
  }
  auto version = orvane::GetRecordValue<std::string>((*rows)[0], "storage_version");
  if (version.Err) return NewError("getMetadata", version.Err);
  return std::move(version.Value);
}

base::Error createOrvaneConstraints(Graph& graph, const bootstrapTarget& target,
                                    const base::Context& ctx) {
  // Runs the document-path constraint, then the metadata one; the first failure stops the loop and
  // leaves any constraint already created in place.
  for (const char* statement : {kDocPathConstraint, kMetadataConstraint}) {
    base::Result<Rows> done = Run(graph, target, ctx, target.database, statement);
    if (!done.ok()) return base::Errorf("failed to create constraints: %w", done.error());
  }
  return base::Error();
}

// The store id is both the node's store and its id, under the collection path "stores"; MERGE
// matches on those same values, so a repeated start finds the existing node instead of adding one.
base::Error createStoreNode(Graph& graph, const bootstrapTarget& target, const base::Context& ctx) {
  base::Result<Rows> done =
      Run(graph, target, ctx, target.database, kStoreNodeQuery, {{"store_id", target.storeID}});
  if (!done.ok()) return base::Errorf("failed to create store node: %w", done.error());
  return base::Error();
}

// Runs the probe in an explicit transaction and rolls it back in both outcomes, so the probe node
// is not committed. When the probe fails, the rollback's own error is discarded and the probe
// error is answered; a failed rollback after a good probe is reported as its own error.
base::Error verifyWriteAccess(Graph& graph, const bootstrapTarget& target,
                              const logger::Logger& log, const base::Context& ctx) {
  base::Result<std::unique_ptr<GraphTransaction>> tx = graph.BeginTransaction(ctx, target.database);
  if (!tx.ok()) return base::Errorf("failed to begin transaction: %w", tx.error());
  if (base::Error err = (*tx)->Run(ctx, prepareQuery(target.queryProfile, kWriteProbeQuery), {})) {
    (void)(*tx)->Rollback(ctx);
    return base::Errorf("failed to create test node: %w", err);
  }
  if (base::Error err = (*tx)->Rollback(ctx)) {
    return base::Errorf("failed to rollback test transaction: %w", err);
  }
  log.DebugContext(ctx, "Verified write access to storage database",
                   {{"database", target.database}});
  return base::Error();
}

}  // namespace

// Example: "5.100" against "5.26" skips the equal "5", then compares 100 > 26 and is true. "dev"
// against "2025" has a non-numeric part, so the cut texts are compared bytewise, and 'd' after '2'
// makes it true. "5" against "5.26" runs out of common parts and is true.
bool versionGreaterOrEqual(std::string_view a, std::string_view b) {
  const std::string_view cut_a = CutAtDash(a);
  const std::string_view cut_b = CutAtDash(b);
  const std::vector<std::string> parts_a = splitAll(cut_a, '.');
  const std::vector<std::string> parts_b = splitAll(cut_b, '.');
  for (size_t i = 0; i < parts_a.size() && i < parts_b.size(); ++i) {
    if (parts_a[i] == parts_b[i]) continue;
    std::optional<int64_t> x = base::ParseInt(parts_a[i]);
    std::optional<int64_t> y = base::ParseInt(parts_b[i]);
    // The first unequal part decides the answer, and any later parts are not looked at.
    if (x && y) return *x > *y;
    return cut_a >= cut_b;
  }
  return true;
}

// The version check sits before the constraints, so a database of another storage version gets no
// constraints. The store node and the probe come after all schema setup.
base::Error bootstrapStorage(Graph& graph, const bootstrapTarget& target, const logger::Logger& log,
                             const base::Context& ctx) {
  if (base::Error err = graph.VerifyAuthentication(ctx)) {
    return base::Errorf("failed to connect to Orvane: %w", err);
  }
  if (base::Error err = verifyOrvaneKernel(graph, target, ctx)) {
    return base::Errorf("failed to verify Orvane components: %w", err);
  }
  if (base::Error err = ensureOrvaneDatabase(graph, target, log, ctx)) {
    return base::Errorf("failed to ensure Orvane database exists: %w", err);
  }
  base::Result<std::string> version = getMetadata(graph, target, ctx);
  if (!version.ok()) return base::Errorf("failed to get metadata: %w", version.error());
  // An empty stored version, from no metadata row or a null value, fails here as well.
  if (*version != target.storageVersion) {
    return base::Errorf("storage version mismatch: expected %s, got %s", target.storageVersion,
                        *version);
  }
  if (base::Error err = createOrvaneConstraints(graph, target, ctx)) {
    return base::Errorf("failed to create Orvane constraints: %w", err);
  }
  // Passes the target's extra index specs and its await flag through unchanged, with the bare
  // database name.
  if (base::Error err = reconcileOrvaneIndexes(graph, target.database, log, ctx, target.indexes,
                                               target.awaitIndexes)) {
    return base::Errorf("failed to reconcile Orvane indexes: %w", err);
  }
  if (base::Error err = createStoreNode(graph, target, ctx)) {
    return base::Errorf("failed to create store node: %w", err);
  }
  if (base::Error err = verifyWriteAccess(graph, target, log, ctx)) {
    return base::Errorf("failed to verify write access to database %q: %w", target.database, err);
  }
  log.DebugContext(ctx, "Connected to storage database", {{"database", target.database}});
  return base::Error();
}

}  // namespace orvaneclient
