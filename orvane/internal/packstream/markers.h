// The PackStream marker table: what each marker byte says (its kind, the size or small integer
// held in the byte itself, and the number of size or value bytes that follow it).
//
// The table is a compile-time constant; any thread may read it.
#pragma once

#include <array>
#include <cstdint>

namespace orvane::packstream {

// Value kinds a marker byte decodes to.
inline constexpr int64_t PackedUndef = 0;
inline constexpr int64_t PackedInt = 1;
inline constexpr int64_t PackedFloat = 2;
inline constexpr int64_t PackedStr = 3;
inline constexpr int64_t PackedStruct = 4;
inline constexpr int64_t PackedByteArray = 5;
inline constexpr int64_t PackedArray = 6;
inline constexpr int64_t PackedMap = 7;
inline constexpr int64_t PackedNil = 8;
inline constexpr int64_t PackedTrue = 9;
inline constexpr int64_t PackedFalse = 10;

struct marker {
  int64_t typ = PackedUndef;
  int8_t shortlen = 0;
  uint8_t numlenbytes = 0;
};

namespace internal_markers {
constexpr std::array<marker, 256> Build() {
  std::array<marker, 256> t{};
  for (int b = 0x00; b <= 0x7F; ++b) t[b] = {PackedInt, static_cast<int8_t>(b), 0};
  for (int b = 0x80; b <= 0x8F; ++b) t[b] = {PackedStr, static_cast<int8_t>(b - 0x80), 0};
  for (int b = 0x90; b <= 0x9F; ++b) t[b] = {PackedArray, static_cast<int8_t>(b - 0x90), 0};
  for (int b = 0xA0; b <= 0xAF; ++b) t[b] = {PackedMap, static_cast<int8_t>(b - 0xA0), 0};
  for (int b = 0xB0; b <= 0xBF; ++b) t[b] = {PackedStruct, static_cast<int8_t>(b - 0xB0), 0};
  t[0xC0] = {PackedNil, 0, 0};
  t[0xC1] = {PackedFloat, 0, 8};
  t[0xC2] = {PackedFalse, 0, 0};
  t[0xC3] = {PackedTrue, 0, 0};
  t[0xC8] = {PackedInt, 0, 1};
  t[0xC9] = {PackedInt, 0, 2};
  t[0xCA] = {PackedInt, 0, 4};
  t[0xCB] = {PackedInt, 0, 8};
  t[0xCC] = {PackedByteArray, 0, 1};
  t[0xCD] = {PackedByteArray, 0, 2};
  t[0xCE] = {PackedByteArray, 0, 4};
  t[0xD0] = {PackedStr, 0, 1};
  t[0xD1] = {PackedStr, 0, 2};
  t[0xD2] = {PackedStr, 0, 4};
  t[0xD4] = {PackedArray, 0, 1};
  t[0xD5] = {PackedArray, 0, 2};
  t[0xD6] = {PackedArray, 0, 4};
  t[0xD8] = {PackedMap, 0, 1};
  t[0xD9] = {PackedMap, 0, 2};
  t[0xDA] = {PackedMap, 0, 4};
  for (int b = 0xF0; b <= 0xFF; ++b) t[b] = {PackedInt, static_cast<int8_t>(b - 256), 0};
  return t;
}
}  // namespace internal_markers

inline constexpr std::array<marker, 256> markers = internal_markers::Build();

}  // namespace orvane::packstream
