/*
 * Builds and reads the one-of Value record: each New function allocates a Value and stores its
 * argument as the matching member through Make, and each Get function reads one member through
 * Member. A null value, or one holding a different member, gives nullptr, nullopt or the type's
 * zero. Maps and arrays are stored behind shared pointers, so reading one shares it instead of
 * copying its fields.
 */
#include "libs/docstore/docstoredata/value.h"

namespace docstoredata {
namespace {

template <typename T>
std::shared_ptr<Value> Make(T v) {
  auto out = std::make_shared<Value>();
  // emplace<T> picks the member by exact type, so the argument's type alone decides which
  // alternative is held.
  out->Value.emplace<T>(std::move(v));
  return out;
}

// The member of type T, or nullptr when v is absent or holds another member.
template <typename T>
const T* Member(const Value* v) {
  return v == nullptr ? nullptr : std::get_if<T>(&v->Value);
}

template <typename T>
T MemberOrZero(const Value* v) {
  const T* m = Member<T>(v);
  // Returns a copy of the member; T() gives false, 0, 0.0, an empty string or a null pointer.
  return m == nullptr ? T() : *m;
}

}  // namespace

std::shared_ptr<Value> NewNullValue() { return Make(Value_NullValue{}); }
// The argument type picks the member: e.g. NewIntegerValue(5) stores an int64_t and
// NewUnsignedValue(5) a uint64_t, so GetIntegerValue answers 0 for the second.
std::shared_ptr<Value> NewBooleanValue(bool v) { return Make(v); }
std::shared_ptr<Value> NewIntegerValue(int64_t v) { return Make(v); }
std::shared_ptr<Value> NewUnsignedValue(uint64_t v) { return Make(v); }
std::shared_ptr<Value> NewDoubleValue(double v) { return Make(v); }
std::shared_ptr<Value> NewTimestampValue(Timestamp v) { return Make(v); }
std::shared_ptr<Value> NewStringValue(std::string v) { return Make(std::move(v)); }
std::shared_ptr<Value> NewBytesValue(Bytes v) { return Make(std::move(v)); }
std::shared_ptr<Value> NewReferenceValue(std::string path) {
  return Make(ReferenceValue{std::move(path)});
}
std::shared_ptr<Value> NewMapValue(ValueMap fields) {
  // Maps and arrays are built as shared records, so every copy of the returned pointer reaches the
  // same fields.
  return Make(std::make_shared<MapValue>(MapValue{std::move(fields)}));
}
std::shared_ptr<Value> NewArrayValue(std::vector<std::shared_ptr<Value>> values) {
  return Make(std::make_shared<ArrayValue>(ArrayValue{std::move(values)}));
}

// Null and timestamp answer std::optional so a held member is told apart from an absent one; the
// other getters cannot tell a held zero from no value.
std::optional<Value_NullValue> GetNullValue(const Value* v) {
  const Value_NullValue* m = Member<Value_NullValue>(v);
  if (m == nullptr) return std::nullopt;
  return *m;
}
bool GetBooleanValue(const Value* v) { return MemberOrZero<bool>(v); }
int64_t GetIntegerValue(const Value* v) { return MemberOrZero<int64_t>(v); }
double GetDoubleValue(const Value* v) { return MemberOrZero<double>(v); }
std::optional<Timestamp> GetTimestampValue(const Value* v) {
  const Timestamp* m = Member<Timestamp>(v);
  if (m == nullptr) return std::nullopt;
  return *m;
}
std::string GetStringValue(const Value* v) { return MemberOrZero<std::string>(v); }
Bytes GetBytesValue(const Value* v) { return MemberOrZero<Bytes>(v); }
// The reference is held as a wrapper record, so the path is read out of it, or an empty string
// when it is absent.
std::string GetReferenceValue(const Value* v) {
  const ReferenceValue* m = Member<ReferenceValue>(v);
  return m == nullptr ? std::string() : m->ReferenceValue;
}
std::shared_ptr<MapValue> GetMapValue(const Value* v) {
  return MemberOrZero<std::shared_ptr<MapValue>>(v);
}
std::shared_ptr<ArrayValue> GetArrayValue(const Value* v) {
  return MemberOrZero<std::shared_ptr<ArrayValue>>(v);
}

}  // namespace docstoredata
