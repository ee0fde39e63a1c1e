/*
 * Implements Cypher value semantics on dbtype::Value: three-valued predicates, `=` equality,
 * partial `<` comparison, a total sort order, checks on storable property values, message text and
 * memory estimates. Equals, Compare and OrderCompare all share CompareNumbers for int and float,
 * and CompareSameKind for strings, bools and temporal kinds. Equals and Compare give up (false or
 * nullopt) across kinds, while OrderCompare ranks every kind so any two values can be sorted.
 * CheckStorable and ToTri report failures as TypeError using Describe's text, and ApproxBytes
 * recurses through containers the same way Describe does.
 */
#include "graphd/values.h"

#include <fmt/format.h>

#include <cmath>

#include "graphd/errors.h"

namespace graphd {

using Kind = Value::Kind;

base::Error ToTri(const Value& v, Tri* out) {
  // Null maps to unknown, not to a type error. A non-bool such as 1 fails with "Expected a
  // Boolean, but got: 1".
  if (v.is_null()) {
    *out = Tri::kNull;
    return base::Error();
  }
  if (const bool* b = v.Get<bool>()) {
    *out = *b ? Tri::kTrue : Tri::kFalse;
    return base::Error();
  }
  return TypeError(fmt::format("Expected a Boolean, but got: {}", Describe(v)));
}

namespace {

bool IsNumber(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kFloat; }

// Compares two numbers; nullopt when one is NaN. Integers compare exactly, and a float against
// an integer compares as doubles unless both are integral.
std::optional<int> CompareNumbers(const Value& a, const Value& b) {
  const int64_t* ai = a.Get<int64_t>();
  const int64_t* bi = b.Get<int64_t>();
  if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
  double x = ai ? static_cast<double>(*ai) : *a.Get<double>();
  double y = bi ? static_cast<double>(*bi) : *b.Get<double>();
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return x < y ? -1 : (x > y ? 1 : 0);
}

template <typename T>
int Sign(const T& a, const T& b) {
  // Uses only `<`, so it works for any type with that operator, including sizes, ids and bytes.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareInstants(const dbtype::DateTime& a, const dbtype::DateTime& b) {
  if (a.Before(b)) return -1;
  if (b.Before(a)) return 1;
  return 0;
}

// Comparison within the kinds that have an order of their own.
std::optional<int> CompareSameKind(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::kString: {
      int c = a.Get<std::string>()->compare(*b.Get<std::string>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kBool:
      return Sign(*a.Get<bool>(), *b.Get<bool>());
    case Kind::kDateTime:
      return CompareInstants(*a.Get<dbtype::DateTime>(), *b.Get<dbtype::DateTime>());
    case Kind::kDate:
      return CompareInstants(a.Get<dbtype::Date>()->GetTime(), b.Get<dbtype::Date>()->GetTime());
    case Kind::kLocalDateTime:
      // Folds wall-clock seconds and nanoseconds into one integer key, so values are compared as
      // local time with no zone. For example, 10 s + 5 ns becomes 10000000005.
      return Sign(a.Get<dbtype::LocalDateTime>()->GetTime().WallClockSeconds() * 1000000000 +
                      a.Get<dbtype::LocalDateTime>()->GetTime().nanosecond(),
                  b.Get<dbtype::LocalDateTime>()->GetTime().WallClockSeconds() * 1000000000 +
                      b.Get<dbtype::LocalDateTime>()->GetTime().nanosecond());
    case Kind::kLocalTime:
      return Sign(a.Get<dbtype::LocalTime>()->GetTime().WallClockNanosOfDay(),
                  b.Get<dbtype::LocalTime>()->GetTime().WallClockNanosOfDay());
    case Kind::kTime:
      return CompareInstants(a.Get<dbtype::Time>()->GetTime(), b.Get<dbtype::Time>()->GetTime());
    default:
      return std::nullopt;
  }
}

// The rank of a kind in the total order of OrderCompare.
int Rank(const Value& v) {
  switch (v.kind()) {
    case Kind::kMap:
      return 0;
    case Kind::kNode:
      return 1;
    case Kind::kRelationship:
      return 2;
    case Kind::kList:
      return 3;
    case Kind::kPath:
      return 4;
    case Kind::kDateTime:
      return 5;
    case Kind::kLocalDateTime:
      return 6;
    case Kind::kDate:
      return 7;
    case Kind::kTime:
      return 8;
    case Kind::kLocalTime:
      return 9;
    case Kind::kDuration:
      return 10;
    case Kind::kPoint2D:
    case Kind::kPoint3D:
      return 11;
    case Kind::kString:
      return 12;
    case Kind::kBool:
      return 13;
    case Kind::kInt:
    case Kind::kFloat:
      return 14;
    case Kind::kNull:
      return 16;
    default:
      return 15;  // bytes, vectors and placeholders
  }
}

bool IsNaN(const Value& v) {
  const double* d = v.Get<double>();
  return d && std::isnan(*d);
}

}  // namespace

Tri Equals(const Value& a, const Value& b) {
  // Checked before any kind test, so null = null is also unknown rather than true.
  if (a.is_null() || b.is_null()) return Tri::kNull;
  // Numbers are compared across int and float, so 1 = 1.0 is true, while NaN = NaN is false
  // because CompareNumbers gives nullopt.
  if (IsNumber(a) && IsNumber(b)) {
    std::optional<int> c = CompareNumbers(a, b);
    return c && *c == 0 ? Tri::kTrue : Tri::kFalse;
  }
  if (a.kind() != b.kind()) return Tri::kFalse;
  switch (a.kind()) {
    case Kind::kList: {
      const dbtype::List& x = *a.Get<dbtype::List>();
      const dbtype::List& y = *b.Get<dbtype::List>();
      if (x.size() != y.size()) return Tri::kFalse;
      // A false element ends the scan at once, while a null element only weakens the result. So
      // [1, null] = [1, 2] is null, and [1, null] = [2, null] is false.
      Tri result = Tri::kTrue;
      for (size_t i = 0; i < x.size(); ++i) {
        Tri t = Equals(x[i], y[i]);
        if (t == Tri::kFalse) return Tri::kFalse;
        if (t == Tri::kNull) result = Tri::kNull;
      }
      return result;
    }
    case Kind::kMap: {
      const dbtype::Map& x = *a.Get<dbtype::Map>();
      const dbtype::Map& y = *b.Get<dbtype::Map>();
      if (x.size() != y.size()) return Tri::kFalse;
      Tri result = Tri::kTrue;
      // Entries are paired by iteration position, so equal maps need their keys at matching
      // positions as well as equal values.
      for (auto xi = x.begin(), yi = y.begin(); xi != x.end(); ++xi, ++yi) {
        if (xi->first != yi->first) return Tri::kFalse;
        Tri t = Equals(xi->second, yi->second);
        if (t == Tri::kFalse) return Tri::kFalse;
        if (t == Tri::kNull) result = Tri::kNull;
      }
      return result;
    }
    case Kind::kNode:
      return a.Get<dbtype::Node>()->Id == b.Get<dbtype::Node>()->Id ? Tri::kTrue : Tri::kFalse;
    case Kind::kRelationship:
      return a.Get<dbtype::Relationship>()->Id == b.Get<dbtype::Relationship>()->Id ? Tri::kTrue
                                                                                    : Tri::kFalse;
    case Kind::kDateTime:
      return a.Get<dbtype::DateTime>()->SameInstant(*b.Get<dbtype::DateTime>()) ? Tri::kTrue
                                                                                : Tri::kFalse;
    // Strings, bools and temporal values use CompareSameKind. Other kinds, such as durations,
    // points and bytes, use Value's own operator==.
    default: {
      std::optional<int> c = CompareSameKind(a, b);
      if (c) return *c == 0 ? Tri::kTrue : Tri::kFalse;
      return a == b ? Tri::kTrue : Tri::kFalse;
    }
  }
}

std::optional<int> Compare(const Value& a, const Value& b) {
  // nullopt stands for "incomparable", so a `<` built on it yields null for mixed kinds, for null
  // and for NaN.
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (IsNumber(a) && IsNumber(b)) return CompareNumbers(a, b);
  if (a.kind() != b.kind()) return std::nullopt;
  return CompareSameKind(a, b);
}

int OrderCompare(const Value& a, const Value& b) {
  // Texts and integers, the usual index keys, compare directly.
  if (a.kind() == b.kind()) {
    // A fast path for the most common keys. It gives the same sign as the ranked path below would
    // for these kinds.
    if (const std::string* x = a.Get<std::string>()) {
      int c = x->compare(*b.Get<std::string>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (const int64_t* x = a.Get<int64_t>()) return Sign(*x, *b.Get<int64_t>());
  }
  int ra = Rank(a), rb = Rank(b);
  // Values of different ranks are ordered only by rank. For example, any string sorts before any
  // bool, and every number sorts before null.
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
    case Kind::kFloat: {
      bool na = IsNaN(a), nb = IsNaN(b);
      // NaN is placed after every other number, and two NaNs are equal. This keeps the order
      // total, where CompareNumbers alone would return nullopt.
      if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
      return *CompareNumbers(a, b);
    }
    case Kind::kList: {
      const dbtype::List& x = *a.Get<dbtype::List>();
      const dbtype::List& y = *b.Get<dbtype::List>();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = OrderCompare(x[i], y[i])) return c;
      }
      // Lists compare element by element, then by length, so a prefix sorts first. For example,
      // [1, 2] < [1, 2, 3] and [1, 3] > [1, 2, 9].
      return Sign(x.size(), y.size());
    }
    case Kind::kMap: {
      const dbtype::Map& x = *a.Get<dbtype::Map>();
      const dbtype::Map& y = *b.Get<dbtype::Map>();
      auto xi = x.begin();
      auto yi = y.begin();
      for (; xi != x.end() && yi != y.end(); ++xi, ++yi) {
        // At each position the key is compared first, then the value, and the shorter map wins a
        // tie.
        if (int c = xi->first.compare(yi->first)) return c < 0 ? -1 : 1;
        if (int c = OrderCompare(xi->second, yi->second)) return c;
      }
      return Sign(x.size(), y.size());
    }
    case Kind::kNode:
      return Sign(a.Get<dbtype::Node>()->Id, b.Get<dbtype::Node>()->Id);
    case Kind::kRelationship:
      return Sign(a.Get<dbtype::Relationship>()->Id, b.Get<dbtype::Relationship>()->Id);
    case Kind::kBytes:
      return Sign(*a.Get<dbtype::Bytes>(), *b.Get<dbtype::Bytes>());
    default: {
      // Reached when two different kinds share a rank (such as the two point kinds, or the kinds
      // at rank 15). The enum's declaration order decides between them.
      if (a.kind() != b.kind()) return Sign(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
      if (std::optional<int> c = CompareSameKind(a, b)) return *c;
      // Kinds with no order of their own, such as durations, compare as equal here.
      return 0;
    }
  }
}

namespace {
bool IsStorableScalar(Kind k) {
  switch (k) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kDate:
    case Kind::kTime:
    case Kind::kLocalTime:
    case Kind::kLocalDateTime:
    case Kind::kDateTime:
    case Kind::kDuration:
    case Kind::kPoint2D:
    case Kind::kPoint3D:
      return true;
    default:
      return false;
  }
}
}  // namespace

base::Error CheckStorable(const Value& v) {
  if (IsStorableScalar(v.kind())) return base::Error();
  // Each element must be a storable scalar other than bytes, and of the same kind as the first
  // element. An empty list passes, because the loop never runs.
  if (const dbtype::List* l = v.Get<dbtype::List>()) {
    for (const Value& item : *l) {
      bool same = item.kind() == l->front().kind();
      if (!IsStorableScalar(item.kind()) || item.kind() == Kind::kBytes || !same) {
        return TypeError(fmt::format(
            "Property values can only be of primitive types or arrays thereof. Encountered: {}",
            Describe(v)));
      }
    }
    return base::Error();
  }
  return TypeError(fmt::format(
      "Property values can only be of primitive types or arrays thereof. Encountered: {}",
      Describe(v)));
}

std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      // A null is shown as NO_VALUE rather than as null.
      return "NO_VALUE";
    case Kind::kBool:
      return *v.Get<bool>() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(*v.Get<int64_t>());
    case Kind::kFloat:
      return fmt::format("{}", *v.Get<double>());
    case Kind::kString:
      return "'" + *v.Get<std::string>() + "'";
    case Kind::kList: {
      std::string out = "[";
      for (const Value& item : *v.Get<dbtype::List>()) {
        // A separator is added only once something follows the opening bracket. For example, [1,
        // 2] is shown as "[1, 2]".
        if (out.size() > 1) out += ", ";
        out += Describe(item);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, item] : *v.Get<dbtype::Map>()) {
        if (out.size() > 1) out += ", ";
        out += k + ": " + Describe(item);
      }
      return out + "}";
    }
    case Kind::kNode:
      return fmt::format("Node[{}]", v.Get<dbtype::Node>()->Id);
    case Kind::kRelationship:
      return fmt::format("Relationship[{}]", v.Get<dbtype::Relationship>()->Id);
    case Kind::kDateTime:
      return v.Get<dbtype::DateTime>()->String();
    default:
      // Kinds without their own case are shown only by their kind name, not by their contents.
      return std::string(dbtype::KindName(v.kind()));
  }
}

namespace {

size_t MapBytes(const dbtype::Map& map) {
  size_t n = 0;
  // Each entry is charged a flat 32 bytes, plus its key length, plus the estimate of its value.
  for (const auto& [key, item] : map) n += 32 + key.size() + ApproxBytes(item);
  return n;
}

}  // namespace

size_t ApproxBytes(const Value& v) {
  size_t n = sizeof(Value);
  // Charges the string's capacity rather than its length, because reserved space is memory the
  // value holds.
  if (const std::string* s = v.Get<std::string>()) return n + s->capacity();
  if (const dbtype::List* list = v.Get<dbtype::List>()) {
    for (const Value& item : *list) n += ApproxBytes(item);
    return n;
  }
  // For example, {a: 1} is charged sizeof(Value) + 32 + 1 + (sizeof(Value) + 16).
  if (const dbtype::Map* map = v.Get<dbtype::Map>()) return n + MapBytes(*map);
  if (const dbtype::Node* node = v.Get<dbtype::Node>()) {
    n += sizeof(dbtype::Node) + node->ElementId.size();
    for (const std::string& label : node->Labels) n += sizeof(std::string) + label.size();
    return n + MapBytes(node->Props);
  }
  if (const dbtype::Relationship* rel = v.Get<dbtype::Relationship>()) {
    n += sizeof(dbtype::Relationship) + rel->Type.size() + rel->ElementId.size();
    return n + MapBytes(rel->Props);
  }
  return n + 16;  // the other kinds are small and fixed
}

}  // namespace graphd
