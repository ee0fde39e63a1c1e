/*
 * Writes and reads transaction log records as flat byte strings. Writer appends to a growing
 * string, and Reader walks a string_view, failing once and for good at the first shortfall or bad
 * tag. EncodeChanges and DecodeRecord share one layout: database name, created-database name,
 * change count, then for each change its op, id, key, value, labels, properties, start, end and a
 * schema block. EncodeCreateDatabase writes a record for database "system" that names the created
 * database and has no changes. Values are a type tag followed by a payload, with maps and lists
 * nested inside.
 */
#include "graphd/codec.h"

#include <algorithm>
#include <cstring>

#include "graphd/errors.h"

namespace graphd {
namespace {

using Kind = Value::Kind;

// These values are the stored tag bytes and Reader::Val switches on them, so reordering or
// inserting entries changes how bytes that are already written decode.
enum Tag : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kInt,
  kFloat,
  kString,
  kBytes,
  kList,
  kMap,
  kDateTime,
  kDate,
  kTime,
  kLocalTime,
  kLocalDateTime,
  kDuration,
  kPoint2D,
  kPoint3D,
};

// out_ may be longer than the bytes written; size_ marks the written end, and Take cuts the rest
// off.
class Writer {
 public:
  void U8(uint8_t v) { *Grow(1) = static_cast<char>(v); }
  // The raw bytes of T are copied, so numbers are stored in the host's byte order and layout.
  template <typename T>
  void Fixed(T v) {
    std::memcpy(Grow(sizeof(T)), &v, sizeof(T));
  }
  void I64(int64_t v) { Fixed(v); }
  void I32(int32_t v) { Fixed(v); }
  void U32(uint32_t v) { Fixed(v); }
  void F64(double v) { Fixed(v); }
  // A 32-bit length prefix, then the bytes; an empty string writes only the four zero bytes.
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    if (!s.empty()) std::memcpy(Grow(s.size()), s.data(), s.size());
  }
  void Strs(const std::vector<std::string>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (const std::string& s : v) Str(s);
  }
  // Stores seconds, nanoseconds, a fixed-zone flag, the offset at instant 0 (fixed zones only) and
  // the zone name, which is all Reader::Time needs to rebuild the zone.
  void Time(const dbtype::DateTime& t) {
    I64(t.unix_seconds());
    I32(t.nanosecond());
    const dbtype::Zone& z = t.zone();
    U8(z.is_fixed() ? 1 : 0);
    I32(z.is_fixed() ? z.OffsetAt(0) : 0);
    Str(z.name());
  }
  // A bool has no payload because its tag carries the value; a list stores its count and then each
  // element through this same method.
  void Val(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        U8(kNull);
        break;
      case Kind::kBool:
        U8(*v.Get<bool>() ? kTrue : kFalse);
        break;
      case Kind::kInt:
        U8(kInt);
        I64(*v.Get<int64_t>());
        break;
      case Kind::kFloat:
        U8(kFloat);
        F64(*v.Get<double>());
        break;
      case Kind::kString:
        U8(kString);
        Str(*v.Get<std::string>());
        break;
      case Kind::kBytes: {
        const dbtype::Bytes& b = *v.Get<dbtype::Bytes>();
        U8(kBytes);
        Str(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        break;
      }
      case Kind::kList: {
        const dbtype::List& l = *v.Get<dbtype::List>();
        U8(kList);
        U32(static_cast<uint32_t>(l.size()));
        for (const Value& x : l) Val(x);
        break;
      }
      case Kind::kMap:
        U8(kMap);
        Props(*v.Get<dbtype::Map>());
        break;
      case Kind::kDateTime:
        U8(kDateTime);
        Time(*v.Get<dbtype::DateTime>());
        break;
      case Kind::kDate:
        U8(kDate);
        Time(v.Get<dbtype::Date>()->GetTime());
        break;
      case Kind::kTime:
        U8(kTime);
        Time(v.Get<dbtype::Time>()->GetTime());
        break;
      case Kind::kLocalTime:
        U8(kLocalTime);
        Time(v.Get<dbtype::LocalTime>()->GetTime());
        break;
      case Kind::kLocalDateTime:
        U8(kLocalDateTime);
        Time(v.Get<dbtype::LocalDateTime>()->GetTime());
        break;
      case Kind::kDuration: {
        const dbtype::Duration& d = *v.Get<dbtype::Duration>();
        U8(kDuration);
        I64(d.Months);
        I64(d.Days);
        I64(d.Seconds);
        I64(d.Nanos);
        break;
      }
      case Kind::kPoint2D: {
        const dbtype::Point2D& p = *v.Get<dbtype::Point2D>();
        U8(kPoint2D);
        U32(p.SpatialRefId);
        F64(p.X);
        F64(p.Y);
        break;
      }
      case Kind::kPoint3D: {
        const dbtype::Point3D& p = *v.Get<dbtype::Point3D>();
        U8(kPoint3D);
        U32(p.SpatialRefId);
        F64(p.X);
        F64(p.Y);
        F64(p.Z);
        break;
      }
      default:
        U8(kNull);  // never stored: CheckStorable refuses every other kind
        break;
    }
  }
  void Props(const dbtype::Map& m) {
    U32(static_cast<uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      Str(k);
      Val(v);
    }
  }
  void Zeros(size_t n) { std::memset(Grow(n), 0, n); }
  // Room for about n bytes, so that most records are written without growing.
  void Reserve(size_t n) { out_.resize(std::max(out_.size(), n)); }
  // Moves the buffer out, so the Writer is left empty.
  std::string Take() {
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  // The next n bytes of the output, written by the caller.
  char* Grow(size_t n) {
    // Doubles when short: with size_ 10, a buffer of 16 and n = 20, the buffer grows to max(32,
    // 30) = 32.
    if (size_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, size_ + n));
    char* p = out_.data() + size_;
    size_ += n;
    return p;
  }

  std::string out_;  // the bytes written, then room for more
  size_t size_ = 0;  // of out_, written
};

// After the first failure, ok_ stays false and each read returns a zero value without advancing.
// Callers can therefore read a whole record and check ok() once.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }

  // On a shortfall this returns 0, which Val reads as the kNull tag, so ok() must still be
  // checked.
  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(in_[pos_++]);
  }
  template <typename T>
  T Fixed() {
    T v{};
    if (!Need(sizeof(T))) return v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  int64_t I64() { return Fixed<int64_t>(); }
  int32_t I32() { return Fixed<int32_t>(); }
  uint32_t U32() { return Fixed<uint32_t>(); }
  double F64() { return Fixed<double>(); }
  // Need checks the length against the remaining bytes before allocating, so a huge length fails
  // instead of allocating.
  std::string Str() {
    uint32_t n = U32();
    if (!Need(n)) return "";
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // The loop stops once a read fails, so a count of billions with no bytes behind it ends after
  // one empty string.
  std::vector<std::string> Strs() {
    uint32_t n = U32();
    std::vector<std::string> v;
    for (uint32_t i = 0; i < n && ok_; ++i) v.push_back(Str());
    return v;
  }
  // All five fields are read in order whatever the flag holds. The name "UTC" keeps the default
  // Zone, and an unknown named zone fails the reader.
  dbtype::DateTime Time() {
    int64_t secs = I64();
    int32_t nanos = I32();
    bool fixed = U8() != 0;
    int32_t offset = I32();
    std::string name = Str();
    dbtype::Zone zone;
    if (name != "UTC") {
      if (fixed) {
        zone = dbtype::Zone::Fixed(offset, name);
      } else {
        base::Result<dbtype::Zone> z = dbtype::Zone::Named(name);
        if (!z.ok()) {
          ok_ = false;
        } else {
          zone = *z;
        }
      }
    }
    return dbtype::DateTime(secs, nanos, zone);
  }
  // Depth bounds recursion on nested input. A map costs two levels, because Props receives depth +
  // 1 and passes depth + 1 again to each value: a map at depth 0 reads its values at depth 2.
  Value Val(int depth = 0) {
    if (depth > 64) {
      ok_ = false;
      return Value();
    }
    switch (U8()) {
      case kNull:
        return Value();
      case kFalse:
        return Value(false);
      case kTrue:
        return Value(true);
      case kInt:
        return Value(I64());
      case kFloat:
        return Value(F64());
      case kString:
        return Value(Str());
      case kBytes: {
        std::string s = Str();
        return Value(dbtype::Bytes(s.begin(), s.end()));
      }
      case kList: {
        uint32_t n = U32();
        dbtype::List l;
        // The loop stops once a read fails, so a count far beyond the remaining bytes ends after
        // the first failed element.
        for (uint32_t i = 0; i < n && ok_; ++i) l.push_back(Val(depth + 1));
        return Value(std::move(l));
      }
      case kMap:
        return Value(Props(depth + 1));
      case kDateTime:
        return Value(Time());
      case kDate:
        return Value(dbtype::Date(Time()));
      case kTime:
        return Value(dbtype::Time(Time()));
      case kLocalTime:
        return Value(dbtype::LocalTime(Time()));
      case kLocalDateTime:
        return Value(dbtype::LocalDateTime(Time()));
      case kDuration: {
        dbtype::Duration d;
        d.Months = I64();
        d.Days = I64();
        d.Seconds = I64();
        d.Nanos = I64();
        return Value(d);
      }
      case kPoint2D: {
        dbtype::Point2D p;
        p.SpatialRefId = U32();
        p.X = F64();
        p.Y = F64();
        return Value(p);
      }
      case kPoint3D: {
        dbtype::Point3D p;
        p.SpatialRefId = U32();
        p.X = F64();
        p.Y = F64();
        p.Z = F64();
        return Value(p);
      }
      default:
        ok_ = false;
        return Value();
    }
  }
  // insert_or_assign makes a repeated key keep its last value.
  dbtype::Map Props(int depth = 0) {
    uint32_t n = U32();
    dbtype::Map m;
    for (uint32_t i = 0; i < n && ok_; ++i) {
      std::string k = Str();
      m.insert_or_assign(std::move(k), Val(depth + 1));
    }
    return m;
  }

 private:
  // pos_ never passes in_.size(), so the subtraction cannot wrap.
  bool Need(size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The bytes of an empty index definition (name, type, label, properties, owning constraint)
// and an empty constraint (name, label, properties).
constexpr size_t kEmptySchema = 4 + 1 + 4 + 4 + 4 + 4 + 4 + 4;
// Zero bytes decode as kRange, so a zero-filled schema block reads back as an empty IndexDef and
// ConstraintDef; the block is 29 bytes.
static_assert(static_cast<int>(IndexType::kRange) == 0);

}  // namespace

// The empty change list is written as a zero count.
std::string EncodeCreateDatabase(std::string_view name) {
  Writer w;
  w.Str("system");
  w.Str(name);
  w.U32(0);
  return w.Take();
}

// The created-database name is always empty here, and every change carries a full schema block,
// filled or zeroed.
std::string EncodeChanges(std::string_view database, const std::vector<Change>& changes) {
  Writer w;
  w.Reserve(16 + database.size() + changes.size() * 96);  // a data change takes about that
  w.Str(database);
  w.Str("");
  w.U32(static_cast<uint32_t>(changes.size()));
  for (const Change& c : changes) {
    w.U8(static_cast<uint8_t>(c.op));
    w.I64(c.id);
    w.Str(c.key);
    w.Val(c.new_value);
    w.Strs(c.labels);
    w.Props(c.props);
    w.I64(c.start);
    w.I64(c.end);
    // Every change has room for a schema definition; a data change leaves it empty, as the
    // encoding of an empty index and constraint: zero lengths and the first index type.
    if (!c.index && !c.constraint) {
      w.Zeros(kEmptySchema);
      continue;
    }
    // These defaults fill the half that is absent when a change has only an index or only a
    // constraint, so the block always has both halves.
    static const IndexDef kNoIndex;
    static const ConstraintDef kNoConstraint;
    const IndexDef& i = c.index ? *c.index : kNoIndex;
    w.Str(i.name);
    w.U8(static_cast<uint8_t>(i.type));
    w.Str(i.label);
    w.Strs(i.properties);
    w.Str(i.owning_constraint);
    const ConstraintDef& k = c.constraint ? *c.constraint : kNoConstraint;
    w.Str(k.name);
    w.Str(k.label);
    w.Strs(k.properties);
  }
  return w.Take();
}

// The schema block is read for every change, but it is kept only for index ops (as index) or
// constraint ops (as constraint); otherwise it is dropped.
base::Result<LogRecord> DecodeRecord(std::string_view bytes) {
  Reader r(bytes);
  LogRecord rec;
  rec.database = r.Str();
  rec.created_database = r.Str();
  uint32_t n = r.U32();
  for (uint32_t k = 0; k < n && r.ok(); ++k) {
    Change c{static_cast<Change::Op>(r.U8())};
    // An op byte beyond kDropConstraint ends the loop early, so the count check below rejects the
    // record.
    if (static_cast<uint8_t>(c.op) > static_cast<uint8_t>(Change::Op::kDropConstraint)) break;
    c.id = r.I64();
    c.key = r.Str();
    c.new_value = r.Val();
    c.labels = r.Strs();
    c.props = r.Props();
    c.start = r.I64();
    c.end = r.I64();
    IndexDef index;
    index.name = r.Str();
    index.type = static_cast<IndexType>(r.U8());
    index.label = r.Str();
    index.properties = r.Strs();
    index.owning_constraint = r.Str();
    ConstraintDef constraint;
    constraint.name = r.Str();
    constraint.label = r.Str();
    constraint.properties = r.Strs();
    if (c.op == Change::Op::kCreateIndex || c.op == Change::Op::kDropIndex) {
      c.index = std::make_shared<const IndexDef>(std::move(index));
    } else if (c.op == Change::Op::kCreateConstraint || c.op == Change::Op::kDropConstraint) {
      c.constraint = std::make_shared<const ConstraintDef>(std::move(constraint));
    }
    rec.changes.push_back(std::move(c));
  }
  // Rejects a short read, trailing bytes, or a loop that stopped before reading all n changes.
  if (!r.ok() || !r.done() || rec.changes.size() != n) {
    return StorageError("a transaction log record is malformed");
  }
  return rec;
}

}  // namespace graphd
