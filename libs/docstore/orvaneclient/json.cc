/*
 * Converts docstore values to and from compact JSON. AppendElement walks a value recursively and
 * appends its text to one string, stopping at the first unsupported kind or at excess depth.
 * ValueBuilder is the handler for boost::json's basic_parser. It keeps a stack of open arrays and
 * objects, the pending key and the text of the string or number being read, and places each
 * finished value into the innermost open container, or makes it the result when none is open.
 * unmarshalFromJSONs decodes each list entry this way and puts null, after a warning, in place of
 * entries that are not text or do not parse.
 */
#include "libs/docstore/orvaneclient/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <string_view>
#include <utility>

#include "libs/base/format.h"
#include "libs/base/strconv.h"
#include "libs/docstore/orvaneclient/from_value.h"
#include "libs/docstore/orvaneclient/log_value.h"
#include "libs/logger/logger.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using docstoredata::Value;

base::Error NotForJSON(std::string_view type) {
  return base::Errorf("orvaneclient: type %s is not supported for JSON encoding", type);
}

// `depth` rises by one per nested map or array, and the check runs before anything is written.
// Content more than kMaxValueDepth levels below the starting depth fails the whole value.
base::Error AppendElement(std::string& out, const Value* v, int depth) {
  if (depth > kMaxValueDepth) {
    return base::Errorf("orvaneclient: value nested deeper than %d levels", kMaxValueDepth);
  }
  // A null pointer writes "null", the same as monostate and NullValue.
  if (v == nullptr) {
    out += "null";
    return base::Error();
  }
  return std::visit(
      [&](const auto& x) -> base::Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> ||
                      std::is_same_v<T, docstoredata::Value_NullValue>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities have no JSON form, so they fail instead of writing text.
          if (!std::isfinite(x)) {
            return base::Errorf("json: unsupported value: %s", base::FormatFloat(x, 'g', -1));
          }
          // The shortest exponent form writes 1.0 as "1e+00". On reading, "1e+00" fails ParseInt
          // and parses as a double, so a whole double keeps its kind.
          out += base::FormatFloat(x, 'e', -1);
        } else if constexpr (std::is_same_v<T, std::string>) {
          logger::AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, docstoredata::Timestamp>) {
          return NotForJSON("docstoredata.Timestamp");
        } else if constexpr (std::is_same_v<T, docstoredata::Bytes>) {
          return NotForJSON("docstoredata.Bytes");
        } else if constexpr (std::is_same_v<T, docstoredata::ReferenceValue>) {
          return NotForJSON("docstoredata.ReferenceValue");
        } else if constexpr (std::is_same_v<T, std::shared_ptr<docstoredata::MapValue>>) {
          out += '{';
          bool first = true;
          if (x) {
            for (const auto& [key, entry] : x->Fields) {  // ascending byte order
              if (!first) out += ',';
              first = false;
              logger::AppendJSONString(out, key);
              out += ':';
              // The first error returns at once. The partly written `out` is dropped by
              // marshalToJSON.
              if (base::Error err = AppendElement(out, entry.get(), depth + 1)) return err;
            }
          }
          out += '}';
        } else {
          static_assert(std::is_same_v<T, std::shared_ptr<docstoredata::ArrayValue>>);
          out += '[';
          if (x) {
            for (size_t i = 0; i < x->Values.size(); ++i) {
              if (i > 0) out += ',';
              if (base::Error err = AppendElement(out, x->Values[i].get(), depth + 1)) return err;
            }
          }
          out += ']';
        }
        return base::Error();
      },
      v->Value);
}

// A JSON number from its text: an integer when it is a decimal that fits 64 signed bits, else a
// double when it parses as one, else the text itself.
std::shared_ptr<Value> convertNumber(const std::string& text) {
  // Order of tries: "42" becomes an integer; "2.5e+00" fails ParseInt and becomes a double; a
  // decimal beyond int64, such as 18446744073709551615, also falls to ParseFloat.
  if (std::optional<int64_t> i = base::ParseInt(text)) return docstoredata::NewIntegerValue(*i);
  if (std::optional<double> d = base::ParseFloat(text)) return docstoredata::NewDoubleValue(*d);
  return docstoredata::NewStringValue(text);
}

// Builds document values from the events of the JSON parser, keeping the text of every number.
class ValueBuilder {
 public:
  // basic_parser reads these static members as size limits; the largest size_t sets none.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::shared_ptr<Value> result;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    Open(docstoredata::NewArrayValue({}));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_object_begin(boost::system::error_code&) {
    Open(docstoredata::NewMapValue({}));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  // A string or key may arrive in parts. text_ and key_ collect them until the final event, so a
  // split string is added once, whole.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    Add(docstoredata::NewStringValue(std::exchange(text_, {})));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  // The key is only kept here. The next Add or Open consumes it and clears it.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The parsed number is ignored and only its text is used, so convertNumber alone decides the
  // kind, the same way for int64, uint64 and double events.
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Add(docstoredata::NewBooleanValue(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    Add(docstoredata::NewNullValue());
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    std::shared_ptr<Value> container;
    std::string key;  // the key under which the container goes into its parent object
  };

  bool Number(boost::json::string_view s) {
    text_.append(s.data(), s.size());
    Add(convertNumber(std::exchange(text_, {})));
    return true;
  }
  void Open(std::shared_ptr<Value> container) {
    // The frame takes the pending key, so key_ is empty for the first member of the new container.
    // The key is restored when the container closes.
    open_.push_back({std::move(container), std::exchange(key_, {})});
  }
  // Close restores the key under which the finished container belongs, then adds the container to
  // its parent like any other value.
  bool Close() {
    Frame done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(done.key);
    Add(std::move(done.container));
    return true;
  }
  void Add(std::shared_ptr<Value> v) {
    // With no open container, the value is the top-level one.
    if (open_.empty()) {
      result = std::move(v);
      return;
    }
    // Only maps and arrays are ever opened, so a parent that is not a map is an array.
    Value& parent = *open_.back().container;
    if (auto* map = std::get_if<std::shared_ptr<docstoredata::MapValue>>(&parent.Value)) {
      (*map)->Fields[std::exchange(key_, {})] = std::move(v);  // a repeated key: the last wins
    } else {
      std::get<std::shared_ptr<docstoredata::ArrayValue>>(parent.Value)
          ->Values.push_back(std::move(v));
    }
  }

  std::vector<Frame> open_;
  std::string text_;
  std::string key_;
};

base::Result<std::shared_ptr<Value>> unmarshalJSON(std::string_view text) {
  boost::json::parse_options options;
  // The same depth bound as the encoder uses, enforced by the parser.
  options.max_depth = kMaxValueDepth;
  boost::json::basic_parser<ValueBuilder> parser(options);
  boost::system::error_code ec;
  // With `more` false the whole text is one complete document. If fewer bytes were used, text
  // remains after the first value, and that is reported as extra_data.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return base::New(ec.message());
  return std::move(parser.handler().result);
}

}  // namespace

// A caller can pass a starting depth so that the limit covers the enclosing value too.
base::Result<std::string> marshalToJSON(const docstoredata::Value* element, int depth) {
  std::string out;
  if (base::Error err = AppendElement(out, element, depth)) return err;
  return out;
}

std::vector<std::shared_ptr<Value>> unmarshalFromJSONs(const dbtype::List& entries) {
  std::vector<std::shared_ptr<Value>> out;
  out.reserve(entries.size());
  for (const dbtype::Value& entry : entries) {
    // Entries that are not text become null, with a warning naming the value and its kind.
    const std::string* text = entry.Get<std::string>();
    if (text == nullptr) {
      logger::Default().Warn(
          "orvaneclient: unmarshalFromJSON: expected a string in the slice, got",
          {{"value", logValue(entry)}, {"type", std::string(dbtype::KindName(entry.kind()))}});
      out.push_back(docstoredata::NewNullValue());
      continue;
    }
    // A failed parse also becomes null, so the output always has one element per entry, in order.
    base::Result<std::shared_ptr<Value>> v = unmarshalJSON(*text);
    if (!v.ok()) {
      logger::Default().Warn("orvaneclient: unmarshalFromJSONs: failed to unmarshal JSON string",
                             {{"string", *text}, {"error", v.error()}});
      out.push_back(docstoredata::NewNullValue());
      continue;
    }
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace orvaneclient
