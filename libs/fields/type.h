// Run-time type descriptors: what the document-store codec, the configuration decoder, JSON
// binding and the validator need to walk a value whose type they learn only at run time.
//
// TypeOf<T>() answers the one descriptor of T. A descriptor gives the type's kind and name, its
// element, key and length where it has them, the operations to read and change a value of that
// type through an untyped address, and, for records, the list of its fields.
//
// How C++ types map to kinds:
//   bool; signed integers and enums (kInt, by width); unsigned integers (kUint, by width);
//   float and double (kFloat); std::string (kString);
//   std::array<T, N> (kArray); std::vector<T> (kList, never absent) and
//   std::optional<std::vector<T>> (kList, absent when it holds nothing: the nullable list;
//   except std::optional<std::vector<uint8_t>>, a pointer to a byte list);
//   std::map<K, V> (kMap, never absent) and std::optional<std::map<K, V>> (kMap, nullable);
//   std::shared_ptr<T> and any other std::optional<T> (kPointer);
//   fields::Any (kAny, the generic slot);
//   records described with BOOST_DESCRIBE_STRUCT / BOOST_DESCRIBE_CLASS (kStruct);
//   std::chrono::time_point (kStruct without fields: an opaque record, usually a leaf type);
//   everything else (kUnsupported).
//
// Records. A record's fields are, in order: its described base classes, its described public
// members, then its described non-public members. A base class is an embedded record (its
// declared name is the base type's unqualified name; public bases are exported). A public member
// whose tag has the key `embed` (for example `embed:"" docstore:"..."`) is embedded too: that is
// how a record embeds another one by pointer (std::shared_ptr<T> or std::optional<T>) or embeds a
// non-record type; its declared name is the member's name. Public members are exported; others
// are not. Tags come from KIV_FIELD_TAGS (record.h) and hold every tag key of the member.
//
// Thread safety: descriptors are built on first use (thread-safe) and immutable afterwards; the
// operations are pure functions of the addresses they are given.
#pragma once

#include <cxxabi.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "libs/fields/record.h"

namespace fields {

class Type;
class Any;

enum class Kind {
  kUnsupported,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kArray,
  kList,
  kMap,
  kPointer,
  kStruct,
  kAny
};

// One field of a record, as declared.
struct StructField {
  std::string name;             // declared name
  const Type* type;             // declared type
  std::string_view tag;         // the whole tag text (every key)
  bool embedded;                // a base class, or a member tagged `embed`
  bool exported;                // a public base or member
  void* (*addr)(void* record);  // the field's address inside the record
};

// Owned storage for one value of some type (see Type::New).
using Owned = std::unique_ptr<void, void (*)(void*)>;

// The operations of one type on untyped addresses. Only those of the type's kind are set.
struct TypeOps {
  // kBool / kInt / kUint / kFloat / kString
  bool (*get_bool)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  const std::string* (*get_string)(const void*) = nullptr;
  void (*set_string)(void*, std::string) = nullptr;
  // kList / kMap / kPointer: absent (always false for the non-nullable list and map)
  bool (*is_null)(const void*) = nullptr;
  // kList / kMap / kPointer: make absent (empty for the non-nullable list and map)
  void (*set_null)(void*) = nullptr;
  // kList / kArray / kMap: element count (0 when absent)
  size_t (*len)(const void*) = nullptr;
  // kList / kArray: address of element i
  void* (*index)(void*, size_t) = nullptr;
  // kList: resize to n elements (new ones zero; present afterwards)
  void (*resize)(void*, size_t) = nullptr;
  // kMap (text keys only): make present and empty if absent; visit entries in key order; store a
  // value moved from `elem` (an address of the element type) under `key`
  void (*make_map)(void*) = nullptr;
  void (*for_each)(const void*,
                   const std::function<void(const std::string&, const void*)>&) = nullptr;
  void (*store)(void*, const std::string& key, void* elem) = nullptr;
  // kPointer: the pointed-to value (nullptr when absent); point at a new zero value
  void* (*deref)(const void*) = nullptr;
  void (*make)(void*) = nullptr;
};

class Type {
 public:
  Kind kind() const { return kind_; }
  // The type's name as messages print it.
  const std::string& name() const { return name_; }
  // kInt / kUint / kFloat: width in bits.
  int bits() const { return bits_; }
  // kList / kMap: whether the value can be absent (std::optional wrapper).
  bool nullable() const { return nullable_; }
  // kArray / kList / kMap / kPointer: element type; nullptr otherwise.
  const Type* elem() const { return elem_; }
  // kMap: key type.
  const Type* key() const { return key_; }
  // kArray: length.
  size_t len() const { return len_; }
  const TypeOps& ops() const { return ops_; }
  const std::type_info& id() const { return *id_; }

  // kStruct: the declared fields (see the file comment); empty for other kinds.
  const std::vector<StructField>& fields() const;

  // Whether a value equals the type's zero value member by member (numbers 0, floats by bit
  // pattern, false, empty text, absent lists, maps and pointers, empty Any, arrays and records
  // whose every element or field is zero; a non-nullable list or map is never zero).
  bool IsZeroValue(const void* v) const { return is_zero_(v); }
  // The type's own `bool IsZero() const`, when it declares one.
  bool HasIsZero() const { return is_zero_method_ != nullptr; }
  bool CallIsZero(const void* v) const { return is_zero_method_(v); }

  // A new zero value of this type.
  Owned New() const { return new_(); }
  // Sets the value at v to the type's zero value.
  void SetZero(void* v) const { set_zero_(v); }
  // A shared copy of the value at v.
  std::shared_ptr<void> Copy(const void* v) const { return copy_(v); }

  template <typename T>
  friend const Type* TypeOf();

 private:
  Type() = default;
  Kind kind_ = Kind::kUnsupported;
  std::string name_;
  int bits_ = 0;
  bool nullable_ = false;
  const Type* elem_ = nullptr;
  const Type* key_ = nullptr;
  size_t len_ = 0;
  TypeOps ops_;
  const std::type_info* id_ = nullptr;
  bool (*is_zero_)(const void*) = nullptr;
  bool (*is_zero_method_)(const void*) = nullptr;
  Owned (*new_)() = nullptr;
  void (*set_zero_)(void*) = nullptr;
  std::shared_ptr<void> (*copy_)(const void*) = nullptr;
  std::vector<StructField> (*build_fields_)() = nullptr;
  mutable std::once_flag fields_once_;
  mutable std::vector<StructField> fields_;
};

template <typename T>
const Type* TypeOf();

// The address of the field at `index` (a path of positions through embedded records) inside the
// record at `record` of type `t`, and the field's type. An embedded pointer on the way that is
// absent gives nullptr, or, with `allocate`, is first pointed at a new zero value.
std::pair<void*, const Type*> FieldByIndex(void* record, const Type* t,
                                           const std::vector<int>& index, bool allocate);

// ---- the generic slot ----

// A slot that holds a value of any type, or nothing (Go's interface{}). Copies share the held
// value, which is never changed through the slot; a held pointer's target may be.
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}                       // NOLINT: the empty slot
  Any(const char* s) : Any(std::string(s)) {}  // NOLINT: text
  template <
      typename T, typename D = std::decay_t<T>,
      typename = std::enable_if_t<!std::is_same_v<D, Any> && !std::is_same_v<D, Owned> &&
                                  !std::is_same_v<D, const char*> && !std::is_same_v<D, char*>>>
  Any(T&& v)  // NOLINT: implicit, like assigning to an interface
      : type_(TypeOf<D>()), value_(std::make_shared<D>(std::forward<T>(v))) {}
  // Holds a copy of the value of type t at v.
  static Any FromAddress(const void* v, const Type* t) {
    Any a;
    a.type_ = t;
    a.value_ = t->Copy(v);
    return a;
  }

  bool has_value() const { return type_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The held value's type, or nullptr for the empty slot.
  const Type* type() const { return type_; }
  // The held value's address, or nullptr.
  const void* data() const { return value_.get(); }
  // The held value when it is exactly of type T, else nullptr.
  template <typename T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  const Type* type_ = nullptr;
  std::shared_ptr<void> value_;
};

// ---- implementation details ----

namespace internal_type {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsTimePoint : std::false_type {};
template <typename C, typename D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};

template <typename T, typename = void>
struct HasIsZero : std::false_type {};
template <typename T>
struct HasIsZero<T, std::void_t<decltype(bool(std::declval<const T&>().IsZero()))>>
    : std::true_type {};

// The list and map of an optional wrapper, or the value itself.
template <typename T>
struct Unwrap {
  using type = T;
  static constexpr bool nullable = false;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool nullable = true;
};

template <typename T>
struct IsBoolVector : std::false_type {};
template <typename A>
struct IsBoolVector<std::vector<bool, A>> : std::true_type {};

template <typename T>
constexpr bool kIsNullableContainer =
    IsOptional<T>::value &&
    (IsMap<typename Unwrap<T>::type>::value ||
     (IsVector<typename Unwrap<T>::type>::value && !IsBoolVector<typename Unwrap<T>::type>::value &&
      !std::is_same_v<typename Unwrap<T>::type, std::vector<uint8_t>>));

template <typename T>
constexpr Kind KindOf() {
  using U = typename Unwrap<T>::type;
  if constexpr (std::is_same_v<T, bool>)
    return Kind::kBool;
  else if constexpr (std::is_enum_v<T>)
    return std::is_signed_v<std::underlying_type_t<T>> ? Kind::kInt : Kind::kUint;
  else if constexpr (std::is_integral_v<T>)
    return std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
  else if constexpr (std::is_floating_point_v<T>)
    return Kind::kFloat;
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::kString;
  else if constexpr (std::is_same_v<T, Any>)
    return Kind::kAny;
  else if constexpr (IsArray<T>::value)
    return Kind::kArray;
  else if constexpr (IsVector<U>::value && (!IsOptional<T>::value || kIsNullableContainer<T>)) {
    if constexpr (IsBoolVector<U>::value)
      return Kind::kUnsupported;
    else
      return Kind::kList;
  } else if constexpr (IsMap<U>::value && (!IsOptional<T>::value || kIsNullableContainer<T>))
    return Kind::kMap;
  else if constexpr (IsShared<T>::value || IsOptional<T>::value)
    return Kind::kPointer;
  else if constexpr (kIsRecord<T> || IsTimePoint<T>::value)
    return Kind::kStruct;
  else
    return Kind::kUnsupported;
}

template <typename T>
struct PointeeOf;
template <typename T>
struct PointeeOf<std::shared_ptr<T>> {
  using type = T;
};
template <typename T>
struct PointeeOf<std::optional<T>> {
  using type = T;
};

std::string Demangle(const char* mangled);
std::string UnqualifiedName(const std::string& name);

template <typename T>
std::string NameOf() {
  using U = typename Unwrap<T>::type;
  constexpr Kind k = KindOf<T>();
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr ((k == Kind::kInt || k == Kind::kUint || k == Kind::kFloat) &&
                     !std::is_enum_v<T>) {
    const char* base = k == Kind::kInt ? "int" : k == Kind::kUint ? "uint" : "float";
    return base + std::to_string(sizeof(T) * 8);
  } else if constexpr (k == Kind::kString)
    return "string";
  else if constexpr (k == Kind::kAny)
    return "interface {}";
  else if constexpr (std::is_same_v<T, std::chrono::sys_time<std::chrono::nanoseconds>>)
    return "time.Time";
  else if constexpr (k == Kind::kArray)
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" +
           TypeOf<typename T::value_type>()->name();
  else if constexpr (k == Kind::kList)
    return "[]" + TypeOf<typename U::value_type>()->name();
  else if constexpr (k == Kind::kMap)
    return "map[" + TypeOf<typename U::key_type>()->name() + "]" +
           TypeOf<typename U::mapped_type>()->name();
  else if constexpr (k == Kind::kPointer)
    return "*" + TypeOf<typename PointeeOf<T>::type>()->name();
  else
    return Demangle(typeid(T).name());
}

template <typename T>
bool IsZero(const T& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::kFloat) {
    T zero{};
    return std::memcmp(&v, &zero, sizeof(T)) == 0;
  } else if constexpr (k == Kind::kBool || k == Kind::kInt || k == Kind::kUint) {
    return v == T{};
  } else if constexpr (k == Kind::kString) {
    return v.empty();
  } else if constexpr (k == Kind::kAny) {
    return !v.has_value();
  } else if constexpr (k == Kind::kArray) {
    for (const auto& e : v)
      if (!IsZero(e)) return false;
    return true;
  } else if constexpr (k == Kind::kList || k == Kind::kMap) {
    if constexpr (IsOptional<T>::value)
      return !v.has_value();
    else
      return false;
  } else if constexpr (k == Kind::kPointer) {
    if constexpr (IsOptional<T>::value)
      return !v.has_value();
    else
      return v == nullptr;
  } else if constexpr (IsTimePoint<T>::value) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (k == Kind::kStruct) {
    bool zero = true;
    boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_any_access>>(
        [&](auto d) {
          using B = typename decltype(d)::type;
          zero = zero && IsZero((const B&)v);  // NOLINT: reaches non-public bases
        });
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>(
        [&](auto d) { zero = zero && IsZero(v.*d.pointer); });
    return zero;
  } else if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <typename T>
std::vector<StructField> BuildFields() {
  std::vector<StructField> out;
  namespace bd = boost::describe;
  boost::mp11::mp_for_each<bd::describe_bases<T, bd::mod_any_access>>([&](auto d) {
    using B = typename decltype(d)::type;
    out.push_back(
        StructField{UnqualifiedName(TypeOf<B>()->name()),
                    TypeOf<B>(),
                    {},
                    true,
                    (d.modifiers & bd::mod_public) != 0,
                    // A C-style cast reaches non-public bases too (unexported embedding).
                    [](void* p) -> void* { return (B*)(static_cast<T*>(p)); }});  // NOLINT
  });
  const auto tags = TagsOf<T>();
  size_t i = 0;
  boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_public>>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    std::string_view tag = i < tags.size() ? tags[i] : std::string_view();
    ++i;
    out.push_back(StructField{D::name, TypeOf<M>(), tag, LookupTag(tag, "embed").has_value(), true,
                              [](void* p) -> void* { return &(static_cast<T*>(p)->*D::pointer); }});
  });
  boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_protected | bd::mod_private>>(
      [&](auto d) {
        using D = decltype(d);
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
        out.push_back(StructField{D::name, TypeOf<M>(), {}, false, false, [](void* p) -> void* {
                                    return &(static_cast<T*>(p)->*D::pointer);
                                  }});
      });
  return out;
}

template <typename T>
void FillOps(TypeOps& ops) {
  using U = typename Unwrap<T>::type;
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::kBool) {
    ops.get_bool = [](const void* p) { return *static_cast<const T*>(p); };
    ops.set_bool = [](void* p, bool v) { *static_cast<T*>(p) = v; };
  } else if constexpr (k == Kind::kInt) {
    ops.get_int = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
    ops.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (k == Kind::kUint) {
    ops.get_uint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
    ops.set_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (k == Kind::kFloat) {
    ops.get_float = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
    ops.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (k == Kind::kString) {
    ops.get_string = [](const void* p) { return static_cast<const std::string*>(p); };
    ops.set_string = [](void* p, std::string v) { *static_cast<std::string*>(p) = std::move(v); };
  } else if constexpr (k == Kind::kArray) {
    ops.len = [](const void*) { return std::tuple_size_v<T>; };
    ops.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (k == Kind::kList || k == Kind::kMap) {
    constexpr bool kNullable = IsOptional<T>::value;
    // The container itself, nullptr when absent.
    static constexpr auto container = [](const void* p) -> U* {
      T* t = const_cast<T*>(static_cast<const T*>(p));
      if constexpr (kNullable)
        return t->has_value() ? &**t : nullptr;
      else
        return t;
    };
    ops.is_null = [](const void* p) { return container(p) == nullptr; };
    ops.set_null = [](void* p) {
      if constexpr (kNullable)
        static_cast<T*>(p)->reset();
      else
        static_cast<T*>(p)->clear();
    };
    ops.len = [](const void* p) -> size_t {
      U* c = container(p);
      return c ? c->size() : 0;
    };
    if constexpr (k == Kind::kList) {
      ops.index = [](void* p, size_t i) -> void* { return &(*container(p))[i]; };
      ops.resize = [](void* p, size_t n) {
        T* t = static_cast<T*>(p);
        if constexpr (kNullable) {
          if (!t->has_value()) t->emplace();
          (*t)->resize(n);
        } else
          t->resize(n);
      };
    } else if constexpr (std::is_same_v<typename U::key_type, std::string>) {
      using V = typename U::mapped_type;
      ops.make_map = [](void* p) {
        if constexpr (kNullable) {
          T* t = static_cast<T*>(p);
          if (!t->has_value()) t->emplace();
        }
      };
      ops.for_each = [](const void* p,
                        const std::function<void(const std::string&, const void*)>& f) {
        if (U* c = container(p))
          for (const auto& [key, value] : *c) f(key, &value);
      };
      ops.store = [](void* p, const std::string& key, void* elem) {
        (*container(p))[key] = std::move(*static_cast<V*>(elem));
      };
    }
  } else if constexpr (k == Kind::kPointer) {
    using E = typename PointeeOf<T>::type;
    ops.is_null = [](const void* p) { return !static_cast<bool>(*static_cast<const T*>(p)); };
    ops.set_null = [](void* p) { static_cast<T*>(p)->reset(); };
    ops.deref = [](const void* p) -> void* {
      const T& t = *static_cast<const T*>(p);
      if (!t) return nullptr;
      return const_cast<E*>(&*t);
    };
    ops.make = [](void* p) {
      if constexpr (IsOptional<T>::value)
        static_cast<T*>(p)->emplace();
      else
        *static_cast<T*>(p) = std::make_shared<E>();
    };
  }
}

template <typename T>
const Type* ElemOf() {
  using U = typename Unwrap<T>::type;
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::kArray)
    return TypeOf<typename T::value_type>();
  else if constexpr (k == Kind::kList)
    return TypeOf<typename U::value_type>();
  else if constexpr (k == Kind::kMap)
    return TypeOf<typename U::mapped_type>();
  else if constexpr (k == Kind::kPointer)
    return TypeOf<typename PointeeOf<T>::type>();
  else
    return nullptr;
}

}  // namespace internal_type

template <typename T>
const Type* TypeOf() {
  static_assert(std::is_same_v<T, std::remove_cvref_t<T>>, "TypeOf of a plain type");
  static const Type* const type = [] {
    auto* t = new Type();  // lives for the whole process
    using namespace internal_type;
    constexpr Kind k = KindOf<T>();
    t->kind_ = k;
    t->id_ = &typeid(T);
    if constexpr (k == Kind::kInt || k == Kind::kUint || k == Kind::kFloat)
      t->bits_ = sizeof(T) * 8;
    if constexpr (k == Kind::kList || k == Kind::kMap) t->nullable_ = IsOptional<T>::value;
    if constexpr (k == Kind::kArray) t->len_ = std::tuple_size_v<T>;
    t->elem_ = ElemOf<T>();
    if constexpr (k == Kind::kMap) t->key_ = TypeOf<typename Unwrap<T>::type::key_type>();
    FillOps<T>(t->ops_);
    t->is_zero_ = [](const void* p) { return IsZero(*static_cast<const T*>(p)); };
    if constexpr (HasIsZero<T>::value) {
      t->is_zero_method_ = [](const void* p) { return bool(static_cast<const T*>(p)->IsZero()); };
    }
    if constexpr (std::is_default_constructible_v<T>) {
      t->new_ = [] { return Owned(new T(), [](void* p) { delete static_cast<T*>(p); }); };
      if constexpr (std::is_move_assignable_v<T>) {
        t->set_zero_ = [](void* p) { *static_cast<T*>(p) = T(); };
      }
    }
    if constexpr (std::is_copy_constructible_v<T>) {
      t->copy_ = [](const void* p) -> std::shared_ptr<void> {
        return std::make_shared<T>(*static_cast<const T*>(p));
      };
    }
    if constexpr (k == Kind::kStruct && kIsRecord<T>) t->build_fields_ = &BuildFields<T>;
    t->name_ = NameOf<T>();
    return t;
  }();
  return type;
}

}  // namespace fields
