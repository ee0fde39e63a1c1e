/*
 * Gives Value its constructors for the heap-held alternatives, value equality and the display
 * names of kinds. Large alternatives are wrapped in shared_ptr<const T>, so copies of a Value
 * share one immutable object. operator== first compares which alternative is held, then compares
 * contents, looking through the shared pointers. KindName turns each Kind into its display name.
 */
#include "orvane/dbtype/value.h"

#include "orvane/dbtype/graph.h"

namespace orvane::dbtype {

// Inline alternatives stay small: the largest are texts and the 32-byte temporal values.
static_assert(sizeof(Value) <= 40);

// The argument is moved into the single const object that all copies of this Value share.
Value::Value(List l) : rep_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : rep_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(Node n) : rep_(std::make_shared<const Node>(std::move(n))) {}
Value::Value(Relationship r) : rep_(std::make_shared<const Relationship>(std::move(r))) {}
Value::Value(Path p) : rep_(std::make_shared<const Path>(std::move(p))) {}
Value::Value(RelNode r) : rep_(std::make_shared<const RelNode>(std::move(r))) {}
Value::Value(InvalidValue v) : rep_(std::make_shared<const InvalidValue>(std::move(v))) {}
Value::Value(UnsupportedType v) : rep_(std::make_shared<const UnsupportedType>(std::move(v))) {}

namespace {

// Marks the alternatives that are held through a shared_ptr, so equality can compare their
// contents.
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Different alternatives never compare equal, whatever they contain.
  if (a.rep_.index() != b.rep_.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The index check above guarantees that b holds T, so get_if does not return null here.
        const T& y = *std::get_if<T>(&b.rep_);
        if constexpr (IsSharedPtr<T>::value) {
          // Compares the pointed-to objects, so two separately built equal lists or nodes are
          // equal.
          return *x == *y;
        } else {
          return x == y;
        }
      },
      a.rep_);
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "Null";
    case Value::Kind::kBool:
      return "Boolean";
    case Value::Kind::kInt:
      return "Integer";
    case Value::Kind::kFloat:
      return "Float";
    case Value::Kind::kString:
      return "String";
    case Value::Kind::kBytes:
      return "Bytes";
    case Value::Kind::kList:
      return "List";
    case Value::Kind::kMap:
      return "Map";
    case Value::Kind::kNode:
      return "Node";
    case Value::Kind::kRelationship:
      return "Relationship";
    case Value::Kind::kPath:
      return "Path";
    case Value::Kind::kRelNode:
      // kRelNode is named by the protocol's term for it.
      return "UnboundRelationship";
    case Value::Kind::kPoint2D:
      return "Point2D";
    case Value::Kind::kPoint3D:
      return "Point3D";
    case Value::Kind::kDate:
      return "Date";
    case Value::Kind::kTime:
      return "Time";
    case Value::Kind::kLocalTime:
      return "LocalTime";
    case Value::Kind::kLocalDateTime:
      return "LocalDateTime";
    case Value::Kind::kDateTime:
      return "DateTime";
    case Value::Kind::kDuration:
      return "Duration";
    case Value::Kind::kVectorFloat64:
      return "Vector[float64]";
    case Value::Kind::kVectorFloat32:
      return "Vector[float32]";
    case Value::Kind::kVectorInt8:
      return "Vector[int8]";
    case Value::Kind::kVectorInt16:
      return "Vector[int16]";
    case Value::Kind::kVectorInt32:
      return "Vector[int32]";
    case Value::Kind::kVectorInt64:
      return "Vector[int64]";
    case Value::Kind::kInvalidValue:
      return "InvalidValue";
    case Value::Kind::kUnsupportedType:
      return "UnsupportedType";
  }
  // Reached only for a Kind value outside the enumerators, since every case returns.
  return "Unknown";
}

}  // namespace orvane::dbtype
