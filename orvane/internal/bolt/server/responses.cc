/*
 * Encodes Bolt response messages as PackStream bytes appended to a caller's buffer. Pack runs a
 * Packer over the buffer, writes the struct header and lets a callback write the fields. Encode
 * adds a ValueWriter that packs values by the version's rules and turns the writer's first refusal
 * into the failure. Two encoders append fixed bytes directly. EncodeTextSuccess writes short texts
 * by hand and falls back to Pack for longer ones.
 */
#include "orvane/internal/bolt/server/responses.h"

#include "libs/base/format.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/packer.h"

namespace orvane::bolt::server {
namespace {

// Packs one message: the struct header, then fields(packer); overflows fail it.
template <typename Fields>
base::Error Pack(uint8_t signature, int fields_count, std::vector<uint8_t>* body,
                 const Fields& fields) {
  packstream::Packer p;
  // The buffer moves into the Packer and back out of End. Earlier contents therefore stay, and the
  // message is appended after them, as AppendsAfterEarlierMessages checks.
  p.Begin(std::move(*body));
  p.StructHeader(signature, fields_count);
  fields(p);
  packstream::Packer::Ended end = p.End();
  *body = std::move(end.buf);
  return end.err;
}

// As Pack, with fields(packer, writer) writing values by the version's rules; refusals fail it
// too.
template <typename Fields>
base::Error Encode(uint8_t signature, int fields_count, packstream::ValueRules rules,
                   std::vector<uint8_t>* body, const Fields& fields) {
  base::Error refused;
  base::Error err = Pack(signature, fields_count, body, [&](packstream::Packer& p) {
    // Graph entities are allowed. Each kind the writer refuses reaches the callback, which keeps
    // only the first.
    packstream::ValueWriter w(p, rules, /*allow_graph=*/true, [&refused](dbtype::Value::Kind k) {
      if (!refused) {
        refused = base::Errorf("a value of kind %s cannot be sent", dbtype::KindName(k));
      }
    });
    fields(p, w);
  });
  // A refusal is reported ahead of a packing error.
  return refused ? refused : err;
}

}  // namespace

base::Error EncodeSuccess(const dbtype::Map& metadata, packstream::ValueRules rules,
                          std::vector<uint8_t>* body) {
  return Encode(packstream::msgSuccess, 1, rules, body,
                [&](packstream::Packer&, packstream::ValueWriter& w) { w.WriteMap(metadata); });
}

void EncodeEmptySuccess(std::vector<uint8_t>* body) {
  // These are the bytes EncodeSuccess produces for an empty map, as
  // SuccessWithoutAMapMatchesTheMapForm checks.
  body->insert(body->end(), {0xB1, packstream::msgSuccess, 0xA0});
}

base::Error EncodeTextSuccess(std::string_view key, std::string_view text,
                              std::vector<uint8_t>* body) {
  // Below 16 bytes, a text's marker is a single byte, 0x80 plus its size. For example, the 8-byte
  // key "bookmark" gets 0x88. At 16 or more, the Packer's String writes the longer header.
  if (key.size() < 16 && text.size() < 16) {
    // Both texts tiny (a bookmark is): their marker bytes hold their sizes, so the message is
    // written without a Packer.
    body->insert(body->end(), {0xB1, packstream::msgSuccess, 0xA1});
    body->push_back(static_cast<uint8_t>(0x80 + key.size()));
    body->insert(body->end(), key.begin(), key.end());
    body->push_back(static_cast<uint8_t>(0x80 + text.size()));
    body->insert(body->end(), text.begin(), text.end());
    return base::Error();
  }
  return Pack(packstream::msgSuccess, 1, body, [&](packstream::Packer& p) {
    p.MapHeader(1);
    p.String(key);
    p.String(text);
  });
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
  // The map holds only texts and is packed with default ValueRules.
  return EncodeFailure(dbtype::Map{{"code", code}, {"message", message}}, {}, body);
}

}  // namespace orvane::bolt::server
