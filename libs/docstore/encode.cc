// Encoding of application values into document values, and transform extraction.

#include <mutex>
#include <shared_mutex>

#include "libs/base/format.h"
#include "libs/docstore/codec.h"
#include "libs/docstore/document_ref.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using fields::Kind;
using fields::Type;
using fields::TypeOf;

// The value a generic slot holds (through nested slots), or (nullptr, nullptr) for an empty one.
std::pair<const void*, const Type*> Held(const void* p, const Type* t) {
  // Each pass replaces the slot with what it holds, so an Any holding an Any holding an int ends
  // at the int and its type. An empty slot has null data, which stops the loop.
  while (p != nullptr && t->kind() == Kind::kAny) {
    const Any* a = static_cast<const Any*>(p);
    p = a->data();
    t = a->type();
  }
  return {p, t};
}

// The field ops take non-const pointers, so the encoders pass read-only values through this cast.
void* Mutable(const void* p) { return const_cast<void*>(p); }

bool IsSentinel(const void* p, const Type* t, sentinel which) {
  // The type is compared first, so the cast and the comparison run only on a real sentinel.
  return t == TypeOf<sentinel>() && *static_cast<const sentinel*>(p) == which;
}

// A map entry value that stands for a transform instead of a stored value.
bool IsTransformValue(const void* p, const Type* t) {
  // Unwrapping first means a transform held inside an Any entry still counts. An empty slot counts
  // as a plain null, not as a transform.
  std::tie(p, t) = Held(p, t);
  if (p == nullptr) return false;
  return IsSentinel(p, t, ServerTimestamp) || t == TypeOf<arrayUnion>() ||
         t == TypeOf<arrayRemove>() || t == TypeOf<transform>();
}

base::Error CannotConvert(const Type* t) {
  return base::Errorf("docstore: cannot convert type %s to value", t->name());
}

base::Result<EncodedValue> arrayToDataValue(const void* p, const Type* t) {
  const fields::TypeOps& ops = t->ops();
  // Elements are encoded in order. An element that hides a transform anywhere inside it (a nested
  // map or struct reporting sawTransform) fails the whole array, because extractTransforms returns
  // nothing for arrays and would lose it.
  size_t n = ops.len(p);
  std::vector<std::shared_ptr<dd::Value>> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const void* elem = ops.index(Mutable(p), i);
    KIV_ASSIGN_OR_RETURN(EncodedValue e, toDataValue(elem, t->elem()));
    if (e.sawTransform) {
      return base::Errorf("docstore: transforms cannot occur in an array, but saw some in %s",
                          formatValue(elem, t->elem(), false));
    }
    values.push_back(std::move(e.value));
  }
  return EncodedValue{dd::NewArrayValue(std::move(values)), false};
}

// The map member when it has an entry or no transform was seen; otherwise nothing (the value is
// left out of its parent).
EncodedValue MapResult(dd::ValueMap m, bool saw_transform) {
  // Example: a map whose only entries are ServerTimestamp gives (null, true), so its parent leaves
  // the key out and the transform alone creates the field. An empty map with no transforms still
  // encodes as an empty map.
  if (!m.empty() || !saw_transform) return {dd::NewMapValue(std::move(m)), saw_transform};
  return {nullptr, true};
}

base::Result<EncodedValue> mapToDataValue(const void* p, const Type* t) {
  if (t->key()->kind() != Kind::kString) {
    return base::New("docstore: map key type must be string");
  }
  // The key type is checked first. A null map then encodes as a null value, not as an empty map.
  if (t->ops().is_null(p)) return EncodedValue{nullValue(), false};
  dd::ValueMap m;
  bool saw = false;
  base::Error err;
  // The callback cannot return an error. The first failure is kept in err, and every later entry
  // is skipped.
  t->ops().for_each(p, [&](const std::string& key, const void* v) {
    if (err) return;
    // Transform entries never enter the stored map; extractTransformsFromMap turns them into field
    // transforms instead.
    if (IsTransformValue(v, t->elem())) {
      saw = true;
      return;
    }
    auto e = toDataValue(v, t->elem());
    if (!e.ok()) {
      err = e.error();
      return;
    }
    saw = saw || e->sawTransform;
    // A nested value that encodes to nothing (an all-transform map or struct) drops its key here.
    if (e->value != nullptr) m[key] = std::move(e->value);
  });
  if (err) return err;
  return MapResult(std::move(m), saw);
}

base::Result<EncodedValue> structToDataValue(const void* p, const Type* t) {
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<const fields::List> list, fieldCache().Fields(t));
  dd::ValueMap m;
  bool saw = false;
  for (const fields::Field& f : *list) {
    // A null pointer means the field sits inside an absent embedded record.
    auto [fp, ft] = fields::FieldByIndex(Mutable(p), t, f.Index, false);
    if (fp == nullptr) continue;  // inside an absent embedded record
    const tagOptions& opts = f.Options<tagOptions>();
    // A tagged field is never encoded, even when it holds a time. extractTransformsFromStruct
    // sends a request-time transform only when the time is zero or the pointer is null.
    if (opts.serverTimestamp) {
      saw = true;
      continue;
    }
    // omitempty uses isEmptyValue. omitzero uses isZeroValue, which prefers a type's own IsZero.
    if (opts.omitEmpty && isEmptyValue(fp, ft)) continue;
    if (opts.omitZero && isZeroValue(fp, ft)) continue;
    KIV_ASSIGN_OR_RETURN(EncodedValue e, toDataValue(fp, ft));
    saw = saw || e.sawTransform;
    if (e.value != nullptr) m[f.Name] = std::move(e.value);
  }
  return MapResult(std::move(m), saw);
}

std::shared_ptr<dd::DocumentTransform_FieldTransform> ServerTimeTransform(const FieldPath& path) {
  auto out = std::make_shared<dd::DocumentTransform_FieldTransform>();
  // The path is converted to its service form, with quoted components where needed, as the
  // transform request expects.
  out->FieldPath = path.toServiceFieldPath();
  out->TransformType = dd::DocumentTransform_FieldTransform_SetToServerValue{
      dd::DocumentTransform_FieldTransform_REQUEST_TIME};
  return out;
}

base::Result<std::shared_ptr<dd::ArrayValue>> EncodeElements(const std::vector<Any>& elems) {
  auto out = std::make_shared<dd::ArrayValue>();
  for (const Any& e : elems) {
    // Each element goes through toDataValue, so a sentinel element fails there with its own error.
    KIV_ASSIGN_OR_RETURN(EncodedValue v, toDataValue(e));
    out->Values.push_back(std::move(v.value));
  }
  return out;
}

base::Result<FieldTransforms> extractTransformsFromMap(const void* p, const Type* t,
                                                       const FieldPath& prefix) {
  FieldTransforms out;
  // Maps whose keys are not strings hold no transforms here; mapToDataValue refuses them anyway.
  if (t->key()->kind() != Kind::kString) return out;
  base::Error err;
  t->ops().for_each(p, [&](const std::string& key, const void* entry) {
    if (err) return;
    // Example: prefix a with key b gives path a.b.
    FieldPath path = prefix.with(key);
    auto [v, vt] = Held(entry, t->elem());
    // The checks follow IsTransformValue in the same order: ServerTimestamp, then ArrayUnion or
    // ArrayRemove, then a generic transform. Any other entry is walked for nested transforms.
    if (v != nullptr && IsSentinel(v, vt, ServerTimestamp)) {
      out.push_back(ServerTimeTransform(path));
    } else if (v != nullptr && (vt == TypeOf<arrayUnion>() || vt == TypeOf<arrayRemove>())) {
      bool is_union = vt == TypeOf<arrayUnion>();
      const std::vector<Any>& elems = is_union ? static_cast<const arrayUnion*>(v)->elems
                                               : static_cast<const arrayRemove*>(v)->elems;
      auto values = EncodeElements(elems);
      if (!values.ok()) {
        err = values.error();
        return;
      }
      auto ft = std::make_shared<dd::DocumentTransform_FieldTransform>();
      ft->FieldPath = path.toServiceFieldPath();
      if (is_union) {
        ft->TransformType = dd::DocumentTransform_FieldTransform_AppendMissingElements{*values};
      } else {
        ft->TransformType = dd::DocumentTransform_FieldTransform_RemoveAllFromArray{*values};
      }
      out.push_back(std::move(ft));
    } else if (v != nullptr && vt == TypeOf<transform>()) {
      const transform& tr = *static_cast<const transform*>(v);
      // A transform built with an error carries that error here, and it fails the whole
      // extraction.
      if (tr.err) {
        err = tr.err;
        return;
      }
      // The shared prepared transform is copied, so setting FieldPath never changes the caller's
      // transform.
      auto ft = std::make_shared<dd::DocumentTransform_FieldTransform>(*tr.t);
      ft->FieldPath = path.toServiceFieldPath();
      out.push_back(std::move(ft));
    } else {
      // The original entry is passed, not the unwrapped one, because extractTransforms unwraps Any
      // slots itself.
      auto inner = extractTransforms(entry, t->elem(), path);
      if (!inner.ok()) {
        err = inner.error();
        return;
      }
      out.insert(out.end(), inner->begin(), inner->end());
    }
  });
  if (err) return err;
  return out;
}

base::Result<FieldTransforms> extractTransformsFromStruct(const void* p, const Type* t,
                                                          const FieldPath& prefix) {
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<const fields::List> list, fieldCache().Fields(t));
  FieldTransforms out;
  const Type* time_type = TypeOf<dd::Timestamp>();
  for (const fields::Field& f : *list) {
    FieldPath path = prefix.with(f.Name);
    auto [fp, ft] = fields::FieldByIndex(Mutable(p), t, f.Index, false);
    if (fp == nullptr) continue;
    if (f.Options<tagOptions>().serverTimestamp) {
      // A serverTimestamp field must be exactly a Timestamp or a pointer to one; any other type is
      // refused.
      bool is_time = ft == time_type;
      bool is_time_pointer = ft->kind() == Kind::kPointer && ft->elem() == time_type;
      if (!is_time && !is_time_pointer) {
        return base::Errorf(
            "docstore: field %s of struct %s with serverTimestamp tag must be of type time.Time "
            "or *time.Time",
            f.Name, t->name());
      }
      const void* tp = is_time ? fp : ft->ops().deref(fp);
      // A null pointer or a zero time asks the server for the time. A set time sends no transform,
      // and structToDataValue drops its value too.
      if (tp == nullptr || time_type->IsZeroValue(tp)) out.push_back(ServerTimeTransform(path));
      continue;
    }
    KIV_ASSIGN_OR_RETURN(FieldTransforms inner, extractTransforms(fp, ft, path));
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

base::Error NoField(const std::string& key, const void* v, const Type* t) {
  return base::Errorf("docstore: no field %q for value %s", key, formatValue(v, t, true));
}

// The value under key inside v, exactly named.
base::Result<std::pair<const void*, const Type*>> getAtField(const void* v, const Type* t,
                                                             const std::string& key) {
  // Pointers and Any slots are followed. A null pointer or an empty slot fails with the no-field
  // error for the key.
  if (v != nullptr && t->kind() == Kind::kPointer) {
    if (t->ops().is_null(v)) return NoField(key, v, t);
    return getAtField(t->ops().deref(v), t->elem(), key);
  }
  if (v != nullptr && t->kind() == Kind::kAny) {
    auto [hv, ht] = Held(v, t);
    if (hv == nullptr) return NoField(key, v, t);
    return getAtField(hv, ht, key);
  }
  // The map lookup scans every entry for an exact key match. A missing key falls through to the
  // final error.
  if (v != nullptr && t->kind() == Kind::kMap && t->key()->kind() == Kind::kString) {
    const void* found = nullptr;
    t->ops().for_each(v, [&](const std::string& k, const void* e) {
      if (k == key) found = e;
    });
    if (found != nullptr) return std::pair<const void*, const Type*>{found, t->elem()};
  }
  if (v != nullptr && t->kind() == Kind::kStruct) {
    // Struct fields are matched by their encoded names from fieldMap. A field inside an absent
    // embedded record counts as missing.
    KIV_ASSIGN_OR_RETURN(std::shared_ptr<const FieldMap> fm, fieldMap(t));
    auto it = fm->find(key);
    if (it != fm->end()) {
      auto [fp, ft] = fields::FieldByIndex(Mutable(v), t, it->second.Index, false);
      if (fp != nullptr) return std::pair<const void*, const Type*>{fp, ft};
    }
  }
  return NoField(key, v, t);
}

}  // namespace

base::Result<fields::ParsedTag> parseTag(std::string_view tag) {
  // Only omitempty, omitzero and serverTimestamp are known. Any other option fails the whole tag,
  // so a misspelled option surfaces when the field list is built.
  auto std_tag = fields::ParseStandardTag("docstore", tag);
  if (!std_tag.ok()) return base::Errorf("docstore: %w", std_tag.error());
  tagOptions opts;
  for (const std::string& o : std_tag->options) {
    if (o == "omitempty") {
      opts.omitEmpty = true;
    } else if (o == "omitzero") {
      opts.omitZero = true;
    } else if (o == "serverTimestamp") {
      opts.serverTimestamp = true;
    } else {
      return base::Errorf("docstore: unknown tag option: %q", o);
    }
  }
  return fields::ParsedTag{std_tag->name, std_tag->keep, opts};
}

// Timestamp is the only leaf type given to the field cache, so it stays one value instead of being
// split into a record of fields.
bool isLeafType(const Type* t) { return t == TypeOf<dd::Timestamp>(); }

fields::Cache& fieldCache() {
  // The cache is allocated once and never freed, so it stays usable through static destruction.
  static fields::Cache* cache = new fields::Cache(&parseTag, nullptr, &isLeafType);
  return *cache;
}

const std::shared_ptr<dd::Value>& nullValue() {
  // Every call returns the same shared null Value, and callers must not change it.
  static const std::shared_ptr<dd::Value>* null =
      new std::shared_ptr<dd::Value>(dd::NewNullValue());
  return *null;
}

base::Result<EncodedValue> toDataValue(const void* p, const Type* t) {
  // Steps run in a fixed order: unwrap Any slots (an empty one is null), refuse bare sentinels,
  // then match special types exactly before the kind switch. That exact-type check matters because
  // Timestamp is a struct and DocumentRef has no supported kind.
  std::tie(p, t) = Held(p, t);
  if (p == nullptr) return EncodedValue{nullValue(), false};
  if (t == TypeOf<sentinel>()) {
    const sentinel& s = *static_cast<const sentinel*>(p);
    // Delete is meaningful only in updates. ServerTimestamp is accepted only as a map entry, where
    // mapToDataValue catches it before it reaches this point.
    if (s == Delete) return base::New("docstore: cannot use Delete in value");
    if (s == ServerTimestamp) return base::New("docstore: must use ServerTimestamp as a map value");
  }
  if (t == TypeOf<dd::Bytes>()) {
    return EncodedValue{dd::NewBytesValue(*static_cast<const dd::Bytes*>(p)), false};
  }
  if (t == TypeOf<dd::Timestamp>()) {
    return EncodedValue{dd::NewTimestampValue(*static_cast<const dd::Timestamp*>(p)), false};
  }
  if (t == TypeOf<DocumentRef>()) {
    const DocumentRef& ref = *static_cast<const DocumentRef*>(p);
    if (!ref) return EncodedValue{nullValue(), false};
    return EncodedValue{dd::NewReferenceValue(ref.Path()), false};
  }
  if (t == TypeOf<arrayUnion>())
    return base::New("docstore: ArrayUnion may not be used in structs");
  if (t == TypeOf<arrayRemove>()) {
    return base::New("docstore: ArrayRemove may not be used in structs");
  }
  const fields::TypeOps& ops = t->ops();
  switch (t->kind()) {
    case Kind::kBool:
      return EncodedValue{dd::NewBooleanValue(ops.get_bool(p)), false};
    case Kind::kInt:
      return EncodedValue{dd::NewIntegerValue(ops.get_int(p)), false};
    case Kind::kUint:
      // Unsigned values are kept only up to 32 bits. A 32-bit one is encoded, but a 64-bit one
      // fails with the cannot-convert error.
      if (t->bits() > 32) return CannotConvert(t);
      return EncodedValue{dd::NewUnsignedValue(ops.get_uint(p)), false};
    case Kind::kFloat:
      return EncodedValue{dd::NewDoubleValue(ops.get_float(p)), false};
    case Kind::kString:
      return EncodedValue{dd::NewStringValue(*ops.get_string(p)), false};
    case Kind::kArray:
      return arrayToDataValue(p, t);
    case Kind::kList:
      // Only a list can be null; a fixed array always has its elements.
      if (ops.is_null(p)) return EncodedValue{nullValue(), false};
      return arrayToDataValue(p, t);
    case Kind::kMap:
      return mapToDataValue(p, t);
    case Kind::kStruct:
      return structToDataValue(p, t);
    case Kind::kPointer:
      if (ops.is_null(p)) return EncodedValue{nullValue(), false};
      return toDataValue(ops.deref(p), t->elem());
    // Held has already removed kAny, so kAny and kUnsupported both end in CannotConvert.
    case Kind::kAny:  // resolved above
    case Kind::kUnsupported:
      break;
  }
  return CannotConvert(t);
}

base::Result<FieldTransforms> extractTransforms(const void* p, const Type* t,
                                                const FieldPath& prefix) {
  std::tie(p, t) = Held(p, t);
  if (p == nullptr) return FieldTransforms();
  // Only pointers, maps and structs are searched. Arrays, lists and scalars never yield
  // transforms, which is why arrayToDataValue refuses them inside elements.
  switch (t->kind()) {
    case Kind::kPointer:
      if (t->ops().is_null(p)) return FieldTransforms();
      return extractTransforms(t->ops().deref(p), t->elem(), prefix);
    case Kind::kMap:
      return extractTransformsFromMap(p, t, prefix);
    case Kind::kStruct:
      return extractTransformsFromStruct(p, t, prefix);
    default:
      return FieldTransforms();
  }
}

base::Result<ProtoDocument> toProtoDocument(const void* x, const Type* t) {
  // Null contents are refused. The fields and the transforms are then drawn from the same value,
  // starting from an empty prefix.
  if (Held(x, t).first == nullptr) return base::New("docstore: nil document contents");
  KIV_ASSIGN_OR_RETURN(EncodedValue e, toDataValue(x, t));
  KIV_ASSIGN_OR_RETURN(FieldTransforms transforms, extractTransforms(x, t, FieldPath()));
  auto doc = std::make_shared<dd::Document>();
  // A value that encodes to nothing, such as a struct whose only field is serverTimestamp, gives a
  // document with no fields plus its transforms. A value that is not a map (an int, for example)
  // fails.
  if (e.value != nullptr) {
    std::shared_ptr<dd::MapValue> m = dd::GetMapValue(e.value);
    if (m == nullptr) {
      return base::Errorf("docstore: cannot convert value of type %s into a map", typeNameOf(x, t));
    }
    doc->Fields = m->Fields;
  }
  return ProtoDocument{std::move(doc), std::move(transforms)};
}

bool isEmptyValue(const void* v, const Type* t) {
  // A struct is empty only when it is a zero Timestamp; every other struct is never empty. An
  // absent DocumentRef counts as empty.
  if (v == nullptr) return true;
  const fields::TypeOps& ops = t->ops();
  switch (t->kind()) {
    case Kind::kBool:
      return !ops.get_bool(v);
    case Kind::kInt:
      return ops.get_int(v) == 0;
    case Kind::kUint:
      return ops.get_uint(v) == 0;
    case Kind::kFloat:
      return ops.get_float(v) == 0;
    case Kind::kString:
      return ops.get_string(v)->empty();
    case Kind::kArray:
    case Kind::kList:
    case Kind::kMap:
      return ops.len(v) == 0;
    case Kind::kPointer:
      return ops.is_null(v);
    case Kind::kAny:
      return !static_cast<const Any*>(v)->has_value();
    case Kind::kStruct:
      return t == TypeOf<dd::Timestamp>() && t->IsZeroValue(v);
    case Kind::kUnsupported:
      return t == TypeOf<DocumentRef>() && !*static_cast<const DocumentRef*>(v);
  }
  return false;
}

bool isZeroValue(const void* v, const Type* t) {
  if (v == nullptr) return true;
  // A type's own IsZero comes first. For a pointer to such a type, the check runs on the pointee,
  // and a null pointer counts as zero. Otherwise the generic zero check decides.
  if (t->HasIsZero()) return t->CallIsZero(v);
  if (t->kind() == Kind::kPointer && t->elem()->HasIsZero()) {
    const void* e = t->ops().deref(v);
    return e == nullptr || t->elem()->CallIsZero(e);
  }
  return t->IsZeroValue(v);
}

base::Result<Any> getAtPath(const void* v, const Type* t, const FieldPath& fp) {
  // The path is resolved one key at a time, and any missing step ends with that step's error. A
  // path ending on an empty slot gives an empty Any.
  for (const std::string& key : fp) {
    KIV_ASSIGN_OR_RETURN(std::tie(v, t), getAtField(v, t, key));
  }
  std::tie(v, t) = Held(v, t);
  if (v == nullptr) return Any();
  return Any::FromAddress(v, t);
}

base::Result<std::shared_ptr<const FieldMap>> fieldMap(const Type* t) {
  struct Entry {
    std::shared_ptr<const FieldMap> fields;
    base::Error err;
  };
  // Results are cached per Type*, and errors are cached too, so a failing type fails the same way
  // on every call.
  static std::shared_mutex mu;
  static auto* cache = new std::map<const Type*, Entry>();
  {
    std::shared_lock lock(mu);
    auto it = cache->find(t);
    if (it != cache->end()) {
      if (it->second.err) return it->second.err;
      return it->second.fields;
    }
  }
  // A miss builds its entry with no lock held. Two threads can both build one at once; the later
  // store replaces the earlier.
  Entry entry;
  auto list = fieldCache().Fields(t);
  if (!list.ok()) {
    entry.err = list.error();
  } else {
    auto m = std::make_shared<FieldMap>();
    // emplace keeps the first field when two share a name.
    for (const fields::Field& f : **list) m->emplace(f.Name, f);
    entry.fields = std::move(m);
  }
  {
    std::unique_lock lock(mu);
    (*cache)[t] = entry;
  }
  if (entry.err) return entry.err;
  return entry.fields;
}

}  // namespace docstore
