/*
 * Checks the marker table and the Unpacker's reading rules: integers in every width, what each
 * read returns and where the position ends when the message runs out, the first-failure rule, and
 * Count's refusal of sizes the rest of the message cannot hold. Each case resets an Unpacker on a
 * short byte vector, then checks the result, Err() and the offset or remaining bytes.
 */
#include "orvane/internal/packstream/unpacker.h"

#include <bit>
#include <cmath>

#include "gtest/gtest.h"
#include "orvane/internal/packstream/errors.h"

namespace orvane::packstream {
namespace {

using Bytes = std::vector<uint8_t>;

// Rebuilds the kind of every byte from ranges and compares all 256 entries. A byte in no range,
// such as 0xC4, must be PackedUndef.
TEST(MarkersTest, EveryByteHasItsKind) {
  for (int b = 0; b < 256; ++b) {
    int64_t want = PackedUndef;
    if (b <= 0x7F || b >= 0xF0 || (b >= 0xC8 && b <= 0xCB))
      want = PackedInt;
    else if ((b >= 0x80 && b <= 0x8F) || (b >= 0xD0 && b <= 0xD2))
      want = PackedStr;
    else if ((b >= 0x90 && b <= 0x9F) || (b >= 0xD4 && b <= 0xD6))
      want = PackedArray;
    else if ((b >= 0xA0 && b <= 0xAF) || (b >= 0xD8 && b <= 0xDA))
      want = PackedMap;
    else if (b >= 0xB0 && b <= 0xBF)
      want = PackedStruct;
    else if (b >= 0xCC && b <= 0xCE)
      want = PackedByteArray;
    else if (b == 0xC0)
      want = PackedNil;
    else if (b == 0xC1)
      want = PackedFloat;
    else if (b == 0xC2)
      want = PackedFalse;
    else if (b == 0xC3)
      want = PackedTrue;
    EXPECT_EQ(markers[b].typ, want) << b;
  }
}

// Each case also checks that the whole input is consumed, so the width read matches the marker.
// For example, 0xC9 0xFF 0x7F is two bytes, sign-extended to -129.
TEST(UnpackerTest, Integers) {
  struct Case {
    Bytes in;
    int64_t want;
  };
  const Case cases[] = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0xF0}, -16},
      {{0xFF}, -1},
      {{0xC8, 0x80}, -128},
      {{0xC8, 0x7F}, 127},
      {{0xC9, 0xFF, 0x7F}, -129},
      {{0xC9, 0x00, 0x80}, 128},
      {{0xCA, 0x80, 0x00, 0x00, 0x00}, INT32_MIN},
      {{0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
      {{0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, -2147483649LL},
  };
  for (const Case& c : cases) {
    Unpacker u;
    u.Reset(c.in);
    u.Next();
    EXPECT_EQ(u.Curr(), PackedInt);
    EXPECT_EQ(u.Int(), c.want);
    EXPECT_FALSE(u.Err());
    EXPECT_EQ(u.Remaining(), 0u);
  }
}

// An empty message still yields a marker. Byte 0 is an inline integer, so Int returns 0, and the
// failure is of the IoError kind.
TEST(UnpackerTest, NextAtEndReadsZeroAndFails) {
  Unpacker u;
  u.Reset({});
  u.Next();
  EXPECT_EQ(u.Curr(), PackedInt);
  EXPECT_EQ(u.Int(), 0);
  ASSERT_TRUE(u.Err());
  EXPECT_EQ(u.Err().Message(), "IO error");
  EXPECT_NE(base::As<IoError>(u.Err()), nullptr);
}

// For an undefined kind, Next takes only the marker byte and records no failure; what to do next
// is left to the caller.
TEST(UnpackerTest, UndefinedMarkerConsumesOneByte) {
  const Bytes in = {0xC4, 0x01};
  Unpacker u;
  u.Reset(in);
  u.Next();
  EXPECT_EQ(u.Curr(), PackedUndef);
  EXPECT_EQ(u.Offset(), 1u);
  EXPECT_FALSE(u.Err());
}

// 0xC9 needs two more bytes but only one remains, so the read fails and the offset stays just
// after the marker.
TEST(UnpackerTest, TruncatedIntLeavesPosition) {
  const Bytes in = {0xC9, 0x01};
  Unpacker u;
  u.Reset(in);
  u.Next();
  EXPECT_EQ(u.Int(), 0);
  EXPECT_EQ(u.Err().Message(), "IO error");
  EXPECT_EQ(u.Offset(), 1u);
}

// In the first case, the seven bytes after 0xC1 are one short. The second case shows an earlier
// failure forcing NaN even though all eight bytes are read, leaving the offset at 10.
TEST(UnpackerTest, FloatTruncatedOrAfterFailureIsNaN) {
  const uint64_t kNaN = 0x7FF8000000000001;
  {
    const Bytes in = {0xC1, 1, 2, 3, 4, 5, 6, 7};
    Unpacker u;
    u.Reset(in);
    u.Next();
    EXPECT_EQ(std::bit_cast<uint64_t>(u.Float()), kNaN);
    EXPECT_EQ(u.Err().Message(), "IO error");
    EXPECT_EQ(u.Offset(), 1u);
  }
  {
    const Bytes in = {0xC4, 0xC1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
    Unpacker u;
    u.Reset(in);
    u.Next();
    u.Bool();  // records a failure first
    u.Next();
    EXPECT_EQ(std::bit_cast<uint64_t>(u.Float()), kNaN);
    EXPECT_EQ(u.Offset(), 10u);
  }
  {
    const Bytes in = {0xC1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
    Unpacker u;
    u.Reset(in);
    u.Next();
    EXPECT_EQ(u.Float(), 1.5);
  }
}

TEST(UnpackerTest, Bool) {
  const Bytes in = {0xC3, 0xC2, 0x81, 'a'};
  Unpacker u;
  u.Reset(in);
  u.Next();
  EXPECT_TRUE(u.Bool());
  u.Next();
  EXPECT_FALSE(u.Bool());
  EXPECT_FALSE(u.Err());
  u.Next();
  EXPECT_FALSE(u.Bool());
  EXPECT_EQ(u.Err().Message(), "Illegal value for bool");
  EXPECT_NE(base::As<UnpackError>(u.Err()), nullptr);
}

// Covers a zero inline size, an inline size of 3 (0x83), the one-byte size form (0xD0 0x01) and
// byte arrays of zero and two bytes. StringView reads the same bytes as String without copying
// them.
TEST(UnpackerTest, StringsAndByteArrays) {
  const Bytes in = {0x80, 0x83, 'a', 'b', 'c', 0xD0, 0x01, 'x', 0xCC, 0x00, 0xCD, 0x00, 0x02, 7, 8};
  Unpacker u;
  u.Reset(in);
  u.Next();
  EXPECT_EQ(u.String(), "");
  u.Next();
  EXPECT_EQ(u.String(), "abc");
  u.Next();
  EXPECT_EQ(u.StringView(), "x");
  u.Next();
  EXPECT_EQ(u.Curr(), PackedByteArray);
  EXPECT_TRUE(u.ByteArray().empty());
  u.Next();
  EXPECT_EQ(u.ByteArray(), (Bytes{7, 8}));
  EXPECT_FALSE(u.Err());
  EXPECT_EQ(u.Remaining(), 0u);
}

// Sizes that overrun the message, up to UINT32_MAX, give an empty result and the IO failure. The
// offset stays right after the size bytes: 5 for the four-byte size forms, and 1 for the inline
// 0x85.
TEST(UnpackerTest, OversizedStringStaysInsideMessage) {
  const Bytes sizes[] = {
      {0xD2, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
      {0xD2, 0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b'},
      {0xD2, 0x00, 0x00, 0x00, 0x03, 'a', 'b'},
      {0xCE, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x85, 'a'},
  };
  for (const Bytes& in : sizes) {
    Unpacker u;
    u.Reset(in);
    u.Next();
    const uint32_t after_size = in[0] == 0x85 ? 1 : 5;
    if (u.Curr() == PackedStr) {
      EXPECT_EQ(u.String(), "");
    } else {
      EXPECT_TRUE(u.ByteArray().empty());
    }
    EXPECT_EQ(u.Err().Message(), "IO error");
    EXPECT_EQ(u.Offset(), after_size);
  }
}

// A struct marker holds its field count the way a short list does, so 0xB3 gives 3. The tag is the
// next byte, read by StructTag.
TEST(UnpackerTest, LenForms) {
  const Bytes in = {0x9F, 0xD4, 0x10, 0xD5, 0x01, 0x00, 0xDA, 0x00, 0x01, 0x00, 0x00, 0xB3, 0x4E};
  Unpacker u;
  u.Reset(in);
  u.Next();
  EXPECT_EQ(u.Len(), 15u);
  u.Next();
  EXPECT_EQ(u.Len(), 16u);
  u.Next();
  EXPECT_EQ(u.Len(), 256u);
  u.Next();
  EXPECT_EQ(u.Curr(), PackedMap);
  EXPECT_EQ(u.Len(), 65536u);
  u.Next();
  EXPECT_EQ(u.Curr(), PackedStruct);
  EXPECT_EQ(u.Len(), 3u);
  EXPECT_EQ(u.StructTag(), 0x4E);
  EXPECT_FALSE(u.Err());
}

TEST(UnpackerTest, IllegalLengthKeepsInsideMessage) {
  // Asking the size of a float marker: 8 length bytes are not a size form.
  const Bytes in = {0xC1, 1, 2, 3};
  Unpacker u;
  u.Reset(in);
  u.Next();
  EXPECT_EQ(u.Len(), 0u);
  // The number in parentheses is the marker's kind. With only three bytes left, the position is
  // clamped to the end of the message.
  EXPECT_EQ(u.Err().Message(), "Illegal length: 8 (2)");
  EXPECT_EQ(u.Remaining(), 0u);
}

// Count multiplies the size by the minimum bytes per element. A list of 3 with two bytes left is
// refused and reads as 0, as is a map of 2 entries (4 bytes) with only three bytes left.
TEST(UnpackerTest, CountRefusesSizesTheMessageCannotHold) {
  struct Case {
    Bytes in;
    uint32_t per_element;
    uint32_t want;
    bool fails;
  };
  const Case cases[] = {
      {{0x92, 1, 2}, 1, 2, false},
      {{0x93, 1, 2}, 1, 0, true},
      {{0xA1, 0x81, 'k', 1}, 2, 1, false},
      {{0xA2, 0x81, 'k', 1}, 2, 0, true},
      {{0xD6, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, true},
  };
  for (const Case& c : cases) {
    Unpacker u;
    u.Reset(c.in);
    u.Next();
    EXPECT_EQ(u.Count(c.per_element), c.want);
    EXPECT_EQ(static_cast<bool>(u.Err()), c.fails);
  }
}

// Bool on a string marker fails first. The String read that then runs out of bytes does not
// replace that failure, and Reset starts the next message with no failure.
TEST(UnpackerTest, FirstFailureIsKeptAndResetClearsIt) {
  const Bytes in = {0x81};
  Unpacker u;
  u.Reset(in);
  u.Next();
  u.Bool();
  u.String();  // IO failure too, dropped
  EXPECT_EQ(u.Err().Message(), "Illegal value for bool");
  const Bytes next = {0x01};
  u.Reset(next);
  EXPECT_FALSE(u.Err());
  u.Next();
  EXPECT_EQ(u.Int(), 1);
}

}  // namespace
}  // namespace orvane::packstream
