/*
 * Builds query values: each builder method returns a changed copy, and a failure is stored in err_
 * instead of being returned, so call chains never break. Where filters are converted to protocol
 * form as soon as they are added, while orders, cursors, projection, offset and limits are turned
 * into a structured query only by toProto, which first returns any stored error. DocumentIterator
 * copies a query, sends the request on its first next() call and then streams snapshots from it.
 * GetAll first rewrites a limit-to-last query into a query with every order direction flipped,
 * then reverses the results. CollectionGroupRef wraps a query over all descendant collections with
 * one id and can request partitions of it.
 */
#include "libs/docstore/query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/codec.h"
#include "libs/docstore/decode.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/snapshot.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using FilterPtr = std::shared_ptr<dd::StructuredQuery_Filter>;
using FieldRefPtr = std::shared_ptr<dd::StructuredQuery_FieldReference>;

// Validates the path before taking its service form, so every field reference made here comes from
// a valid path.
base::Result<FieldRefPtr> fref(const FieldPath& fp) {
  KIV_RETURN_IF_ERROR(fp.validate());
  return std::make_shared<dd::StructuredQuery_FieldReference>(
      dd::StructuredQuery_FieldReference{fp.toServiceFieldPath()});
}

// Clamps counts above the int32 range to its maximum, e.g. Limit(5000000000) stores 2147483647;
// values in range pass through unchanged.
int32_t trunc32(int64_t n) {
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(n);
}

// Only a held double or float can be NaN; any other type, including an empty value, gives false.
bool IsNaN(const fields::Any& v) {
  if (const double* d = v.As<double>()) return std::isnan(*d);
  if (const float* f = v.As<float>()) return std::isnan(*f);
  return false;
}

// Built once on first use and never freed, so the returned reference stays valid for the whole
// program. Lookup is a linear scan by exact string match, so operator spelling must match exactly.
const std::vector<std::pair<std::string, dd::StructuredQuery_FieldFilter_Operator>>& Operators() {
  static const auto* ops =
      new std::vector<std::pair<std::string, dd::StructuredQuery_FieldFilter_Operator>>{
          {"<", dd::StructuredQuery_FieldFilter_LESS_THAN},
          {"<=", dd::StructuredQuery_FieldFilter_LESS_THAN_OR_EQUAL},
          {">", dd::StructuredQuery_FieldFilter_GREATER_THAN},
          {">=", dd::StructuredQuery_FieldFilter_GREATER_THAN_OR_EQUAL},
          {"==", dd::StructuredQuery_FieldFilter_EQUAL},
          {"!=", dd::StructuredQuery_FieldFilter_NOT_EQUAL},
          {"array-contains", dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS},
          {"in", dd::StructuredQuery_FieldFilter_IN},
          {"array-contains-any", dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY},
          {"not-in", dd::StructuredQuery_FieldFilter_NOT_IN},
      };
  return *ops;
}

// Encodes a filter operand or cursor value, which may not ask for transforms.
base::Result<std::shared_ptr<dd::Value>> queryValue(const fields::Any& v) {
  KIV_ASSIGN_OR_RETURN(auto encoded, toDataValue(v));
  // The encode step returns first, so an encoding error is reported ahead of the transform check.
  if (encoded.sawTransform) return base::New("docstore: transforms disallowed in query value");
  return encoded.value;
}

// Copies the plan summary and execution stats only when each part is present and leaves the
// matching optional empty otherwise; a null input gives nullopt.
std::optional<ExplainMetrics> fromExplainMetricsProto(
    const std::shared_ptr<dd::ExplainMetrics>& m) {
  if (!m) return std::nullopt;
  ExplainMetrics out;
  if (m->PlanSummary) {
    out.PlanSummary.emplace();
    out.PlanSummary->IndexesUsed = m->PlanSummary->IndexesUsed;
  }
  if (const auto& stats = m->ExecutionStats) {
    out.ExecutionStats.emplace();
    out.ExecutionStats->ResultsReturned = stats->ResultsReturned;
    out.ExecutionStats->ExecutionDuration = stats->ExecutionDuration;
    out.ExecutionStats->ReadOperations = stats->ReadOperations;
    out.ExecutionStats->DebugStats = stats->DebugStats;
  }
  return out;
}

}  // namespace

// ---- filters ----

base::Result<FilterPtr> PropertyPathFilter::toProto() const {
  KIV_RETURN_IF_ERROR(Path.validate());
  auto filter = std::make_shared<dd::StructuredQuery_Filter>();
  // An empty value stands for nil. Nil and NaN become unary tests rather than field comparisons,
  // e.g. Where("a", "!=", NaN) yields IS_NOT_NAN on a.
  const bool is_null = !Value.has_value();
  if (is_null || IsNaN(Value)) {
    dd::StructuredQuery_UnaryFilter_Operator op;
    if (Operator == "==") {
      op = is_null ? dd::StructuredQuery_UnaryFilter_IS_NULL
                   : dd::StructuredQuery_UnaryFilter_IS_NAN;
    } else if (Operator == "!=") {
      op = is_null ? dd::StructuredQuery_UnaryFilter_IS_NOT_NULL
                   : dd::StructuredQuery_UnaryFilter_IS_NOT_NAN;
    } else {
      // Ordering operators such as "<" have no unary form, so they fail for a nil or NaN operand.
      return base::Errorf("docstore: must use '==' or '!=' when comparing %v",
                          is_null ? "<nil>" : "NaN");
    }
    KIV_ASSIGN_OR_RETURN(FieldRefPtr field, fref(Path));
    auto unary = std::make_shared<dd::StructuredQuery_UnaryFilter>();
    unary->Op = op;
    unary->OperandType = dd::StructuredQuery_UnaryFilter_Field{std::move(field)};
    filter->FilterType = dd::StructuredQuery_Filter_UnaryFilter{std::move(unary)};
    return filter;
  }
  const auto& ops = Operators();
  auto it =
      std::find_if(ops.begin(), ops.end(), [&](const auto& e) { return e.first == Operator; });
  // The operator is checked before the value is encoded, so an unknown operator is reported even
  // if the value would also fail.
  if (it == ops.end()) return base::Errorf("docstore: invalid operator %q", Operator);
  KIV_ASSIGN_OR_RETURN(auto value, queryValue(Value));
  KIV_ASSIGN_OR_RETURN(FieldRefPtr field, fref(Path));
  filter->FilterType =
      dd::StructuredQuery_Filter_FieldFilter{std::make_shared<dd::StructuredQuery_FieldFilter>(
          dd::StructuredQuery_FieldFilter{std::move(field), it->second, std::move(value)})};
  return filter;
}

// The dot-separated string is parsed first, so a malformed path fails before the operator or value
// is checked.
base::Result<FilterPtr> PropertyFilter::toProto() const {
  KIV_ASSIGN_OR_RETURN(FieldPath fp, parseDotSeparatedString(Path));
  return PropertyPathFilter(std::move(fp), Operator, Value).toProto();
}

base::Result<FilterPtr> OrFilter::toProto() const {
  auto composite = std::make_shared<dd::StructuredQuery_CompositeFilter>();
  composite->Op = dd::StructuredQuery_CompositeFilter_OR;
  // Members convert in order, and the first null member or failed conversion aborts the whole OR;
  // an empty list yields an OR with no members.
  for (const auto& member : Filters) {
    if (!member) return base::New("docstore: nil EntityFilter");
    KIV_ASSIGN_OR_RETURN(FilterPtr f, member->toProto());
    composite->Filters.push_back(std::move(f));
  }
  auto filter = std::make_shared<dd::StructuredQuery_Filter>();
  filter->FilterType = dd::StructuredQuery_Filter_CompositeFilter{std::move(composite)};
  return filter;
}

// ---- builders ----

Query Query::Failing(base::Error err) {
  // Later builders copy err_ along with the rest of the query, and toProto returns it before doing
  // any work.
  Query q;
  q.err_ = std::move(err);
  return q;
}

Query Query::ForCollection(Client c, std::string path, std::string parent_path,
                           std::string collection_id, bool all_descendants) {
  Query q;
  q.c_ = std::move(c);
  q.path_ = std::move(path);
  q.parentPath_ = std::move(parent_path);
  q.collectionID_ = std::move(collection_id);
  q.allDescendants_ = all_descendants;
  return q;
}

// User orders carry a parsed path and orders derived from filters carry a field reference, so both
// forms are checked. A path matches only when it is the single segment DocumentID; a nested path
// ending in it does not count.
bool Query::order::isDocumentID() const {
  if (fieldReference) return fieldReference->FieldPath == DocumentID;
  return fieldPath.size() == 1 && fieldPath[0] == DocumentID;
}

Query Query::Select(const std::vector<std::string>& paths) const {
  std::vector<FieldPath> fps;
  for (const std::string& p : paths) {
    auto fp = parseDotSeparatedString(p);
    if (!fp.ok()) {
      Query q = *this;
      q.err_ = fp.error();
      return q;
    }
    fps.push_back(std::move(fp).value());
  }
  return SelectPaths(fps);
}

Query Query::SelectPaths(const std::vector<FieldPath>& paths) const {
  Query q = *this;
  // An empty path list projects only the document ID, so results carry no field data.
  if (paths.empty()) {
    q.selection_ = {std::make_shared<dd::StructuredQuery_FieldReference>(
        dd::StructuredQuery_FieldReference{DocumentID})};
    return q;
  }
  std::vector<FieldRefPtr> selection;
  for (const FieldPath& fp : paths) {
    auto ref = fref(fp);
    // The first invalid path sets err_ on the copy and leaves its earlier selection unchanged.
    if (!ref.ok()) {
      q.err_ = ref.error();
      return q;
    }
    selection.push_back(std::move(ref).value());
  }
  q.selection_ = std::move(selection);
  return q;
}

Query Query::Where(const std::string& path, const std::string& op, fields::Any value) const {
  auto fp = parseDotSeparatedString(path);
  if (!fp.ok()) {
    Query q = *this;
    q.err_ = fp.error();
    return q;
  }
  // The filter is converted right away, so a bad operator or value lands in err_ at this call and
  // is returned later by toProto.
  return WhereEntity(PropertyPathFilter(std::move(fp).value(), op, std::move(value)));
}

Query Query::WherePath(const FieldPath& path, const std::string& op, fields::Any value) const {
  return WhereEntity(PropertyPathFilter(path, op, std::move(value)));
}

Query Query::WhereEntity(const EntityFilter& filter) const {
  Query q = *this;
  auto proto = filter.toProto();
  if (!proto.ok()) {
    q.err_ = proto.error();
    return q;
  }
  // Only successful conversions are appended; on failure filters_ stays as it was.
  q.filters_.push_back(std::move(proto).value());
  return q;
}

Query Query::OrderBy(const std::string& path, Direction dir) const {
  auto fp = parseDotSeparatedString(path);
  if (!fp.ok()) {
    Query q = *this;
    q.err_ = fp.error();
    return q;
  }
  return OrderByPath(std::move(fp).value(), dir);
}

Query Query::OrderByPath(const FieldPath& path, Direction dir) const {
  Query q = *this;
  // The path is not validated here; fref checks it when toProto builds the order.
  q.orders_.push_back(order{path, nullptr, dir});
  return q;
}

Query Query::Offset(int64_t n) const {
  Query q = *this;
  q.offset_ = trunc32(n);
  return q;
}

// Clearing limitToLast_ means that whichever of Limit and LimitToLast is called last decides the
// mode.
Query Query::Limit(int64_t n) const {
  Query q = *this;
  q.limit_ = trunc32(n);
  q.limitToLast_ = false;
  return q;
}

Query Query::LimitToLast(int64_t n) const {
  Query q = *this;
  q.limit_ = trunc32(n);
  q.limitToLast_ = true;
  return q;
}

// Each call discards that side's previous values and snapshot. Arguments must be plain values or a
// single snapshot; a snapshot mixed with other arguments fails the size check and sets err_.
Query Query::withCursor(std::vector<CursorArg> args, const char* name, bool start,
                        bool before) const {
  Query q = *this;
  (start ? q.startBefore_ : q.endBefore_) = before;
  std::vector<fields::Any>& vals = start ? q.startVals_ : q.endVals_;
  std::shared_ptr<const DocumentSnapshot>& doc = start ? q.startDoc_ : q.endDoc_;
  vals.clear();
  doc = nullptr;
  const bool has_snapshot = std::any_of(args.begin(), args.end(), [](const CursorArg& a) {
    return std::holds_alternative<std::shared_ptr<const DocumentSnapshot>>(a);
  });
  if (!has_snapshot) {
    for (CursorArg& a : args) vals.push_back(std::move(std::get<fields::Any>(a)));
    return q;
  }
  if (args.size() != 1) {
    q.err_ = base::Errorf("docstore: a document snapshot must be the only argument to %s", name);
    return q;
  }
  doc = std::get<std::shared_ptr<const DocumentSnapshot>>(args[0]);
  return q;
}

Query Query::StartAt(std::vector<CursorArg> args) const {
  return withCursor(std::move(args), "StartAt", true, true);
}
Query Query::StartAfter(std::vector<CursorArg> args) const {
  return withCursor(std::move(args), "StartAfter", true, false);
}
Query Query::EndAt(std::vector<CursorArg> args) const {
  return withCursor(std::move(args), "EndAt", false, false);
}
Query Query::EndBefore(std::vector<CursorArg> args) const {
  return withCursor(std::move(args), "EndBefore", false, true);
}

Query Query::WithRunOptions(const std::vector<const RunOption*>& options) const {
  Query q = *this;
  auto settings = newRunQuerySettings(options);
  // A parse failure sets err_; on success any earlier run settings are replaced entirely.
  if (!settings.ok()) {
    q.err_ = settings.error();
    return q;
  }
  q.runQuerySettings_ = std::move(settings).value();
  return q;
}

// Unlike the other builders this changes the query in place. Options accumulate onto any existing
// settings, and null entries are skipped.
Query& Query::WithReadOptions(const std::vector<const ReadOption*>& options) {
  if (!readSettings_) readSettings_.emplace();
  for (const ReadOption* o : options) {
    if (o != nullptr) o->apply(*readSettings_);
  }
  return *this;
}

// ---- conversion ----

base::Result<std::vector<Query::order>> Query::adjustOrders() const {
  // If the caller already orders by document ID, the orders are used unchanged.
  if (std::any_of(orders_.begin(), orders_.end(),
                  [](const order& o) { return o.isDocumentID(); })) {
    return orders_;
  }
  if (!orders_.empty()) {
    std::vector<order> out = orders_;
    // Appends DocumentID with the last order's direction to break ties, e.g. [a desc] becomes [a
    // desc, DocumentID desc].
    out.push_back(order{{DocumentID}, nullptr, orders_.back().dir});
    return out;
  }
  // With no orders, the field of the first non-equality field filter is ordered ascending, then
  // the document ID; e.g. filters [a == 1, b > 2] give [b asc, DocumentID asc]. Filters for which
  // GetFieldFilter gives nothing are skipped.
  std::vector<order> out;
  for (const FilterPtr& f : filters_) {
    auto field = dd::GetFieldFilter(f);
    if (field && field->Op != dd::StructuredQuery_FieldFilter_EQUAL) {
      out.push_back(order{{}, field->Field, Asc});
      break;
    }
  }
  out.push_back(order{{DocumentID}, nullptr, Asc});
  return out;
}

base::Result<std::vector<std::shared_ptr<dd::Value>>> Query::fieldValuesToCursorValues(
    const std::vector<fields::Any>& values) const {
  // Counted against orders_ as given, not the adjusted list, e.g. two OrderBy calls with three
  // values fail.
  if (values.size() != orders_.size()) {
    return base::New(
        "docstore: number of field values in StartAt/StartAfter/EndAt/EndBefore does not match "
        "number of OrderBy fields");
  }
  std::vector<std::shared_ptr<dd::Value>> out;
  for (size_t i = 0; i < values.size(); ++i) {
    const fields::Any& v = values[i];
    if (orders_[i].isDocumentID()) {
      // A string id is joined onto the query's collection path, e.g. path_ "p/c" and id "x" give a
      // reference to "p/c/x"; a DocumentRef is encoded directly.
      if (const std::string* id = v.As<std::string>()) {
        out.push_back(dd::NewReferenceValue(path_ + "/" + *id));
      } else if (v.As<DocumentRef>() != nullptr) {
        KIV_ASSIGN_OR_RETURN(auto encoded, toDataValue(v));
        out.push_back(encoded.value);
      } else {
        return base::Errorf("docstore: expected doc ID for DocumentID field, got %s",
                            v.type() ? v.type()->name() : std::string("<nil>"));
      }
      continue;
    }
    KIV_ASSIGN_OR_RETURN(auto value, queryValue(v));
    out.push_back(std::move(value));
  }
  return out;
}

base::Result<std::vector<std::shared_ptr<dd::Value>>> Query::docSnapshotToCursorValues(
    const DocumentSnapshot& snap, const std::vector<order>& orders) const {
  // Walks the adjusted orders and reads each value from the snapshot at that order's path; a
  // snapshot without a proto is read as an empty field map, leaving valueAtPath to decide how a
  // missing field is handled.
  std::vector<std::shared_ptr<dd::Value>> out;
  for (const order& o : orders) {
    if (o.isDocumentID()) {
      const std::string& coll = snap.Ref.Parent().Path();
      // Unless this is a collection-group query, the snapshot must belong to the queried
      // collection.
      if (!allDescendants_ && coll != path_) {
        return base::Errorf("docstore: document snapshot for %s passed to query on %s", coll,
                            path_);
      }
      out.push_back(dd::NewReferenceValue(snap.Ref.Path()));
      continue;
    }
    FieldPath fp = o.fieldPath;
    // A field reference, which adjustOrders derives from a filter, is parsed back into a path
    // before the lookup.
    if (o.fieldReference) {
      KIV_ASSIGN_OR_RETURN(fp, parseDotSeparatedString(o.fieldReference->FieldPath));
    }
    static const docstoredata::ValueMap* const kNoFields = new docstoredata::ValueMap();
    KIV_ASSIGN_OR_RETURN(auto value,
                         valueAtPath(fp, snap.proto() ? snap.proto()->Fields : *kNoFields));
    out.push_back(std::move(value));
  }
  return out;
}

base::Result<std::shared_ptr<dd::Cursor>> Query::toCursor(
    const std::vector<fields::Any>& values, const std::shared_ptr<const DocumentSnapshot>& snap,
    bool before, const std::vector<order>& orders) const {
  std::vector<std::shared_ptr<dd::Value>> cursor_values;
  // A snapshot takes precedence over values; with neither, a null cursor is returned and the
  // matching StartAt or EndAt stays unset.
  if (snap) {
    KIV_ASSIGN_OR_RETURN(cursor_values, docSnapshotToCursorValues(*snap, orders));
  } else if (values.empty()) {
    return std::shared_ptr<dd::Cursor>();
  } else {
    KIV_ASSIGN_OR_RETURN(cursor_values, fieldValuesToCursorValues(values));
  }
  return std::make_shared<dd::Cursor>(dd::Cursor{std::move(cursor_values), before});
}

base::Result<std::shared_ptr<dd::StructuredQuery>> Query::toProto() const {
  if (err_) return err_;
  if (collectionID_.empty()) return base::New("docstore: query created without CollectionRef");
  // An empty StartAt or EndBefore leaves its before flag set with no cursor behind it and is
  // rejected here.
  if (startBefore_ && !startCursorSpecified()) {
    return base::New("docstore: StartAt/StartAfter must be called with at least one value");
  }
  if (endBefore_ && !endCursorSpecified()) {
    return base::New("docstore: EndAt/EndBefore must be called with at least one value");
  }
  auto q = std::make_shared<dd::StructuredQuery>();
  q->From = {std::make_shared<dd::StructuredQuery_CollectionSelector>(
      dd::StructuredQuery_CollectionSelector{collectionID_, allDescendants_})};
  q->Offset = offset_;
  q->Limit = limit_;
  if (!selection_.empty()) {
    q->Select = std::make_shared<dd::StructuredQuery_Projection>(
        dd::StructuredQuery_Projection{selection_});
  }
  // One filter is used directly; several are joined by AND in the order they were added; none
  // leaves Where unset.
  if (filters_.size() == 1) {
    q->Where = filters_[0];
  } else if (filters_.size() > 1) {
    auto composite = std::make_shared<dd::StructuredQuery_CompositeFilter>();
    composite->Op = dd::StructuredQuery_CompositeFilter_AND;
    composite->Filters = filters_;
    q->Where = std::make_shared<dd::StructuredQuery_Filter>();
    q->Where->FilterType = dd::StructuredQuery_Filter_CompositeFilter{std::move(composite)};
  }
  std::vector<order> orders = orders_;
  // Orders are adjusted only when a snapshot cursor exists, because its values are read per order;
  // value cursors keep orders_ exactly so their counts match.
  if (startDoc_ || endDoc_) {
    KIV_ASSIGN_OR_RETURN(orders, adjustOrders());
  }
  for (const order& o : orders) {
    FieldRefPtr field = o.fieldReference;
    if (!field) {
      KIV_ASSIGN_OR_RETURN(field, fref(o.fieldPath));
    }
    q->OrderBy.push_back(std::make_shared<dd::StructuredQuery_Order>(dd::StructuredQuery_Order{
        std::move(field), static_cast<dd::StructuredQuery_Direction>(o.dir)}));
  }
  // Both cursors are built against the same order list that was written to OrderBy.
  KIV_ASSIGN_OR_RETURN(q->StartAt, toCursor(startVals_, startDoc_, startBefore_, orders));
  KIV_ASSIGN_OR_RETURN(q->EndAt, toCursor(endVals_, endDoc_, endBefore_, orders));
  return q;
}

base::Result<std::shared_ptr<dd::RunQueryRequest>> Query::toRunQueryRequestProto() const {
  KIV_ASSIGN_OR_RETURN(auto sq, toProto());
  auto req = std::make_shared<dd::RunQueryRequest>();
  req->Parent = parentPath_;
  req->QueryType = dd::RunQueryRequest_StructuredQuery{std::move(sq)};
  // Explain options are copied only when run options were set.
  if (runQuerySettings_) req->ExplainOptions = runQuerySettings_->explainOptions;
  return req;
}

// Turns a limit-to-last query into an ordinary one: each order flips direction and the start and
// end cursors trade places. Before flags are inverted because start-before means inclusive and
// end-before means exclusive, e.g. StartAt(1) becomes an end cursor with endBefore_ false, an
// EndAt. Clearing the flag lets Next stream the result.
void Query::processLimitToLast() {
  if (!limitToLast_) return;
  for (order& o : orders_) o.dir = o.dir == Asc ? Desc : Asc;
  const bool start = startCursorSpecified(), end = endCursorSpecified();
  if (start && end) {
    const bool old_start_before = startBefore_;
    startBefore_ = !endBefore_;
    endBefore_ = !old_start_before;
  } else if (start) {
    endBefore_ = !startBefore_;
    startBefore_ = false;
  } else if (end) {
    startBefore_ = !endBefore_;
    endBefore_ = false;
  }
  std::swap(startVals_, endVals_);
  std::swap(startDoc_, endDoc_);
  limitToLast_ = false;
}

DocumentIterator Query::Documents(const base::Context& ctx) const {
  return DocumentIterator(ctx, *this);
}

// ---- iteration ----

DocumentIterator::DocumentIterator(const base::Context& ctx, Query q) : q_(std::move(q)) {
  // The derived context is cancelled by Stop or destruction, which ends any open stream.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

DocumentIterator::~DocumentIterator() {
  if (cancel_) cancel_();
}

base::Result<std::shared_ptr<const DocumentSnapshot>> DocumentIterator::next() {
  // The request is built and sent lazily on the first call, so query conversion errors surface
  // here.
  if (!streamClient_) {
    KIV_ASSIGN_OR_RETURN(auto req, q_.toRunQueryRequestProto());
    const ReadSettings* rs = q_.readSettings_ ? &*q_.readSettings_ : nullptr;
    // The query's own read time wins; without one, or with a zero timestamp, the client's settings
    // are tried, and if those are also zero the request carries no consistency selector.
    if (rs == nullptr || rs->readTime == dd::Timestamp{}) rs = q_.c_.readSettings();
    if (rs != nullptr && rs->readTime != dd::Timestamp{}) {
      req->ConsistencySelector = dd::RunQueryRequest_ReadTime{rs->readTime};
    }
    KIV_ASSIGN_OR_RETURN(streamClient_, q_.c_.backend()->RunQuery(ctx_, *req));
  }
  for (;;) {
    auto resp = streamClient_->Recv();
    if (!resp.ok()) {
      if (resp.error() == dd::EndOfStream()) return Done();
      return resp.error();
    }
    // Overwritten on every response, so after the stream ends it holds the last response's
    // metrics, which may be nullopt.
    explainMetrics_ = fromExplainMetricsProto((*resp)->ExplainMetrics);
    // Responses without a document are skipped.
    if (!(*resp)->Document) continue;
    KIV_ASSIGN_OR_RETURN(DocumentRef ref, pathToDoc((*resp)->Document->Name, q_.c_));
    return newDocumentSnapshot(ref, (*resp)->Document, q_.c_, (*resp)->ReadTime);
  }
}

base::Result<std::shared_ptr<const DocumentSnapshot>> DocumentIterator::Next() {
  if (err_) return err_;
  // GetAll clears limitToLast_ before it calls Next, so only direct streaming is refused.
  if (q_.limitToLast_) {
    return base::New(
        "docstore: queries that include limitToLast constraints cannot be streamed. Use "
        "DocumentIterator.GetAll() instead");
  }
  auto snap = next();
  // The first error, including Done, is kept: later calls return it without touching the stream.
  if (!snap.ok()) err_ = snap.error();
  return snap;
}

void DocumentIterator::Stop() {
  if (cancel_) cancel_();
  // An earlier error other than Done is kept.
  if (!err_) err_ = Done();
}

base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>> DocumentIterator::GetAll() {
  if (err_) return err_;
  // Captured before processLimitToLast clears the flag on this iterator's copy of the query.
  const bool limit_to_last = q_.limitToLast_;
  q_.processLimitToLast();
  std::vector<std::shared_ptr<const DocumentSnapshot>> out;
  for (;;) {
    auto snap = Next();
    if (!snap.ok()) {
      if (snap.error() == Done()) break;
      // On a real error the stream is cancelled before the error is returned.
      Stop();
      return snap.error();
    }
    out.push_back(std::move(snap).value());
  }
  // Directions were flipped for the request, so reversing restores the caller's requested order.
  if (limit_to_last) std::reverse(out.begin(), out.end());
  Stop();
  return out;
}

base::Result<std::optional<ExplainMetrics>> DocumentIterator::ExplainMetrics() const {
  // Reached only once err_ equals Done, after the end of the stream, Stop or GetAll.
  if (err_ != Done()) {
    return base::New(
        "docstore: ExplainMetrics are available only after the iterator reaches the end");
  }
  return explainMetrics_;
}

// ---- collection groups ----

CollectionGroupRef::CollectionGroupRef(Client c, const std::string& collection_id)
    : c_(std::move(c)),
      query_(Query::ForCollection(c_, c_.path() + "/" + collection_id, c_.path(), collection_id,
                                  true)) {
  std::vector<const ReadOption*> none;
  query_.WithReadOptions(none);  // fresh, empty read settings
}

base::Result<std::vector<Query>> CollectionGroupRef::GetPartitionedQueries(
    const base::Context& ctx, int partition_count) const {
  // Built before the count check so that the single-partition case returns this same ID-ordered
  // query.
  Query ordered = query_.OrderBy(DocumentID, Asc);
  if (partition_count < 1) return base::New("a positive partitionCount must be provided");
  if (partition_count == 1) return std::vector<Query>{ordered};
  KIV_ASSIGN_OR_RETURN(auto sq, ordered.toProto());
  dd::PartitionQueryRequest req;
  req.Parent = c_.path() + "/documents";
  req.QueryType = dd::PartitionQueryRequest_StructuredQuery{std::move(sq)};
  // One less than the requested count is sent, e.g. partition_count 4 asks for 3.
  req.PartitionCount = partition_count - 1;
  auto it = c_.backend()->PartitionQuery(ctx, req);
  auto cursor = it->Next();
  // A failed first read from the partition stream is wrapped with the GetPartitions prefix.
  if (!cursor.ok()) return base::Errorf("GetPartitions: %w", cursor.error());
  // The back end answers no partitions: the ordered query covers everything.
  return std::vector<Query>{ordered};
}

}  // namespace docstore
