/*
 * Turns the writes of a commit or batch request into statements on the graph database and runs
 * them. applyWriteTx picks the kind of write from the operation and its precondition and builds
 * one Statement: a text put together from the constant fragments below, plus its parameters.
 * RunCreateOrSet, RunOnExisting or the delete path then runs that statement and checks the records
 * and counters it returns. When the write carries field transforms, a second statement on the same
 * node runs in the same transaction. commitWrites runs every write inside one ExecuteWrite
 * callback; batchWrite gives each write a callback of its own.
 */
#include "libs/docstore/orvaneclient/writes.h"

#include <string>
#include <utility>
#include <vector>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/doc_path.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/field_key.h"
#include "libs/docstore/orvaneclient/from_value.h"
#include "libs/docstore/orvaneclient/indexes.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/query_params.h"
#include "libs/docstore/orvaneclient/records.h"
#include "orvane/db/errors.h"

namespace orvaneclient {
namespace dd = docstoredata;
namespace dbtype = orvane::dbtype;
namespace {

using Transforms = std::vector<std::shared_ptr<dd::DocumentTransform_FieldTransform>>;
using UpdateTime = std::optional<dd::Timestamp>;

// The database server's current time in UTC, as a Cypher expression. Every stored time comes from
// this expression, so create, update and transform times all use the server's clock and never this
// process's clock.
constexpr char kNow[] = "datetime({timezone: 'UTC'})";

// Matches the parent document and creates the new node below it. When the parent is missing, the
// MATCH yields no row, so nothing is created and no record comes back; RunCreateOrSet reports that
// as a non-existent parent. A path that is already taken fails on the server with a uniqueness
// status.
constexpr char kCreateStatement[] =
    "\nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ = "
    "$parent_doc_id\nCREATE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id))\nSET doc = "
    "$props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
    "$id,\n\tdoc.__create_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__update_time__ = "
    "datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as "
    "update_time";

// Ends with a WITH clause so that the mask clause can extend its projection. targetCreateTime
// keeps the create time of a node that MERGE found, and uses the current time for a node that
// MERGE just made.
constexpr char kSetHead[] =
    "\nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ = "
    "$parent_doc_id\nMERGE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id) {\n\t__store__: "
    "$store,\n\t__coll_path__: $coll_path,\n\t__id__: $id\n})\nWITH doc, "
    "coalesce(doc.__create_time__, datetime({timezone: 'UTC'})) AS targetCreateTime";

// Matches the existing document by collection label, collection path and id. The optional
// update-time condition extends this WHERE clause, so it must be appended before any WITH.
constexpr char kMatchByPath[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\tdoc.__id__ "
    "= $id";

// Carries the stored create time through the WITH so that SetTail can write it back after the
// properties are replaced.
constexpr char kUpdateWith[] = "\nWITH doc, doc.__create_time__ AS createTime";

constexpr char kTransformTail[] =
    "\nSET doc.__update_time__ = datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, "
    "doc.__update_time__ as update_time";

// Ends in a space because the delete precondition text is appended without a leading one.
constexpr char kDeleteHead[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND doc.__id__ = "
    "$id ";
// The variable-length OPTIONAL MATCH takes every node reachable from the document, at any depth.
// Because the match is optional, a document with no descendants is still deleted.
constexpr char kDeleteTail[] =
    "\nOPTIONAL MATCH (doc)-[*]->(descendant)\nDETACH DELETE descendant\nDETACH DELETE doc";

// The parameter that carries the masked property keys.
constexpr char kMaskParameter[] = "mask_paths";
// Extends the preceding WITH with the list of stored keys to clear. A mask entry "title" clears
// "title", "title.x" and "title.__encoded__", but not "titles", because a prefix only counts when
// it is followed by ".".
constexpr char kMaskClause[] =
    ", [k IN keys(doc) WHERE any(m IN $mask_paths WHERE k = m OR k STARTS WITH m + '.')] AS "
    "mask_keys\nFOREACH (k IN mask_keys | SET doc[k] = null)";

// Starts with " AND" so that it extends the WHERE clause of kMatchByPath.
constexpr char kUpdateTimeCondition[] = " AND doc.__update_time__ = $update_time";

// The SET and RETURN of the set and update statements; op is "=" or "+=".
std::string SetTail(std::string_view op, std::string_view create_time) {
  // Rewrites the system properties after $props, because with "=" the replacement would otherwise
  // drop them. create_time names a variable bound by the preceding WITH, so this tail only works
  // after kSetHead or kUpdateWith.
  return base::Sprintf(
      "\nSET doc %s $props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = "
      "$coll_path,\n\tdoc.__id__ = $id,\n\tdoc.__update_time__ = %s,\n\tdoc.__create_time__ = "
      "%s\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as update_time",
      std::string(op), kNow, std::string(create_time));
}

// Only server errors carrying the uniqueness-violation status count. A connection failure or any
// other error returns false.
bool IsAlreadyExists(const base::Error& err) {
  auto server = base::As<orvane::db::OrvaneError>(err);
  return server != nullptr && server->ContainsGqlStatus(kUniquenessViolationStatus);
}

// A status error that keeps the failure it reports reachable as its cause, so that the database
// client still sees a retryable failure and callers can find the original error.
class CausedStatusError : public dd::StatusError {
 public:
  CausedStatusError(dd::Status status, base::Error cause)
      : dd::StatusError(std::move(status)), cause_(std::move(cause)) {}
  // Makes the original failure reachable through error unwrapping, so base::Is on the returned
  // error still finds it.
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

// The cause's message is appended after ": ". For example, Internal with "failed to get query
// result" and a cause "connection lost" reads "failed to get query result: connection lost".
base::Error StatusWithCause(dd::Code code, const std::string& message, base::Error cause) {
  return base::Make<CausedStatusError>(dd::Status{code, message + ": " + cause.Message()},
                                       std::move(cause));
}

// Makes every map on the way to the last component of `components` in fields: a missing entry, or
// one that holds anything but a map, becomes an empty map. Maps met on the way are copied, never
// changed in place (the caller's values are shared).
void setAncestorMaps(dd::ValueMap& fields, const std::vector<std::string>& components) {
  // Walks down one level per path component except the last. The last component is the transformed
  // leaf, which this function never writes.
  dd::ValueMap* current = &fields;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto nested = std::make_shared<dd::MapValue>();
    auto it = current->find(components[i]);
    if (it != current->end()) {
      // Copies the existing map's fields into the new map and then replaces the entry, so a map
      // the caller still shares is never changed. For fields {"meta": 3} and path ["meta",
      // "touched"], the integer 3 is replaced by an empty map.
      if (std::shared_ptr<dd::MapValue> existing = dd::GetMapValue(it->second)) *nested = *existing;
    }
    (*current)[components[i]] = std::make_shared<dd::Value>(dd::Value{nested});
    current = &nested->Fields;
  }
}

// Adds, for each key, its twin (the marker key of a plain key, the plain key of a marker key) with
// a null value, so that a merging SET removes a stale twin left by an earlier form of the field.
void nilComplementFields(dbtype::Map& props) {
  const std::string suffix = std::string(".") + kEncodedSegment;
  // Collects the keys first, because adding twins while iterating over props would disturb the
  // iteration and would give twins twins of their own.
  std::vector<std::string> keys;
  for (const auto& [key, value] : props) keys.push_back(key);
  for (const std::string& key : keys) {
    std::string twin =
        key.ends_with(suffix) ? key.substr(0, key.size() - suffix.size()) : key + suffix;
    // emplace leaves an existing key untouched, so a twin the caller already wrote keeps its
    // value. For example, "m.__encoded__" = "map" adds "m" = null, and "a" adds "a.__encoded__" =
    // null.
    props.emplace(std::move(twin), dbtype::Value());
  }
}

// One write's statement under construction.
struct Statement {
  std::string text;
  queryParams params;
};

base::Error Add(Statement& s, const std::string& name, dbtype::Value value) {
  // Only whether adding the parameter succeeded matters here; the string that add returns on
  // success is dropped.
  base::Result<std::string> added = s.params.add(name, std::move(value));
  return added.ok() ? base::Error() : added.error();
}

// Appends the update-time condition when a time is given; tells whether it did.
base::Result<bool> applyPrecondition(Statement& s, const UpdateTime& time) {
  // Without a time, no condition is added, so an update-time precondition that holds no time acts
  // like exists = true.
  if (!time) return false;
  s.text += kUpdateTimeCondition;
  KIV_RETURN_IF_ERROR(Add(s, "update_time", dbtype::DateTime(*time)));
  return true;
}

// Appends the mask clause for the masked property keys (none when the list is empty).
base::Error applyUpdateMask(Statement& s, const std::vector<std::string>& masked) {
  // An empty list adds no clause at all. A present but empty mask therefore only switches the SET
  // to "+=" and clears nothing.
  if (masked.empty()) return base::Error();
  s.text += kMaskClause;
  dbtype::List keys(masked.begin(), masked.end());
  return Add(s, kMaskParameter, std::move(keys));
}

// The stored keys of the masked paths: the mask's paths followed by the transforms' (only when
// the write has a mask).
std::vector<std::string> MaskedKeys(const dd::DocumentMask* mask, const Transforms& transforms) {
  std::vector<std::string> keys;
  // Without a mask the SET replaces every property anyway, so the transform paths need no clearing
  // either.
  if (mask == nullptr) return keys;
  for (const std::string& path : mask->FieldPaths) keys.push_back(storedFieldKey(path));
  // A null transform is skipped here; applyFieldTransforms rejects it later as Unimplemented.
  for (const auto& t : transforms) {
    if (t) keys.push_back(storedFieldKey(t->FieldPath));
  }
  return keys;
}

// fields is taken by value, so the caller's map is never modified; setAncestorMaps only changes
// this copy.
dd::ValueMap WithAncestorMaps(dd::ValueMap fields, const Transforms& transforms) {
  for (const auto& t : transforms) {
    if (t) setAncestorMaps(fields, fieldPathComponents(t->FieldPath));
  }
  return fields;
}

base::Result<docPath> SplitPath(const std::string& path) {
  base::Result<docPath> split = newDocPath(path);
  // Wraps the parse error with %w, so callers can still find the original error inside the message
  // "invalid document path: ...".
  if (!split.ok()) return base::Errorf("invalid document path: %w", split.error());
  return split;
}

base::Result<dbtype::Map> Props(const dd::ValueMap& fields, bool with_twins) {
  base::Result<dbtype::Map> props = fromDataValue(fields);
  // A value the converter cannot store, such as one holding no kind, is reported as
  // InvalidArgument carrying the converter's message.
  if (!props.ok()) {
    return dd::StatusErrorf(dd::Code::kInvalidArgument, "failed to convert data value: %v",
                            props.error().Message());
  }
  // Twins are only wanted for set and update, which can meet properties left over from an earlier
  // form of a field; a newly created node has none.
  if (with_twins) nilComplementFields(*props);
  return props;
}

// The parameters of the create and set statements.
base::Error AddPathParams(Statement& s, const docPath& path, bool with_parent) {
  // Only the create and set statements MATCH the parent, so only they take the parent parameters.
  // The update statement gets the other four path parameters.
  if (with_parent) {
    docPath parent = path.parentDocPath();
    KIV_RETURN_IF_ERROR(Add(s, "parent_doc_coll_path", parent.collPath()));
    KIV_RETURN_IF_ERROR(Add(s, "parent_doc_id", parent.id()));
  }
  KIV_RETURN_IF_ERROR(Add(s, "coll_id", path.collID()));
  KIV_RETURN_IF_ERROR(Add(s, "store", path.storeID()));
  KIV_RETURN_IF_ERROR(Add(s, "coll_path", path.collPath()));
  return Add(s, "id", path.id());
}

base::Result<std::unique_ptr<StatementResult>> Run(const OperationEnv& env,
                                                   const base::Context& ctx, Transaction& tx,
                                                   const Statement& s) {
  // prepareQuery turns the text into what is sent; the tests see a prefix added in front of every
  // statement.
  return tx.Run(ctx, env.prepareQuery(s.text), s.params.map());
}

// Sets every transformed field of the node to the server's time (request-time transforms only).
base::Error applyFieldTransforms(const OperationEnv& env, const base::Context& ctx, Transaction& tx,
                                 const std::string& node_ref, const Transforms& transforms) {
  // With no transforms, no second statement is sent and nothing is logged.
  if (transforms.empty()) return base::Error();
  Statement s;
  s.text = "MATCH (n) WHERE elementId(n) = $nodeRef\n";
  for (size_t i = 0; i < transforms.size(); ++i) {
    const dd::DocumentTransform_FieldTransform* t = transforms[i].get();
    // The transforms are checked one by one while the text is built, so the first unsupported one
    // stops the write before this statement runs. The write statement has already run by then, and
    // this failure reaches the transaction callback like any other.
    if (t == nullptr ||
        !std::holds_alternative<dd::DocumentTransform_FieldTransform_SetToServerValue>(
            t->TransformType)) {
      return dd::StatusErrorf(dd::Code::kUnimplemented, "transform type %s is not implemented",
                              t ? dd::TransformTypeName(*t) : std::string("<nil>"));
    }
    dd::DocumentTransform_FieldTransform_ServerValue value = dd::GetSetToServerValue(t);
    // Only REQUEST_TIME is supported. A default-constructed server value fails here and is
    // reported by its number.
    if (value != dd::DocumentTransform_FieldTransform_REQUEST_TIME) {
      return dd::StatusErrorf(dd::Code::kInvalidArgument,
                              "unsupported server value %v for field %q",
                              static_cast<int64_t>(value), t->FieldPath);
    }
    // Gives each transform its own SET line. For example, "meta.touched" becomes SET
    // n.`meta.touched` = the server time, with the stored key quoted as an identifier.
    if (i > 0) s.text += "\n";
    s.text += "SET n." + quoteIdent(storedFieldKey(t->FieldPath)) + " = " + kNow;
  }
  KIV_RETURN_IF_ERROR(Add(s, "nodeRef", node_ref));
  // Matches by the element id that the write statement returned, so the same node is changed again
  // inside the same transaction.
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<StatementResult> result, Run(env, ctx, tx, s));
  KIV_ASSIGN_OR_RETURN(StatementSummary summary, result->Consume(ctx));
  env.logQueryExecution(ctx, summary);
  return base::Error();
}

// The node reference and update time of the one record of a write statement.
struct WrittenNode {
  std::string node_ref;
  dd::Timestamp update_time;
};

base::Result<WrittenNode> ReadWrittenNode(const orvane::db::Record& record) {
  KIV_ASSIGN_OR_RETURN(std::string node_ref, recordValue<std::string>(record, "nodeRef"));
  // toTimestamp turns the zone-bearing DateTime into the instant it denotes, so the returned
  // update time does not depend on the server's zone.
  KIV_ASSIGN_OR_RETURN(dbtype::DateTime time, recordValue<dbtype::DateTime>(record, "update_time"));
  return WrittenNode{std::move(node_ref), toTimestamp(time)};
}

// Create must make its node; a set may MERGE onto a node that already exists.
enum class NodeCount { kExactlyOne, kAtMostOne };

// Runs a create or set statement and reads the node it created or merged.
base::Result<UpdateTime> RunCreateOrSet(const OperationEnv& env, const base::Context& ctx,
                                        Transaction& tx, const Statement& s,
                                        const std::string& path, const Transforms& transforms,
                                        NodeCount count) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<StatementResult> result, Run(env, ctx, tx, s));
  // The error from Collect is inspected here instead of being passed on, because a uniqueness
  // violation on CREATE must become AlreadyExists.
  base::Result<std::vector<orvane::db::Record>> records = result->Collect(ctx);
  if (!records.ok()) {
    if (IsAlreadyExists(records.error())) {
      return dd::NewStatusError(dd::Code::kAlreadyExists, "document already exists");
    }
    return StatusWithCause(dd::Code::kInternal, "failed to get query result", records.error());
  }
  // An empty result means the parent's MATCH failed. Create and set both start from the parent, so
  // for either of them no record means the parent is missing.
  if (records->empty()) {
    return dd::NewStatusError(dd::Code::kInvalidArgument, "non-existent parent document");
  }
  if (records->size() > 1) {
    return dd::StatusErrorf(dd::Code::kInternal, "expected at most one result record, got %d",
                            records->size());
  }
  KIV_ASSIGN_OR_RETURN(WrittenNode node, ReadWrittenNode(records->front()));
  // The summary is consumed only after the record has been read, since the record is needed
  // whatever the counters say.
  base::Result<StatementSummary> summary = result->Consume(ctx);
  if (!summary.ok()) {
    // Only create wraps this failure with the document path; set passes it on unchanged.
    if (count == NodeCount::kExactlyOne) {
      return base::Errorf("failed to consume result for document %q: %w", path, summary.error());
    }
    return summary.error();
  }
  env.logQueryExecution(ctx, *summary);
  const int64_t created = summary->NodesCreated();
  // For a set, zero created nodes is normal: MERGE found the existing node. For a create, it means
  // nothing was written.
  if (created == 0 && count == NodeCount::kExactlyOne) {
    return base::Errorf("zero nodes created, expected to create 1 node for document %q", path);
  }
  if (created > 1) {
    return base::Errorf("more than one node created, expected to create 1 node for document %q",
                        path);
  }
  // The transforms run after the counters have been checked, so they only ever touch a node whose
  // write was accepted.
  KIV_RETURN_IF_ERROR(applyFieldTransforms(env, ctx, tx, node.node_ref, transforms));
  return UpdateTime(node.update_time);
}

// Runs an update or transform statement, which must match exactly the one document.
base::Result<UpdateTime> RunOnExisting(const OperationEnv& env, const base::Context& ctx,
                                       Transaction& tx, const Statement& s, const std::string& path,
                                       bool with_precondition, const Transforms& transforms) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<StatementResult> result, Run(env, ctx, tx, s));
  KIV_ASSIGN_OR_RETURN(std::vector<orvane::db::Record> records, result->Collect(ctx));
  // No record means nothing matched. With the update-time condition, a missing document and a
  // stale time cannot be told apart, so both are reported as FailedPrecondition; without the
  // condition the result is NotFound.
  if (records.empty()) {
    if (with_precondition) {
      return dd::NewStatusError(dd::Code::kFailedPrecondition, "update time precondition failed");
    }
    return dd::StatusErrorf(dd::Code::kNotFound, "document not found: %s", path);
  }
  if (records.size() > 1) {
    return dd::StatusErrorf(dd::Code::kInternal, "expected at most one result record, got %d",
                            records.size());
  }
  KIV_ASSIGN_OR_RETURN(WrittenNode node, ReadWrittenNode(records.front()));
  KIV_ASSIGN_OR_RETURN(StatementSummary summary, result->Consume(ctx));
  env.logQueryExecution(ctx, summary);
  KIV_RETURN_IF_ERROR(applyFieldTransforms(env, ctx, tx, node.node_ref, transforms));
  return UpdateTime(node.update_time);
}

base::Result<UpdateTime> createDocumentQuery(const OperationEnv& env, const base::Context& ctx,
                                             Transaction& tx, const std::string& path,
                                             const dd::ValueMap& fields,
                                             const Transforms& transforms) {
  // Ancestor maps are added before conversion, so a transform path such as "meta.touched" stores
  // "meta" as a map marker.
  dd::ValueMap with_maps = WithAncestorMaps(fields, transforms);
  KIV_ASSIGN_OR_RETURN(docPath split, SplitPath(path));
  Statement s{kCreateStatement, {}};
  KIV_RETURN_IF_ERROR(AddPathParams(s, split, true));
  KIV_ASSIGN_OR_RETURN(dbtype::Map props, Props(with_maps, false));
  KIV_RETURN_IF_ERROR(Add(s, "props", std::move(props)));
  return RunCreateOrSet(env, ctx, tx, s, path, transforms, NodeCount::kExactlyOne);
}

base::Result<UpdateTime> setDocumentQuery(const OperationEnv& env, const base::Context& ctx,
                                          Transaction& tx, const std::string& path,
                                          const dd::ValueMap& fields, const dd::DocumentMask* mask,
                                          const Transforms& transforms) {
  // The masked keys are computed before the text is built, because applyUpdateMask needs them to
  // decide whether the clause is added at all.
  std::vector<std::string> masked = MaskedKeys(mask, transforms);
  dd::ValueMap with_maps = WithAncestorMaps(fields, transforms);
  KIV_ASSIGN_OR_RETURN(docPath split, SplitPath(path));
  Statement s{kSetHead, {}};
  KIV_RETURN_IF_ERROR(applyUpdateMask(s, masked));
  // Without a mask, "=" replaces every property of the node. With a mask, even an empty one, "+="
  // merges the new properties into the existing ones.
  s.text += SetTail(mask ? "+=" : "=", "targetCreateTime");
  KIV_RETURN_IF_ERROR(AddPathParams(s, split, true));
  KIV_ASSIGN_OR_RETURN(dbtype::Map props, Props(with_maps, true));
  KIV_RETURN_IF_ERROR(Add(s, "props", std::move(props)));
  return RunCreateOrSet(env, ctx, tx, s, path, transforms, NodeCount::kAtMostOne);
}

base::Result<UpdateTime> updateDocumentQuery(const OperationEnv& env, const base::Context& ctx,
                                             Transaction& tx, const std::string& path,
                                             const dd::ValueMap& fields,
                                             const dd::DocumentMask* mask,
                                             const Transforms& transforms,
                                             const UpdateTime& precondition) {
  std::vector<std::string> masked = MaskedKeys(mask, transforms);
  dd::ValueMap with_maps = WithAncestorMaps(fields, transforms);
  KIV_ASSIGN_OR_RETURN(docPath split, SplitPath(path));
  Statement s{kMatchByPath, {}};
  // The condition has to extend the MATCH's WHERE before kUpdateWith closes it off.
  KIV_ASSIGN_OR_RETURN(bool conditioned, applyPrecondition(s, precondition));
  s.text += kUpdateWith;
  KIV_RETURN_IF_ERROR(applyUpdateMask(s, masked));
  s.text += SetTail(mask ? "+=" : "=", "createTime");
  // No parent parameters are added: this statement matches the document itself, not its parent.
  KIV_RETURN_IF_ERROR(AddPathParams(s, split, false));
  KIV_ASSIGN_OR_RETURN(dbtype::Map props, Props(with_maps, true));
  KIV_RETURN_IF_ERROR(Add(s, "props", std::move(props)));
  return RunOnExisting(env, ctx, tx, s, path, conditioned, transforms);
}

base::Result<UpdateTime> transformDocumentQuery(const OperationEnv& env, const base::Context& ctx,
                                                Transaction& tx, const std::string& path,
                                                const UpdateTime& precondition,
                                                const Transforms& transforms) {
  KIV_ASSIGN_OR_RETURN(docPath split, SplitPath(path));
  Statement s{kMatchByPath, {}};
  KIV_ASSIGN_OR_RETURN(bool conditioned, applyPrecondition(s, precondition));
  // The statement only bumps the update time; the transformed fields are set afterwards by
  // applyFieldTransforms inside RunOnExisting.
  s.text += kTransformTail;
  // Only the three parameters that kMatchByPath uses are bound.
  KIV_RETURN_IF_ERROR(Add(s, "coll_path", split.collPath()));
  KIV_RETURN_IF_ERROR(Add(s, "coll_id", split.collID()));
  KIV_RETURN_IF_ERROR(Add(s, "id", split.id()));
  return RunOnExisting(env, ctx, tx, s, path, conditioned, transforms);
}

base::Error deleteDocumentQuery(const OperationEnv& env, const base::Context& ctx, Transaction& tx,
                                const std::string& path, const UpdateTime& precondition) {
  KIV_ASSIGN_OR_RETURN(docPath split, SplitPath(path));
  Statement s{kDeleteHead, {}};
  // Only an update-time precondition yields a time here, so exists = true deletes exactly like no
  // precondition at all.
  if (precondition) {
    s.text += "AND doc.__update_time__ = $update_time";
    KIV_RETURN_IF_ERROR(Add(s, "update_time", dbtype::DateTime(*precondition)));
  }
  s.text += kDeleteTail;
  KIV_RETURN_IF_ERROR(Add(s, "coll_path", split.collPath()));
  KIV_RETURN_IF_ERROR(Add(s, "coll_id", split.collID()));
  KIV_RETURN_IF_ERROR(Add(s, "id", split.id()));
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<StatementResult> result, Run(env, ctx, tx, s));
  KIV_ASSIGN_OR_RETURN(StatementSummary summary, result->Consume(ctx));
  env.logQueryExecution(ctx, summary);
  // Without a precondition, deleting a missing document still succeeds. With one, zero deleted
  // nodes fails, whether the time was stale or the document was missing.
  if (summary.NodesDeleted() == 0 && precondition) {
    return dd::NewStatusError(dd::Code::kFailedPrecondition, "update time precondition failed");
  }
  return base::Error();
}

// The update time of an update-time precondition (none for another or no precondition).
UpdateTime PreconditionTime(const dd::Precondition* p) { return dd::GetUpdateTime(p); }

// Chooses the statement: no precondition is a set, an update time or exists = true is an update,
// exists = false is a create. The transforms travel with each of these kinds.
base::Result<UpdateTime> applyUpdate(const OperationEnv& env, const base::Context& ctx,
                                     Transaction& tx, const dd::Write& write) {
  std::shared_ptr<dd::Document> doc = dd::GetUpdate(&write);
  if (!doc) return dd::NewStatusError(dd::Code::kInvalidArgument, "invalid update operation");
  const dd::Precondition* precondition = write.CurrentDocument.get();
  const dd::DocumentMask* mask = write.UpdateMask.get();
  if (precondition == nullptr) {
    return setDocumentQuery(env, ctx, tx, doc->Name, doc->Fields, mask, write.UpdateTransforms);
  }
  // Any precondition of update-time kind goes to the update path, even one with no time inside it.
  if (std::holds_alternative<dd::Precondition_UpdateTime>(precondition->ConditionType)) {
    return updateDocumentQuery(env, ctx, tx, doc->Name, doc->Fields, mask, write.UpdateTransforms,
                               PreconditionTime(precondition));
  }
  if (std::holds_alternative<dd::Precondition_Exists>(precondition->ConditionType)) {
    if (dd::GetExists(precondition)) {
      return updateDocumentQuery(env, ctx, tx, doc->Name, doc->Fields, mask, write.UpdateTransforms,
                                 std::nullopt);
    }
    return createDocumentQuery(env, ctx, tx, doc->Name, doc->Fields, write.UpdateTransforms);
  }
  // Reached by a precondition whose condition holds neither alternative.
  return dd::NewStatusError(dd::Code::kInternal, "invalid update operation");
}

}  // namespace

const base::Error& errNotImplemented() {
  // Built once, on the first call, and the same object is returned by every call after that.
  static const base::Error err = base::New("not implemented");
  return err;
}

base::Result<UpdateTime> applyWriteTx(const OperationEnv& env, const base::Context& ctx,
                                      Transaction& tx, const dd::Write* write) {
  // A null write and a write holding no known operation get the same message.
  if (write == nullptr) return base::New("unsupported write operation type: <nil>");
  if (std::holds_alternative<dd::Write_Delete>(write->Operation)) {
    const std::string path = dd::GetDelete(write);
    if (path.empty()) {
      return dd::NewStatusError(dd::Code::kInvalidArgument, "invalid delete operation");
    }
    KIV_RETURN_IF_ERROR(
        deleteDocumentQuery(env, ctx, tx, path, PreconditionTime(write->CurrentDocument.get())));
    // A delete leaves no document behind, so its result carries no update time.
    return UpdateTime();
  }
  if (std::holds_alternative<dd::Write_Transform>(write->Operation)) {
    std::shared_ptr<dd::DocumentTransform> transform = dd::GetTransform(write);
    // A transform with no field transforms is rejected before any statement is sent.
    if (!transform || transform->FieldTransforms.empty()) {
      return dd::NewStatusError(dd::Code::kInvalidArgument, "invalid transform operation");
    }
    return transformDocumentQuery(env, ctx, tx, transform->Document,
                                  PreconditionTime(write->CurrentDocument.get()),
                                  transform->FieldTransforms);
  }
  if (std::holds_alternative<dd::Write_Update>(write->Operation)) {
    return applyUpdate(env, ctx, tx, *write);
  }
  return base::New("unsupported write operation type: <nil>");
}

base::Result<std::shared_ptr<dd::CommitResponse>> commitWrites(const OperationEnv& env,
                                                               const base::Context& ctx,
                                                               const dd::CommitRequest& req) {
  // Every write runs in the one transaction of this callback. If the callback returns an error,
  // nothing is committed.
  std::unique_ptr<WriteSession> session = env.database->NewWriteSession(ctx);
  std::vector<UpdateTime> times;
  base::Error err = session->ExecuteWrite(ctx, [&](Transaction& tx) -> base::Error {
    // Clears the times at the start of the callback, so that a run which starts over does not keep
    // times from an earlier attempt.
    times.clear();
    for (const std::shared_ptr<dd::Write>& write : req.Writes) {
      base::Result<UpdateTime> time = applyWriteTx(env, ctx, tx, write.get());
      if (!time.ok()) return time.error();
      times.push_back(*time);
    }
    return base::Error();
  });
  // The failure is wrapped with the operation name, giving messages such as "operation
  // 'orvaneclient.Commit' failed: ...".
  if (err) return NewError("Commit", err);
  auto response = std::make_shared<dd::CommitResponse>();
  for (const UpdateTime& time : times) {
    auto result = std::make_shared<dd::WriteResult>();
    result->UpdateTime = time;
    response->WriteResults.push_back(std::move(result));
  }
  // The commit time comes from this process's clock, not from the server. An empty request still
  // gets one.
  response->CommitTime = env.now();
  return response;
}

std::shared_ptr<dd::BatchWriteResponse> batchWrite(const OperationEnv& env,
                                                   const base::Context& ctx,
                                                   const dd::BatchWriteRequest& req) {
  auto response = std::make_shared<dd::BatchWriteResponse>();
  // One session serves the whole batch, but each write gets its own ExecuteWrite, so a failed
  // write leaves the others in place.
  std::unique_ptr<WriteSession> session = env.database->NewWriteSession(ctx);
  for (const std::shared_ptr<dd::Write>& write : req.Writes) {
    UpdateTime time;
    // time is declared inside the loop, so a failed write reports no update time instead of the
    // previous write's time.
    base::Error err = session->ExecuteWrite(ctx, [&](Transaction& tx) -> base::Error {
      base::Result<UpdateTime> written = applyWriteTx(env, ctx, tx, write.get());
      if (!written.ok()) return written.error();
      time = *written;
      return base::Error();
    });
    // A result and a status are appended for every write, even a failed one, so both lists stay
    // aligned with req.Writes. On success the status keeps its default value.
    auto result = std::make_shared<dd::WriteResult>();
    auto status = std::make_shared<dd::Status>();
    // A uniqueness violation raised by the Run call itself, and not during Collect, is never
    // turned into AlreadyExists by RunCreateOrSet, so it is mapped here, without the operation
    // prefix.
    if (!err) {
      result->UpdateTime = time;
    } else if (IsAlreadyExists(err)) {
      *status = dd::Status{dd::Code::kAlreadyExists, "document already exists"};
    } else {
      *status = dd::StatusFromError(NewError("BatchWrite", err));
    }
    response->WriteResults.push_back(std::move(result));
    response->Status.push_back(std::move(status));
  }
  return response;
}

}  // namespace orvaneclient
