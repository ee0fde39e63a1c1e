/*
 * Evaluates parsed Cypher expressions against a Row of variable bindings, using the graph,
 * parameters, statement time and db_hits counter held in an EvalContext. Eval switches on the
 * expression kind and recurses, handing larger forms (calls, CASE, quantifiers, list
 * comprehensions, map projections) to helpers that call back into Eval. Nodes and relationships
 * move through evaluation as id-only references; their properties, labels and types are read from
 * the graph when needed, each read adding to db_hits, and Materialize fills in full entities for
 * output. Boolean logic is three-valued through Tri, and every failure comes back as a statement
 * error in a base::Result.
 */
#include "graphd/eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "graphd/errors.h"
#include "libs/base/utf8.h"

namespace graphd {

using Kind = Value::Kind;

// Scans from the newest binding back and returns a pointer into the row, or null when the name is
// unbound.
const Value* Row::Find(std::string_view name) const {
  for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Rebinds an existing name in place instead of appending, so loops that rebind one variable per
// item keep the row at a fixed size.
void Row::Set(const std::string& name, Value v) {
  for (auto& [n, value] : vars_) {
    if (n == name) {
      value = std::move(v);
      return;
    }
  }
  vars_.emplace_back(name, std::move(v));
}

// Only the id is set; labels, properties and element ids stay empty until Materialize reads them
// from the graph.
Value NodeRef(NodeId id) {
  dbtype::Node n;
  n.Id = id;
  return Value(std::move(n));
}

Value RelRef(RelId id) {
  dbtype::Relationship r;
  r.Id = id;
  return Value(std::move(r));
}

namespace {

using Result = base::Result<Value>;

// The property map of a node or relationship reference; null when it no longer exists.
const dbtype::Map* EntityProps(EvalContext& ctx, const Value& v) {
  // Counted before the kind is checked, so a call on any value adds one hit.
  ++ctx.db_hits;
  if (const dbtype::Node* n = v.Get<dbtype::Node>()) {
    // A missing record means the entity was deleted; callers then treat it as having no
    // properties.
    const NodeRecord* rec = ctx.graph->FindNode(n->Id);
    return rec ? &rec->props : nullptr;
  }
  if (const dbtype::Relationship* r = v.Get<dbtype::Relationship>()) {
    const RelRecord* rec = ctx.graph->FindRel(r->Id);
    return rec ? &rec->props : nullptr;
  }
  return nullptr;
}

// A null subject or a missing key gives null rather than an error. Maps and entities are looked up
// by key, a DateTime exposes its civil parts and a few extra keys, and any other kind is a
// TypeError.
Result Property(EvalContext& ctx, const Value& subject, const std::string& key) {
  if (subject.is_null()) return Value();
  if (const dbtype::Map* m = subject.Get<dbtype::Map>()) {
    auto it = m->find(key);
    return it == m->end() ? Value() : it->second;
  }
  if (subject.Is<dbtype::Node>() || subject.Is<dbtype::Relationship>()) {
    const dbtype::Map* props = EntityProps(ctx, subject);
    if (!props) return Value();
    auto it = props->find(key);
    return it == props->end() ? Value() : it->second;
  }
  if (const dbtype::DateTime* t = subject.Get<dbtype::DateTime>()) {
    dbtype::CivilTime c = t->Civil();
    if (key == "year") return Value(c.year);
    if (key == "month") return Value(c.month);
    if (key == "day") return Value(c.day);
    if (key == "hour") return Value(c.hour);
    if (key == "minute") return Value(c.minute);
    if (key == "second") return Value(c.second);
    if (key == "nanosecond") return Value(c.nanosecond);
    if (key == "epochSeconds") return Value(t->unix_seconds());
    if (key == "timezone") return Value(t->zone().name());
    // An unknown DateTime key is null, not an error.
    return Value();
  }
  return TypeError(fmt::format("Type mismatch: expected a map, node or relationship but was {}",
                               Describe(subject)));
}

// A null subject or index gives null. Negative list indexes count from the end: with three items,
// -1 gives at = 2, while -4 gives at = -1, which is null, as is any index past the end. Any
// non-list subject needs a text key and goes through Property.
Result Index(EvalContext& ctx, const Value& subject, const Value& index) {
  if (subject.is_null() || index.is_null()) return Value();
  if (const dbtype::List* l = subject.Get<dbtype::List>()) {
    const int64_t* i = index.Get<int64_t>();
    if (!i) return TypeError("List element access needs an integer index");
    int64_t n = static_cast<int64_t>(l->size());
    int64_t at = *i < 0 ? n + *i : *i;
    return at < 0 || at >= n ? Value() : (*l)[at];
  }
  const std::string* key = index.Get<std::string>();
  if (!key) return TypeError("Map and property access needs a text key");
  return Property(ctx, subject, *key);
}

// False outweighs null, so And(false, null) is false while And(true, null) is null.
Tri And(Tri a, Tri b) {
  if (a == Tri::kFalse || b == Tri::kFalse) return Tri::kFalse;
  if (a == Tri::kNull || b == Tri::kNull) return Tri::kNull;
  return Tri::kTrue;
}

// True outweighs null, so Or(true, null) is true while Or(false, null) is null.
Tri Or(Tri a, Tri b) {
  if (a == Tri::kTrue || b == Tri::kTrue) return Tri::kTrue;
  if (a == Tri::kNull || b == Tri::kNull) return Tri::kNull;
  return Tri::kFalse;
}

Tri Not(Tri a) {
  return a == Tri::kNull ? Tri::kNull : (a == Tri::kTrue ? Tri::kFalse : Tri::kTrue);
}

// x IN list: true when found; null when not found and the list holds a null (or an element
// whose comparison is null), or x is null; false otherwise.
Result In(const Value& x, const Value& list) {
  if (list.is_null()) return Value();
  const dbtype::List* l = list.Get<dbtype::List>();
  if (!l) return TypeError(fmt::format("IN needs a list, but got: {}", Describe(list)));
  // A null x is false only against an empty list; any other list gives null.
  if (x.is_null()) return l->empty() ? Value(false) : Value();
  bool unknown = false;
  for (const Value& item : *l) {
    // 2 IN [1, null] finds no match but sees a null comparison, so it gives null; 2 IN [2, null]
    // returns true at the first item.
    Tri t = Equals(x, item);
    if (t == Tri::kTrue) return Value(true);
    if (t == Tri::kNull) unknown = true;
  }
  return unknown ? Value() : Value(false);
}

// A non-text operand on either side gives null, not a type error. The default branch serves
// CONTAINS, and an empty pattern always matches.
Result StringPredicate(ExprKind kind, const Value& a, const Value& b) {
  const std::string* s = a.Get<std::string>();
  const std::string* p = b.Get<std::string>();
  if (!s || !p) return Value();
  switch (kind) {
    case ExprKind::kStartsWith:
      return Value(s->starts_with(*p));
    case ExprKind::kEndsWith:
      return Value(s->ends_with(*p));
    default:
      return Value(s->find(*p) != std::string::npos);
  }
}

// Called only for non-null values; NULL and NOTHING therefore never match, POINT accepts both
// dimensions and an unrecognised type name gives false.
bool TypeMatches(const std::string& type, const Value& v) {
  Kind k = v.kind();
  if (type == "ANY") return true;
  if (type == "NULL" || type == "NOTHING") return false;
  if (type == "BOOLEAN" || type == "BOOL") return k == Kind::kBool;
  if (type == "STRING") return k == Kind::kString;
  if (type == "INTEGER" || type == "INT") return k == Kind::kInt;
  if (type == "FLOAT") return k == Kind::kFloat;
  if (type == "LIST" || type == "ARRAY") return k == Kind::kList;
  if (type == "MAP") return k == Kind::kMap;
  if (type == "NODE") return k == Kind::kNode;
  if (type == "RELATIONSHIP" || type == "EDGE") return k == Kind::kRelationship;
  if (type == "PATH") return k == Kind::kPath;
  if (type == "DATE") return k == Kind::kDate;
  if (type == "ZONED DATETIME") return k == Kind::kDateTime;
  if (type == "LOCAL DATETIME") return k == Kind::kLocalDateTime;
  if (type == "ZONED TIME") return k == Kind::kTime;
  if (type == "LOCAL TIME") return k == Kind::kLocalTime;
  if (type == "DURATION") return k == Kind::kDuration;
  if (type == "POINT") return k == Kind::kPoint2D || k == Kind::kPoint3D;
  if (type == "BYTES") return k == Kind::kBytes;
  return false;
}

// Null on either side gives null. For +, two texts are concatenated and a list on either side
// joins lists or adds the other value: [1] + 2 and 1 + [2] both give [1, 2]. A text plus a number
// falls through to the numeric check and is a TypeError.
Result Arith(const std::string& op, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value();
  if (op == "+") {
    const std::string* sa = a.Get<std::string>();
    const std::string* sb = b.Get<std::string>();
    if (sa && sb) return Value(*sa + *sb);
    const dbtype::List* la = a.Get<dbtype::List>();
    const dbtype::List* lb = b.Get<dbtype::List>();
    if (la || lb) {
      dbtype::List out = la ? *la : dbtype::List{a};
      if (lb) {
        out.insert(out.end(), lb->begin(), lb->end());
      } else {
        out.push_back(b);
      }
      return Value(std::move(out));
    }
  }
  const int64_t* ia = a.Get<int64_t>();
  const int64_t* ib = b.Get<int64_t>();
  const double* fa = a.Get<double>();
  const double* fb = b.Get<double>();
  // Both operands must be int or float by this point, so this check also rejects booleans and a
  // mix such as text with a number.
  if ((!ia && !fa) || (!ib && !fb)) {
    return TypeError(fmt::format("Cannot apply '{}' to {} and {}", op, Describe(a), Describe(b)));
  }
  if (ia && ib) {
    int64_t out = 0;
    bool overflow = false;
    // Only the first character of op selects the operation.
    switch (op[0]) {
      case '+':
        // Overflow is checked rather than allowed to wrap, and is reported as an ArgumentError
        // below.
        overflow = __builtin_add_overflow(*ia, *ib, &out);
        break;
      case '-':
        overflow = __builtin_sub_overflow(*ia, *ib, &out);
        break;
      case '*':
        overflow = __builtin_mul_overflow(*ia, *ib, &out);
        break;
      case '/':
      case '%':
        if (*ib == 0) return ArgumentError("/ by zero");
        // INT64_MIN / -1 overflows and is an error, while INT64_MIN % -1 yields 0. Other cases
        // truncate toward zero, so -7 / 2 is -3 and -7 % 2 is -1.
        if (*ia == INT64_MIN && *ib == -1) {
          overflow = op[0] == '/';
          out = 0;
        } else {
          out = op[0] == '/' ? *ia / *ib : *ia % *ib;
        }
        break;
    }
    if (overflow) return ArgumentError("integer overflow");
    return Value(out);
  }
  // A mixed pair is promoted to double, so 1 + 0.5 gives 1.5; float division by zero follows IEEE
  // rules instead of raising an error.
  double x = ia ? static_cast<double>(*ia) : *fa;
  double y = ib ? static_cast<double>(*ib) : *fb;
  switch (op[0]) {
    case '+':
      return Value(x + y);
    case '-':
      return Value(x - y);
    case '*':
      return Value(x * y);
    case '/':
      return Value(x / y);
    default:
      return Value(std::fmod(x, y));
  }
}

Result EvalCall(EvalContext& ctx, const Expr& e, const Row& row);

// holder owns the evaluated value and *out points into it, so the caller has to keep holder alive
// for as long as it uses the list. The returned Value is unused; only its error matters, and *out
// is null when the expression evaluates to null.
Result EvalList(EvalContext& ctx, const Expr& list_expr, const Row& row, const dbtype::List** out,
                Value& holder) {
  KIV_ASSIGN_OR_RETURN(holder, Eval(ctx, list_expr, row));
  if (holder.is_null()) {
    *out = nullptr;
    return Value();
  }
  *out = holder.Get<dbtype::List>();
  if (!*out) return TypeError(fmt::format("Expected a list, but got: {}", Describe(holder)));
  return Value();
}

// args[0] is the list and args[1] the predicate, evaluated with e.var bound to each item on a copy
// of the row. any and none stop at the first true and all at the first false, so later items are
// not evaluated and their errors never appear.
Result Quantifier(EvalContext& ctx, const Expr& e, const Row& row) {
  Value holder;
  const dbtype::List* list = nullptr;
  KIV_RETURN_IF_ERROR(EvalList(ctx, *e.args[0], row, &list, holder).error());
  if (!list) return Value();
  Row inner = row;
  size_t trues = 0;
  bool unknown = false;
  for (const Value& item : *list) {
    inner.Set(e.var, item);
    KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *e.args[1], inner));
    Tri t;
    KIV_RETURN_IF_ERROR(ToTri(v, &t));
    if (t == Tri::kTrue) ++trues;
    if (t == Tri::kNull) unknown = true;
    if (e.name == "any" && t == Tri::kTrue) return Value(true);
    if (e.name == "all" && t == Tri::kFalse) return Value(false);
    if (e.name == "none" && t == Tri::kTrue) return Value(false);
  }
  // A null result on any item makes the outcome null, except that single with two or more trues is
  // already decided false. single over [true, null] gives null, and over [true, true, null] gives
  // false.
  if (unknown && (e.name != "single" || trues <= 1)) return Value();
  if (e.name == "any") return Value(false);
  if (e.name == "single") return Value(trues == 1);
  // An empty list gives true here for all and none, false for any, and false for single.
  return Value(true);  // all, none
}

// args[0] is the list, args[1] the WHERE when has_where is set, and the last argument the
// projection when has_projection is set. WHERE goes through EvalPredicate, so an item whose
// condition is null is dropped like one whose condition is false.
Result ListComprehension(EvalContext& ctx, const Expr& e, const Row& row) {
  Value holder;
  const dbtype::List* list = nullptr;
  KIV_RETURN_IF_ERROR(EvalList(ctx, *e.args[0], row, &list, holder).error());
  if (!list) return Value();
  const Expr* where = e.has_where ? e.args[1].get() : nullptr;
  const Expr* proj = e.has_projection ? e.args.back().get() : nullptr;
  Row inner = row;
  dbtype::List out;
  for (const Value& item : *list) {
    inner.Set(e.var, item);
    if (where) {
      KIV_ASSIGN_OR_RETURN(bool keep, EvalPredicate(ctx, *where, inner));
      if (!keep) continue;
    }
    if (proj) {
      KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *proj, inner));
      out.push_back(std::move(v));
    } else {
      out.push_back(item);
    }
  }
  return Value(std::move(out));
}

// The subject may be a map or an entity; a deleted entity projects as if it had no properties.
// Selector i pairs with keys[i], and literal and variable selectors evaluate args[i + 1] because
// args[0] is the subject. insert_or_assign makes later selectors win, so in {.*, name: 'x'} the
// literal replaces the stored name.
Result MapProjection(EvalContext& ctx, const Expr& e, const Row& row) {
  KIV_ASSIGN_OR_RETURN(Value subject, Eval(ctx, *e.args[0], row));
  if (subject.is_null()) return Value();
  const dbtype::Map* props = subject.Get<dbtype::Map>();
  if (!props) {
    if (!subject.Is<dbtype::Node>() && !subject.Is<dbtype::Relationship>()) {
      return TypeError(fmt::format("Map projection of a non-map value: {}", Describe(subject)));
    }
    props = EntityProps(ctx, subject);
  }
  static const dbtype::Map kEmpty;
  if (!props) props = &kEmpty;
  dbtype::Map out;
  for (size_t i = 0; i < e.selectors.size(); ++i) {
    const std::string& key = e.keys[i];
    switch (e.selectors[i]) {
      case MapSelector::kProperty: {
        auto it = props->find(key);
        out.insert_or_assign(key, it == props->end() ? Value() : it->second);
        break;
      }
      case MapSelector::kAllProperties:
        for (const auto& [k, v] : *props) out.insert_or_assign(k, v);
        break;
      case MapSelector::kLiteral:
      case MapSelector::kVariable: {
        KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *e.args[i + 1], row));
        out.insert_or_assign(key, std::move(v));
        break;
      }
    }
  }
  return Value(std::move(out));
}

// args holds an optional subject, then WHEN/THEN pairs, then an optional ELSE last. For CASE x
// WHEN 1 THEN 'a' ELSE 'b' END, args is [x, 1, 'a', 'b'], so the loop starts at i = 1 and stops
// before end = 3. Only the chosen branch is evaluated.
Result Case(EvalContext& ctx, const Expr& e, const Row& row) {
  size_t i = 0;
  Value subject;
  if (e.has_subject) {
    KIV_ASSIGN_OR_RETURN(subject, Eval(ctx, *e.args[0], row));
    i = 1;
  }
  size_t end = e.args.size() - (e.has_else ? 1 : 0);
  for (; i < end; i += 2) {
    KIV_ASSIGN_OR_RETURN(Value when, Eval(ctx, *e.args[i], row));
    bool hit;
    if (e.has_subject) {
      // Only an equality that is definitely true selects a branch; a null comparison moves on to
      // the next WHEN.
      hit = Equals(subject, when) == Tri::kTrue;
    } else {
      Tri t;
      KIV_RETURN_IF_ERROR(ToTri(when, &t));
      hit = t == Tri::kTrue;
    }
    if (hit) return Eval(ctx, *e.args[i + 1], row);
  }
  if (e.has_else) return Eval(ctx, *e.args.back(), row);
  // No match and no ELSE gives null.
  return Value();
}

}  // namespace

// Each case evaluates its operands left to right and returns the first error it meets, so the
// right operand is not evaluated when the left one fails.
Result Eval(EvalContext& ctx, const Expr& e, const Row& row) {
  switch (e.kind) {
    case ExprKind::kNull:
      return Value();
    case ExprKind::kBool:
      return Value(e.bool_value);
    case ExprKind::kInt:
      return Value(e.int_value);
    case ExprKind::kFloat:
      return Value(e.float_value);
    case ExprKind::kString:
      return Value(e.string_value);
    case ExprKind::kParam: {
      // The default iterator is never dereferenced, because the check below tests ctx.params
      // before comparing with it.
      auto it = ctx.params ? ctx.params->find(e.name) : dbtype::Map::const_iterator();
      if (!ctx.params || it == ctx.params->end()) {
        return ParameterMissing(fmt::format("Expected parameter(s): {}", e.name));
      }
      return it->second;
    }
    case ExprKind::kVar: {
      const Value* v = row.Find(e.name);
      if (!v) return SemanticError(fmt::format("Variable `{}` not defined", e.name));
      return *v;
    }
    case ExprKind::kProperty: {
      // A variable's property reads the variable in place.
      if (e.args[0]->kind == ExprKind::kVar) {
        if (const Value* v = row.Find(e.args[0]->name)) return Property(ctx, *v, e.name);
      }
      KIV_ASSIGN_OR_RETURN(Value subject, Eval(ctx, *e.args[0], row));
      return Property(ctx, subject, e.name);
    }
    case ExprKind::kIndex: {
      KIV_ASSIGN_OR_RETURN(Value subject, Eval(ctx, *e.args[0], row));
      KIV_ASSIGN_OR_RETURN(Value index, Eval(ctx, *e.args[1], row));
      return Index(ctx, subject, index);
    }
    case ExprKind::kMap: {
      dbtype::Map m;
      for (size_t i = 0; i < e.keys.size(); ++i) {
        KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *e.args[i], row));
        m.insert_or_assign(e.keys[i], std::move(v));
      }
      return Value(std::move(m));
    }
    case ExprKind::kList: {
      dbtype::List l;
      l.reserve(e.args.size());
      for (const ExprPtr& a : e.args) {
        KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *a, row));
        l.push_back(std::move(v));
      }
      return Value(std::move(l));
    }
    case ExprKind::kCall:
      return EvalCall(ctx, e, row);
    case ExprKind::kNot: {
      KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *e.args[0], row));
      Tri t;
      KIV_RETURN_IF_ERROR(ToTri(v, &t));
      return TriValue(Not(t));
    }
    case ExprKind::kNeg: {
      KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *e.args[0], row));
      // Negation is computed as 0 - v, so -null is null, negating INT64_MIN is an integer overflow
      // error, and negating a text is a TypeError that names '-'.
      return Arith("-", Value(int64_t{0}), v);
    }
    case ExprKind::kAnd:
    case ExprKind::kOr: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      Tri ta;
      KIV_RETURN_IF_ERROR(ToTri(a, &ta));
      bool is_and = e.kind == ExprKind::kAnd;
      // The right side is skipped once the left decides, so false AND (1 / 0) is false with no
      // division error.
      if (is_and && ta == Tri::kFalse) return Value(false);
      if (!is_and && ta == Tri::kTrue) return Value(true);
      KIV_ASSIGN_OR_RETURN(Value b, Eval(ctx, *e.args[1], row));
      Tri tb;
      KIV_RETURN_IF_ERROR(ToTri(b, &tb));
      return TriValue(is_and ? And(ta, tb) : Or(ta, tb));
    }
    case ExprKind::kCompare: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      KIV_ASSIGN_OR_RETURN(Value b, Eval(ctx, *e.args[1], row));
      if (e.name == "=") return TriValue(Equals(a, b));
      if (e.name == "<>") return TriValue(Not(Equals(a, b)));
      // = and <> are settled above by Equals; every ordering comparison with a null operand is
      // null.
      if (a.is_null() || b.is_null()) return Value();
      std::optional<int> c = Compare(a, b);
      if (!c) {
        // NaN against a number is false; other incomparable pairs are null.
        bool numbers = (a.kind() == Kind::kInt || a.kind() == Kind::kFloat) &&
                       (b.kind() == Kind::kInt || b.kind() == Kind::kFloat);
        return numbers ? Value(false) : Value();
      }
      if (e.name == "<") return Value(*c < 0);
      if (e.name == "<=") return Value(*c <= 0);
      if (e.name == ">") return Value(*c > 0);
      return Value(*c >= 0);
    }
    case ExprKind::kIn: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      KIV_ASSIGN_OR_RETURN(Value b, Eval(ctx, *e.args[1], row));
      return In(a, b);
    }
    case ExprKind::kStartsWith:
    case ExprKind::kEndsWith:
    case ExprKind::kContains: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      KIV_ASSIGN_OR_RETURN(Value b, Eval(ctx, *e.args[1], row));
      return StringPredicate(e.kind, a, b);
    }
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      return Value(a.is_null() == (e.kind == ExprKind::kIsNull));
    }
    case ExprKind::kIsType: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      // Every type is nullable unless NOT NULL is written.
      bool match = a.is_null() ? (!e.not_null && e.name != "NOTHING") : TypeMatches(e.name, a);
      // negated flips the match for IS NOT, so a null tested with IS NOT :: INTEGER NOT NULL gives
      // true.
      return Value(match != e.negated);
    }
    case ExprKind::kArith: {
      KIV_ASSIGN_OR_RETURN(Value a, Eval(ctx, *e.args[0], row));
      KIV_ASSIGN_OR_RETURN(Value b, Eval(ctx, *e.args[1], row));
      return Arith(e.name, a, b);
    }
    case ExprKind::kCase:
      return Case(ctx, e, row);
    case ExprKind::kQuantifier:
      return Quantifier(ctx, e, row);
    case ExprKind::kListComp:
      return ListComprehension(ctx, e, row);
    case ExprKind::kMapProjection:
      return MapProjection(ctx, e, row);
  }
  // Reached only for a kind the switch does not handle.
  return NotSupported("Unsupported expression");
}

// Only a definite true passes; false and null both give false, the way a WHERE filters rows.
base::Result<bool> EvalPredicate(EvalContext& ctx, const Expr& e, const Row& row) {
  KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, e, row));
  Tri t;
  KIV_RETURN_IF_ERROR(ToTri(v, &t));
  return t == Tri::kTrue;
}

namespace {

// Returns an empty Value on success, and callers keep only its error; a wrong count is reported as
// a SyntaxError.
Result ArgCount(const Expr& e, size_t n) {
  if (e.args.size() != n) {
    return SyntaxError(fmt::format("Function {}() takes {} argument(s)", e.name, n));
  }
  return Value();
}

// datetime({timezone: expr}): the statement's instant in a named zone.
Result DateTimeIn(EvalContext& ctx, const Value& tz_value) {
  const std::string* tz = tz_value.Get<std::string>();
  if (!tz) return TypeError("The timezone of datetime() must be a text");
  base::Result<dbtype::Zone> zone = dbtype::Zone::Named(*tz);
  if (!zone.ok()) return ArgumentError(fmt::format("Invalid timezone: '{}'", *tz));
  return Value(ctx.statement_time.In(*zone));
}

Result EvalCall(EvalContext& ctx, const Expr& e, const Row& row) {
  // Names are compared with the lower-case spellings below, so a mixed-case name such as isNaN
  // matches only when e.name already holds it in lower case.
  const std::string& f = e.name;
  // A datetime() with a literal map, as statements stamp their writes, reads the zone without
  // building the map.
  if (f == "datetime" && e.args.size() == 1 && e.args[0]->kind == ExprKind::kMap &&
      e.args[0]->keys.size() == 1 && e.args[0]->keys[0] == "timezone") {
    // Evaluates only the zone expression, skipping the work of building and then reading back a
    // one-entry map.
    KIV_ASSIGN_OR_RETURN(Value tz, Eval(ctx, *e.args[0]->args[0], row));
    return DateTimeIn(ctx, tz);
  }
  // Every argument is evaluated before the function is chosen, so coalesce still reports an error
  // raised by a later argument even when an earlier one is non-null.
  std::vector<Value> args;
  args.reserve(e.args.size());
  for (const ExprPtr& a : e.args) {
    KIV_ASSIGN_OR_RETURN(Value v, Eval(ctx, *a, row));
    args.push_back(std::move(v));
  }
  if (f == "coalesce") {
    for (Value& v : args) {
      if (!v.is_null()) return std::move(v);
    }
    return Value();
  }
  if (f == "datetime") {
    if (args.empty()) return Value(ctx.statement_time);
    KIV_RETURN_IF_ERROR(ArgCount(e, 1).error());
    const dbtype::Map* m = args[0].Get<dbtype::Map>();
    // Any argument other than a map with exactly the timezone key, a non-map included, is
    // NotSupported.
    if (!m || m->size() != 1 || !m->count("timezone")) {
      return NotSupported("datetime() takes only a map with a timezone");
    }
    return DateTimeIn(ctx, m->at("timezone"));
  }
  if (f == "isnan") {
    KIV_RETURN_IF_ERROR(ArgCount(e, 1).error());
    if (args[0].is_null()) return Value();
    if (const double* d = args[0].Get<double>()) return Value(std::isnan(*d));
    if (args[0].Is<int64_t>()) return Value(false);
    return TypeError(fmt::format("isNaN() needs a number, but got: {}", Describe(args[0])));
  }
  if (f == "size") {
    KIV_RETURN_IF_ERROR(ArgCount(e, 1).error());
    if (args[0].is_null()) return Value();
    if (const dbtype::List* l = args[0].Get<dbtype::List>()) {
      return Value(static_cast<int64_t>(l->size()));
    }
    if (const std::string* s = args[0].Get<std::string>()) {
      // Text size is counted with base::RuneCount rather than std::string::size.
      return Value(static_cast<int64_t>(base::RuneCount(*s)));
    }
    return TypeError("size() needs a list or a text");
  }
  // Every function from here on takes exactly one argument, so an unknown function called with two
  // arguments reports the argument count instead of "Unknown function".
  KIV_RETURN_IF_ERROR(ArgCount(e, 1).error());
  const Value& x = args[0];
  if (x.is_null()) {
    // These six functions give null for a null argument; for any other name a null argument falls
    // through to the aggregate and unknown-function checks.
    bool known = f == "elementid" || f == "id" || f == "properties" || f == "type" || f == "keys" ||
                 f == "labels";
    if (known) return Value();
  }
  const dbtype::Node* node = x.Get<dbtype::Node>();
  const dbtype::Relationship* rel = x.Get<dbtype::Relationship>();
  if (f == "elementid" || f == "id") {
    if (!node && !rel) return TypeError(fmt::format("{}() needs a node or relationship", f));
    int64_t id = node ? node->Id : rel->Id;
    if (f == "id") return Value(id);
    return Value(node ? Graph::NodeElementId(id) : Graph::RelElementId(id));
  }
  if (f == "properties" || f == "keys") {
    const dbtype::Map* m = x.Get<dbtype::Map>();
    if (!m) {
      if (!node && !rel) return TypeError(fmt::format("{}() needs a map, node or relationship", f));
      // A deleted entity gives an empty map, so properties() returns {} and keys() returns [].
      m = EntityProps(ctx, x);
    }
    static const dbtype::Map kEmpty;
    if (!m) m = &kEmpty;
    if (f == "properties") return Value(*m);
    dbtype::List keys;
    // Keys come out in the map's own iteration order.
    for (const auto& kv : *m) keys.push_back(Value(kv.first));
    return Value(std::move(keys));
  }
  if (f == "type") {
    if (!rel) return TypeError("type() needs a relationship");
    ++ctx.db_hits;
    const RelRecord* r = ctx.graph->FindRel(rel->Id);
    // A deleted relationship has no type, so the result is null; labels() below returns an empty
    // list in that case instead.
    return r ? Value(r->type) : Value();
  }
  if (f == "labels") {
    if (!node) return TypeError("labels() needs a node");
    ++ctx.db_hits;
    const NodeRecord* n = ctx.graph->FindNode(node->Id);
    dbtype::List out;
    if (n) {
      for (const std::string& l : n->labels) out.push_back(Value(l));
    }
    return Value(std::move(out));
  }
  static constexpr std::string_view kAggregates[] = {
      "count",  "collect",        "sum",           "avg", "min", "max", "stdev",
      "stdevp", "percentilecont", "percentiledisc"};
  // Aggregate names are recognised only so they can be reported as NotSupported instead of
  // unknown.
  if (std::find(std::begin(kAggregates), std::end(kAggregates), f) != std::end(kAggregates)) {
    return NotSupported("Aggregating functions are not supported");
  }
  return SyntaxError(fmt::format("Unknown function '{}'", f));
}

}  // namespace

// Rebuilds id-only references as full entities with element ids, labels or type, endpoints and
// properties read from the graph; a missing record leaves only the ids filled. These reads do not
// add to db_hits. Lists and maps are rebuilt only when they contain an entity or a nested
// container, so [[1]] is rebuilt while [1, 2] is returned unchanged.
Value Materialize(const Graph& graph, const Value& v) {
  switch (v.kind()) {
    case Kind::kNode: {
      dbtype::Node n;
      n.Id = v.Get<dbtype::Node>()->Id;
      n.ElementId = Graph::NodeElementId(n.Id);
      if (const NodeRecord* rec = graph.FindNode(n.Id)) {
        n.Labels = rec->labels;
        n.Props = rec->props;
      }
      return Value(std::move(n));
    }
    case Kind::kRelationship: {
      dbtype::Relationship r;
      r.Id = v.Get<dbtype::Relationship>()->Id;
      r.ElementId = Graph::RelElementId(r.Id);
      if (const RelRecord* rec = graph.FindRel(r.Id)) {
        r.Type = rec->type;
        r.StartId = rec->start;
        r.EndId = rec->end;
        r.StartElementId = Graph::NodeElementId(rec->start);
        r.EndElementId = Graph::NodeElementId(rec->end);
        r.Props = rec->props;
      }
      return Value(std::move(r));
    }
    case Kind::kList: {
      const dbtype::List& l = *v.Get<dbtype::List>();
      bool has_entities = std::any_of(l.begin(), l.end(), [](const Value& x) {
        return x.kind() == Kind::kNode || x.kind() == Kind::kRelationship ||
               x.kind() == Kind::kList || x.kind() == Kind::kMap;
      });
      if (!has_entities) return v;
      dbtype::List out;
      out.reserve(l.size());
      for (const Value& x : l) out.push_back(Materialize(graph, x));
      return Value(std::move(out));
    }
    case Kind::kMap: {
      const dbtype::Map& m = *v.Get<dbtype::Map>();
      bool has_entities = std::any_of(m.begin(), m.end(), [](const auto& kv) {
        Kind k = kv.second.kind();
        return k == Kind::kNode || k == Kind::kRelationship || k == Kind::kList || k == Kind::kMap;
      });
      if (!has_entities) return v;
      dbtype::Map out;
      for (const auto& [k, x] : m) out.emplace(k, Materialize(graph, x));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

// Appends each variable name the expression reads, duplicates included. For quantifiers and list
// comprehensions the list expression is scanned as usual, while the item variable e.var is left
// out of the inner parts: any(x IN xs WHERE x > y) yields xs and y.
void CollectVariables(const Expr& e, std::vector<std::string>& out) {
  if (e.kind == ExprKind::kVar) {
    out.push_back(e.name);
    return;
  }
  if (e.kind == ExprKind::kQuantifier || e.kind == ExprKind::kListComp) {
    CollectVariables(*e.args[0], out);
    std::vector<std::string> inner;
    for (size_t i = 1; i < e.args.size(); ++i) CollectVariables(*e.args[i], inner);
    for (std::string& v : inner) {
      if (v != e.var) out.push_back(std::move(v));
    }
    return;
  }
  for (const ExprPtr& a : e.args) {
    // Absent arguments are skipped in this general walk only; the quantifier branch above
    // dereferences every argument.
    if (a) CollectVariables(*a, out);
  }
}

}  // namespace graphd
