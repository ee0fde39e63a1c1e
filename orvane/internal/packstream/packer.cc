/*
 * Holds Packer's out-of-line encoders: wide integers, long size headers, byte-array headers and
 * vectors, plus the failure bookkeeping. Each header writer builds the marker and size bytes in a
 * small stack array and appends them in one call. When a size cannot be encoded, it appends
 * nothing and records an OverflowError instead. Oversize sizes and integers replace any earlier
 * failure, while a struct with too many fields keeps an earlier one.
 */
#include "orvane/internal/packstream/packer.h"

#include <algorithm>

#include "libs/base/format.h"
#include "orvane/internal/packstream/errors.h"

namespace orvane::packstream {

void Packer::Uint64(uint64_t v) {
  // A value above INT64_MAX wraps to a negative int64 in the cast below; for example, 2^63 becomes
  // INT64_MIN and is written as 0xCB plus eight bytes. The recorded failure replaces any earlier
  // one.
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    SetErr(base::Make<OverflowError>("Trying to pack uint64 that doesn't fit into int64"), true);
  }
  Int64(static_cast<int64_t>(v));
}

void Packer::IntSlow(int64_t v) {
  uint8_t b[9];
  size_t n;
  // Int64 already writes -16..127 as one byte, so this one-byte form covers only -128..-17. Values
  // 128..255 need the two-byte form because the value byte is signed, so 200 gives 0xC9 0x00 0xC8.
  if (v >= -128 && v <= -17) {
    b[0] = 0xC8;
    b[1] = static_cast<uint8_t>(v);
    n = 2;
  } else if (v >= -32768 && v <= 32767) {
    b[0] = 0xC9;
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v);
    n = 3;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    b[0] = 0xCA;
    // Reverses the four bytes before copying them, the same treatment StoreBE64 gives eight.
    const uint32_t u = __builtin_bswap32(static_cast<uint32_t>(v));
    std::memcpy(b + 1, &u, 4);
    n = 5;
  } else {
    b[0] = 0xCB;
    StoreBE64(b + 1, static_cast<uint64_t>(v));
    n = 9;
  }
  Append(b, n);
}

bool Packer::ListHeaderSlow(uint8_t long_base, int64_t size) {
  uint8_t b[5];
  b[0] = long_base;
  size_t n;
  // Reached only for sizes outside 0..15. long_base, +1 and +2 select one-, two- and four-byte
  // sizes, so a 300-byte string gets 0xD1 0x01 0x2C. Negative sizes fail all three tests and take
  // the overflow branch.
  if (size >= 0 && size <= 0xFF) {
    b[1] = static_cast<uint8_t>(size);
    n = 2;
  } else if (size >= 0 && size <= 0xFFFF) {
    b[0] = long_base + 1;
    b[1] = static_cast<uint8_t>(size >> 8);
    b[2] = static_cast<uint8_t>(size);
    n = 3;
  } else if (size >= 0 && size <= 0xFFFFFFFE) {
    b[0] = long_base + 2;
    const uint32_t u = __builtin_bswap32(static_cast<uint32_t>(size));
    std::memcpy(b + 1, &u, 4);
    n = 5;
  } else {
    SetErr(
        base::Make<OverflowError>(base::Sprintf("Trying to pack too large list of size %d ", size)),
        true);
    return false;
  }
  Append(b, n);
  return true;
}

// Byte arrays have no short form, so even a 5-byte array takes 0xCC 0x05.
bool Packer::BytesHeader(int64_t size) {
  uint8_t b[5];
  size_t n;
  if (size >= 0 && size <= 0xFF) {
    b[0] = 0xCC;
    b[1] = static_cast<uint8_t>(size);
    n = 2;
  } else if (size >= 0 && size <= 0xFFFF) {
    b[0] = 0xCD;
    b[1] = static_cast<uint8_t>(size >> 8);
    b[2] = static_cast<uint8_t>(size);
    n = 3;
  } else if (size >= 0 && size <= 0xFFFFFFFFLL) {
    b[0] = 0xCE;
    const uint32_t u = __builtin_bswap32(static_cast<uint32_t>(size));
    std::memcpy(b + 1, &u, 4);
    n = 5;
  } else {
    SetErr(base::Make<OverflowError>(
               base::Sprintf("Trying to pack too large byte array of size %d", size)),
           true);
    return false;
  }
  Append(b, n);
  return true;
}

bool Packer::PrepareVectorData(uint8_t type_marker, uint64_t count, unsigned width) {
  // Writes a struct header with 2 fields and tag 0x56, then a byte array of length 1 holding the
  // element type marker. The element data follows as a second byte array.
  const uint8_t head[5] = {0xB2, 0x56, 0xCC, 0x01, type_marker};
  Append(head, sizeof head);
  // The elements are in memory, so their byte size fits in the address space and cannot wrap.
  const uint64_t size = count * width;
  if (!BytesHeader(static_cast<int64_t>(size))) return false;
  // Grows to at least double the capacity, which gives amortised growth over repeated vectors. The
  // resize in Vector then needs no further allocation.
  if (buf_.capacity() - buf_.size() < size) {
    buf_.reserve(std::max<size_t>(2 * buf_.capacity(), buf_.size() + size));
  }
  return true;
}

template <typename T>
void Packer::Vector(uint8_t type_marker, std::span<const T> v) {
  if (!PrepareVectorData(type_marker, v.size(), sizeof(T))) return;
  // resize zero-fills the new room, and each element is then written in place. For one-byte
  // elements the byte is copied as is, since there is nothing to reverse.
  const size_t at = buf_.size();
  buf_.resize(at + v.size() * sizeof(T));
  uint8_t* out = buf_.data() + at;
  for (const T& e : v) {
    if constexpr (sizeof(T) == 1) {
      *out = static_cast<uint8_t>(e);
    } else if constexpr (sizeof(T) == 2) {
      const uint16_t u = __builtin_bswap16(std::bit_cast<uint16_t>(e));
      std::memcpy(out, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
      const uint32_t u = __builtin_bswap32(std::bit_cast<uint32_t>(e));
      std::memcpy(out, &u, 4);
    } else {
      StoreBE64(out, std::bit_cast<uint64_t>(e));
    }
    out += sizeof(T);
  }
}

// The element type markers reuse the scalar markers: 0xC1 for float64, and 0xC8 to 0xCB for 1-,
// 2-, 4- and 8-byte integers.
void Packer::VectorFloat64(std::span<const double> v) { Vector(0xC1, v); }
void Packer::VectorFloat32(std::span<const float> v) { Vector(0xC6, v); }
void Packer::VectorInt8(std::span<const int8_t> v) { Vector(0xC8, v); }
void Packer::VectorInt16(std::span<const int16_t> v) { Vector(0xC9, v); }
void Packer::VectorInt32(std::span<const int32_t> v) { Vector(0xCA, v); }
void Packer::VectorInt64(std::span<const int64_t> v) { Vector(0xCB, v); }

void Packer::StructTooLarge() {
  // Passes replace as false, so a failure already recorded in the message stays the one End
  // returns.
  SetErr(base::Make<OverflowError>("Trying to pack struct with too many fields"), false);
}

void Packer::SetErr(base::Error err, bool replace) {
  if (replace || !err_) err_ = std::move(err);
}

}  // namespace orvane::packstream
