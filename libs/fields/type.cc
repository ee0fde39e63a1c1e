/*
 * Builds record field lists lazily and resolves index paths to field addresses, with name helpers
 * used when descriptors are made.
 */
#include "libs/fields/type.h"

namespace fields {

const std::vector<StructField>& Type::fields() const {
  // call_once lets the first caller build the list while concurrent callers wait; a type without a
  // builder keeps an empty list.
  std::call_once(fields_once_, [this] {
    if (build_fields_ != nullptr) fields_ = build_fields_();
  });
  return fields_;
}

std::pair<void*, const Type*> FieldByIndex(void* record, const Type* t,
                                           const std::vector<int>& index, bool allocate) {
  void* p = record;
  for (size_t i = 0; i < index.size(); ++i) {
    const StructField& f = t->fields()[index[i]];
    p = f.addr(p);
    t = f.type;
    // The last step stops here, so a pointer field at the end is answered as itself, not
    // dereferenced.
    if (i + 1 == index.size()) break;
    // Passing through an embedded record held by pointer.
    if (t->kind() == Kind::kPointer) {
      if (t->ops().is_null(p)) {
        if (!allocate) return {nullptr, nullptr};
        t->ops().make(p);
      }
      p = t->ops().deref(p);
      t = t->elem();
    }
  }
  return {p, t};
}

namespace internal_type {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && out != nullptr ? out : mangled;
  std::free(out);
  static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (size_t at = name.find(kAnonymous); at != std::string::npos; at = name.find(kAnonymous)) {
    name.erase(at, kAnonymous.size());
  }
  return name;
}

std::string UnqualifiedName(const std::string& name) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // Only a "::" outside template brackets moves the start, so "ns::Outer<a::B>" gives
    // "Outer<a::B>".
    if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

}  // namespace internal_type
}  // namespace fields
