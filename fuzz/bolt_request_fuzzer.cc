// Feeds arbitrary bytes to the server's request decoder, then answers with a record of the
// decoded parameters, as the server would echo them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/internal/bolt/server/requests.h"
#include "orvane/internal/bolt/server/responses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const orvane::packstream::ValueRules rules{3 + (data[0] & 3), (data[0] & 4) != 0};
  base::Result<orvane::bolt::server::Request> r =
      orvane::bolt::server::DecodeRequest(std::span<const uint8_t>(data + 1, size - 1), rules);
  if (!r.ok()) return 0;
  std::vector<uint8_t> body;
  // A value these rules cannot carry is refused with an error; only a crash is a finding.
  (void)orvane::bolt::server::EncodeRecord(
      {orvane::dbtype::Value(r->parameters), orvane::dbtype::Value(r->extra)}, rules, &body);
  return 0;
}
