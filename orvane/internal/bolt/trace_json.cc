/*
 * Turns a dbtype::Value into the compact JSON of the protocol trace with one recursive switch on
 * its kind. AppendTraceJson hands maps, nodes, relationships, date-times and vectors to helpers,
 * and the map helper calls back into AppendTraceJson for each nested value. Every function appends
 * to the caller's one string and signals failure by returning false, which callers pass straight
 * up without undoing what was written. Failure comes from a non-finite float, a date-time outside
 * the years 0 to 9999, or a kind the switch does not list; serializeTrace turns any of them into
 * an empty string.
 */
#include "orvane/internal/bolt/trace_json.h"

#include <charconv>
#include <cmath>

#include "libs/base/base64.h"
#include "orvane/dbtype/graph.h"

namespace orvane::bolt {
namespace {

void AppendInt(int64_t i, std::string* out) {
  // Twenty-four bytes fit any int64_t in decimal (up to 19 digits and a sign), so to_chars cannot
  // run out of room here.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out->append(buf, res.ptr);
}

void AppendBase64(const dbtype::Bytes& b, std::string* out) {
  out->push_back('"');
  // The bytes are viewed as chars through a string_view; the test expects bytes 1, 2, 3, 4 to give
  // "AQIDBA==".
  out->append(base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  out->push_back('"');
}

// Writes `"key":`.
void Key(std::string_view key, std::string* out) {
  AppendJsonString(key, out);
  out->push_back(':');
}

void AppendStrings(const std::vector<std::string>& l, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJsonString(l[i], out);
  }
  out->push_back(']');
}

// Entries come out in the map's iteration order, so the test expects b then a to render as a then
// b. A nested "credentials" key is not hidden here.
bool AppendMap(const dbtype::Map& m, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out->push_back(',');
    first = false;
    Key(k, out);
    if (!AppendTraceJson(v, out)) return false;
  }
  out->push_back('}');
  return true;
}

bool AppendNode(const dbtype::Node& n, std::string* out) {
  out->append("{\"Id\":");
  AppendInt(n.Id, out);
  out->append(",\"ElementId\":");
  AppendJsonString(n.ElementId, out);
  out->append(",\"Labels\":");
  AppendStrings(n.Labels, out);
  out->append(",\"Props\":");
  // Properties can hold floats, so a node with a non-finite property fails as a whole.
  if (!AppendMap(n.Props, out)) return false;
  out->push_back('}');
  return true;
}

bool AppendRelationship(const dbtype::Relationship& r, std::string* out) {
  out->append("{\"Id\":");
  AppendInt(r.Id, out);
  out->append(",\"ElementId\":");
  AppendJsonString(r.ElementId, out);
  out->append(",\"StartId\":");
  AppendInt(r.StartId, out);
  out->append(",\"StartElementId\":");
  AppendJsonString(r.StartElementId, out);
  out->append(",\"EndId\":");
  AppendInt(r.EndId, out);
  out->append(",\"EndElementId\":");
  AppendJsonString(r.EndElementId, out);
  out->append(",\"Type\":");
  AppendJsonString(r.Type, out);
  out->append(",\"Props\":");
  if (!AppendMap(r.Props, out)) return false;
  out->push_back('}');
  return true;
}

// RFC 3339 with the fraction only as long as needed; false outside the years 0 to 9999.
bool AppendDateTime(const dbtype::DateTime& t, std::string* out) {
  // Civil gives the wall-clock fields in the value's own offset: the test's epoch instant with
  // offset -5400 comes out as 22:30 on the day before.
  const dbtype::CivilTime c = t.Civil();
  // With %04d, other years would print more digits or a minus sign, and RFC 3339 has no form for
  // them.
  if (c.year < 0 || c.year > 9999) return false;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d",
                        static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  out->append(buf, n);
  if (c.nanosecond != 0) {
    // Prints nine digits with leading zeros, then cuts trailing zeros: 500000000 shrinks from
    // .500000000 to .5, and 1 stays .000000001. The loop stops before the dot because the fraction
    // is not zero.
    n = std::snprintf(buf, sizeof buf, ".%09d", c.nanosecond);
    while (buf[n - 1] == '0') --n;
    out->append(buf, n);
  }
  // The offset is in seconds; zero is written as Z rather than +00:00.
  if (c.offset == 0) {
    out->append("Z\"");
  } else {
    // For -5400, abs is 5400, 5400 / 3600 gives hour 1 and (5400 / 60) % 60 gives minute 30, so
    // -01:30. Leftover seconds of an offset are dropped.
    const int32_t abs = std::abs(c.offset);
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d\"", c.offset < 0 ? '-' : '+', abs / 3600,
                      (abs / 60) % 60);
    out->append(buf, n);
  }
  return true;
}

// Floating elements go through AppendJsonFloat with their own width, so a float vector prints each
// element in its shortest float form. Integer elements widen to int64_t.
template <typename E>
bool AppendVector(const dbtype::Vector<E>& v, std::string* out) {
  out->append("{\"Elems\":[");
  for (size_t i = 0; i < v.Elems.size(); ++i) {
    if (i > 0) out->push_back(',');
    if constexpr (std::is_floating_point_v<E>) {
      if (!AppendJsonFloat(v.Elems[i], sizeof(E) * 8, out)) return false;
    } else {
      AppendInt(v.Elems[i], out);
    }
  }
  out->append("]}");
  return true;
}

}  // namespace


bool AppendJsonFloat(double f, int bits, std::string* out) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(f)) return false;
  const double abs = std::fabs(f);
  bool exponent = false;
  // Zero never takes an exponent and prints as 0.
  if (abs != 0) {
    if (bits == 64) {
      // 1e21 goes scientific and prints 1e+21, while 1e20 stays fixed as 100000000000000000000.
      // Likewise 0.000001 stays fixed and 1e-7 goes scientific.
      exponent = abs < 1e-6 || abs >= 1e21;
    } else {
      // A 32-bit element is compared after rounding to float, so the thresholds apply to the value
      // that will be printed.
      const float a = static_cast<float>(abs);
      exponent = a < 1e-6f || a >= 1e21f;
    }
  }
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[400];
  std::to_chars_result res =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), format)
                 : std::to_chars(buf, buf + sizeof buf, f, format);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // A negative two-digit exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Moves the last digit over the zero, so 1e-07 (n = 5) becomes 1e-7 (n = 4); positive
    // exponents such as e+21 are left alone.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
  return true;
}

bool AppendTraceJson(const dbtype::Value& v, std::string* out) {
  using K = dbtype::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      out->append("null");
      return true;
    case K::kBool:
      out->append(*v.Get<bool>() ? "true" : "false");
      return true;
    case K::kInt:
      AppendInt(*v.Get<int64_t>(), out);
      return true;
    case K::kFloat:
      return AppendJsonFloat(*v.Get<double>(), 64, out);
    case K::kString:
      AppendJsonString(*v.Get<std::string>(), out);
      return true;
    case K::kBytes:
      AppendBase64(*v.Get<dbtype::Bytes>(), out);
      return true;
    case K::kList: {
      const dbtype::List& l = *v.Get<dbtype::List>();
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (!AppendTraceJson(l[i], out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case K::kMap:
      return AppendMap(*v.Get<dbtype::Map>(), out);
    case K::kNode:
      return AppendNode(*v.Get<dbtype::Node>(), out);
    case K::kRelationship:
      return AppendRelationship(*v.Get<dbtype::Relationship>(), out);
    case K::kPath: {
      const dbtype::Path& p = *v.Get<dbtype::Path>();
      out->append("{\"Nodes\":[");
      for (size_t i = 0; i < p.Nodes.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (!AppendNode(p.Nodes[i], out)) return false;
      }
      out->append("],\"Relationships\":[");
      for (size_t i = 0; i < p.Relationships.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (!AppendRelationship(p.Relationships[i], out)) return false;
      }
      out->append("]}");
      return true;
    }
    // These kinds render as an empty object with none of their fields; the test expects
    // Date::FromEpochDays(3) to give {}.
    case K::kRelNode:
    case K::kDate:
    case K::kTime:
    case K::kLocalTime:
    case K::kLocalDateTime:
      out->append("{}");
      return true;
    case K::kPoint2D: {
      const dbtype::Point2D& p = *v.Get<dbtype::Point2D>();
      out->append("{\"X\":");
      if (!AppendJsonFloat(p.X, 64, out)) return false;
      out->append(",\"Y\":");
      if (!AppendJsonFloat(p.Y, 64, out)) return false;
      out->append(",\"SpatialRefId\":");
      AppendInt(p.SpatialRefId, out);
      out->push_back('}');
      return true;
    }
    case K::kPoint3D: {
      const dbtype::Point3D& p = *v.Get<dbtype::Point3D>();
      out->append("{\"X\":");
      if (!AppendJsonFloat(p.X, 64, out)) return false;
      out->append(",\"Y\":");
      if (!AppendJsonFloat(p.Y, 64, out)) return false;
      out->append(",\"Z\":");
      if (!AppendJsonFloat(p.Z, 64, out)) return false;
      out->append(",\"SpatialRefId\":");
      AppendInt(p.SpatialRefId, out);
      out->push_back('}');
      return true;
    }
    case K::kDateTime:
      return AppendDateTime(*v.Get<dbtype::DateTime>(), out);
    case K::kDuration: {
      const dbtype::Duration& d = *v.Get<dbtype::Duration>();
      out->append("{\"Months\":");
      AppendInt(d.Months, out);
      out->append(",\"Days\":");
      AppendInt(d.Days, out);
      out->append(",\"Seconds\":");
      AppendInt(d.Seconds, out);
      out->append(",\"Nanos\":");
      AppendInt(d.Nanos, out);
      out->push_back('}');
      return true;
    }
    case K::kVectorFloat64:
      return AppendVector(*v.Get<dbtype::Vector<double>>(), out);
    case K::kVectorFloat32:
      return AppendVector(*v.Get<dbtype::Vector<float>>(), out);
    case K::kVectorInt8:
      return AppendVector(*v.Get<dbtype::Vector<int8_t>>(), out);
    case K::kVectorInt16:
      return AppendVector(*v.Get<dbtype::Vector<int16_t>>(), out);
    case K::kVectorInt32:
      return AppendVector(*v.Get<dbtype::Vector<int32_t>>(), out);
    case K::kVectorInt64:
      return AppendVector(*v.Get<dbtype::Vector<int64_t>>(), out);
    case K::kInvalidValue: {
      const dbtype::InvalidValue& iv = *v.Get<dbtype::InvalidValue>();
      out->append("{\"Message\":");
      AppendJsonString(iv.Message, out);
      // Only whether an error is present shows, as {} or null; its content is not rendered.
      out->append(iv.Err ? ",\"Err\":{}}" : ",\"Err\":null}");
      return true;
    }
    case K::kUnsupportedType: {
      const dbtype::UnsupportedType& u = *v.Get<dbtype::UnsupportedType>();
      out->append("{\"Name\":");
      AppendJsonString(u.Name, out);
      out->append(",\"MinimumProtocolVersion\":{\"Major\":");
      AppendInt(u.MinimumProtocolVersion.Major, out);
      out->append(",\"Minor\":");
      AppendInt(u.MinimumProtocolVersion.Minor, out);
      out->append("},\"Message\":");
      if (u.Message) {
        AppendJsonString(*u.Message, out);
      } else {
        out->append("null");
      }
      out->push_back('}');
      return true;
    }
  }
  // Reached only for a kind missing from the switch, which then counts as unrenderable.
  return false;
}

std::string serializeTrace(const dbtype::Value& v) {
  std::string out;
  // The partial text left by a failure is discarded, so callers see only the empty string.
  if (!AppendTraceJson(v, &out)) return {};
  return out;
}

}  // namespace orvane::bolt
