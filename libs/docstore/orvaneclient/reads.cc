/*
 * Reads documents from a graph database that stores each document as a node: by path in batches,
 * by collection with an optional field mask, and the ids of collections below a document. Each
 * operation turns a request into parameterized statements, runs them through Query, which logs
 * successful runs, and rebuilds the returned property maps into documents or ids. Every row is
 * checked before anything is returned, so one bad row ends the whole call and results are handed
 * over as a finished stream or iterator.
 */
#include "libs/docstore/orvaneclient/reads.h"

#include <string>
#include <utility>
#include <vector>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/auxiliary.h"
#include "libs/docstore/orvaneclient/doc_path.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/field_key.h"
#include "libs/docstore/orvaneclient/indexes.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/query_params.h"
#include "libs/docstore/orvaneclient/records.h"
#include "libs/docstore/orvaneclient/stored_document.h"

namespace orvaneclient {
namespace dd = docstoredata;
namespace dbtype = orvane::dbtype;
namespace {

// Matches the node labelled __DOC__ and carrying the label named by the coll_id parameter, whose
// collection path and id equal the parameters; all its properties come back in the column doc,
// which rowProperties reads.
constexpr char kReadByPath[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\tdoc.__id__ "
    "= $id\nRETURN properties(doc) as doc";

// Each relationship leaving the matched parent node counts as a collection and its type is
// returned as the id; DISTINCT turns many relationships of one type into a single row.
constexpr char kListCollectionIds[] =
    "MATCH (d:__DOC__:$($coll_id))-[r]->() WHERE\nd.__coll_path__ = $coll_path AND\nd.__id__ = $id "
    "\nRETURN DISTINCT type(r) as coll_id";

// Runs the text after env.prepareQuery and logs the summary only when the run succeeds; a failed
// result is passed back without logging.
base::Result<EagerResult> Query(const OperationEnv& env, const base::Context& ctx,
                                const std::string& text, const queryParams& params) {
  base::Result<EagerResult> result =
      env.database->ExecuteQuery(ctx, env.prepareQuery(text), params.map());
  if (result.ok()) env.logQueryExecution(ctx, result->Summary);
  return result;
}

// Adds each name and value in order and stops at the first add that fails; the string that add
// returns is not used.
base::Result<queryParams> Params(std::initializer_list<std::pair<const char*, std::string>> list) {
  queryParams params;
  for (const auto& [name, value] : list) {
    KIV_ASSIGN_OR_RETURN(std::string unused, params.add(name, value));
    (void)unused;
  }
  return params;
}

}  // namespace

// Queries the paths one after another in request order and keeps every response in memory, so the
// client is built only after all paths are read, and any failure discards the responses already
// made.
base::Result<std::unique_ptr<dd::BatchGetDocumentsClient>> batchGetDocuments(
    const OperationEnv& env, const base::Context& ctx, const dd::BatchGetDocumentsRequest& req) {
  auto fail = [](base::Error err) { return NewError("BatchGetDocuments", std::move(err)); };
  std::vector<std::shared_ptr<dd::BatchGetDocumentsResponse>> responses;
  for (const std::string& path : req.Documents) {
    // For stores/s1/c/d1 this gives collPath stores/s1/c, collID c and id d1, the three statement
    // parameters.
    base::Result<docPath> split = newDocPath(path);
    if (!split.ok()) return fail(split.error());
    base::Result<queryParams> params = Params(
        {{"coll_path", split->collPath()}, {"coll_id", split->collID()}, {"id", split->id()}});
    if (!params.ok()) return fail(params.error());
    base::Result<EagerResult> result = Query(env, ctx, kReadByPath, *params);
    if (!result.ok()) return fail(result.error());
    // Path and collection label should pick out a single node; two or more rows fail the call and
    // report the count.
    if (result->Records.size() > 1) {
      return fail(base::Errorf("expected at most one document for path %s, got %d", path,
                               result->Records.size()));
    }
    auto response = std::make_shared<dd::BatchGetDocumentsResponse>();
    // Each response takes its own read time from env.now() after its query, so times can differ
    // across paths.
    response->ReadTime = env.now();
    if (result->Records.empty()) {
      response->Result = dd::BatchGetDocumentsResponse_Missing{path};
    } else {
      base::Result<dbtype::Map> props = rowProperties(result->Records.front());
      if (!props.ok()) return fail(props.error());
      // The requested path is passed as the document name.
      base::Result<std::shared_ptr<dd::Document>> doc = rebuildDocument(*props, path);
      if (!doc.ok()) return fail(doc.error());
      response->Result = dd::BatchGetDocumentsResponse_Found{*doc};
    }
    responses.push_back(std::move(response));
  }
  return dd::NewBatchGetDocumentsClient(std::move(responses));
}

std::unique_ptr<DocumentIterator> listDocuments(const OperationEnv& env, const base::Context& ctx,
                                                const dd::ListDocumentsRequest& req) {
  using Documents = std::vector<std::shared_ptr<dd::Document>>;
  auto fail = [](base::Error err) {
    return newErrorIterator<std::shared_ptr<dd::Document>>(NewError("ListDocuments", err));
  };
  std::string text = "MATCH (doc:__DOC__:$($coll_id)) WHERE doc.__coll_path__=$coll_path";
  // Rows come back in ascending id order.
  text += "\nORDER BY doc.__id__";
  // LIMIT is added only for a PageSize of 1 or more, so 0 and negative sizes read the whole
  // collection.
  if (req.PageSize >= 1) text += base::Sprintf("\nLIMIT %d", req.PageSize);
  if (!req.Mask) {
    text += "\nRETURN properties(doc) as doc";
  } else {
    std::string items;
    // The five system properties come first so rebuildDocument still finds id, path, store and
    // times under a mask; only the first item goes without a leading comma.
    for (const char* system : {kIDProperty, kCollPathProperty, kStoreProperty, kCreateTimeProperty,
                               kUpdateTimeProperty}) {
      items += (items.empty() ? "." : ",.") + quoteIdent(system);
    }
    for (const std::string& path : req.Mask->FieldPaths) {
      // Each mask path becomes its stored key, quoted; an empty mask returns only the system
      // properties.
      items += ",." + quoteIdent(storedFieldKey(path));
    }
    text += "\nRETURN doc {" + items + "} as doc";
  }
  // The collection path is Parent joined to CollectionId, so stores/s1 and c give stores/s1/c;
  // this statement takes no id parameter.
  base::Result<queryParams> params =
      Params({{"coll_path", req.Parent + "/" + req.CollectionId}, {"coll_id", req.CollectionId}});
  if (!params.ok()) return fail(params.error());
  base::Result<EagerResult> result = Query(env, ctx, text, *params);
  // A failed query is returned as it came, without the ListDocuments wrapper that rebuild failures
  // get.
  if (!result.ok()) return newErrorIterator<std::shared_ptr<dd::Document>>(result.error());
  Documents docs;
  for (const orvane::db::Record& record : result->Records) {
    base::Result<dbtype::Map> props = rowProperties(record);
    if (!props.ok()) return fail(props.error());
    // No name is passed, so each document's name comes from its stored properties.
    base::Result<std::shared_ptr<dd::Document>> doc = rebuildDocument(*props, std::nullopt);
    if (!doc.ok()) return fail(doc.error());
    docs.push_back(std::move(*doc));
  }
  return newListIterator(std::move(docs));
}

std::unique_ptr<StringIterator> listCollectionIds(const OperationEnv& env, const base::Context& ctx,
                                                  const dd::ListCollectionIdsRequest& req) {
  auto fail = [](base::Error err) {
    return newErrorIterator<std::string>(NewError("ListCollectionIds", std::move(err)));
  };
  base::Result<docPath> parent = newDocPath(req.Parent);
  if (!parent.ok()) return fail(base::Errorf("invalid parent path: %w", parent.error()));
  base::Result<queryParams> params =
      Params({{"coll_path", parent->collPath()},
              {"id", parent->id()},
              {"coll_id", parent->isStoreRoot() ? std::string(kStoresLabel) : parent->collID()}});
  if (!params.ok()) return fail(params.error());
  base::Result<EagerResult> result = Query(env, ctx, kListCollectionIds, *params);
  if (!result.ok()) return fail(base::Errorf("failed to list collection IDs: %w", result.error()));
  std::vector<std::string> ids;
  for (const orvane::db::Record& record : result->Records) {
    // Each row's coll_id column must hold a string; any other type fails the whole call.
    base::Result<std::string> id = recordValue<std::string>(record, "coll_id");
    if (!id.ok()) return fail(base::Errorf("failed to get coll_id: %w", id.error()));
    ids.push_back(std::move(*id));
  }
  return newListIterator(std::move(ids));
}

}  // namespace orvaneclient
