#include "orvane/internal/bolt/chunker.h"

namespace orvane::bolt {

base::Error chunker::send(const base::Context& ctx, const Writer& writer) {
  size_t start = 0;  // first byte not yet written
  size_t end = 0;    // the current message's first chunk header
  for (size_t s : sizes_) {
    while (s > 65535) {
      buf[end] = 0xFF;
      buf[end + 1] = 0xFF;
      base::Error err =
          writer(ctx, std::span<const uint8_t>(buf.data() + start, end + 65537 - start));
      if (err) return err;
      s -= 65535;
      end += 65535;
      start = end;
    }
    buf[end] = static_cast<uint8_t>(s >> 8);
    buf[end + 1] = static_cast<uint8_t>(s);
    end += 2 + s + 2;  // header, body, end marker
  }
  if (start < buf.size()) {
    base::Error err = writer(ctx, std::span<const uint8_t>(buf.data() + start, buf.size() - start));
    if (err) return err;
  }
  buf.clear();
  sizes_.clear();
  offset_ = 0;
  return {};
}

}  // namespace orvane::bolt
