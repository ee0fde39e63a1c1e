// Database values on the wire: ValueReader turns the PackStream values of a message into
// dbtype::Value (scalars, lists, maps and the graph, spatial, temporal and vector structures);
// ValueWriter packs dbtype::Value. Both follow the layout rules of a protocol version
// (ValueRules): major versions below 5 use the node and relationship layouts without element ids,
// and use_utc selects the UTC date-time forms (I, i) over the legacy forms (F, f).
//
// Decoding is bounded: nesting deeper than kMaxDepth levels, or a declared size that the rest of
// the message cannot hold, fails the message with an UnpackError and reading stops there.
// A structure that is well formed but cannot become a value (an unknown tag, a path whose parts
// do not fit) is a value error: it is reported once through the error sink and stands as null.
//
// Readers and writers are cursors over one Unpacker or Packer; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "orvane/dbtype/graph.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/packstream/packer.h"
#include "orvane/internal/packstream/unpacker.h"

namespace orvane::packstream {

// Nesting levels a decoded value may have.
inline constexpr int kMaxDepth = 1000;

// Structure tags of the value structures.
inline constexpr uint8_t kTagNode = 0x4E;                // N
inline constexpr uint8_t kTagRelationship = 0x52;        // R
inline constexpr uint8_t kTagRelNode = 0x72;             // r
inline constexpr uint8_t kTagPath = 0x50;                // P
inline constexpr uint8_t kTagPoint2D = 0x58;             // X
inline constexpr uint8_t kTagPoint3D = 0x59;             // Y
inline constexpr uint8_t kTagDate = 0x44;                // D
inline constexpr uint8_t kTagTime = 0x54;                // T
inline constexpr uint8_t kTagLocalTime = 0x74;           // t
inline constexpr uint8_t kTagLocalDateTime = 0x64;       // d
inline constexpr uint8_t kTagDuration = 0x45;            // E
inline constexpr uint8_t kTagLegacyDateTime = 0x46;      // F
inline constexpr uint8_t kTagLegacyDateTimeZone = 0x66;  // f
inline constexpr uint8_t kTagDateTime = 0x49;            // I
inline constexpr uint8_t kTagDateTimeZone = 0x69;        // i
inline constexpr uint8_t kTagVector = 0x56;              // V
inline constexpr uint8_t kTagUnsupported = 0x3F;         // ?

struct ValueRules {
  int bolt_major = 5;
  bool use_utc = true;
};

// Makes the error of a value that cannot be decoded: the structure or message it belongs to
// ("path", "vector", "node", ...), the field when one is named, and the text. A plain function,
// since a reader is made for every received record.
using ValueErrorFactory = base::Error (*)(std::string_view message_type, std::string_view field,
                                          std::string text);

class ValueReader {
 public:
  // Value errors go to *err (kept only when it is still empty), made by make_error; without a
  // factory they are plain errors with the text.
  ValueReader(Unpacker& unpacker, ValueRules rules, base::Error* err,
              ValueErrorFactory make_error = nullptr)
      : u_(unpacker), rules_(rules), err_(err), make_error_(make_error) {}

  // Reads the value whose marker was read last (by Next).
  dbtype::Value Read() { return Any(0); }
  // Reads the next value (Next, then Read).
  dbtype::Value ReadNext() {
    u_.Next();
    return Any(0);
  }
  // Reads a map whose marker was read last; the marker must be a map.
  dbtype::Map ReadMap() { return Map(0); }

  // Records a value error (first one only).
  void Fail(std::string_view message_type, std::string_view field, std::string text);
  // Checks a counted structure's field count; on a mismatch records "Invalid length of struct,
  // expected %d but was %d". False when the count is wrong or an error is already held.
  bool AssertLength(std::string_view name, uint32_t want, uint32_t got);
  // True when the message or the value decoding already failed.
  bool Failed() const { return u_.Err() || *err_; }

  Unpacker& unpacker() { return u_; }
  const ValueRules& rules() const { return rules_; }

 private:
  // Converts to the next value read (see values.cc).
  class NextValue;

  dbtype::Value Any(int depth);
  dbtype::List List(int depth);
  dbtype::Map Map(int depth);
  dbtype::Value Struct(int depth);
  void SkipFields(uint32_t n, int depth);
  // Field readers for structures: the next value must be of the kind, else a value error of the
  // structure and a neutral result.
  int64_t IntField(std::string_view structure, int depth);
  double FloatField(std::string_view structure, int depth);
  std::string StringField(std::string_view structure, int depth);
  std::vector<std::string> StringsField(std::string_view structure, int depth);
  dbtype::Map MapField(std::string_view structure, int depth);

  dbtype::Value Node(uint32_t n, int depth);
  dbtype::Value Relationship(uint32_t n, int depth);
  dbtype::Value RelNode(uint32_t n, int depth);
  dbtype::Value Path(uint32_t n, int depth);
  dbtype::Value Vector(uint32_t n, int depth);
  dbtype::Value Unsupported(uint32_t n, int depth);
  dbtype::Value DateTimeStruct(uint8_t tag, int depth);

  Unpacker& u_;
  ValueRules rules_;
  base::Error* err_;
  ValueErrorFactory make_error_;
};

// Builds a Path from its nodes, unbound relationships and (relationship, node) index pairs. An
// index outside the lists refuses the path: the result is empty and *problem holds the reason.
dbtype::Path BuildPath(std::vector<dbtype::Node> nodes, const std::vector<dbtype::RelNode>& rels,
                       const std::vector<int64_t>& indices, std::string* problem);

class ValueWriter {
 public:
  // The graph entities (nodes, relationships, paths, unbound relationships) are written only when
  // allow_graph (the server side); otherwise they, and the placeholder kinds, are refused.
  using OnRefused = std::function<void(dbtype::Value::Kind)>;
  ValueWriter(Packer& packer, ValueRules rules, bool allow_graph, OnRefused on_refused)
      : p_(packer), rules_(rules), allow_graph_(allow_graph), on_refused_(std::move(on_refused)) {}

  // Packs v. A refused value writes nothing and is reported through on_refused at once; the rest
  // of a list or map is still written.
  void Write(const dbtype::Value& v);
  // Map header and entries, each value by Write.
  void WriteMap(const dbtype::Map& m);
  void WriteDateTime(const dbtype::DateTime& t);

 private:
  void WriteNode(const dbtype::Node& n);
  void WriteRelationship(const dbtype::Relationship& r);
  void WriteRelNode(int64_t id, const std::string& element_id, const std::string& type,
                    const dbtype::Map& props);
  void WritePath(const dbtype::Path& path);
  void Refuse(dbtype::Value::Kind kind) {
    if (on_refused_) on_refused_(kind);
  }

  Packer& p_;
  ValueRules rules_;
  bool allow_graph_;
  OnRefused on_refused_;
};

}  // namespace orvane::packstream
