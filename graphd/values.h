// Cypher value semantics over the shared database value: three-valued logic, equality,
// comparison, the total order used by ORDER BY and indexes, and the checks on storable
// property values.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "libs/base/error.h"
#include "orvane/dbtype/graph.h"
#include "orvane/dbtype/value.h"

namespace graphd {

using dbtype::Value;

// Three-valued truth: true, false or null (unknown).
enum class Tri { kFalse, kTrue, kNull };

inline Value TriValue(Tri t) { return t == Tri::kNull ? Value() : Value(t == Tri::kTrue); }
// A value as a predicate: null is unknown, a bool is itself; anything else is a type error.
base::Error ToTri(const Value& v, Tri* out);

// `=`: null on either side gives null; int and float compare numerically (NaN is unequal);
// lists element-wise with null propagation; maps by entries; nodes and relationships by id;
// date-times by instant; different kinds are unequal.
Tri Equals(const Value& a, const Value& b);

// `<`-family: the sign of a versus b when both are numbers, texts, bools, date-times or
// other temporal values of the same kind; nullopt for null, different kinds and NaN.
std::optional<int> Compare(const Value& a, const Value& b);

// The total order of ORDER BY, DISTINCT and index keys: maps < nodes < relationships < lists <
// date-times < texts < bools < numbers < null; within a kind as Compare, with NaN after every
// number. Returns <0, 0 or >0.
int OrderCompare(const Value& a, const Value& b);

// Checks that v may be stored as a property: bool, int, float, text, bytes, temporal values,
// points, or a list of one such kind (or empty). Null is refused here; callers remove the
// property instead.
base::Error CheckStorable(const Value& v);

// An estimate of the memory a value holds (its own size and what it owns), for statement budgets.
size_t ApproxBytes(const Value& v);

// A text form for messages: 'text', 12, [1, 2], {a: 1}.
std::string Describe(const Value& v);

}  // namespace graphd
