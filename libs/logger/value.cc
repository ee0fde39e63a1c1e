/*
 * Builds the heap-backed Value kinds and resolves LogValuers. Groups, generic values and valuers
 * are held by shared pointers to const data, so copying a Value shares its payload.
 */
#include "libs/logger/value.h"

#include "libs/logger/text.h"

namespace logger {

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.data_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::Any(std::string text, std::string json) {
  Value v;
  v.data_ = std::make_shared<const AnyData>(AnyData{std::move(text), std::move(json)});
  return v;
}

Value Value::Strings(const std::vector<std::string>& items) {
  std::string text = "[";
  std::string json = "[";
  // Builds both forms in one pass: {"a", "b c"} gives the text "[a b c]" and the JSON ["a","b c"].
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += ' ';
      json += ',';
    }
    text += items[i];
    AppendJSONString(json, items[i]);
  }
  text += ']';
  json += ']';
  return Any(std::move(text), std::move(json));
}

Value Value::Valuer(std::shared_ptr<const LogValuer> valuer) {
  Value v;
  v.data_ = std::move(valuer);
  return v;
}

// std::get throws std::bad_variant_access when the value holds another kind.
const std::vector<Attr>& Value::group() const { return *std::get<GroupData>(data_); }
const std::string& Value::any_text() const {
  return std::get<std::shared_ptr<const AnyData>>(data_)->text;
}
const std::string& Value::any_json() const {
  return std::get<std::shared_ptr<const AnyData>>(data_)->json;
}

Value Value::Resolve() const {
  constexpr int kMaxRounds = 100;
  Value v = *this;
  for (int i = 0; i < kMaxRounds; ++i) {
    if (v.kind() != Kind::kLogValuer) return v;
    const ValuerData& valuer = std::get<ValuerData>(v.data_);
    // A null valuer resolves to the nil value instead of being called.
    if (valuer == nullptr) return Value();
    v = valuer->LogValue();
  }
  // A value that resolved on the final round is still returned; only one that is still a valuer is
  // replaced by the error.
  if (v.kind() != Kind::kLogValuer) return v;
  return Value(base::New("LogValue called too many times"));
}

}  // namespace logger
