#include "orvane/internal/bolt/server/responses.h"

#include "libs/base/format.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/packer.h"

namespace orvane::bolt::server {
namespace {

// Packs one message: the struct header, then fields(packer, writer); refusals and overflows fail
// it.
template <typename Fields>
base::Error Encode(uint8_t signature, int fields_count, packstream::ValueRules rules,
                   std::vector<uint8_t>* body, const Fields& fields) {
  packstream::Packer p;
  p.Begin(std::move(*body));
  base::Error refused;
  packstream::ValueWriter w(p, rules, /*allow_graph=*/true, [&refused](dbtype::Value::Kind k) {
    if (!refused) refused = base::Errorf("a value of kind %s cannot be sent", dbtype::KindName(k));
  });
  p.StructHeader(signature, fields_count);
  fields(p, w);
  packstream::Packer::Ended end = p.End();
  *body = std::move(end.buf);
  return refused ? refused : end.err;
}

}  // namespace

base::Error EncodeSuccess(const dbtype::Map& metadata, packstream::ValueRules rules,
                          std::vector<uint8_t>* body) {
  return Encode(packstream::msgSuccess, 1, rules, body,
                [&](packstream::Packer&, packstream::ValueWriter& w) { w.WriteMap(metadata); });
}

base::Error EncodeRecord(const dbtype::List& values, packstream::ValueRules rules,
                         std::vector<uint8_t>* body) {
  return Encode(packstream::msgRecord, 1, rules, body,
                [&](packstream::Packer& p, packstream::ValueWriter& w) {
                  p.ArrayHeader(static_cast<int64_t>(values.size()));
                  for (const dbtype::Value& v : values) w.Write(v);
                });
}

void EncodeIgnored(std::vector<uint8_t>* body) {
  body->push_back(0xB0);
  body->push_back(packstream::msgIgnored);
}

base::Error EncodeFailure(const dbtype::Map& metadata, packstream::ValueRules rules,
                          std::vector<uint8_t>* body) {
  return Encode(packstream::msgFailure, 1, rules, body,
                [&](packstream::Packer&, packstream::ValueWriter& w) { w.WriteMap(metadata); });
}

base::Error EncodeFailure(std::string_view code, std::string_view message,
                          std::vector<uint8_t>* body) {
  return EncodeFailure(dbtype::Map{{"code", code}, {"message", message}}, {}, body);
}

}  // namespace orvane::bolt::server
