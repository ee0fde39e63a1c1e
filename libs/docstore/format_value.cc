// Text forms of application values for messages: the natural form (%v) and the form that shows
// the value's type (%#v).

#include <date/date.h>

#include "libs/base/strconv.h"
#include "libs/docstore/codec.h"
#include "libs/docstore/document_ref.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using fields::Kind;
using fields::Type;
using fields::TypeOf;

// Declared ahead because FormatStructBody and Format call each other.
void Format(std::string& out, const void* v, const Type* t, bool sharp, bool top);

// The natural form separates field values with spaces and omits names ("{t x}"). The sharp form
// writes "Name:value" pairs separated by ", ".
void FormatStructBody(std::string& out, const void* v, const Type* t, bool sharp) {
  out.push_back('{');
  bool first = true;
  for (const fields::StructField& f : t->fields()) {
    if (!first) out += sharp ? ", " : " ";
    first = false;
    if (sharp) out += f.name + ":";
    // The field address helper takes a non-const pointer; the value is only read.
    Format(out, f.addr(const_cast<void*>(v)), f.type, sharp, false);
  }
  out.push_back('}');
}

// top is true for the value given to formatValue and stays true through the pointers and Any
// wrappers it leads to. It only changes how an empty Any prints.
void Format(std::string& out, const void* v, const Type* t, bool sharp, bool top) {
  if (v == nullptr || t == nullptr) {
    out += "<nil>";
    return;
  }
  const fields::TypeOps& ops = t->ops();
  // Timestamps and document references are matched by exact type before the kind switch, so they
  // never print as records.
  if (t == TypeOf<dd::Timestamp>()) {
    const auto& ts = *static_cast<const dd::Timestamp*>(v);
    std::string text = date::format("%F %T +0000 UTC", ts);
    out += sharp ? "time.Time{" + text + "}" : text;
    return;
  }
  if (t == TypeOf<DocumentRef>()) {
    const auto& ref = *static_cast<const DocumentRef*>(v);
    out += ref ? "&{" + ref.Path() + "}" : "<nil>";
    return;
  }
  switch (t->kind()) {
    case Kind::kBool:
      out += ops.get_bool(v) ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(ops.get_int(v));
      return;
    case Kind::kUint:
      out += std::to_string(ops.get_uint(v));
      return;
    case Kind::kFloat:
      out += base::FormatFloatV(ops.get_float(v));
      return;
    case Kind::kString:
      out += sharp ? base::Quote(*ops.get_string(v)) : *ops.get_string(v);
      return;
    case Kind::kArray:
    case Kind::kList: {
      // The sharp form prefixes the type name and prints a null list as Name(nil). A type without
      // is_null is never reported as null.
      if (sharp) {
        out += t->name();
        if (ops.is_null != nullptr && ops.is_null(v)) {
          out += "(nil)";
          return;
        }
      }
      out += sharp ? "{" : "[";
      for (size_t i = 0; i < ops.len(v); ++i) {
        if (i > 0) out += sharp ? ", " : " ";
        Format(out, ops.index(const_cast<void*>(v), i), t->elem(), sharp, false);
      }
      out += sharp ? "}" : "]";
      return;
    }
    case Kind::kMap: {
      // Maps with non-string keys leave the switch and print as just their type name, as
      // unsupported kinds do.
      if (t->key()->kind() != Kind::kString) break;
      if (sharp) {
        out += t->name();
        if (ops.is_null(v)) {
          out += "(nil)";
          return;
        }
      }
      out += sharp ? "{" : "map[";
      bool first = true;
      ops.for_each(v, [&](const std::string& key, const void* e) {
        if (!first) out += sharp ? ", " : " ";
        first = false;
        out += (sharp ? base::Quote(key) : key) + ":";
        Format(out, e, t->elem(), sharp, false);
      });
      out += sharp ? "}" : "]";
      return;
    }
    case Kind::kPointer:
      if (ops.is_null(v)) {
        out += sharp ? "(" + t->name() + ")(nil)" : "<nil>";
        return;
      }
      out.push_back('&');
      // A non-null pointer always prints "&" in both forms, and the pointee keeps the caller's top
      // flag.
      Format(out, ops.deref(v), t->elem(), sharp, top);
      return;
    case Kind::kStruct:
      if (sharp) out += t->name();
      FormatStructBody(out, v, t, sharp);
      return;
    case Kind::kAny: {
      const Any* a = static_cast<const Any*>(v);
      if (!a->has_value()) {
        // A nested empty Any prints as interface {}(nil) in the sharp form; at the top, or in the
        // natural form, it prints <nil>.
        out += sharp && !top ? "interface {}(nil)" : "<nil>";
        return;
      }
      Format(out, a->data(), a->type(), sharp, top);
      return;
    }
    case Kind::kUnsupported:
      break;
  }
  out += t->name();
}

}  // namespace

std::string formatValue(const void* v, const Type* t, bool go_syntax) {
  std::string out;
  Format(out, v, t, go_syntax, true);
  return out;
}

// Follows nested Any wrappers down to the held value's type. A null v stops the walk and returns
// the current type's name, and a null type gives "<nil>".
std::string typeNameOf(const void* v, const Type* t) {
  while (v != nullptr && t->kind() == Kind::kAny) {
    const Any* a = static_cast<const Any*>(v);
    v = a->data();
    t = a->type();
  }
  return t == nullptr ? "<nil>" : t->name();
}

}  // namespace docstore
