// Feeds arbitrary bytes to the value reader, under every protocol version's rules, and packs what
// it read back: decoding must stay inside the message and bounded, and a decoded value must pack.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/internal/packstream/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const orvane::packstream::ValueRules rules{3 + (data[0] & 3), (data[0] & 4) != 0};
  std::span<const uint8_t> msg(data + 1, size - 1);
  orvane::packstream::Unpacker u;
  u.Reset(msg);
  base::Error err;
  orvane::packstream::ValueReader reader(u, rules, &err);
  while (u.Remaining() > 0 && !u.Err()) {
    orvane::dbtype::Value v = reader.ReadNext();
    orvane::packstream::Packer p;
    p.Begin({});
    // Only the placeholders of values that could not be decoded may be refused.
    orvane::packstream::ValueWriter w(p, rules, /*allow_graph=*/true,
                                      [](orvane::dbtype::Value::Kind kind) {
                                        using Kind = orvane::dbtype::Value::Kind;
                                        if (kind != Kind::kInvalidValue &&
                                            kind != Kind::kUnsupportedType) {
                                          __builtin_trap();
                                        }
                                      });
    w.Write(v);
    p.End();
  }
  return 0;
}
