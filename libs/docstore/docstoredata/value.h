// Document values: the tagged value of one stored field and the records it is built from.
//
// A `Value` holds at most one member of its one-of (`Value::Value`): null, boolean, integer,
// unsigned integer, double, timestamp, string, bytes, reference, map or array. The unsigned
// member is produced only for unsigned numbers of 8, 16 and 32 bits. Readers tell the members
// apart with std::holds_alternative or the getters below; every getter answers its zero value for
// an absent record, a value holding no member, or a value holding another member.
//
// Records are plain data shared by std::shared_ptr: one side builds a record, hands it over, and
// neither side changes it afterwards. The document store shares one null value for every null it
// produces; nobody may modify a value after handing it over.
//
// Thread safety: no locks; a record may be read from any number of threads once it is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace docstoredata {

// A point in time with nanosecond precision, in UTC. The default value (the epoch) is the zero
// instant of the codec's omit rules.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
// A signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;
// A byte list.
using Bytes = std::vector<uint8_t>;

struct Value;
struct MapValue;
struct ArrayValue;

// The null marker. Its JSON text form is "null".
struct Value_NullValue {
  std::string MarshalJSON() const { return "null"; }
  friend bool operator==(const Value_NullValue&, const Value_NullValue&) { return true; }
};

// A reference member: the full path of a document.
struct ReferenceValue {
  std::string ReferenceValue;
};

using ValueMap = std::map<std::string, std::shared_ptr<Value>>;

struct MapValue {
  ValueMap Fields;
};

struct ArrayValue {
  std::vector<std::shared_ptr<Value>> Values;
};

// The one-of of Value. std::monostate is the empty state (no member).
using ValueType = std::variant<std::monostate, Value_NullValue, bool, int64_t, uint64_t, double,
                               Timestamp, std::string, Bytes, ReferenceValue,
                               std::shared_ptr<MapValue>, std::shared_ptr<ArrayValue>>;

struct Value {
  ValueType Value;
};

// Builders of one member each (a fresh record every call).
std::shared_ptr<Value> NewNullValue();
std::shared_ptr<Value> NewBooleanValue(bool v);
std::shared_ptr<Value> NewIntegerValue(int64_t v);
std::shared_ptr<Value> NewUnsignedValue(uint64_t v);
std::shared_ptr<Value> NewDoubleValue(double v);
std::shared_ptr<Value> NewTimestampValue(Timestamp v);
std::shared_ptr<Value> NewStringValue(std::string v);
std::shared_ptr<Value> NewBytesValue(Bytes v);
std::shared_ptr<Value> NewReferenceValue(std::string path);
std::shared_ptr<Value> NewMapValue(ValueMap fields);
std::shared_ptr<Value> NewArrayValue(std::vector<std::shared_ptr<Value>> values);

// Getters. Each takes the record by pointer (absent: nullptr).
std::optional<Value_NullValue> GetNullValue(const Value* v);
bool GetBooleanValue(const Value* v);
int64_t GetIntegerValue(const Value* v);
double GetDoubleValue(const Value* v);
// A separate copy of the stored point in time; absent for another member.
std::optional<Timestamp> GetTimestampValue(const Value* v);
std::string GetStringValue(const Value* v);
Bytes GetBytesValue(const Value* v);
// The path text of a reference member.
std::string GetReferenceValue(const Value* v);
std::shared_ptr<MapValue> GetMapValue(const Value* v);
std::shared_ptr<ArrayValue> GetArrayValue(const Value* v);

// Every getter also takes the shared record (defined for each record by this macro).
#define KIV_DOCSTOREDATA_SHARED_GETTER(Name, Type) \
  inline auto Name(const std::shared_ptr<Type>& p) { return Name(p.get()); }
KIV_DOCSTOREDATA_SHARED_GETTER(GetNullValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetBooleanValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetIntegerValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetDoubleValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetTimestampValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetStringValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetBytesValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReferenceValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetMapValue, Value)
KIV_DOCSTOREDATA_SHARED_GETTER(GetArrayValue, Value)

// A value for the explain records: none, bool, int64, double, text, point in time, list of
// generic values, map from text to generic value.
struct GenericValue {
  using List = std::vector<GenericValue>;
  using Map = std::map<std::string, GenericValue>;
  std::variant<std::monostate, bool, int64_t, double, std::string, Timestamp, List, Map> v;
};

}  // namespace docstoredata
