/*
 * Checks the exact PackStream bytes a Packer writes. Each test runs a fresh Packer through Begin,
 * the packing calls and End by way of the Pack helper, then compares the buffer and the failure
 * text. The cases pin the smallest encoding chosen at every integer and size boundary. They also
 * pin which failures leave nothing written, which failures replace an earlier one, and that Begin
 * clears a failure while appending to the buffer it is given. The vector and typed-collection
 * cases show struct and list layouts that are built from simpler calls.
 */
#include "orvane/internal/packstream/packer.h"

#include <functional>
#include <limits>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvane::packstream {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs with fn into a fresh message and returns its bytes and failure text.
std::pair<Bytes, std::string> Pack(const std::function<void(Packer&)>& fn) {
  Packer p;
  // Begin gets an empty buffer, so the returned bytes are only what fn packs.
  p.Begin({});
  fn(p);
  // End hands back both the buffer and the recorded failure. An empty message string means no
  // failure was recorded.
  Packer::Ended e = p.End();
  return {std::move(e.buf), e.err.Message()};
}

// Each int is narrowed to uint8_t, so marker bytes, small numbers and chars can be mixed in one
// literal list.
Bytes B(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// Header bytes followed by n filler bytes.
Bytes WithFiller(Bytes head, size_t n, uint8_t fill) {
  head.insert(head.end(), n, fill);
  return head;
}

// Each pair of cases sits on either side of a width change. Values from -16 to 127 fit in the
// marker byte itself. Beyond that, markers 0xC8 to 0xCB are followed by 1, 2, 4 or 8 big-endian
// bytes. For example, 128 no longer fits one signed byte, so it takes 0xC9 0x00 0x80, while -128
// still fits as 0xC8 0x80.
TEST(PackerTest, IntegerBoundaries) {
  struct Case {
    int64_t v;
    Bytes want;
  };
  const Case cases[] = {
      {0, B({0x00})},
      {-16, B({0xF0})},
      {-1, B({0xFF})},
      {-17, B({0xC8, 0xEF})},
      {127, B({0x7F})},
      {128, B({0xC9, 0x00, 0x80})},
      {-128, B({0xC8, 0x80})},
      {-129, B({0xC9, 0xFF, 0x7F})},
      {32767, B({0xC9, 0x7F, 0xFF})},
      {-32768, B({0xC9, 0x80, 0x00})},
      {32768, B({0xCA, 0x00, 0x00, 0x80, 0x00})},
      {-32769, B({0xCA, 0xFF, 0xFF, 0x7F, 0xFF})},
      {2147483647, B({0xCA, 0x7F, 0xFF, 0xFF, 0xFF})},
      {-2147483648LL, B({0xCA, 0x80, 0x00, 0x00, 0x00})},
      {2147483648LL, B({0xCB, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00})},
      {-2147483649LL, B({0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF})},
      {INT64_MAX, B({0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {INT64_MIN, B({0xCB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    // Each value is packed into its own message, so got holds only that value's encoding.
    auto [got, err] = Pack([&](Packer& p) { p.Int64(c.v); });
    EXPECT_EQ(got, c.want) << c.v;
    EXPECT_EQ(err, "");
  }
}

// The narrow and unsigned calls choose the form by value, not by their C++ width. Uint8(255) needs
// the two-byte form because 255 is above the one-byte signed range.
TEST(PackerTest, NarrowWidthsWidenFirst) {
  EXPECT_EQ(Pack([](Packer& p) { p.Int8(-17); }).first, B({0xC8, 0xEF}));
  EXPECT_EQ(Pack([](Packer& p) { p.Int16(128); }).first, B({0xC9, 0x00, 0x80}));
  EXPECT_EQ(Pack([](Packer& p) { p.Uint8(255); }).first, B({0xC9, 0x00, 0xFF}));
  EXPECT_EQ(Pack([](Packer& p) { p.Uint32(4294967295u); }).first,
            B({0xCB, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// A uint64 of 2^63 is still written as its bit pattern, which reads back as INT64_MIN, and the
// failure is also recorded. INT64_MAX itself fits, so it records no failure.
TEST(PackerTest, Uint64AboveInt64IsWrittenAndFails) {
  auto [got, err] = Pack([](Packer& p) { p.Uint64(uint64_t{1} << 63); });
  EXPECT_EQ(got, B({0xCB, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(err, "Trying to pack uint64 that doesn't fit into int64");
  EXPECT_EQ(Pack([](Packer& p) { p.Uint64(INT64_MAX); }).second, "");
}

// Float32 is widened and written in the same eight-byte form as Float64, so 1.5f gives 0x3F 0xF8
// and six zero bytes. The value -0.0 keeps its sign bit. An empty string, list or map uses its
// short form with size 0, while an empty byte array still takes a one-byte size.
TEST(PackerTest, Scalars) {
  EXPECT_EQ(Pack([](Packer& p) { p.Float32(1.5f); }).first,
            B({0xC1, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Pack([](Packer& p) { p.Float64(-0.0); }).first,
            B({0xC1, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Pack([](Packer& p) { p.Nil(); }).first, B({0xC0}));
  EXPECT_EQ(Pack([](Packer& p) { p.Bool(true); }).first, B({0xC3}));
  EXPECT_EQ(Pack([](Packer& p) { p.Bool(false); }).first, B({0xC2}));
  EXPECT_EQ(Pack([](Packer& p) { p.String(""); }).first, B({0x80}));
  EXPECT_EQ(Pack([](Packer& p) { p.ArrayHeader(0); }).first, B({0x90}));
  EXPECT_EQ(Pack([](Packer& p) { p.MapHeader(0); }).first, B({0xA0}));
  EXPECT_EQ(Pack([](Packer& p) { p.Bytes({}); }).first, B({0xCC, 0x00}));
}

// Strings, lists and maps hold sizes below 16 in the marker; larger sizes take 1, 2 or 4
// big-endian bytes after it. Byte arrays have no short form, so 255 still uses one size byte and
// 256 needs two. The largest list accepted is 4294967294. A struct of 15 fields keeps the count in
// the marker and puts the tag in the next byte.
TEST(PackerTest, SizeHeaderBoundaries) {
  struct Case {
    const char* name;
    std::function<void(Packer&)> fn;
    Bytes want;
  };
  const Case cases[] = {
      {"string 15", [](Packer& p) { p.String(std::string(15, 'a')); },
       WithFiller(B({0x8F}), 15, 'a')},
      {"string 16", [](Packer& p) { p.String(std::string(16, 'a')); },
       WithFiller(B({0xD0, 0x10}), 16, 'a')},
      {"string 255", [](Packer& p) { p.String(std::string(255, 'a')); },
       WithFiller(B({0xD0, 0xFF}), 255, 'a')},
      {"string 256", [](Packer& p) { p.String(std::string(256, 'a')); },
       WithFiller(B({0xD1, 0x01, 0x00}), 256, 'a')},
      {"string 65536", [](Packer& p) { p.String(std::string(65536, 'a')); },
       WithFiller(B({0xD2, 0x00, 0x01, 0x00, 0x00}), 65536, 'a')},
      {"list 15", [](Packer& p) { p.ArrayHeader(15); }, B({0x9F})},
      {"list 16", [](Packer& p) { p.ArrayHeader(16); }, B({0xD4, 0x10})},
      {"list 256", [](Packer& p) { p.ArrayHeader(256); }, B({0xD5, 0x01, 0x00})},
      {"list 65535", [](Packer& p) { p.ArrayHeader(65535); }, B({0xD5, 0xFF, 0xFF})},
      {"list 65536", [](Packer& p) { p.ArrayHeader(65536); }, B({0xD6, 0x00, 0x01, 0x00, 0x00})},
      {"list max", [](Packer& p) { p.ArrayHeader(4294967294LL); },
       B({0xD6, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"map 15", [](Packer& p) { p.MapHeader(15); }, B({0xAF})},
      {"map 16", [](Packer& p) { p.MapHeader(16); }, B({0xD8, 0x10})},
      {"map 256", [](Packer& p) { p.MapHeader(256); }, B({0xD9, 0x01, 0x00})},
      {"map 65536", [](Packer& p) { p.MapHeader(65536); }, B({0xDA, 0x00, 0x01, 0x00, 0x00})},
      {"bytes 255", [](Packer& p) { p.Bytes(Bytes(255, 7)); }, WithFiller(B({0xCC, 0xFF}), 255, 7)},
      {"bytes 256", [](Packer& p) { p.Bytes(Bytes(256, 7)); },
       WithFiller(B({0xCD, 0x01, 0x00}), 256, 7)},
      {"bytes 65536", [](Packer& p) { p.Bytes(Bytes(65536, 7)); },
       WithFiller(B({0xCE, 0x00, 0x01, 0x00, 0x00}), 65536, 7)},
      {"struct 15", [](Packer& p) { p.StructHeader(0x4E, 15); }, B({0xBF, 0x4E})},
  };
  for (const Case& c : cases) {
    auto [got, err] = Pack(c.fn);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

// A size past the limit writes no header at all and records a failure. A map reports with the list
// text, and the expected text must match exactly, including its trailing space. Sixteen struct
// fields is one more than the marker can hold.
TEST(PackerTest, TooLargeHeadersWriteNothing) {
  auto [list, list_err] = Pack([](Packer& p) { p.ArrayHeader(4294967295LL); });
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list_err, "Trying to pack too large list of size 4294967295 ");
  EXPECT_EQ(Pack([](Packer& p) { p.MapHeader(4294967295LL); }).second,
            "Trying to pack too large list of size 4294967295 ");
  auto [st, st_err] = Pack([](Packer& p) { p.StructHeader(1, 16); });
  EXPECT_TRUE(st.empty());
  EXPECT_EQ(st_err, "Trying to pack struct with too many fields");
}

// A byte array accepts one more element than a list does: UINT32_MAX itself fits the four-byte
// size, and only 2^32 is refused.
TEST(PackerTest, ByteArrayHeaderLimits) {
  EXPECT_EQ(Pack([](Packer& p) { p.BytesHeader(4294967295LL); }).first,
            B({0xCE, 0xFF, 0xFF, 0xFF, 0xFF}));
  auto [got, err] = Pack([](Packer& p) { p.BytesHeader(4294967296LL); });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err, "Trying to pack too large byte array of size 4294967296");
}

// Case a keeps the uint64 failure over the later struct failure. Case b shows the list failure
// replacing the struct failure, and shows that failed calls do not stop later values from being
// written. Case c shows the uint64 failure replacing the list failure.
TEST(PackerTest, FailurePrecedence) {
  // The struct-field failure does not replace an earlier one.
  auto [a, a_err] = Pack([](Packer& p) {
    p.Uint64(UINT64_MAX);
    p.StructHeader(1, 16);
  });
  EXPECT_EQ(a_err, "Trying to pack uint64 that doesn't fit into int64");
  // Size and unsigned failures replace earlier ones.
  auto [b, b_err] = Pack([](Packer& p) {
    p.StructHeader(1, 16);
    p.ArrayHeader(1LL << 33);
    p.Int64(1);
  });
  EXPECT_EQ(b_err, "Trying to pack too large list of size 8589934592 ");
  EXPECT_EQ(b, B({0x01}));  // the other values are still written
  auto [c, c_err] = Pack([](Packer& p) {
    p.ArrayHeader(1LL << 33);
    p.Uint64(UINT64_MAX);
  });
  EXPECT_EQ(c_err, "Trying to pack uint64 that doesn't fit into int64");
}

// A failed message does not carry over. The next Begin clears the failure and appends after the
// bytes it is given, here 0xAA.
TEST(PackerTest, BeginClearsFailureAndKeepsBuffer) {
  Packer p;
  p.Begin({});
  p.StructHeader(1, 16);
  Packer::Ended first = p.End();
  EXPECT_TRUE(first.err);
  p.Begin(B({0xAA}));
  p.Nil();
  Packer::Ended second = p.End();
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.buf, B({0xAA, 0xC0}));
}

// Each vector is a two-field struct whose fields are byte arrays. The first holds a one-byte
// element type marker; the second holds the elements packed big-endian back to back. For int16 {1,
// -2} the second field is 0xCC 0x04 followed by 00 01 FF FE. An empty vector still writes its type
// and an empty value array.
TEST(PackerTest, Vectors) {
  const int8_t i8[] = {1, -1};
  const int16_t i16[] = {1, -2};
  const float f32[] = {1.0f};
  const int32_t i32[] = {-2};
  const int64_t i64[] = {1};
  const double f64[] = {1.5};
  struct Case {
    const char* name;
    std::function<void(Packer&)> fn;
    Bytes want;
  };
  const Case cases[] = {
      {"int8", [&](Packer& p) { p.VectorInt8(i8); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xC8, 0xCC, 0x02, 0x01, 0xFF})},
      {"int16", [&](Packer& p) { p.VectorInt16(i16); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xC9, 0xCC, 0x04, 0x00, 0x01, 0xFF, 0xFE})},
      {"float32", [&](Packer& p) { p.VectorFloat32(f32); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xC6, 0xCC, 0x04, 0x3F, 0x80, 0x00, 0x00})},
      {"int32", [&](Packer& p) { p.VectorInt32(i32); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xCA, 0xCC, 0x04, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"int64", [&](Packer& p) { p.VectorInt64(i64); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xCB, 0xCC, 0x08, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"float64", [&](Packer& p) { p.VectorFloat64(f64); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xC1, 0xCC, 0x08, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
      {"empty float64", [](Packer& p) { p.VectorFloat64({}); },
       B({0xB2, 0x56, 0xCC, 0x01, 0xC1, 0xCC, 0x00})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pack(c.fn).first, c.want) << c.name;
  }
}

// Strings, Int64s and Float64s write a list header, then each element with the matching scalar
// call, so 200 in Int64s takes the two-byte int form. The map helpers write a map header, then
// each key and value in the given order.
TEST(PackerTest, TypedCollections) {
  const std::vector<std::string> strs = {"a", "bc"};
  EXPECT_EQ(Pack([&](Packer& p) { p.Strings(strs); }).first, B({0x92, 0x81, 'a', 0x82, 'b', 'c'}));
  const int64_t ints[] = {1, 200};
  EXPECT_EQ(Pack([&](Packer& p) { p.Int64s(ints); }).first, B({0x92, 0x01, 0xC9, 0x00, 0xC8}));
  const double fl[] = {1.5};
  EXPECT_EQ(Pack([&](Packer& p) { p.Float64s(fl); }).first,
            B({0x91, 0xC1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  const std::vector<std::pair<std::string, std::string>> sm = {{"k", "v"}};
  EXPECT_EQ(Pack([&](Packer& p) { p.StringMap(sm); }).first, B({0xA1, 0x81, 'k', 0x81, 'v'}));
  const std::vector<std::pair<std::string, int>> im = {{"k", -1}};
  EXPECT_EQ(Pack([&](Packer& p) { p.IntMap(im); }).first, B({0xA1, 0x81, 'k', 0xFF}));
  const std::vector<std::pair<std::string, Bytes>> bm = {{"k", B({9})}};
  EXPECT_EQ(Pack([&](Packer& p) { p.BytesMap(bm); }).first, B({0xA1, 0x81, 'k', 0xCC, 0x01, 9}));
}

}  // namespace
}  // namespace orvane::packstream
