// Decoding of document values into application values.

#include "libs/docstore/decode.h"

#include <cfloat>
#include <cmath>

#include "libs/base/format.h"
#include "libs/docstore/codec.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using fields::Kind;
using fields::Type;
using fields::TypeOf;

// Exclusive upper bounds for double-to-integer conversion; both are powers of two, so the doubles
// hold them exactly.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The value an entry holds; an absent entry reads as a value with no kind.
const dd::Value& Deref(const std::shared_ptr<dd::Value>& v) {
  // A function-local static, so the returned reference stays valid after the call. Its empty kind
  // fails every typed target with "<unknown Value type>".
  static const dd::Value kEmpty;
  return v != nullptr ? *v : kEmpty;
}

// Null when v holds any other kind, so each setter tries the kinds it accepts in turn.
template <typename M>
const M* As(const dd::Value& v) {
  return std::get_if<M>(&v.Value);
}

base::Error TypeErr(const Type* t, const dd::Value& v) {
  return base::Errorf("docstore: cannot set type %s to %s", t->name(), typeString(v));
}

base::Error CannotSet(const Type* t) {
  return base::Errorf("docstore: cannot set type %s", t->name());
}

base::Error FloatErr(const Type* t, double f) {
  return base::Errorf("docstore: float %f does not fit into %s", f, t->name());
}

// Accepts an integer or a whole double. For a double, the range is checked before the cast,
// because casting an out-of-range double is undefined. After that, the width of the target is
// checked.
base::Error SetSigned(void* p, const Type* t, const dd::Value& v) {
  int64_t x;
  if (const int64_t* i = As<int64_t>(v)) {
    x = *i;
  } else if (const double* d = As<double>(v)) {
    double f = *d;
    // Written as a negated range test, so NaN, which fails every comparison, is rejected too (e.g.
    // 1e19 or NaN into int64).
    if (!(f >= -kTwo63 && f < kTwo63)) return FloatErr(t, f);
    x = static_cast<int64_t>(f);
    // A round trip through int64 catches a fraction: 2.5 becomes 2, and 2.0 != 2.5 gives a float
    // error.
    if (static_cast<double>(x) != f) return FloatErr(t, f);
  } else {
    return TypeErr(t, v);
  }
  if (t->bits() < 64) {
    // For int8 the limit is 128, so -128..127 is accepted and 300 overflows.
    int64_t limit = int64_t{1} << (t->bits() - 1);
    if (x < -limit || x >= limit) return overflowErr(t, x);
  }
  t->ops().set_int(p, x);
  return base::Error();
}

// Targets wider than 32 bits are refused before the value is looked at. The test shows that this
// covers uint64 and size_t alike.
base::Error SetUnsigned(void* p, const Type* t, const dd::Value& v) {
  if (t->bits() > 32) return CannotSet(t);
  uint64_t x;
  if (const int64_t* i = As<int64_t>(v)) {
    // A negative integer wraps here: -1 becomes 18446744073709551615 and then fails the width
    // check below.
    x = static_cast<uint64_t>(*i);
  } else if (const double* d = As<double>(v)) {
    double f = *d;
    // Requires a whole number in [0, 2^64); -1.0 and 0.5 give a float error.
    if (!(f >= 0 && f < kTwo64) || std::trunc(f) != f) return FloatErr(t, f);
    x = static_cast<uint64_t>(f);
  } else {
    return TypeErr(t, v);
  }
  // Width is at most 32, so the shift cannot overflow. For uint8 the bound is 256.
  if (x >= (uint64_t{1} << t->bits())) return overflowErr(t, x);
  t->ops().set_uint(p, x);
  return base::Error();
}

// Accepts a double as it is, or an integer only if the double holds it exactly.
base::Error SetFloat(void* p, const Type* t, const dd::Value& v) {
  double f;
  if (const double* d = As<double>(v)) {
    f = *d;
  } else if (const int64_t* i = As<int64_t>(v)) {
    f = static_cast<double>(*i);
    // The kTwo63 test runs first because INT64_MAX rounds up to 2^63, and casting that back would
    // be undefined. 2^53+1 rounds to 2^53, which differs after the cast back, so it overflows.
    if (f >= kTwo63 || static_cast<int64_t>(f) != *i) return overflowErr(t, *i);
  } else {
    return TypeErr(t, v);
  }
  // Exactness was checked against double, so (1<<24)+1 still passes for float32. Finite values
  // beyond FLT_MAX (1e39) overflow, while infinities and NaN pass through.
  if (t->bits() == 32 && std::isfinite(f) && std::fabs(f) > FLT_MAX) return overflowErr(t, f);
  t->ops().set_float(p, f);
  return base::Error();
}

// Decodes the first n stored elements into the slots of the same index; the caller keeps n within
// the slots that exist. The first failure returns at once, so earlier slots keep their new values
// and later ones keep their old ones.
base::Error populateRepeated(void* p, const Type* t,
                             const std::vector<std::shared_ptr<dd::Value>>& vals, size_t n,
                             const Client& c) {
  for (size_t i = 0; i < n; ++i) {
    KIV_RETURN_IF_ERROR(
        setReflectFromDataValue(t->ops().index(p, i), t->elem(), Deref(vals[i]), c));
  }
  return base::Error();
}

// Each stored entry is decoded into a freshly made element of the element type, then stored under
// its key. An entry is never decoded into the value already held. A failure leaves the entries
// stored so far in place.
base::Error populateMap(void* p, const Type* t, const dd::ValueMap& stored, const Client& c) {
  if (t->key()->kind() != Kind::kString) return base::New("docstore: map key type is not string");
  t->ops().make_map(p);
  for (const auto& [key, value] : stored) {
    fields::Owned elem = t->elem()->New();
    KIV_RETURN_IF_ERROR(setReflectFromDataValue(elem.get(), t->elem(), Deref(value), c));
    t->ops().store(p, key, elem.get());
  }
  return base::Error();
}

// First picks one stored key per struct field, then decodes in the field list's order. Stored keys
// that match no field are ignored, and fields with no stored key keep their value.
base::Error populateStruct(void* p, const Type* t, const dd::ValueMap& stored, const Client& c) {
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<const fields::List> list, fieldCache().Fields(t));
  // The stored key chosen for each matched field: an exact key wins over case-folded ones.
  std::map<const fields::Field*, const dd::ValueMap::value_type*> matches;
  for (const auto& entry : stored) {
    const fields::Field* f = list->MatchBytes(entry.first);
    if (f == nullptr) continue;
    auto [it, inserted] = matches.emplace(f, &entry);
    // With "Title" and "title" both present for field title, whichever comes first is kept unless
    // a later key equals the field name exactly; an exact key is therefore never displaced by a
    // case-folded one.
    if (!inserted && entry.first == f->Name) it->second = &entry;
  }
  // Errors are wrapped as "Type.field: …", so nesting yields "docstore::Outer.inner:
  // docstore::Inner.n: …".
  for (const fields::Field& f : *list) {
    auto it = matches.find(&f);
    if (it == matches.end()) continue;
    // The tests show that an absent embedded pointer on the way to the field gets allocated here,
    // so its promoted fields can be filled.
    auto [fp, ft] = fields::FieldByIndex(p, t, f.Index, true);
    if (base::Error err = setReflectFromDataValue(fp, ft, Deref(it->second->second), c)) {
      return base::Errorf("%s.%s: %w", t->name(), f.Name, err);
    }
  }
  return base::Error();
}

}  // namespace

std::string FieldNotFoundError::Message() const {
  return base::Sprintf("docstore: no field %q", Path);
}

base::Error overflowErr(const Type* t, int64_t x) {
  return base::Errorf("docstore: value %v overflows type %s", x, t->name());
}
base::Error overflowErr(const Type* t, uint64_t x) {
  return base::Errorf("docstore: value %v overflows type %s", x, t->name());
}
base::Error overflowErr(const Type* t, double x) {
  return base::Errorf("docstore: value %v overflows type %s", x, t->name());
}

// An unsigned value and an empty value both give "<unknown Value type>", since neither is a kind
// the decoder accepts.
std::string typeString(const dd::Value& v) {
  struct Word {
    std::string operator()(std::monostate) const { return "<unknown Value type>"; }
    std::string operator()(const dd::Value_NullValue&) const { return "null"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(uint64_t) const { return "<unknown Value type>"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const dd::Timestamp&) const { return "timestamp"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const dd::Bytes&) const { return "bytes"; }
    std::string operator()(const dd::ReferenceValue&) const { return "reference"; }
    std::string operator()(const std::shared_ptr<dd::MapValue>&) const { return "map"; }
    std::string operator()(const std::shared_ptr<dd::ArrayValue>&) const { return "array"; }
  };
  return std::visit(Word{}, v.Value);
}

// The only extra check over setReflectFromDataValue is the null destination.
base::Error setFromDataValue(void* dest, const Type* t, const dd::Value& v, const Client& c) {
  if (dest == nullptr) return base::New("docstore: nil or not a pointer");
  return setReflectFromDataValue(dest, t, v, c);
}

// Null is handled first for every target. After that, bytes, timestamps and references are matched
// by exact type, and each of these three returns without reaching the kind switch. Everything else
// is dispatched on kind.
base::Error setReflectFromDataValue(void* p, const Type* t, const dd::Value& v, const Client& c) {
  const fields::TypeOps& ops = t->ops();
  // A null clears generic slots, maps, pointers and lists, and makes a reference absent. Every
  // other kind, scalars and records included, keeps its current value.
  if (As<dd::Value_NullValue>(v) != nullptr) {
    switch (t->kind()) {
      case Kind::kAny:
        *static_cast<Any*>(p) = Any();
        break;
      case Kind::kMap:
      case Kind::kPointer:
      case Kind::kList:
        ops.set_null(p);
        break;
      default:
        if (t == TypeOf<DocumentRef>()) *static_cast<DocumentRef*>(p) = DocumentRef();
        break;
    }
    return base::Error();
  }
  if (t == TypeOf<dd::Bytes>()) {
    const dd::Bytes* b = As<dd::Bytes>(v);
    if (b == nullptr) return TypeErr(t, v);
    *static_cast<dd::Bytes*>(p) = *b;
    return base::Error();
  }
  if (t == TypeOf<dd::Timestamp>()) {
    const dd::Timestamp* ts = As<dd::Timestamp>(v);
    if (ts == nullptr) return TypeErr(t, v);
    *static_cast<dd::Timestamp*>(p) = *ts;
    return base::Error();
  }
  if (t == TypeOf<DocumentRef>()) {
    const dd::ReferenceValue* r = As<dd::ReferenceValue>(v);
    if (r == nullptr) return TypeErr(t, v);
    // A stored collection path or a malformed path fails here with the error from pathToDoc.
    KIV_ASSIGN_OR_RETURN(*static_cast<DocumentRef*>(p), pathToDoc(r->ReferenceValue, c));
    return base::Error();
  }
  switch (t->kind()) {
    case Kind::kBool: {
      const bool* b = As<bool>(v);
      if (b == nullptr) return TypeErr(t, v);
      ops.set_bool(p, *b);
      return base::Error();
    }
    case Kind::kInt:
      return SetSigned(p, t, v);
    case Kind::kUint:
      return SetUnsigned(p, t, v);
    case Kind::kFloat:
      return SetFloat(p, t, v);
    case Kind::kString: {
      const std::string* s = As<std::string>(v);
      if (s == nullptr) return TypeErr(t, v);
      ops.set_string(p, *s);
      return base::Error();
    }
    // Fixed length n. Slots past the stored count are zeroed first, and stored elements past n are
    // dropped. With 4 slots, two stored values give {1,2,0,0}, and six give the first four.
    case Kind::kArray: {
      auto* a = As<std::shared_ptr<dd::ArrayValue>>(v);
      if (a == nullptr) return TypeErr(t, v);
      const auto& vals = (*a)->Values;
      size_t n = t->len();
      // Zeroing runs before decoding, so on a failed element the unfilled tail is already zero.
      for (size_t i = vals.size(); i < n; ++i) t->elem()->SetZero(ops.index(p, i));
      return populateRepeated(p, t, vals, std::min(vals.size(), n), c);
    }
    // The list ends with exactly the stored count. When it shrinks, the existing storage is kept;
    // when it is equal, elements are overwritten in place.
    case Kind::kList: {
      auto* a = As<std::shared_ptr<dd::ArrayValue>>(v);
      if (a == nullptr) return TypeErr(t, v);
      const auto& vals = (*a)->Values;
      size_t len = ops.len(p);
      if (len < vals.size()) {
        ops.set_null(p);  // replaced by a new list of zero elements
        ops.resize(p, vals.size());
      } else if (len > vals.size()) {
        ops.resize(p, vals.size());
      }
      return populateRepeated(p, t, vals, vals.size(), c);
    }
    case Kind::kMap: {
      auto* m = As<std::shared_ptr<dd::MapValue>>(v);
      if (m == nullptr) return TypeErr(t, v);
      return populateMap(p, t, (*m)->Fields, c);
    }
    // An absent pointee is made first. An existing one is decoded into and reused, so its fields
    // without stored keys keep their values.
    case Kind::kPointer:
      if (ops.is_null(p)) ops.make(p);
      return setReflectFromDataValue(ops.deref(p), t->elem(), v, c);
    case Kind::kStruct: {
      auto* m = As<std::shared_ptr<dd::MapValue>>(v);
      if (m == nullptr) return TypeErr(t, v);
      return populateStruct(p, t, (*m)->Fields, c);
    }
    // A slot holding a non-null pointer is decoded through it, which fills the pointed-to object.
    // Any other slot is replaced by a freshly built generic value.
    case Kind::kAny: {
      Any* slot = static_cast<Any*>(p);
      const Type* held = slot->type();
      if (held != nullptr && held->kind() == Kind::kPointer && !held->ops().is_null(slot->data())) {
        return setReflectFromDataValue(held->ops().deref(slot->data()), held->elem(), v, c);
      }
      KIV_ASSIGN_OR_RETURN(*slot, createFromDataValue(v, c));
      return base::Error();
    }
    // Unsupported kinds, such as function types, fall through to CannotSet with no "to" part.
    case Kind::kUnsupported:
      break;
  }
  return CannotSet(t);
}

// A null becomes an empty Any. Arrays and maps are built recursively, and the first failing
// element aborts the whole value. An unsigned value is reported as "uint64" and an empty value as
// "<nil>".
base::Result<Any> createFromDataValue(const dd::Value& v, const Client& c) {
  if (As<dd::Value_NullValue>(v) != nullptr) return Any();
  if (auto* r = As<dd::ReferenceValue>(v)) {
    KIV_ASSIGN_OR_RETURN(DocumentRef ref, pathToDoc(r->ReferenceValue, c));
    return Any(std::move(ref));
  }
  if (auto* i = As<int64_t>(v)) return Any(*i);
  if (auto* a = As<std::shared_ptr<dd::ArrayValue>>(v)) {
    std::vector<Any> out;
    out.reserve((*a)->Values.size());
    for (const auto& e : (*a)->Values) {
      KIV_ASSIGN_OR_RETURN(Any g, createFromDataValue(Deref(e), c));
      out.push_back(std::move(g));
    }
    return Any(std::move(out));
  }
  if (auto* m = As<std::shared_ptr<dd::MapValue>>(v)) {
    KIV_ASSIGN_OR_RETURN(auto out, createMapFromValueMap((*m)->Fields, c));
    return Any(std::move(out));
  }
  if (auto* d = As<double>(v)) return Any(*d);
  if (auto* b = As<bool>(v)) return Any(*b);
  if (auto* ts = As<dd::Timestamp>(v)) return Any(*ts);
  if (auto* s = As<std::string>(v)) return Any(*s);
  if (auto* b = As<dd::Bytes>(v)) return Any(*b);
  const char* held = As<uint64_t>(v) != nullptr ? "uint64" : "<nil>";
  return base::Errorf("docstore: unknown value type %s", held);
}

base::Result<std::map<std::string, Any>> createMapFromValueMap(const dd::ValueMap& m,
                                                               const Client& c) {
  std::map<std::string, Any> out;
  for (const auto& [key, value] : m) {
    KIV_ASSIGN_OR_RETURN(Any g, createFromDataValue(Deref(value), c));
    out.emplace(key, std::move(g));
  }
  return out;
}

// Walks one map per component, collecting the dotted prefix walked so far for the not-found error.
base::Result<std::shared_ptr<dd::Value>> valueAtPath(const FieldPath& fp,
                                                     const dd::ValueMap& fields) {
  const dd::ValueMap* cur = &fields;
  std::string walked;
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i > 0) walked.push_back('.');
    walked += fp[i];
    auto it = cur->find(fp[i]);
    // A key present with a null entry counts as missing. {"m","x"} reports "m.x"; {"a","b"}
    // reports just "a".
    if (it == cur->end() || it->second == nullptr) return base::Make<FieldNotFoundError>(walked);
    // The last component returns whatever kind it holds. Only the components before it must be
    // maps.
    if (i + 1 == fp.size()) return it->second;
    std::shared_ptr<dd::MapValue> m = dd::GetMapValue(it->second);
    if (m == nullptr) return base::Errorf("docstore: value for field %q is not a map", fp[i]);
    cur = &m->Fields;
  }
  // Reached only for an empty path, since every non-empty path returns inside the loop.
  return base::New("docstore: empty field path");
}

// Splits on every slash and keeps empty pieces, so "stores/s1/apps/" gives four pieces, with an
// empty document id that pathToDoc turns into the absent reference.
base::Result<DocumentPath> parseDocumentPath(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', start)) {
    pieces.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pieces.emplace_back(path.substr(start));
  // At least "stores", the store id and one id: a single collection id below the store is the
  // refers-to-collection case, not a malformed path.
  if (pieces.size() < 3 || pieces[0] != "stores") {
    return base::Errorf("docstore: malformed document path %q", path);
  }
  // Counting "stores" and the store id, an odd count ends on a collection id: "stores/s1/apps" has
  // three pieces.
  if (pieces.size() % 2 == 1) {
    return base::Errorf("docstore: path %q refers to collection, not document", path);
  }
  return DocumentPath{pieces[1], std::vector<std::string>(pieces.begin() + 2, pieces.end())};
}

base::Result<DocumentRef> pathToDoc(std::string_view path, const Client& c) {
  KIV_ASSIGN_OR_RETURN(DocumentPath parsed, parseDocumentPath(path));
  // The store comes from the path, not from the client, so "stores/s2/…" resolves with store s2
  // even on a client for s1.
  return c.idsToRef(parsed.ids, "stores/" + parsed.storeID).second;
}

}  // namespace docstore
