// Record descriptions: how a record type tells the configuration decoder, the document-store
// codec, JSON binding and the validator about its fields.
//
// A record is described once, next to its definition, with Boost.Describe (members in declaration
// order) and one tag text per member in Go's struct-tag syntax:
//
//   struct Server {
//     int Port = 3000;
//     std::string Host;
//   };
//   BOOST_DESCRIBE_STRUCT(Server, (), (Port, Host))
//   KIV_FIELD_TAGS(Server, R"(koanf:"port" validate:"min=1")", R"(koanf:"host")")
//
// KIV_FIELD_TAGS must stand in the record's namespace (it is found by argument-dependent lookup)
// and list exactly one tag per described member, in the same order; a record without it has empty
// tags. Members are visited in declaration order with ForEachField.
//
// Thread safety: descriptions are compile-time constants; every function here is pure.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace fields {

// Go's reflect.StructTag.Lookup: the value of `key` in a tag such as `json:"a,omitempty" db:"b"`,
// unquoted; nullopt when the key is absent or the tag is malformed before it.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key);
// As LookupTag, "" when absent.
std::string GetTag(std::string_view tag, std::string_view key);

template <typename T>
inline constexpr bool kIsRecord = boost::describe::has_describe_members<T>::value;

// The described public members of T, in declaration order.
template <typename T>
using PublicMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

namespace internal_record {
struct NoTags {};
inline std::span<const std::string_view> KivFieldTags(const void*) { return {}; }
template <typename T>
std::span<const std::string_view> TagsFor() {
  return KivFieldTags(static_cast<const T*>(nullptr));
}
}  // namespace internal_record

// The tag texts of T's members, one per described member, or an empty span when T has none.
template <typename T>
std::span<const std::string_view> TagsOf() {
  return internal_record::TagsFor<T>();
}

// Calls f(name, tag, member) for every described public member of obj, in declaration order.
// `member` is a reference to the field (const when obj is const).
template <typename T, typename F>
void ForEachField(T& obj, F&& f) {
  using Record = std::remove_const_t<T>;
  const auto tags = TagsOf<Record>();
  size_t index = 0;
  boost::mp11::mp_for_each<PublicMembers<Record>>([&](auto d) {
    std::string_view tag = index < tags.size() ? tags[index] : std::string_view();
    f(std::string_view(d.name), tag, obj.*d.pointer);
    ++index;
  });
}

}  // namespace fields

// Declares the tag texts of a record's members; see the file comment.
#define KIV_FIELD_TAGS(Type, ...)                                                           \
  inline std::span<const std::string_view> KivFieldTags(const Type*) {                      \
    static constexpr std::string_view kTags[] = {__VA_ARGS__};                              \
    static_assert(std::size(kTags) ==                                                       \
                      boost::mp11::mp_size<::fields::PublicMembers<Type>>::value,           \
                  "KIV_FIELD_TAGS needs exactly one tag per described member of " #Type);   \
    return kTags;                                                                           \
  }
