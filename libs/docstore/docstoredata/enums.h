// The enumerations of the message vocabulary and their name tables.
//
// Each enumeration is an int32 with named constants. Every enumeration but
// StructuredQuery_FieldFilter_Operator has a name table (number to name) and a value table (name to
// number); the field-filter operator has the name table only. The tables are built before main()
// and never changed.
//
// Thread safety: the tables are read-only; any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace docstoredata {

using EnumNames = std::map<int32_t, std::string>;
using EnumValues = std::map<std::string, int32_t>;

enum StructuredQuery_FieldFilter_Operator : int32_t {
  StructuredQuery_FieldFilter_OPERATOR_UNSPECIFIED = 0,
  StructuredQuery_FieldFilter_LESS_THAN = 1,
  StructuredQuery_FieldFilter_LESS_THAN_OR_EQUAL = 2,
  StructuredQuery_FieldFilter_GREATER_THAN = 3,
  StructuredQuery_FieldFilter_GREATER_THAN_OR_EQUAL = 4,
  StructuredQuery_FieldFilter_EQUAL = 5,
  StructuredQuery_FieldFilter_NOT_EQUAL = 6,
  StructuredQuery_FieldFilter_ARRAY_CONTAINS = 7,
  StructuredQuery_FieldFilter_IN = 8,
  StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY = 9,
  StructuredQuery_FieldFilter_NOT_IN = 10,
};
extern const EnumNames StructuredQuery_FieldFilter_Operator_name;

enum StructuredQuery_CompositeFilter_Operator : int32_t {
  StructuredQuery_CompositeFilter_OPERATOR_UNSPECIFIED = 0,
  StructuredQuery_CompositeFilter_AND = 1,
  StructuredQuery_CompositeFilter_OR = 2,
};
extern const EnumNames StructuredQuery_CompositeFilter_Operator_name;
extern const EnumValues StructuredQuery_CompositeFilter_Operator_value;

// The number 1 is not assigned.
enum StructuredQuery_UnaryFilter_Operator : int32_t {
  StructuredQuery_UnaryFilter_OPERATOR_UNSPECIFIED = 0,
  StructuredQuery_UnaryFilter_IS_NAN = 2,
  StructuredQuery_UnaryFilter_IS_NULL = 3,
  StructuredQuery_UnaryFilter_IS_NOT_NAN = 4,
  StructuredQuery_UnaryFilter_IS_NOT_NULL = 5,
};
extern const EnumNames StructuredQuery_UnaryFilter_Operator_name;
extern const EnumValues StructuredQuery_UnaryFilter_Operator_value;

// A reader that writes direction names into query text reads 0 as ASCENDING.
enum StructuredQuery_Direction : int32_t {
  StructuredQuery_DIRECTION_UNSPECIFIED = 0,
  StructuredQuery_ASCENDING = 1,
  StructuredQuery_DESCENDING = 2,
};
extern const EnumNames StructuredQuery_Direction_name;
extern const EnumValues StructuredQuery_Direction_value;

enum StructuredQuery_FindNearest_DistanceMeasure : int32_t {
  StructuredQuery_FindNearest_DISTANCE_MEASURE_UNSPECIFIED = 0,
  StructuredQuery_FindNearest_EUCLIDEAN = 1,
  StructuredQuery_FindNearest_COSINE = 2,
  StructuredQuery_FindNearest_DOT_PRODUCT = 3,
};
extern const EnumNames StructuredQuery_FindNearest_DistanceMeasure_name;
extern const EnumValues StructuredQuery_FindNearest_DistanceMeasure_value;

enum DocumentTransform_FieldTransform_ServerValue : int32_t {
  DocumentTransform_FieldTransform_SERVER_VALUE_UNSPECIFIED = 0,
  DocumentTransform_FieldTransform_REQUEST_TIME = 1,
};
extern const EnumNames DocumentTransform_FieldTransform_ServerValue_name;
extern const EnumValues DocumentTransform_FieldTransform_ServerValue_value;
// A new reference holding a copy of the enumeration value.
std::shared_ptr<DocumentTransform_FieldTransform_ServerValue> Enum(
    DocumentTransform_FieldTransform_ServerValue x);

// No record of the vocabulary uses it.
enum TargetChange_TargetChangeType : int32_t {
  TargetChange_NO_CHANGE = 0,
  TargetChange_ADD = 1,
  TargetChange_REMOVE = 2,
  TargetChange_CURRENT = 3,
  TargetChange_RESET = 4,
};
extern const EnumNames TargetChange_TargetChangeType_name;
extern const EnumValues TargetChange_TargetChangeType_value;

}  // namespace docstoredata
