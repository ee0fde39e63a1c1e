// Managed indexes: the indexes of the storage database whose names begin with "docstore_idx_" and
// that belong to no constraint.
//
// Every client start reconciles them with the desired specs (the three built-in range indexes on
// the document label, then any extra specs): it lists what the database holds, drops what differs
// or is no longer wanted, creates what is missing (all drops before any creation) and can wait
// until they are online. The index statements are sent as they stand, without the statement
// preparation and without the query log.
//
// Thread safety: the pure functions may be called from any thread; reconcileOrvaneIndexes runs on
// the task that builds the client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/orvaneclient/graph.h"
#include "libs/logger/logger.h"
#include "orvane/db/record.h"

namespace orvaneclient {

inline constexpr char kManagedIndexPrefix[] = "docstore_idx_";

// "RANGE", "TEXT" or "POINT" for desired specs (empty meaning RANGE); for a spec read from the
// database, the type the server reports.
using indexType = std::string;

struct indexSpec {
  std::string Name;  // without the managed prefix
  std::string Label;
  std::vector<std::string> Properties;  // in index order
  indexType Type;

  // The index's name in the database: the prefix and Name.
  std::string canonicalName() const { return kManagedIndexPrefix + Name; }
  // Type, or "RANGE" when it is empty.
  indexType type() const { return Type.empty() ? "RANGE" : Type; }
  // Same name, label, type (empty counting as RANGE) and properties in the same order.
  bool equal(const indexSpec& other) const;
};

// The built-in specs, in creation order: doc_coll_path, doc_id, doc_store_id.
const std::vector<indexSpec>& docstoreIndexes();

struct indexDiff {
  std::vector<indexSpec> toCreate;  // in creation order
  std::vector<std::string> toDrop;  // names with the prefix, in drop order
};

// An identifier in backticks, every backtick inside doubled.
std::string quoteIdent(std::string_view s);

// The first problem of the list, or none.
base::Error validateIndexSpecs(const std::vector<indexSpec>& specs);
// Changed indexes are dropped (in desired order) and created again; missing ones created;
// existing ones no longer desired dropped (in listing order).
indexDiff diffIndexes(const std::vector<indexSpec>& existing,
                      const std::vector<indexSpec>& desired);
std::string buildCreateIndexQuery(const indexSpec& spec);
std::string buildDropIndexQuery(const std::string& canonical_name);

// The listing statement and the specs of its rows.
extern const char kListManagedIndexesQuery[];
base::Result<std::vector<indexSpec>> managedIndexesFromRecords(
    const std::vector<orvane::db::Record>& records);
// A list of texts from a row value: none gives an empty list.
base::Result<std::vector<std::string>> stringSlice(const orvane::dbtype::Value* v);

// Makes the managed indexes of `database` match the built-in specs followed by `extra`, and with
// `await` waits for them to come online. Debug records go to `log`.
base::Error reconcileOrvaneIndexes(Graph& graph, const std::string& database,
                                   const logger::Logger& log, const base::Context& ctx,
                                   const std::vector<indexSpec>& extra, bool await);

}  // namespace orvaneclient
