// Packer: appends PackStream values to a message buffer.
//
// Begin hands the packer a byte buffer, the value operations append to it, and End hands the
// buffer back with the first (or the overriding) failure of the message. Refused headers and byte
// arrays write nothing; every other value of the message is still appended, so the caller checks
// the failure once per message. Map operations write entries in the map's own iteration order.
//
// A Packer is used by one thread at a time (it belongs to one connection).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace orvane::packstream {

class Packer {
 public:
  struct Ended {
    std::vector<uint8_t> buf;
    base::Error err;
  };

  // Takes buf and appends to it from its current end; clears the failure.
  void Begin(std::vector<uint8_t> buf) {
    buf_ = std::move(buf);
    err_ = base::Error();
  }
  // Returns the buffer and the failure of the message.
  Ended End() { return Ended{std::move(buf_), std::move(err_)}; }

  // The failure recorded so far in this message.
  const base::Error& err() const { return err_; }
  // The bytes written so far (the whole buffer, including what preceded Begin).
  const std::vector<uint8_t>& buf() const { return buf_; }

  // 0xB0 plus the field count, then the tag; more than 15 fields write nothing and fail.
  void StructHeader(uint8_t tag, int64_t count) {
    if (count < 0 || count > 15) return StructTooLarge();
    Put2(static_cast<uint8_t>(0xB0 + count), tag);
  }

  void Int64(int64_t v) {
    if (v >= -16 && v <= 127) {
      buf_.push_back(static_cast<uint8_t>(v));
    } else {
      IntSlow(v);
    }
  }
  void Int32(int32_t v) { Int64(v); }
  void Int16(int16_t v) { Int64(v); }
  void Int8(int8_t v) { Int64(v); }
  void Int(int64_t v) { Int64(v); }
  void Uint32(uint32_t v) { Int64(v); }
  void Uint16(uint16_t v) { Int64(v); }
  void Uint8(uint8_t v) { Int64(v); }
  // Above 2^63 - 1 the same 64 bits are written as a signed integer and the overflow failure set.
  void Uint64(uint64_t v);

  void Float64(double v) {
    uint8_t b[9];
    b[0] = 0xC1;
    StoreBE64(b + 1, std::bit_cast<uint64_t>(v));
    Append(b, 9);
  }
  void Float32(float v) { Float64(static_cast<double>(v)); }
  void Bool(bool v) { buf_.push_back(v ? 0xC3 : 0xC2); }
  void Nil() { buf_.push_back(0xC0); }

  void String(std::string_view s) {
    if (ListHeader(0x80, 0xD0, static_cast<int64_t>(s.size()))) Append(s.data(), s.size());
  }
  void Bytes(std::span<const uint8_t> b) {
    if (BytesHeader(static_cast<int64_t>(b.size()))) Append(b.data(), b.size());
  }
  void ArrayHeader(int64_t count) { ListHeader(0x90, 0xD4, count); }
  void MapHeader(int64_t count) { ListHeader(0xA0, 0xD8, count); }

  void Strings(std::span<const std::string> values) {
    ArrayHeader(static_cast<int64_t>(values.size()));
    for (const auto& v : values) String(v);
  }
  template <typename I>
  void Ints(std::span<const I> values) {
    ArrayHeader(static_cast<int64_t>(values.size()));
    for (I v : values) Int64(static_cast<int64_t>(v));
  }
  void Int64s(std::span<const int64_t> values) { Ints<int64_t>(values); }
  void Float64s(std::span<const double> values) {
    ArrayHeader(static_cast<int64_t>(values.size()));
    for (double v : values) Float64(v);
  }
  template <typename M>
  void StringMap(const M& m) {
    MapHeader(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      String(k);
      String(v);
    }
  }
  template <typename M>
  void IntMap(const M& m) {
    MapHeader(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      String(k);
      Int64(static_cast<int64_t>(v));
    }
  }
  template <typename M>
  void Int64Map(const M& m) {
    IntMap(m);
  }
  template <typename M>
  void Float64Map(const M& m) {
    MapHeader(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      String(k);
      Float64(v);
    }
  }
  template <typename M>
  void BytesMap(const M& m) {
    MapHeader(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      String(k);
      Bytes(v);
    }
  }

  // Vectors: struct 0x56 with a one-byte element type marker and the big-endian elements.
  void VectorFloat64(std::span<const double> v);
  void VectorFloat32(std::span<const float> v);
  void VectorInt8(std::span<const int8_t> v);
  void VectorInt16(std::span<const int16_t> v);
  void VectorInt32(std::span<const int32_t> v);
  void VectorInt64(std::span<const int64_t> v);

  // The size header of a byte array (no short form); false, with the failure set and nothing
  // written, above 4294967295.
  bool BytesHeader(int64_t size);

  // Raw access for callers that write a fixed two-byte layout (message and structure headers).
  void Put2(uint8_t a, uint8_t b) {
    buf_.push_back(a);
    buf_.push_back(b);
  }

 private:
  static void StoreBE64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
  void Append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void IntSlow(int64_t v);
  // Writes the size header of a text, list or map; false (and the failure set) when too large.
  bool ListHeader(uint8_t short_base, uint8_t long_base, int64_t size) {
    if (size >= 0 && size <= 15) {
      buf_.push_back(static_cast<uint8_t>(short_base + size));
      return true;
    }
    return ListHeaderSlow(long_base, size);
  }
  bool ListHeaderSlow(uint8_t long_base, int64_t size);
  // Writes the vector struct header, the type marker and the values' byte-array header, and
  // reserves room for the values; false when the byte array is too large.
  bool PrepareVectorData(uint8_t type_marker, uint64_t count, unsigned width);
  template <typename T>
  void Vector(uint8_t type_marker, std::span<const T> v);
  void StructTooLarge();
  // Keeps err as the message's failure: always when replace, else only when none is set yet.
  void SetErr(base::Error err, bool replace);

  std::vector<uint8_t> buf_;
  base::Error err_;
};

}  // namespace orvane::packstream
