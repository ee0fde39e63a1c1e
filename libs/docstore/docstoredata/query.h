// Structured queries of the message vocabulary: projection, collection selectors, filters,
// orders, cursors, vector search, aggregations and the explain records.
//
// One-of fields are std::variant whose first alternative, std::monostate, is the empty state;
// getters are free functions that answer the zero value for an absent record or another member.
//
// Thread safety: plain data without locks; built by one thread, read by any afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/docstore/docstoredata/document.h"
#include "libs/docstore/docstoredata/enums.h"
#include "libs/docstore/docstoredata/value.h"

namespace docstoredata {

// A field path in its service form; "__name__" denotes the document id.
struct StructuredQuery_FieldReference {
  std::string FieldPath;
};

// Lists the fields to return as field references, kept in the order given.
struct StructuredQuery_Projection {
  std::vector<std::shared_ptr<StructuredQuery_FieldReference>> Fields;
};

// One entry of StructuredQuery::From; AllDescendants is false unless set.
struct StructuredQuery_CollectionSelector {
  std::string CollectionId;
  bool AllDescendants = false;
};

// Declared ahead because CompositeFilter lists Filters while Filter's one-of holds a
// CompositeFilter; shared_ptr to the incomplete type breaks the cycle, so filters nest into trees
// of any depth.
struct StructuredQuery_Filter;

// An inner node of the filter tree: Op joins the entries of Filters, each of which may itself be a
// composite, field or unary filter; Op is unspecified unless set.
struct StructuredQuery_CompositeFilter {
  StructuredQuery_CompositeFilter_Operator Op =
      StructuredQuery_CompositeFilter_OPERATOR_UNSPECIFIED;
  std::vector<std::shared_ptr<StructuredQuery_Filter>> Filters;
};

// A leaf comparison: Field is the left side, Op the comparison and Value the operand; by default
// the pointers are null and the operator unspecified.
struct StructuredQuery_FieldFilter {
  std::shared_ptr<StructuredQuery_FieldReference> Field;
  StructuredQuery_FieldFilter_Operator Op = StructuredQuery_FieldFilter_OPERATOR_UNSPECIFIED;
  // The operand; an array value for IN, NOT_IN and ARRAY_CONTAINS_ANY.
  std::shared_ptr<::docstoredata::Value> Value;
};

// Wraps the field reference so it can stand as a distinct alternative of UnaryFilter's one-of.
struct StructuredQuery_UnaryFilter_Field {
  std::shared_ptr<StructuredQuery_FieldReference> Field;
};

struct StructuredQuery_UnaryFilter {
  StructuredQuery_UnaryFilter_Operator Op = StructuredQuery_UnaryFilter_OPERATOR_UNSPECIFIED;
  // Empty (monostate) when no operand is set, and GetField then answers nullptr.
  std::variant<std::monostate, StructuredQuery_UnaryFilter_Field> OperandType;
};

// Each of these three wrappers holds one pointer so the Filter one-of has three distinct types to
// choose between, even though every alternative is just a shared pointer.
struct StructuredQuery_Filter_CompositeFilter {
  std::shared_ptr<StructuredQuery_CompositeFilter> CompositeFilter;
};
struct StructuredQuery_Filter_FieldFilter {
  std::shared_ptr<StructuredQuery_FieldFilter> FieldFilter;
};
struct StructuredQuery_Filter_UnaryFilter {
  std::shared_ptr<StructuredQuery_UnaryFilter> UnaryFilter;
};

struct StructuredQuery_Filter {
  // At most one filter kind is held; in the monostate each getter below answers nullptr.
  std::variant<std::monostate, StructuredQuery_Filter_CompositeFilter,
               StructuredQuery_Filter_FieldFilter, StructuredQuery_Filter_UnaryFilter>
      FilterType;
};

// One sort key; Direction is unspecified unless set.
struct StructuredQuery_Order {
  std::shared_ptr<StructuredQuery_FieldReference> Field;
  StructuredQuery_Direction Direction = StructuredQuery_DIRECTION_UNSPECIFIED;
};

// Values are matched to the sort keys in OrderBy order. Before: for a start cursor, true includes
// the position; for an end cursor, true stops before it.
struct Cursor {
  std::vector<std::shared_ptr<Value>> Values;
  bool Before = false;
};

// Vector search settings: VectorField and QueryVector point to the field reference and the query
// value, and Limit, DistanceResultField and DistanceThreshold default to 0, an empty string and 0.
struct StructuredQuery_FindNearest {
  std::shared_ptr<StructuredQuery_FieldReference> VectorField;
  std::shared_ptr<Value> QueryVector;
  StructuredQuery_FindNearest_DistanceMeasure DistanceMeasure =
      StructuredQuery_FindNearest_DISTANCE_MEASURE_UNSPECIFIED;
  int32_t Limit = 0;
  std::string DistanceResultField;
  double DistanceThreshold = 0;
};

// Every pointer member is null and every list empty by default; Select, Where, StartAt, EndAt and
// FindNearest are held by pointer, so each may be left out independently.
struct StructuredQuery {
  std::shared_ptr<StructuredQuery_Projection> Select;
  std::vector<std::shared_ptr<StructuredQuery_CollectionSelector>> From;
  std::shared_ptr<StructuredQuery_Filter> Where;
  std::vector<std::shared_ptr<StructuredQuery_Order>> OrderBy;
  std::shared_ptr<Cursor> StartAt;
  std::shared_ptr<Cursor> EndAt;
  int32_t Offset = 0;
  int32_t Limit = 0;  // 0: no limit
  std::shared_ptr<StructuredQuery_FindNearest> FindNearest;
};

// Wraps the query so it can be the single alternative of StructuredAggregationQuery's one-of; the
// member is qualified with ::docstoredata:: because it has the same name as the type.
struct StructuredAggregationQuery_StructuredQuery {
  std::shared_ptr<::docstoredata::StructuredQuery> StructuredQuery;
};

struct StructuredAggregationQuery_Aggregation_Count {
  int64_t UpTo = 0;
};
struct StructuredAggregationQuery_Aggregation_Sum {
  std::shared_ptr<StructuredQuery_FieldReference> Field;
};
struct StructuredAggregationQuery_Aggregation_Avg {
  std::shared_ptr<StructuredQuery_FieldReference> Field;
};
// Each underscore-suffixed wrapper holds one aggregation record so the Operator one-of gets
// distinct alternatives; the suffix keeps their names apart from the records they point to.
struct StructuredAggregationQuery_Aggregation_Count_ {
  std::shared_ptr<StructuredAggregationQuery_Aggregation_Count> Count;
};
struct StructuredAggregationQuery_Aggregation_Sum_ {
  std::shared_ptr<StructuredAggregationQuery_Aggregation_Sum> Sum;
};
struct StructuredAggregationQuery_Aggregation_Avg_ {
  std::shared_ptr<StructuredAggregationQuery_Aggregation_Avg> Avg;
};

struct StructuredAggregationQuery_Aggregation {
  std::variant<std::monostate, StructuredAggregationQuery_Aggregation_Count_,
               StructuredAggregationQuery_Aggregation_Sum_,
               StructuredAggregationQuery_Aggregation_Avg_>
      Operator;
  std::string Alias;
};

struct StructuredAggregationQuery {
  // QueryType has one alternative besides monostate, so it is either empty or a structured query;
  // GetStructuredQuery answers nullptr when it is empty.
  std::variant<std::monostate, StructuredAggregationQuery_StructuredQuery> QueryType;
  std::vector<std::shared_ptr<StructuredAggregationQuery_Aggregation>> Aggregations;
};

struct AggregationResult {
  ValueMap AggregateFields;
};

struct ExplainOptions {
  bool Analyze = false;
};

struct PlanSummary {
  std::vector<GenericValue::Map> IndexesUsed;
};

struct ExecutionStats {
  int64_t ResultsReturned = 0;
  // Optional, so a missing duration is told apart from a zero one.
  std::optional<Duration> ExecutionDuration;
  int64_t ReadOperations = 0;
  GenericValue::Map DebugStats;
};

struct ExplainMetrics {
  // Both members share their type's name; the qualified ::docstoredata:: name keeps the type
  // meaning unambiguous once a member of the same name is declared.
  std::shared_ptr<::docstoredata::PlanSummary> PlanSummary;
  std::shared_ptr<::docstoredata::ExecutionStats> ExecutionStats;
};

// ---- getters ----

inline std::shared_ptr<StructuredQuery_CompositeFilter> GetCompositeFilter(
    const StructuredQuery_Filter* f) {
  // Get yields a pointer to the held wrapper when FilterType holds that alternative; the
  // shared_ptr copied out shares the filter record with the query, so edits through it show in the
  // query.
  auto* m = internal_oneof::Get<StructuredQuery_Filter_CompositeFilter>(
      f, &StructuredQuery_Filter::FilterType);
  return m ? m->CompositeFilter : nullptr;
}
inline std::shared_ptr<StructuredQuery_FieldFilter> GetFieldFilter(
    const StructuredQuery_Filter* f) {
  auto* m = internal_oneof::Get<StructuredQuery_Filter_FieldFilter>(
      f, &StructuredQuery_Filter::FilterType);
  return m ? m->FieldFilter : nullptr;
}
inline std::shared_ptr<StructuredQuery_UnaryFilter> GetUnaryFilter(
    const StructuredQuery_Filter* f) {
  auto* m = internal_oneof::Get<StructuredQuery_Filter_UnaryFilter>(
      f, &StructuredQuery_Filter::FilterType);
  return m ? m->UnaryFilter : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetCompositeFilter, StructuredQuery_Filter)
KIV_DOCSTOREDATA_SHARED_GETTER(GetFieldFilter, StructuredQuery_Filter)
KIV_DOCSTOREDATA_SHARED_GETTER(GetUnaryFilter, StructuredQuery_Filter)

inline std::shared_ptr<StructuredQuery_FieldReference> GetField(
    const StructuredQuery_FieldFilter* f) {
  // FieldFilter keeps Field as a plain member, so only the null record needs checking, unlike the
  // unary overload below.
  return f ? f->Field : nullptr;
}
inline std::shared_ptr<StructuredQuery_FieldReference> GetField(
    const StructuredQuery_UnaryFilter* f) {
  // The unary filter's field sits inside the OperandType one-of, so an empty operand also gives
  // nullptr.
  auto* m = internal_oneof::Get<StructuredQuery_UnaryFilter_Field>(
      f, &StructuredQuery_UnaryFilter::OperandType);
  return m ? m->Field : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetField, StructuredQuery_FieldFilter)
KIV_DOCSTOREDATA_SHARED_GETTER(GetField, StructuredQuery_UnaryFilter)

inline std::vector<std::shared_ptr<Value>> GetValues(const Cursor* c) {
  // Returns a copy of the vector; the Value records it points to stay shared with the cursor.
  return c ? c->Values : std::vector<std::shared_ptr<Value>>();
}
// A null cursor gives false, the same answer as a cursor whose Before is unset.
inline bool GetBefore(const Cursor* c) { return c ? c->Before : false; }
KIV_DOCSTOREDATA_SHARED_GETTER(GetValues, Cursor)
KIV_DOCSTOREDATA_SHARED_GETTER(GetBefore, Cursor)

inline std::shared_ptr<StructuredQuery> GetStructuredQuery(const StructuredAggregationQuery* q) {
  // The same one-of lookup as the filter getters, here over QueryType.
  auto* m = internal_oneof::Get<StructuredAggregationQuery_StructuredQuery>(
      q, &StructuredAggregationQuery::QueryType);
  return m ? m->StructuredQuery : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetStructuredQuery, StructuredAggregationQuery)

using Aggregation = StructuredAggregationQuery_Aggregation;
inline std::shared_ptr<StructuredAggregationQuery_Aggregation_Count> GetCount(
    const Aggregation* a) {
  // GetCount, GetSum and GetAvg each answer the inner record only when Operator holds their own
  // wrapper, so at most one of the three is non-null for a given aggregation.
  auto* m =
      internal_oneof::Get<StructuredAggregationQuery_Aggregation_Count_>(a, &Aggregation::Operator);
  return m ? m->Count : nullptr;
}
inline std::shared_ptr<StructuredAggregationQuery_Aggregation_Sum> GetSum(const Aggregation* a) {
  auto* m =
      internal_oneof::Get<StructuredAggregationQuery_Aggregation_Sum_>(a, &Aggregation::Operator);
  return m ? m->Sum : nullptr;
}
inline std::shared_ptr<StructuredAggregationQuery_Aggregation_Avg> GetAvg(const Aggregation* a) {
  auto* m =
      internal_oneof::Get<StructuredAggregationQuery_Aggregation_Avg_>(a, &Aggregation::Operator);
  return m ? m->Avg : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetCount, Aggregation)
KIV_DOCSTOREDATA_SHARED_GETTER(GetSum, Aggregation)
KIV_DOCSTOREDATA_SHARED_GETTER(GetAvg, Aggregation)

inline int64_t GetResultsReturned(const ExecutionStats* s) { return s ? s->ResultsReturned : 0; }
// A null stats record and one with no duration both give nullopt.
inline std::optional<Duration> GetExecutionDuration(const ExecutionStats* s) {
  return s ? s->ExecutionDuration : std::nullopt;
}
inline int64_t GetReadOperations(const ExecutionStats* s) { return s ? s->ReadOperations : 0; }
// Copies the whole map out of the record; a null record gives an empty map.
inline GenericValue::Map GetDebugStats(const ExecutionStats* s) {
  return s ? s->DebugStats : GenericValue::Map();
}
// Copies the list of maps; a null summary gives an empty list.
inline std::vector<GenericValue::Map> GetIndexesUsed(const PlanSummary* p) {
  return p ? p->IndexesUsed : std::vector<GenericValue::Map>();
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetResultsReturned, ExecutionStats)
KIV_DOCSTOREDATA_SHARED_GETTER(GetExecutionDuration, ExecutionStats)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadOperations, ExecutionStats)
KIV_DOCSTOREDATA_SHARED_GETTER(GetDebugStats, ExecutionStats)
KIV_DOCSTOREDATA_SHARED_GETTER(GetIndexesUsed, PlanSummary)

}  // namespace docstoredata
