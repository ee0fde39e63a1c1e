// Query: one read over the documents of a collection, or of every collection with one id.
//
// A Query is a value. Every builder answers a new query with one thing changed and never changes
// the query it was called on; WithReadOptions is the one exception and changes its query in place.
// Builders never fail: a failing builder parks its error in the query it answers (the latest
// failure wins, and a later successful builder never removes it), and the error is reported when
// the query runs, at the first Next or GetAll of its iterator.
//
// Successive filters are combined with AND; an OrFilter becomes one OR of its members. Documents
// turns the query into a DocumentIterator, which sends one RunQuery request to the back end on
// its first Next or GetAll.
//
// Thread safety: a Query may be shared and run by any number of threads at once, except
// WithReadOptions, which must not race with other use of the same query. A DocumentIterator
// belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/client.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/fieldpath.h"
#include "libs/docstore/query_builders.h"
#include "libs/docstore/write_options.h"
#include "libs/fields/type.h"

namespace docstore {

class DocumentSnapshot;
class DocumentIterator;

// A filter given to WhereEntity.
class EntityFilter {
 public:
  virtual ~EntityFilter() = default;
  virtual base::Result<std::shared_ptr<docstoredata::StructuredQuery_Filter>> toProto() const = 0;
};

// A field filter on a dotted path ("a.b").
struct PropertyFilter final : EntityFilter {
  PropertyFilter(std::string path, std::string op, fields::Any value)
      : Path(std::move(path)), Operator(std::move(op)), Value(std::move(value)) {}
  base::Result<std::shared_ptr<docstoredata::StructuredQuery_Filter>> toProto() const override;

  std::string Path;
  std::string Operator;
  fields::Any Value;
};

// A field filter on a path given as components.
struct PropertyPathFilter final : EntityFilter {
  PropertyPathFilter(FieldPath path, std::string op, fields::Any value)
      : Path(std::move(path)), Operator(std::move(op)), Value(std::move(value)) {}
  base::Result<std::shared_ptr<docstoredata::StructuredQuery_Filter>> toProto() const override;

  FieldPath Path;
  std::string Operator;
  fields::Any Value;
};

// The OR of its members (an OrFilter without members gives an OR without members).
struct OrFilter final : EntityFilter {
  explicit OrFilter(std::vector<std::shared_ptr<const EntityFilter>> filters)
      : Filters(std::move(filters)) {}
  base::Result<std::shared_ptr<docstoredata::StructuredQuery_Filter>> toProto() const override;

  std::vector<std::shared_ptr<const EntityFilter>> Filters;
};

// Adjusts the read settings of a query (no kind of it is defined in this system).
class ReadOption {
 public:
  virtual ~ReadOption() = default;
  virtual void apply(ReadSettings& settings) const = 0;
};

class Query {
 public:
  // A query made from no collection reference; it fails when it runs.
  Query() = default;

  Query Select(const std::vector<std::string>& paths) const;
  Query SelectPaths(const std::vector<FieldPath>& paths) const;
  Query Where(const std::string& path, const std::string& op, fields::Any value) const;
  Query WherePath(const FieldPath& path, const std::string& op, fields::Any value) const;
  Query WhereEntity(const EntityFilter& filter) const;
  Query OrderBy(const std::string& path, Direction dir) const;
  Query OrderByPath(const FieldPath& path, Direction dir) const;
  Query Offset(int64_t n) const;
  Query Limit(int64_t n) const;
  Query LimitToLast(int64_t n) const;
  Query StartAt(std::vector<CursorArg> args) const;
  Query StartAfter(std::vector<CursorArg> args) const;
  Query EndAt(std::vector<CursorArg> args) const;
  Query EndBefore(std::vector<CursorArg> args) const;
  Query WithRunOptions(const std::vector<const RunOption*>& options) const;
  // Changes this query in place and answers it.
  Query& WithReadOptions(const std::vector<const ReadOption*>& options);

  // An iterator over the query's results; nothing is sent until its first Next or GetAll.
  DocumentIterator Documents(const base::Context& ctx) const;

  // The structured query and the request this query converts to.
  base::Result<std::shared_ptr<docstoredata::StructuredQuery>> toProto() const;
  base::Result<std::shared_ptr<docstoredata::RunQueryRequest>> toRunQueryRequestProto() const;

  // The parked builder error, if any.
  const base::Error& err() const { return err_; }
  const Client& client() const { return c_; }
  bool limitToLast() const { return limitToLast_; }
  const std::optional<ReadSettings>& readSettings() const { return readSettings_; }

  // A query that fails with `err` when it runs (the query of an absent CollectionRef).
  static Query Failing(base::Error err);
  // Makes the query of a collection (used by CollectionRef and CollectionGroupRef).
  static Query ForCollection(Client c, std::string path, std::string parent_path,
                             std::string collection_id, bool all_descendants);

 private:
  friend class DocumentIterator;

  struct order {
    FieldPath fieldPath;
    // Set in place of fieldPath only for the order derived from a filter.
    std::shared_ptr<docstoredata::StructuredQuery_FieldReference> fieldReference;
    Direction dir = Asc;
    bool isDocumentID() const;
  };

  Query withCursor(std::vector<CursorArg> args, const char* name, bool start, bool before) const;
  bool startCursorSpecified() const { return !startVals_.empty() || startDoc_ != nullptr; }
  bool endCursorSpecified() const { return !endVals_.empty() || endDoc_ != nullptr; }
  base::Result<std::vector<order>> adjustOrders() const;
  base::Result<std::shared_ptr<docstoredata::Cursor>> toCursor(
      const std::vector<fields::Any>& values, const std::shared_ptr<const DocumentSnapshot>& snap,
      bool before, const std::vector<order>& orders) const;
  base::Result<std::vector<std::shared_ptr<docstoredata::Value>>> fieldValuesToCursorValues(
      const std::vector<fields::Any>& values) const;
  base::Result<std::vector<std::shared_ptr<docstoredata::Value>>> docSnapshotToCursorValues(
      const DocumentSnapshot& snap, const std::vector<order>& orders) const;
  // Rewrites this copy so that the back end returns the last `limit` results first.
  void processLimitToLast();

  Client c_;
  std::string path_;
  std::string parentPath_;
  std::string collectionID_;
  std::vector<std::shared_ptr<docstoredata::StructuredQuery_FieldReference>> selection_;
  std::vector<std::shared_ptr<docstoredata::StructuredQuery_Filter>> filters_;
  std::vector<order> orders_;
  int32_t offset_ = 0;
  int32_t limit_ = 0;
  bool limitToLast_ = false;
  std::vector<fields::Any> startVals_;
  std::vector<fields::Any> endVals_;
  std::shared_ptr<const DocumentSnapshot> startDoc_;
  std::shared_ptr<const DocumentSnapshot> endDoc_;
  bool startBefore_ = false;
  bool endBefore_ = false;
  base::Error err_;
  bool allDescendants_ = false;
  std::optional<ReadSettings> readSettings_;
  std::optional<runQuerySettings> runQuerySettings_;
};

// Metrics of a query explained by the back end.
struct ExplainMetrics {
  struct PlanSummary {
    std::vector<docstoredata::GenericValue::Map> IndexesUsed;
  };
  struct ExecutionStats {
    int64_t ResultsReturned = 0;
    std::optional<docstoredata::Duration> ExecutionDuration;
    int64_t ReadOperations = 0;
    docstoredata::GenericValue::Map DebugStats;
  };
  std::optional<struct PlanSummary> PlanSummary;
  std::optional<struct ExecutionStats> ExecutionStats;
};

// Walks a query's results as snapshots.
class DocumentIterator {
 public:
  DocumentIterator(const base::Context& ctx, Query q);
  ~DocumentIterator();
  DocumentIterator(DocumentIterator&&) = default;
  DocumentIterator& operator=(DocumentIterator&&) = default;

  // The next snapshot, or Done() after the last. A limit-to-last query cannot be streamed: Next
  // fails (without ending the iterator) and GetAll must be used.
  base::Result<std::shared_ptr<const DocumentSnapshot>> Next();
  // Every remaining snapshot; stops the iterator.
  base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>> GetAll();
  // Cancels the iterator's request; later Next calls answer Done().
  void Stop();
  // The metrics of the latest answer (none when no answer carried any); only once the iterator
  // has reached its end.
  base::Result<std::optional<docstore::ExplainMetrics>> ExplainMetrics() const;

 private:
  base::Result<std::shared_ptr<const DocumentSnapshot>> next();

  base::Context ctx_;
  base::CancelFunc cancel_;
  Query q_;
  std::unique_ptr<docstoredata::RunQueryClient> streamClient_;
  std::optional<docstore::ExplainMetrics> explainMetrics_;
  base::Error err_;  // sticky
};

// A query over every collection with one id anywhere in the store.
class CollectionGroupRef : public QueryBuilders<CollectionGroupRef> {
 public:
  CollectionGroupRef(Client c, const std::string& collection_id);

  const Query& query() const { return query_; }
  // Splits the group's query into partitions (the back end offers none beyond one).
  base::Result<std::vector<Query>> GetPartitionedQueries(const base::Context& ctx,
                                                         int partition_count) const;

 private:
  Client c_;
  Query query_;
};

}  // namespace docstore
