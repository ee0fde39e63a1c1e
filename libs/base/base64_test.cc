/*
 * Checks Base64Encode and Base64Decode on fixed pairs, on every length from 1 to 70 bytes, and on
 * inputs that must fail with the offset of the first unreadable byte.
 */
#include "libs/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"alice:secret", "YWxcN1T6w3LerkR7"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  // Each pair is checked both ways; the decode is asserted ok before its value is read.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    Result<std::string> decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, plain) << encoded;
  }
  // Every length around a group boundary survives the round trip.
  std::string bytes;
  // Lengths 1 to 70 cover all three remainders mod 3, so output with no "=", with "=" and with
  // "==" is each decoded back.
  for (int i = 0; i < 70; ++i) {
    bytes.push_back(static_cast<char>(i * 37));
    EXPECT_EQ(*Base64Decode(Base64Encode(bytes)), bytes) << i;
  }
}

TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
  // Trace "YQ=": one "=" leaves a 2-byte body, all in the alphabet, but 3 is not a multiple of 4,
  // so the offset is the body length, 2.
  const std::pair<std::string, std::string> cases[] = {
      {"YQ", "illegal base64 data at input byte 0"},        // padding missing
      {"YWJjYQ", "illegal base64 data at input byte 4"},    // a short last group
      {"YQ=", "illegal base64 data at input byte 2"},       // padding cut short
      {"YQ==YQ==", "illegal base64 data at input byte 2"},  // "=" inside
      {"A===", "illegal base64 data at input byte 1"},
      {"YW-j", "illegal base64 data at input byte 2"},      // the URL-safe alphabet
      {"YW_j", "illegal base64 data at input byte 2"},
      {"!!!", "illegal base64 data at input byte 0"},
      {" YWJj", "illegal base64 data at input byte 0"},     // whitespace
      {"YWJj\n", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, message] : cases) {
    Result<std::string> decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace base
