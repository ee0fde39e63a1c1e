/*
 * Holds the out-of-line parts of Unpacker: reading multi-byte sizes and integers, floats and
 * booleans, and recording failures. Every read checks how many bytes are left before touching the
 * buffer. When too few remain, it records the shared IO failure and leaves the position unmoved.
 * SetIoErr and setErr store a failure only when none is held yet, so the first failure of a
 * message wins.
 */
#include "orvane/internal/packstream/unpacker.h"

#include "libs/base/format.h"
#include "orvane/internal/packstream/errors.h"

namespace orvane::packstream {

// The IoError is built on first use and never destroyed, so every IO failure shares it and the
// returned reference stays valid for the whole run.
const base::Error& IoFailure() {
  static const base::Error* const kIo = new base::Error(base::Make<IoError>());
  return *kIo;
}

void Unpacker::RefuseTooLarge(size_t size) {
  // Setting len_ to 0 makes the oversized message read as empty. err_ is assigned directly because
  // Reset has just cleared it.
  len_ = 0;
  err_ = base::Make<UnpackError>(base::Sprintf("Message of %d bytes is too large to decode", size));
}

void Unpacker::SetIoErr() {
  if (!err_) err_ = IoFailure();
}

// Returning 0 means the caller sizes nothing from a refused count. The position stays just after
// the size bytes.
uint32_t Unpacker::RefuseCount(uint32_t n) {
  setErr(base::Make<UnpackError>(base::Sprintf(
      "Declared size %d is larger than the %d bytes left in the message", n, Remaining())));
  return 0;
}

uint32_t Unpacker::readlen(uint8_t n) {
  // Only 1, 2 and 4 are size forms. Calling Len on a marker that holds no size can bring another
  // width here, such as 8 from a float marker.
  if (n != 1 && n != 2 && n != 4) {
    setErr(base::Make<UnpackError>(base::Sprintf("Illegal length: %d (%d)", n, mrk_.typ)));
    // The position moves on by n but never past the end of the message.
    off_ = n > len_ - off_ ? len_ : off_ + n;
    return 0;
  }
  // Comparing against len_ - off_ instead of off_ + n keeps the check from wrapping.
  if (n > len_ - off_) {
    SetIoErr();
    return 0;
  }
  const uint8_t* p = buf_ + off_;
  off_ += n;
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return static_cast<uint32_t>(p[0]) << 8 | p[1];
    default: {
      uint32_t v;
      // memcpy avoids an unaligned read, and the byte swap reorders the big-endian bytes from the
      // message.
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
  }
}

int64_t Unpacker::IntLong() {
  const uint8_t n = mrk_.numlenbytes;
  // A marker of another kind can reach IntLong through Int with a width outside these four.
  if (n != 1 && n != 2 && n != 4 && n != 8) {
    setErr(base::Make<UnpackError>(base::Sprintf("Illegal int length: %d", n)));
    return 0;
  }
  if (n > len_ - off_) {
    SetIoErr();
    return 0;
  }
  const uint8_t* p = buf_ + off_;
  off_ += n;
  switch (n) {
    case 1:
      // Each width is sign-extended from its own size, so a single byte 0x80 reads as -128.
      return static_cast<int8_t>(p[0]);
    case 2:
      return static_cast<int16_t>(static_cast<uint16_t>(p[0]) << 8 | p[1]);
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<int32_t>(__builtin_bswap32(v));
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<int64_t>(__builtin_bswap64(v));
    }
  }
}

double Unpacker::Float() {
  double result = 0;
  if (len_ - off_ < 8) {
    SetIoErr();
  } else {
    uint64_t v;
    std::memcpy(&v, buf_ + off_, 8);
    off_ += 8;
    result = std::bit_cast<double>(__builtin_bswap64(v));
  }
  // Any failure, whether from this read or an earlier one, turns the result into the fixed NaN
  // pattern. A complete read still moves the position on by 8.
  if (err_) return std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  return result;
}

bool Unpacker::Bool() {
  // Any marker other than true or false is a failure and reads as false. The marker byte has
  // already been consumed by Next.
  if (mrk_.typ == PackedTrue) return true;
  if (mrk_.typ != PackedFalse) setErr(base::Make<UnpackError>("Illegal value for bool"));
  return false;
}

}  // namespace orvane::packstream
