// Unpacker: reads the PackStream values of one received message, marker by marker.
//
// Reset takes a view of the message (borrowed, not copied). The caller calls Next and then,
// according to Curr(), the operation that reads that kind's payload; lists, maps and structs are
// read as their size (and a struct's tag) followed by their elements, each starting with Next.
// The first failure is kept in Err() and reading carries on with neutral results (0, empty text,
// false, NaN), so callers check Err() once per message or value. Nothing is ever read outside the
// message. Texts and byte arrays are copied out, so results outlive the receive buffer; the
// *View operations return borrowed views for callers that only look at the bytes.
//
// An Unpacker is used by one thread at a time (it belongs to one connection's decoder).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "orvane/internal/packstream/markers.h"

namespace orvane::packstream {

class Unpacker {
 public:
  // Starts reading msg. A message of 4 GiB or more cannot be addressed with 32-bit positions; it
  // is refused with an UnpackError and reads as empty.
  void Reset(std::span<const uint8_t> msg) {
    buf_ = msg.data();
    off_ = 0;
    mrk_ = marker{};
    err_ = base::Error();
    if (msg.size() > UINT32_MAX) [[unlikely]] {
      RefuseTooLarge(msg.size());
      return;
    }
    len_ = static_cast<uint32_t>(msg.size());
  }

  // Reads one marker byte. At the end of the message records the IO failure and reads 0x00.
  void Next() {
    uint8_t b = 0;
    if (off_ < len_) {
      b = buf_[off_++];
    } else {
      SetIoErr();
    }
    mrk_ = markers[b];
  }

  // The size held by the marker read last.
  uint32_t Len() {
    if (mrk_.numlenbytes == 0) return static_cast<uint32_t>(static_cast<uint8_t>(mrk_.shortlen));
    return readlen(mrk_.numlenbytes);
  }
  // The element count of a list or map (entries_bytes is the least number of bytes one element
  // takes: 1 for a list, 2 for a map). A count that the rest of the message cannot hold is refused
  // with an UnpackError and reads as 0, so callers may size containers by it.
  uint32_t Count(uint32_t min_bytes_per_element) {
    const uint32_t n = Len();
    if (static_cast<uint64_t>(n) * min_bytes_per_element > Remaining()) [[unlikely]] {
      return RefuseCount(n);
    }
    return n;
  }

  int64_t Int() {
    if (mrk_.numlenbytes == 0) return mrk_.shortlen;
    return IntLong();
  }
  double Float();
  uint8_t StructTag() { return pop(); }
  std::string String() {
    std::span<const uint8_t> b = read(Len());
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // As String, without copying: the view points into the message.
  std::string_view StringView() {
    std::span<const uint8_t> b = read(Len());
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::vector<uint8_t> ByteArray() {
    std::span<const uint8_t> b = read(Len());
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  std::span<const uint8_t> ByteArrayView() { return read(Len()); }
  bool Bool();

  // The kind of the marker read last.
  int64_t Curr() const { return mrk_.typ; }
  const marker& mrk() const { return mrk_; }
  // The first failure met in this message.
  const base::Error& Err() const { return err_; }
  // Bytes not yet read.
  uint32_t Remaining() const { return len_ - off_; }
  uint32_t Offset() const { return off_; }

  // A size of n (1, 2 or 4) big-endian bytes.
  uint32_t readlen(uint8_t n);
  // The next byte; 0 and the IO failure at the end.
  uint8_t pop() {
    if (off_ < len_) return buf_[off_++];
    SetIoErr();
    return 0;
  }
  // A view of the next n bytes; empty and the IO failure when fewer remain.
  std::span<const uint8_t> read(uint32_t n) {
    if (n > len_ - off_) {
      SetIoErr();
      return {};
    }
    std::span<const uint8_t> v(buf_ + off_, n);
    off_ += n;
    return v;
  }
  // Keeps err unless a failure is already recorded.
  void setErr(base::Error err) {
    if (!err_) err_ = std::move(err);
  }

 private:
  int64_t IntLong();
  void SetIoErr();
  // The failures of Reset and Count, kept out of their usual path.
  void RefuseTooLarge(size_t size);
  uint32_t RefuseCount(uint32_t n);

  const uint8_t* buf_ = nullptr;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
  marker mrk_;
  base::Error err_;
};

}  // namespace orvane::packstream
