/*
 * Renders the trace wrappers as compact JSON. Dictionaries and lists hand each value to
 * AppendTraceJson or AppendJsonString. RenderDictionary writes "<redacted>" in place of the value
 * under a top-level "credentials" key. A value that AppendTraceJson refuses makes the whole text
 * empty rather than partial.
 */
#include "orvane/internal/bolt/trace.h"

#include "orvane/internal/bolt/trace_json.h"

namespace orvane::bolt {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Renders a map whose values render through `value`, hiding the top-level credentials.
template <typename M, typename RenderValue>
std::string RenderDictionary(const M& m, const RenderValue& value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(k, &out);
    out.push_back(':');
    // The credential value is never given to the renderer, so even a value it would refuse still
    // renders as the redacted text.
    if (k == "credentials") {
      AppendJsonString(kRedacted, &out);
    } else if (!value(v, &out)) {
      // Returns empty rather than the partly built text.
      return {};
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string loggableDictionary::String() const {
  return RenderDictionary(
      m_, [](const dbtype::Value& v, std::string* out) { return AppendTraceJson(v, out); });
}

std::string loggableStringDictionary::String() const {
  return RenderDictionary(m_, [](const std::string& v, std::string* out) {
    AppendJsonString(v, out);
    return true;
  });
}

std::string loggableList::String() const {
  std::string out = "[";
  for (size_t i = 0; i < l_.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!AppendTraceJson(l_[i], &out)) return {};
  }
  out.push_back(']');
  return out;
}

std::string loggableStringList::String() const {
  // A null pointer gives the JSON literal null, while an empty vector gives [].
  if (l_ == nullptr) return "null";
  std::string out = "[";
  for (size_t i = 0; i < l_->size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString((*l_)[i], &out);
  }
  out.push_back(']');
  return out;
}

std::string loggableFailure::String() const {
  std::string out = "{\"code\":";
  AppendJsonString(code_, &out);
  out.append(",\"message\":");
  AppendJsonString(message_, &out);
  out.push_back('}');
  return out;
}

}  // namespace orvane::bolt
