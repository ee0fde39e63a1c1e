/*
 * Defines the enumeration name tables as literal maps and derives each value table by inverting
 * its name table during static initialization, so the two directions agree by construction. The
 * field-filter operator gets a name table only. Enum wraps a server-value constant in a fresh
 * shared pointer.
 */
#include "libs/docstore/docstoredata/enums.h"

namespace docstoredata {
namespace {

// Builds name to number by swapping each pair. If two numbers shared a name, emplace would keep
// the first one seen, which is the lower number because the map iterates in ascending order.
EnumValues Reverse(const EnumNames& names) {
  EnumValues out;
  for (const auto& [number, name] : names) out.emplace(name, number);
  return out;
}

}  // namespace

// No value table is derived from this one.
const EnumNames StructuredQuery_FieldFilter_Operator_name = {
    {0, "OPERATOR_UNSPECIFIED"},
    {1, "LESS_THAN"},
    {2, "LESS_THAN_OR_EQUAL"},
    {3, "GREATER_THAN"},
    {4, "GREATER_THAN_OR_EQUAL"},
    {5, "EQUAL"},
    {6, "NOT_EQUAL"},
    {7, "ARRAY_CONTAINS"},
    {8, "IN"},
    {9, "ARRAY_CONTAINS_ANY"},
    {10, "NOT_IN"},
};

const EnumNames StructuredQuery_CompositeFilter_Operator_name = {
    {0, "OPERATOR_UNSPECIFIED"}, {1, "AND"}, {2, "OR"}};
// Must stay below its name table: dynamic initialization within one file runs in order of
// definition, so moving it above would reverse an empty map.
const EnumValues StructuredQuery_CompositeFilter_Operator_value =
    Reverse(StructuredQuery_CompositeFilter_Operator_name);

// There is no entry for 1, matching the enumeration, so looking up 1 finds nothing.
const EnumNames StructuredQuery_UnaryFilter_Operator_name = {{0, "OPERATOR_UNSPECIFIED"},
                                                             {2, "IS_NAN"},
                                                             {3, "IS_NULL"},
                                                             {4, "IS_NOT_NAN"},
                                                             {5, "IS_NOT_NULL"}};
const EnumValues StructuredQuery_UnaryFilter_Operator_value =
    Reverse(StructuredQuery_UnaryFilter_Operator_name);

const EnumNames StructuredQuery_Direction_name = {
    {0, "DIRECTION_UNSPECIFIED"}, {1, "ASCENDING"}, {2, "DESCENDING"}};
const EnumValues StructuredQuery_Direction_value = Reverse(StructuredQuery_Direction_name);

const EnumNames StructuredQuery_FindNearest_DistanceMeasure_name = {
    {0, "DISTANCE_MEASURE_UNSPECIFIED"}, {1, "EUCLIDEAN"}, {2, "COSINE"}, {3, "DOT_PRODUCT"}};
const EnumValues StructuredQuery_FindNearest_DistanceMeasure_value =
    Reverse(StructuredQuery_FindNearest_DistanceMeasure_name);

const EnumNames DocumentTransform_FieldTransform_ServerValue_name = {
    {0, "SERVER_VALUE_UNSPECIFIED"}, {1, "REQUEST_TIME"}};
const EnumValues DocumentTransform_FieldTransform_ServerValue_value =
    Reverse(DocumentTransform_FieldTransform_ServerValue_name);

// Each call allocates a new object, so two calls with the same value give distinct pointers.
std::shared_ptr<DocumentTransform_FieldTransform_ServerValue> Enum(
    DocumentTransform_FieldTransform_ServerValue x) {
  return std::make_shared<DocumentTransform_FieldTransform_ServerValue>(x);
}

const EnumNames TargetChange_TargetChangeType_name = {
    {0, "NO_CHANGE"}, {1, "ADD"}, {2, "REMOVE"}, {3, "CURRENT"}, {4, "RESET"}};
const EnumValues TargetChange_TargetChangeType_value = Reverse(TargetChange_TargetChangeType_name);

}  // namespace docstoredata
