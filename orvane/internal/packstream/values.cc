/*
 * Converts between PackStream values and dbtype values. ValueReader walks an Unpacker: Any
 * dispatches on the current marker, while lists, maps and structs read their elements recursively
 * with a depth count. Structs become nodes, relationships, paths, points, temporal values,
 * durations or vectors according to their tag and the protocol rules (bolt_major, use_utc). Shape
 * failures go through Fail, which keeps the first one in the error err_ points to; decoding
 * failures stay in the Unpacker and stop the loops that check it. ValueWriter does the reverse
 * through a Packer, choosing struct forms by the same rules and refusing graph values unless they
 * are allowed.
 */
#include "orvane/internal/packstream/values.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "libs/base/format.h"
#include "orvane/dbtype/datetime.h"
#include "orvane/dbtype/temporal.h"
#include "orvane/internal/packstream/errors.h"

namespace orvane::packstream {
namespace {

// Instants the temporal readers accept. Offsets, nanosecond carries and calendar conversions
// cannot overflow inside these; zone rules are only defined over the years -32767 to 32767.
constexpr int64_t kMaxFixedSeconds = int64_t{1} << 55;
// 2^39 seconds is roughly 17,400 years either side of 1970, inside the years the zone rules cover.
constexpr int64_t kMaxZonedSeconds = int64_t{1} << 39;

// A zone without rules, such as a fixed offset, gets the wider limit; any zone with rules gets the
// narrower one.
bool InRange(int64_t seconds, const dbtype::Zone& zone) {
  const int64_t limit = zone.rules() == nullptr ? kMaxFixedSeconds : kMaxZonedSeconds;
  return seconds >= -limit && seconds <= limit;
}

// Rounds the quotient toward negative infinity. FloorDiv(-3600, 86400) is -1, where plain division
// would give 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Only the first failure is kept. When make_error_ is set, it builds the error from the message
// type, field and text; otherwise the text alone is used.
void ValueReader::Fail(std::string_view message_type, std::string_view field, std::string text) {
  if (*err_) return;
  *err_ =
      make_error_ ? make_error_(message_type, field, std::move(text)) : base::New(std::move(text));
}

// Returns false on a wrong field count, and also when Failed() already reports a failure, so
// callers skip the struct's fields in both cases.
bool ValueReader::AssertLength(std::string_view name, uint32_t want, uint32_t got) {
  if (want != got) {
    Fail(name, "", base::Sprintf("Invalid length of struct, expected %d but was %d", want, got));
    return false;
  }
  return !Failed();
}

// Reads the payload of the marker that Next has just read. depth counts the enclosing containers
// and structs for TooDeep. An unknown kind records a failure and yields null, having consumed only
// its marker byte.
dbtype::Value ValueReader::Any(int depth) {
  switch (u_.Curr()) {
    case PackedInt:
      return dbtype::Value(u_.Int());
    case PackedFloat:
      return dbtype::Value(u_.Float());
    case PackedStr:
      return dbtype::Value(u_.StringView());
    case PackedByteArray:
      return dbtype::Value(u_.ByteArray());
    case PackedArray:
      return dbtype::Value(List(depth));
    case PackedMap:
      return dbtype::Value(Map(depth));
    case PackedNil:
      return dbtype::Value();
    case PackedTrue:
      return dbtype::Value(true);
    case PackedFalse:
      return dbtype::Value(false);
    case PackedStruct:
      return Struct(depth);
    default:
      Fail("", "", base::Sprintf("Received unknown packstream value type: %d", u_.Curr()));
      return dbtype::Value();
  }
}

namespace {
// The failure goes into the Unpacker rather than through Fail, so it also ends every loop that
// checks u_.Err().
bool TooDeep(Unpacker& u, int depth) {
  if (depth < kMaxDepth) return false;
  u.setErr(base::Make<UnpackError>(
      base::Sprintf("Values are nested more than %d levels deep", kMaxDepth)));
  return true;
}
}  // namespace

// Reads the next value when converted to one, so that a container builds the element in its own
// storage: the conversion's result initialises the element directly, with no temporary to move.
class ValueReader::NextValue {
 public:
  NextValue(ValueReader& r, int depth) : r_(r), depth_(depth) {}
  // Next runs only when the conversion happens, so an element's marker is read at the moment the
  // container constructs that element.
  operator dbtype::Value() const {
    r_.u_.Next();
    return r_.Any(depth_);
  }

 private:
  ValueReader& r_;
  int depth_;
};

dbtype::List ValueReader::List(int depth) {
  dbtype::List l;
  if (TooDeep(u_, depth)) return l;
  const uint32_t n = u_.Count(1);
  // Count(1) has already refused any size larger than the bytes left, so reserve never allocates
  // for more elements than the message could hold. The loop stops at the first Unpacker failure,
  // leaving the list short.
  l.reserve(n);
  for (uint32_t i = 0; i < n && !u_.Err(); ++i) l.emplace_back(NextValue(*this, depth + 1));
  return l;
}

dbtype::Map ValueReader::Map(int depth) {
  dbtype::Map m;
  if (TooDeep(u_, depth)) return m;
  // Count(2) is used because every entry takes at least a key marker and a value marker.
  const uint32_t n = u_.Count(2);
  // The greatest key so far, as a view into the message.
  std::string_view last;
  for (uint32_t i = 0; i < n && !u_.Err(); ++i) {
    u_.Next();
    // A key that is not a string ends the map. Its value is not read, because the failure stops
    // all further reading anyway.
    if (u_.Curr() != PackedStr) {
      u_.setErr(base::Make<UnpackError>(
          base::Sprintf("Map key of packstream value type %d is not a string", u_.Curr())));
      break;
    }
    // The key is a view into the message, which outlives this call.
    const std::string_view key = u_.StringView();
    // For keys a, c, b: a and c go straight to the end, while b is out of order and takes the
    // slower insert below.
    if (m.empty() || last < key) {
      // Keys usually arrive sorted: the entry goes last and its value is built in the new node.
      m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(key),
                     std::forward_as_tuple(NextValue(*this, depth + 1)));
      last = key;
    } else {
      // Out of order or repeated: a repeated key keeps the last value.
      u_.Next();
      // Here the value is built first and then stored. For keys b, a, b, the second b's value
      // replaces the first.
      m.insert_or_assign(std::string(key), Any(depth + 1));
    }
  }
  return m;
}

// Each Field reader reads the next marker itself. A field of the wrong kind is still read through
// Any, so the position moves past it; then the failure is recorded and an empty result returned.
dbtype::Map ValueReader::MapField(std::string_view structure, int depth) {
  u_.Next();
  if (u_.Curr() == PackedMap) return Map(depth + 1);
  Any(depth + 1);
  Fail(structure, "", "expected a map field");
  return {};
}

int64_t ValueReader::IntField(std::string_view structure, int depth) {
  u_.Next();
  if (u_.Curr() == PackedInt) return u_.Int();
  Any(depth + 1);
  Fail(structure, "", "expected an integer field");
  return 0;
}

double ValueReader::FloatField(std::string_view structure, int depth) {
  u_.Next();
  if (u_.Curr() == PackedFloat) return u_.Float();
  Any(depth + 1);
  Fail(structure, "", "expected a float field");
  return 0;
}

std::string ValueReader::StringField(std::string_view structure, int depth) {
  u_.Next();
  if (u_.Curr() == PackedStr) return u_.String();
  Any(depth + 1);
  Fail(structure, "", "expected a string field");
  return {};
}

std::vector<std::string> ValueReader::StringsField(std::string_view structure, int depth) {
  std::vector<std::string> out;
  u_.Next();
  if (u_.Curr() != PackedArray) {
    Any(depth + 1);
    Fail(structure, "", "expected a list of strings");
    return out;
  }
  // The list counts as one more level, just as List would count it.
  if (TooDeep(u_, depth + 1)) return out;
  const uint32_t n = u_.Count(1);
  out.reserve(n);
  for (uint32_t i = 0; i < n && !u_.Err(); ++i) {
    u_.Next();
    if (u_.Curr() == PackedStr) {
      out.push_back(u_.String());
    } else {
      // An element of the wrong kind is skipped through Any so the later elements stay aligned,
      // and it is left out of the result.
      Any(depth + 2);
      Fail(structure, "", "expected a list of strings");
    }
  }
  return out;
}

// Reads and drops n values, stopping early once the Unpacker fails, since later reads would yield
// nothing.
void ValueReader::SkipFields(uint32_t n, int depth) {
  for (uint32_t i = 0; i < n && !u_.Err(); ++i) {
    u_.Next();
    Any(depth + 1);
  }
}

// The field count and tag are read before the depth check, so both are consumed even when the
// struct is too deep.
dbtype::Value ValueReader::Struct(int depth) {
  const uint32_t n = u_.Len();
  const uint8_t tag = u_.StructTag();
  if (TooDeep(u_, depth)) return {};
  switch (tag) {
    case kTagNode:
      return Node(n, depth);
    case kTagRelationship:
      return Relationship(n, depth);
    case kTagRelNode:
      return RelNode(n, depth);
    case kTagPath:
      return Path(n, depth);
    case kTagPoint2D: {
      dbtype::Point2D p;
      p.SpatialRefId = static_cast<uint32_t>(IntField("point2d", depth));
      p.X = FloatField("point2d", depth);
      p.Y = FloatField("point2d", depth);
      return p;
    }
    case kTagPoint3D: {
      dbtype::Point3D p;
      p.SpatialRefId = static_cast<uint32_t>(IntField("point3d", depth));
      p.X = FloatField("point3d", depth);
      p.Y = FloatField("point3d", depth);
      p.Z = FloatField("point3d", depth);
      return p;
    }
    case kTagDate: {
      const int64_t days = IntField("date", depth);
      // The day limit is the fixed-zone second limit divided by 86400.
      if (days < -kMaxFixedSeconds / 86400 || days > kMaxFixedSeconds / 86400) {
        Fail("date", "", base::Sprintf("date of %d days is out of range", days));
        return {};
      }
      return dbtype::Date::FromEpochDays(days);
    }
    case kTagTime: {
      const int64_t nanos = IntField("time", depth);
      const int64_t offset = IntField("time", depth);
      // The offset is checked before it is narrowed to int32, as a wider value would wrap.
      if (offset < INT32_MIN || offset > INT32_MAX) {
        Fail("time", "", base::Sprintf("time offset %d is out of range", offset));
        return {};
      }
      return dbtype::Time::FromNanosOfDay(nanos, static_cast<int32_t>(offset));
    }
    case kTagLocalTime:
      return dbtype::LocalTime::FromNanosOfDay(IntField("localtime", depth));
    case kTagLocalDateTime: {
      const int64_t seconds = IntField("localdatetime", depth);
      const int64_t nanos = IntField("localdatetime", depth);
      // Local wall-clock seconds are checked against Zone::Local(), so the limit depends on
      // whether the local zone has rules.
      if (!InRange(seconds, dbtype::Zone::Local())) {
        Fail("localdatetime", "",
             base::Sprintf("local date-time of %d seconds is out of range", seconds));
        return {};
      }
      return dbtype::LocalDateTime::FromWallClock(seconds, nanos);
    }
    case kTagDuration: {
      dbtype::Duration d;
      d.Months = IntField("duration", depth);
      d.Days = IntField("duration", depth);
      d.Seconds = IntField("duration", depth);
      d.Nanos = IntField("duration", depth);
      return d;
    }
    // Only one pair of date-time tags is accepted, chosen by use_utc. The other pair breaks out to
    // the unknown-tag path and its fields are skipped.
    case kTagLegacyDateTime:
    case kTagLegacyDateTimeZone:
      if (rules_.use_utc) break;
      return DateTimeStruct(tag, depth);
    case kTagDateTime:
    case kTagDateTimeZone:
      if (!rules_.use_utc) break;
      return DateTimeStruct(tag, depth);
    case kTagVector:
      return Vector(n, depth);
    case kTagUnsupported:
      return Unsupported(n, depth);
    default:
      break;
  }
  // Read past the fields so that the rest of the message stays readable.
  SkipFields(n, depth);
  Fail("", "", base::Sprintf("Received unknown struct tag: %d", tag));
  return {};
}

// Legacy tags carry wall-clock seconds and the others carry UTC seconds, as the two return paths
// show. Named tags end with a zone name, the others with an offset. The chosen name also serves as
// the message type in failures.
dbtype::Value ValueReader::DateTimeStruct(uint8_t tag, int depth) {
  const bool legacy = tag == kTagLegacyDateTime || tag == kTagLegacyDateTimeZone;
  const bool named = tag == kTagLegacyDateTimeZone || tag == kTagDateTimeZone;
  const char* name = named ? (legacy ? "dateTimeNamedZone" : "utcDateTimeNamedZone")
                           : (legacy ? "dateTimeOffset" : "utcDateTimeOffset");
  const int64_t seconds = IntField(name, depth);
  const int64_t nanos = IntField(name, depth);
  dbtype::Zone zone;
  if (named) {
    std::string zone_name = StringField(name, depth);
    base::Result<dbtype::Zone> z = dbtype::Zone::Named(zone_name);
    // An unknown zone name does not fail the read. It yields an InvalidValue that carries the
    // struct name and the error, and reading goes on.
    if (!z.ok()) return dbtype::InvalidValue{name, z.error()};
    zone = *z;
  } else {
    const int64_t offset = IntField(name, depth);
    if (offset < INT32_MIN || offset > INT32_MAX) {
      Fail(name, "", base::Sprintf("offset %d is out of range", offset));
      return {};
    }
    // Naming the fixed zone "Offset" lets WriteDateTime send it back in offset form.
    zone = dbtype::Zone::Fixed(static_cast<int32_t>(offset), "Offset");
  }
  // The seconds are checked only once the zone is known, because fixed zones allow a wider range.
  if (!InRange(seconds, zone)) {
    Fail(name, "", base::Sprintf("date-time of %d seconds is out of range", seconds));
    return {};
  }
  if (legacy) return dbtype::DateTime::FromWallClock(seconds, nanos, zone);
  return dbtype::DateTime(seconds, nanos, zone);
}

dbtype::Value ValueReader::Node(uint32_t n, int depth) {
  // From protocol major version 5, a node has a fourth field holding its element id.
  const bool with_element_id = rules_.bolt_major >= 5;
  if (!AssertLength("node", with_element_id ? 4 : 3, n)) return {};
  dbtype::Node node;
  node.Id = IntField("node", depth);
  node.Labels = StringsField("node", depth);
  node.Props = MapField("node", depth);
  // Before version 5, the element id is the numeric id as text, so 42 becomes "42".
  node.ElementId = with_element_id ? StringField("node", depth) : std::to_string(node.Id);
  return node;
}

dbtype::Value ValueReader::Relationship(uint32_t n, int depth) {
  const bool with_element_id = rules_.bolt_major >= 5;
  // The count is 8 rather than 5 because three element ids are added from version 5.
  if (!AssertLength("relationship", with_element_id ? 8 : 5, n)) return {};
  dbtype::Relationship r;
  r.Id = IntField("relationship", depth);
  r.StartId = IntField("relationship", depth);
  r.EndId = IntField("relationship", depth);
  r.Type = StringField("relationship", depth);
  r.Props = MapField("relationship", depth);
  if (with_element_id) {
    r.ElementId = StringField("relationship", depth);
    r.StartElementId = StringField("relationship", depth);
    r.EndElementId = StringField("relationship", depth);
  } else {
    r.ElementId = std::to_string(r.Id);
    r.StartElementId = std::to_string(r.StartId);
    r.EndElementId = std::to_string(r.EndId);
  }
  return r;
}

dbtype::Value ValueReader::RelNode(uint32_t n, int depth) {
  const bool with_element_id = rules_.bolt_major >= 5;
  if (!AssertLength("relationnode", with_element_id ? 4 : 3, n)) return {};
  dbtype::RelNode r;
  r.Id = IntField("relationnode", depth);
  r.Name = StringField("relationnode", depth);
  r.Props = MapField("relationnode", depth);
  r.ElementId = with_element_id ? StringField("relationnode", depth) : std::to_string(r.Id);
  return r;
}

// Each part's elements are copied out of their Values. Elements of the wrong kind record a failure
// and are dropped, and the Failed() check below then stops the build.
dbtype::Value ValueReader::Path(uint32_t n, int depth) {
  if (!AssertLength("path", 3, n)) return {};
  // Each part is read as a value and then checked, as the parts may hold anything.
  auto read_list = [&](const char* field) {
    u_.Next();
    dbtype::Value v = Any(depth + 1);
    if (const dbtype::List* l = v.Get<dbtype::List>()) return *l;
    Fail("path", field, "value could not be cast to list");
    return dbtype::List();
  };
  std::vector<dbtype::Node> nodes;
  for (const dbtype::Value& v : read_list("nodes")) {
    if (const dbtype::Node* node = v.Get<dbtype::Node>()) {
      nodes.push_back(*node);
    } else {
      Fail("path", "nodes", "value could not be cast to Node");
    }
  }
  std::vector<dbtype::RelNode> rels;
  for (const dbtype::Value& v : read_list("rnodes")) {
    if (const dbtype::RelNode* r = v.Get<dbtype::RelNode>()) {
      rels.push_back(*r);
    } else {
      Fail("path", "rnodes", "value could be not cast to *relNode");
    }
  }
  std::vector<int64_t> indices;
  for (const dbtype::Value& v : read_list("indices")) {
    if (const int64_t* i = v.Get<int64_t>()) {
      indices.push_back(*i);
    } else {
      Fail("path", "indices", "value could not be cast to int");
    }
  }
  // Indices come in pairs of a relationship index and a node index.
  if (indices.size() % 2 != 0) {
    Fail("path", "indices",
         base::Sprintf("there should be an even number of indices, found %d", indices.size()));
    return {};
  }
  // BuildPath runs only on lists that were all read and checked without failure.
  if (Failed()) return {};
  std::string problem;
  dbtype::Path path = BuildPath(std::move(nodes), rels, indices, &problem);
  if (!problem.empty()) {
    Fail("path", "indices", std::move(problem));
    return {};
  }
  return path;
}

// Rebuilds the relationships from the index pairs. A positive r means relationship r - 1 runs from
// the current node to node n; a negative r means relationship -r - 1 runs from node n to the
// current node. For example, with nodes {A, B} and indices {-1, 1}, relationship 0 goes from B to
// A and B becomes the current node.
dbtype::Path BuildPath(std::vector<dbtype::Node> nodes, const std::vector<dbtype::RelNode>& rels,
                       const std::vector<int64_t>& indices, std::string* problem) {
  dbtype::Path path;
  // Fewer than two indices means there is no relationship, so the path is just the nodes.
  if (indices.size() < 2) {
    path.Nodes = std::move(nodes);
    return path;
  }
  if (nodes.empty()) {
    *problem = "path with relationships has no nodes";
    return {};
  }
  size_t current = 0;
  path.Relationships.reserve(indices.size() / 2);
  for (size_t i = 0; i + 1 < indices.size(); i += 2) {
    const int64_t r = indices[i];
    const int64_t n = indices[i + 1];
    // ~r is -r - 1 without overflow for the smallest integer.
    const uint64_t rel = r > 0 ? static_cast<uint64_t>(r) - 1 : static_cast<uint64_t>(~r);
    // r == 0 stands for no relationship and is refused along with indices past the end.
    if (r == 0 || rel >= rels.size()) {
      *problem = base::Sprintf("relationship index %d is out of range", r);
      return {};
    }
    if (n < 0 || static_cast<uint64_t>(n) >= nodes.size()) {
      *problem = base::Sprintf("node index %d is out of range", n);
      return {};
    }
    const dbtype::RelNode& u = rels[rel];
    const dbtype::Node& from = r > 0 ? nodes[current] : nodes[n];
    const dbtype::Node& to = r > 0 ? nodes[n] : nodes[current];
    path.Relationships.push_back(dbtype::Relationship{u.Id, u.ElementId, from.Id, from.ElementId,
                                                      to.Id, to.ElementId, u.Name, u.Props});
    // The node just reached is where the next relationship starts.
    current = static_cast<size_t>(n);
  }
  path.Nodes = std::move(nodes);
  return path;
}

namespace {
// Elements are read big-endian from the front. A byte count that is not a multiple of sizeof(E)
// leaves a trailing partial element out, since the division rounds down.
template <typename E>
dbtype::Value DecodeVector(std::span<const uint8_t> bytes) {
  dbtype::Vector<E> v;
  v.Elems.resize(bytes.size() / sizeof(E));
  const uint8_t* p = bytes.data();
  for (E& e : v.Elems) {
    // One-byte elements need no swap. Wider ones are copied, reordered and bit_cast to E, so
    // floats keep their exact bits.
    if constexpr (sizeof(E) == 1) {
      e = static_cast<E>(*p);
    } else if constexpr (sizeof(E) == 2) {
      uint16_t u;
      std::memcpy(&u, p, 2);
      e = std::bit_cast<E>(__builtin_bswap16(u));
    } else if constexpr (sizeof(E) == 4) {
      uint32_t u;
      std::memcpy(&u, p, 4);
      e = std::bit_cast<E>(__builtin_bswap32(u));
    } else {
      uint64_t u;
      std::memcpy(&u, p, 8);
      e = std::bit_cast<E>(__builtin_bswap64(u));
    }
    p += sizeof(E);
  }
  return v;
}
}  // namespace

// A vector is a two-field struct of byte arrays: the element type marker, then the packed values.
// Both are taken as views into the message and decoded before anything else is read.
dbtype::Value ValueReader::Vector(uint32_t n, int depth) {
  if (!AssertLength("vector", 2, n)) return {};
  u_.Next();
  if (u_.Curr() != PackedByteArray) {
    Any(depth + 1);
    Fail("vector", "", "Expected byte array for vector type marker");
    return {};
  }
  std::span<const uint8_t> type = u_.ByteArrayView();
  if (type.size() != 1) {
    Fail("vector", "", "Vector type marker must be exactly 1 byte");
    return {};
  }
  const uint8_t type_marker = type[0];
  u_.Next();
  if (u_.Curr() != PackedByteArray) {
    Any(depth + 1);
    Fail("vector", "", "Expected byte array for vector values");
    return {};
  }
  std::span<const uint8_t> values = u_.ByteArrayView();
  // Stops if either byte array ran past the message, since its view would then be empty.
  if (u_.Err()) return {};
  auto check = [&](size_t width, const char* name) {
    if (values.size() % width == 0) return true;
    Fail("vector", "",
         base::Sprintf("Vector values must be multiple of %d bytes for %s", width, name));
    return false;
  };
  switch (type_marker) {
    case 0xC1:
      if (!check(8, "float64")) return {};
      return DecodeVector<double>(values);
    case 0xC6:
      if (!check(4, "float32")) return {};
      return DecodeVector<float>(values);
    case 0xC8:
      // int8 needs no width check, as every byte count is a multiple of 1.
      return DecodeVector<int8_t>(values);
    case 0xC9:
      if (!check(2, "int16")) return {};
      return DecodeVector<int16_t>(values);
    case 0xCA:
      if (!check(4, "int32")) return {};
      return DecodeVector<int32_t>(values);
    case 0xCB:
      if (!check(8, "int64")) return {};
      return DecodeVector<int64_t>(values);
    default:
      Fail("vector", "", base::Sprintf("Unknown vector type marker: %d", type_marker));
      return {};
  }
}

// From the fourth field, only a "message" entry holding a string is kept; the rest of that map is
// dropped.
dbtype::Value ValueReader::Unsupported(uint32_t n, int depth) {
  if (!AssertLength("unsupported", 4, n)) return {};
  dbtype::UnsupportedType t;
  t.Name = StringField("unsupported", depth);
  t.MinimumProtocolVersion.Major = static_cast<int>(IntField("unsupported", depth));
  t.MinimumProtocolVersion.Minor = static_cast<int>(IntField("unsupported", depth));
  dbtype::Map extra = MapField("unsupported", depth);
  auto it = extra.find("message");
  if (it != extra.end()) {
    if (const std::string* m = it->second.Get<std::string>()) t.Message = *m;
  }
  return t;
}

// ---- writing ----

void ValueWriter::Write(const dbtype::Value& v) {
  using K = dbtype::Value::Kind;
  // Graph kinds are refused through Refuse unless allow_graph_ is set, and invalid and unsupported
  // values are always refused.
  switch (v.kind()) {
    case K::kNull:
      p_.Nil();
      return;
    case K::kBool:
      p_.Bool(*v.Get<bool>());
      return;
    case K::kInt:
      p_.Int64(*v.Get<int64_t>());
      return;
    case K::kFloat:
      p_.Float64(*v.Get<double>());
      return;
    case K::kString:
      p_.String(*v.Get<std::string>());
      return;
    case K::kBytes:
      p_.Bytes(*v.Get<dbtype::Bytes>());
      return;
    case K::kList: {
      const dbtype::List& l = *v.Get<dbtype::List>();
      // The size header goes out before the elements, which are written recursively through Write.
      p_.ArrayHeader(static_cast<int64_t>(l.size()));
      for (const dbtype::Value& e : l) Write(e);
      return;
    }
    case K::kMap:
      WriteMap(*v.Get<dbtype::Map>());
      return;
    case K::kNode:
      if (!allow_graph_) return Refuse(v.kind());
      return WriteNode(*v.Get<dbtype::Node>());
    case K::kRelationship:
      if (!allow_graph_) return Refuse(v.kind());
      return WriteRelationship(*v.Get<dbtype::Relationship>());
    case K::kPath:
      if (!allow_graph_) return Refuse(v.kind());
      return WritePath(*v.Get<dbtype::Path>());
    case K::kRelNode: {
      if (!allow_graph_) return Refuse(v.kind());
      const dbtype::RelNode& r = *v.Get<dbtype::RelNode>();
      return WriteRelNode(r.Id, r.ElementId, r.Name, r.Props);
    }
    case K::kPoint2D: {
      const dbtype::Point2D& p = *v.Get<dbtype::Point2D>();
      p_.StructHeader(kTagPoint2D, 3);
      p_.Int64(p.SpatialRefId);
      p_.Float64(p.X);
      p_.Float64(p.Y);
      return;
    }
    case K::kPoint3D: {
      const dbtype::Point3D& p = *v.Get<dbtype::Point3D>();
      p_.StructHeader(kTagPoint3D, 4);
      p_.Int64(p.SpatialRefId);
      p_.Float64(p.X);
      p_.Float64(p.Y);
      p_.Float64(p.Z);
      return;
    }
    case K::kDate: {
      // Days of the wall-clock date, rounded down, so that a time of day before 1970 stays on
      // its own day.
      const dbtype::DateTime& t = v.Get<dbtype::Date>()->GetTime();
      p_.StructHeader(kTagDate, 1);
      p_.Int64(FloorDiv(t.WallClockSeconds(), 86400));
      return;
    }
    case K::kTime: {
      const dbtype::DateTime& t = v.Get<dbtype::Time>()->GetTime();
      p_.StructHeader(kTagTime, 2);
      p_.Int64(t.WallClockNanosOfDay());
      // Nanoseconds of the wall-clock day, then the offset, matching the two IntField reads of
      // kTagTime.
      p_.Int64(t.Offset());
      return;
    }
    case K::kLocalTime: {
      const dbtype::DateTime& t = v.Get<dbtype::LocalTime>()->GetTime();
      p_.StructHeader(kTagLocalTime, 1);
      p_.Int64(t.WallClockNanosOfDay());
      return;
    }
    case K::kLocalDateTime: {
      const dbtype::DateTime& t = v.Get<dbtype::LocalDateTime>()->GetTime();
      p_.StructHeader(kTagLocalDateTime, 2);
      p_.Int64(t.WallClockSeconds());
      p_.Int64(t.nanosecond());
      return;
    }
    case K::kDateTime:
      return WriteDateTime(*v.Get<dbtype::DateTime>());
    case K::kDuration: {
      const dbtype::Duration& d = *v.Get<dbtype::Duration>();
      p_.StructHeader(kTagDuration, 4);
      p_.Int64(d.Months);
      p_.Int64(d.Days);
      p_.Int64(d.Seconds);
      p_.Int64(d.Nanos);
      return;
    }
    case K::kVectorFloat64:
      return p_.VectorFloat64(v.Get<dbtype::Vector<double>>()->Elems);
    case K::kVectorFloat32:
      return p_.VectorFloat32(v.Get<dbtype::Vector<float>>()->Elems);
    case K::kVectorInt8:
      return p_.VectorInt8(v.Get<dbtype::Vector<int8_t>>()->Elems);
    case K::kVectorInt16:
      return p_.VectorInt16(v.Get<dbtype::Vector<int16_t>>()->Elems);
    case K::kVectorInt32:
      return p_.VectorInt32(v.Get<dbtype::Vector<int32_t>>()->Elems);
    case K::kVectorInt64:
      return p_.VectorInt64(v.Get<dbtype::Vector<int64_t>>()->Elems);
    case K::kInvalidValue:
    case K::kUnsupportedType:
      return Refuse(v.kind());
  }
}

void ValueWriter::WriteMap(const dbtype::Map& m) {
  p_.MapHeader(static_cast<int64_t>(m.size()));
  for (const auto& [k, v] : m) {
    p_.String(k);
    Write(v);
  }
}

void ValueWriter::WriteDateTime(const dbtype::DateTime& t) {
  const dbtype::Zone& zone = t.zone();
  // The fixed zones this client makes are all named "Offset"; those travel as offsets, every other
  // zone by its name.
  const bool offset_form = zone.is_fixed() && zone.name() == "Offset";
  // With use_utc, the seconds are UTC; otherwise they are wall-clock seconds in the zone, matching
  // the reader's legacy path.
  if (rules_.use_utc) {
    p_.StructHeader(offset_form ? kTagDateTime : kTagDateTimeZone, 3);
    p_.Int64(t.unix_seconds());
  } else {
    p_.StructHeader(offset_form ? kTagLegacyDateTime : kTagLegacyDateTimeZone, 3);
    p_.Int64(t.WallClockSeconds());
  }
  p_.Int64(t.nanosecond());
  if (offset_form) {
    p_.Int64(t.Offset());
  } else {
    p_.String(zone.name());
  }
}

void ValueWriter::WriteNode(const dbtype::Node& n) {
  const bool with_element_id = rules_.bolt_major >= 5;
  p_.StructHeader(kTagNode, with_element_id ? 4 : 3);
  p_.Int64(n.Id);
  // Labels go out as a list of strings through Strings.
  p_.Strings(n.Labels);
  WriteMap(n.Props);
  if (with_element_id) p_.String(n.ElementId);
}

void ValueWriter::WriteRelationship(const dbtype::Relationship& r) {
  const bool with_element_id = rules_.bolt_major >= 5;
  p_.StructHeader(kTagRelationship, with_element_id ? 8 : 5);
  p_.Int64(r.Id);
  p_.Int64(r.StartId);
  p_.Int64(r.EndId);
  p_.String(r.Type);
  WriteMap(r.Props);
  if (with_element_id) {
    p_.String(r.ElementId);
    p_.String(r.StartElementId);
    p_.String(r.EndElementId);
  }
}

void ValueWriter::WriteRelNode(int64_t id, const std::string& element_id, const std::string& type,
                               const dbtype::Map& props) {
  const bool with_element_id = rules_.bolt_major >= 5;
  p_.StructHeader(kTagRelNode, with_element_id ? 4 : 3);
  p_.Int64(id);
  p_.String(type);
  WriteMap(props);
  if (with_element_id) p_.String(element_id);
}

void ValueWriter::WritePath(const dbtype::Path& path) {
  // The nodes go out in path order and relationship i joins node i and node i + 1, forwards when
  // it starts at node i.
  p_.StructHeader(kTagPath, 3);
  // Each node is written whole, in the node struct form chosen by bolt_major.
  p_.ArrayHeader(static_cast<int64_t>(path.Nodes.size()));
  for (const dbtype::Node& n : path.Nodes) WriteNode(n);
  p_.ArrayHeader(static_cast<int64_t>(path.Relationships.size()));
  for (const dbtype::Relationship& r : path.Relationships) {
    // Relationships go out as RelNode structs without their endpoints; the index list carries
    // those.
    WriteRelNode(r.Id, r.ElementId, r.Type, r.Props);
  }
  // Two indices are written per relationship, giving the even count the reader requires.
  p_.ArrayHeader(static_cast<int64_t>(2 * path.Relationships.size()));
  for (size_t i = 0; i < path.Relationships.size(); ++i) {
    // Direction is judged by comparing StartId with node i's id, and it counts as backward past
    // the end of the node list. For relationship 0, forward writes 1, 1 and backward writes -1, 1.
    const bool forward = i < path.Nodes.size() && path.Relationships[i].StartId == path.Nodes[i].Id;
    const int64_t index = static_cast<int64_t>(i) + 1;
    p_.Int64(forward ? index : -index);
    p_.Int64(index);
  }
}

}  // namespace orvane::packstream
