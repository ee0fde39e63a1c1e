// The preparation of the storage database that every client start runs, after its driver is made
// and before the client is handed out:
//   1. the credentials are checked;
//   2. the server must be the kernel in the edition "altus", at least 5.26 (or 2025 by calendar);
//   3. the storage database is created when it is missing;
//   4. the metadata node is merged and its storage version must be "v1";
//   5. the two uniqueness constraints are created, then the managed indexes reconciled;
//   6. the store node is merged;
//   7. a write probe proves write access and is always rolled back.
// Every statement but the index statements goes through prepareQuery; none is query-logged.
// Nothing created is undone when a later step fails.
//
// Thread safety: runs on the task that builds the client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/orvaneclient/graph.h"
#include "libs/docstore/orvaneclient/indexes.h"
#include "libs/logger/logger.h"

namespace orvaneclient {

inline constexpr char kComponentsQuery[] =
    "CALL dbms.components() YIELD name, edition, versions RETURN name, edition, versions";
inline constexpr char kShowDatabaseQuery[] = "SHOW DATABASES WHERE name = $name";
inline constexpr char kCreateDatabaseQuery[] = "CREATE DATABASE $name WAIT";
inline constexpr char kMetadataQuery[] =
    "\nMERGE (m:__METADATA__ {\n\tsingleton_key: \"metadata\"\n})\nON CREATE SET "
    "m.storage_version = $storage_version\nRETURN m.storage_version as storage_version";
inline constexpr char kStoreNodeQuery[] =
    "\n\t\tMERGE (:__DOC__:__STORES__ {\n\t\t\t__store__: $store_id,\n\t\t\t__id__: $store_id, "
    "\n\t\t\t__coll_path__: \"stores\"\n\t\t})";
inline constexpr char kWriteProbeQuery[] =
    "CREATE (n:_kiv_connectivity_check {verified: true}) RETURN n";

// One row of the server's component list.
struct orvaneComponentInfo {
  std::string name;
  std::string edition;
  std::vector<std::string> versions;
};

// True when version a is at least b: both cut at their first "-", compared part by part at "."
// (numerically where both parts are numbers, else the cut texts in byte order); equal common
// parts count as greater or equal.
bool versionGreaterOrEqual(std::string_view a, std::string_view b);

// The checks a bootstrap runs against one storage database for one store.
struct bootstrapTarget {
  std::string database;
  std::string storeID;
  std::string storageVersion;
  bool queryProfile = false;
  std::vector<indexSpec> indexes;  // extra managed indexes
  bool awaitIndexes = false;
};

// Steps 1 to 7 above. The failure is the step's message with the lower error as its cause.
base::Error bootstrapStorage(Graph& graph, const bootstrapTarget& target, const logger::Logger& log,
                             const base::Context& ctx);

}  // namespace orvaneclient
