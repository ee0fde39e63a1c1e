// Feeds arbitrary bytes to the HTTP/1.1 request reader as a connection would receive them: in
// pieces whose sizes the first byte picks, one request after another, each complete request
// turned into a Request. Small limits make the limit paths reachable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/http/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] & 63);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  http::RequestReader reader({.max_header_bytes = 4096, .max_body_bytes = 8192});
  std::string pending;
  while (!in.empty()) {
    const size_t n = std::min(piece, in.size());
    pending.append(in.substr(0, n));
    in.remove_prefix(n);
    for (;;) {
      http::RequestReader::Progress p = reader.Feed(pending);
      pending.erase(0, p.consumed);
      if (p.state == http::RequestReader::State::kFailed) return 0;  // the connection closes
      if (p.state == http::RequestReader::State::kNeedMore) {
        (void)reader.TakeContinue();
        break;
      }
      http::Request r;
      bool keep_alive = false;
      if (!reader.Take(&r, &keep_alive).empty() || !keep_alive) return 0;
      reader.Reset();
    }
  }
  return 0;
}
