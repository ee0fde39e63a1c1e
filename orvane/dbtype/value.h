// Value: the one recursive database value, shared by the client's public surface, the PackStream
// codec and the graph database server.
//
// A Value is null, a bool, a 64-bit integer, a 64-bit float, a text (UTF-8 std::string), a byte
// array (Bytes), a List, a Map, or one of the structures of this package: Node, Relationship,
// Path, RelNode (an unbound relationship outside a path), Point2D, Point3D, Date, Time, LocalTime,
// LocalDateTime, DateTime (a date-time with an offset or a named zone), Duration, Vector of each
// of its six element kinds, InvalidValue and UnsupportedType. Every kind stays distinct: a Date is
// never a DateTime, a Bytes never a text, an int never a float.
//
// Representation: scalars, texts, byte arrays, points, temporal values and durations are stored
// inline; lists, maps, graph entities, vectors and placeholders are shared immutable payloads, so
// copying a Value never copies a collection. To change a collection, copy it out, change the copy
// and make a new Value.
//
// Map keys are texts and a Map is kept sorted by key (byte order): iteration order is deterministic
// and does not depend on insertion order. Assigning an existing key replaces its value.
//
// Equality (==) is deep and exact: same kind and equal content; floats compare by IEEE rules (so a
// NaN is unequal to itself), date-times by instant and zone, errors by identity.
//
// Thread safety: a Value is immutable once built; copies may be read and destroyed from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane/dbtype/datetime.h"
#include "orvane/dbtype/placeholder.h"
#include "orvane/dbtype/spatial.h"
#include "orvane/dbtype/temporal.h"
#include "orvane/dbtype/vector.h"

namespace orvane::dbtype {

class Value;
struct Node;
struct Relationship;
struct Path;
struct RelNode;

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  // The kinds, in the order of the alternatives of the representation.
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kFloat,
    kString,
    kBytes,
    kList,
    kMap,
    kNode,
    kRelationship,
    kPath,
    kRelNode,
    kPoint2D,
    kPoint3D,
    kDate,
    kTime,
    kLocalTime,
    kLocalDateTime,
    kDateTime,
    kDuration,
    kVectorFloat64,
    kVectorFloat32,
    kVectorInt8,
    kVectorInt16,
    kVectorInt32,
    kVectorInt64,
    kInvalidValue,
    kUnsupportedType,
  };

  // Every constructor converts implicitly, so that values read as literals: Map{{"n", 1}}.
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : rep_(std::in_place_type<bool>, b) {}
  // Every signed integer type and the unsigned ones narrower than 64 bits.
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             (std::is_signed_v<I> || sizeof(I) < 8),
                                         int> = 0>
  Value(I i) : rep_(std::in_place_type<int64_t>, static_cast<int64_t>(i)) {}
  Value(double d) : rep_(std::in_place_type<double>, d) {}
  Value(std::string s) : rep_(std::in_place_type<std::string>, std::move(s)) {}
  Value(std::string_view s) : rep_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : rep_(std::in_place_type<std::string>, s) {}
  Value(Bytes b) : rep_(std::in_place_type<Bytes>, std::move(b)) {}
  Value(List l);
  Value(Map m);
  Value(Node n);
  Value(Relationship r);
  Value(Path p);
  Value(RelNode r);
  Value(Point2D p) : rep_(p) {}
  Value(Point3D p) : rep_(p) {}
  Value(Date d) : rep_(d) {}
  Value(Time t) : rep_(t) {}
  Value(LocalTime t) : rep_(t) {}
  Value(LocalDateTime t) : rep_(t) {}
  Value(DateTime t) : rep_(t) {}
  Value(Duration d) : rep_(d) {}
  template <typename E>
  Value(Vector<E> v)
      : rep_(std::in_place_type<std::shared_ptr<const Vector<E>>>,
             std::make_shared<const Vector<E>>(std::move(v))) {}
  Value(InvalidValue v);
  Value(UnsupportedType v);
  // A pointer stands for what it points to, and a null pointer for null. A pointer to anything a
  // Value cannot be made from does not compile (it would otherwise turn silently into a bool).
  template <typename T, std::enable_if_t<
                            std::is_constructible_v<Value, std::add_lvalue_reference_t<const T>>,
                            int> = 0>
  Value(const T* p) : Value(p == nullptr ? Value() : Value(*p)) {}
  template <typename T, std::enable_if_t<
                            !std::is_constructible_v<Value, std::add_lvalue_reference_t<const T>>,
                            int> = 0>
  Value(const T* p) = delete;

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_null() const { return rep_.index() == 0; }

  // The content when the value is of type T (bool, int64_t, double, std::string, Bytes, List, Map,
  // or a structure type of this package), else null. The pointer lives as long as the value.
  template <typename T>
  const T* Get() const;
  template <typename T>
  bool Is() const {
    return Get<T>() != nullptr;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <typename T>
  using Shared = std::shared_ptr<const T>;
  using Rep = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Shared<List>,
                           Shared<Map>, Shared<Node>, Shared<Relationship>, Shared<Path>,
                           Shared<RelNode>, Point2D, Point3D, Date, Time, LocalTime, LocalDateTime,
                           DateTime, Duration, Shared<Vector<double>>, Shared<Vector<float>>,
                           Shared<Vector<int8_t>>, Shared<Vector<int16_t>>, Shared<Vector<int32_t>>,
                           Shared<Vector<int64_t>>, Shared<InvalidValue>, Shared<UnsupportedType>>;

  template <typename T, typename V>
  struct HoldsShared;
  template <typename T, typename... A>
  struct HoldsShared<T, std::variant<A...>>
      : std::bool_constant<(std::is_same_v<A, Shared<T>> || ...)> {};

  Rep rep_;
};

// A short name of a kind ("Null", "Boolean", "Integer", "Float", "String", "Bytes", "List", "Map",
// "Node", "Relationship", "Path", "UnboundRelationship", "Point2D", "Point3D", "Date", "Time",
// "LocalTime", "LocalDateTime", "DateTime", "Duration", "Vector[float64]" ... "InvalidValue",
// "UnsupportedType").
std::string_view KindName(Value::Kind kind);

template <typename T>
const T* Value::Get() const {
  if constexpr (HoldsShared<T, Rep>::value) {
    const Shared<T>* p = std::get_if<Shared<T>>(&rep_);
    return p ? p->get() : nullptr;
  } else {
    return std::get_if<T>(&rep_);
  }
}

}  // namespace orvane::dbtype

// The short name that code outside namespace orvane (the graph database server) uses.
namespace dbtype = orvane::dbtype;
