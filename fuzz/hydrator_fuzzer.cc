// Feeds arbitrary bytes to the response hydrator of each protocol version with a protocol logger
// attached, and renders what it produced (summary, debugging text, trace lines).
#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/base/format.h"
#include "orvane/internal/bolt/hydrator.h"

namespace {
class RenderingLogger : public orvane::log::BoltLogger {
 public:
  void LogClientMessageArgs(std::string_view, std::string_view format,
                            std::span<const base::FormatArg> args) override {
    base::SprintfArgs(format, args);
  }
  void LogServerMessageArgs(std::string_view, std::string_view format,
                            std::span<const base::FormatArg> args) override {
    base::SprintfArgs(format, args);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RenderingLogger logger;
  orvane::bolt::hydrator h(3 + (data[0] & 3), (data[0] & 4) != 0);
  if (data[0] & 8) h.boltLogger = &logger;
  orvane::bolt::Hydrated r = h.hydrate(std::span<const uint8_t>(data + 1, size - 1));
  if (auto* s = std::get_if<const orvane::bolt::success*>(&r.msg)) {
    (*s)->summary();
    (void)(*s)->String();
  } else if (auto* rec = std::get_if<orvane::db::Record>(&r.msg)) {
    orvane::bolt::parseRoutingTableRecord(*rec);
  }
  return 0;
}
