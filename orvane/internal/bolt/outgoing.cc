/*
 * Encodes each client request of one Bolt connection into the chunker's buffer. Most requests go
 * through the packstream Packer as a begin, field writes, end sequence: begin lends the chunker's
 * buffer to the packer, and end takes it back, closes the message and reports any pack error
 * through onPackErr. Requests with no fields, small PULL and DISCARD requests, and RUN without
 * parameters or metadata have fixed shapes, so their bytes go straight into the chunker without
 * the packer. appendBeginFields keeps the body of the last BEGIN it packed in lastBegin_ and
 * appends it again when the fields match, but only while no protocol logger is attached.
 */
#include "orvane/internal/bolt/outgoing.h"

#include <cstring>

#include "orvane/db/errors.h"
#include "orvane/internal/bolt/trace.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/values.h"

namespace orvane::bolt {

using namespace packstream;  // NOLINT: the message signatures

// The chunker's buffer belongs to the packer from here until end moves it back, so every begin
// must be matched by exactly one end. The marker B1 or B3 gives the structure's field count.
void outgoing::begin(uint8_t marker, uint8_t signature) {
  chunker.beginMessage();
  packer.Begin(std::move(chunker.buf));
  packer.Put2(marker, signature);
}

// The buffer goes back and the message is closed even when packing failed, so the chunker stays
// usable. Only then is the error passed to onPackErr. The false return stops packBeginFields from
// caching a failed body.
bool outgoing::end() {
  Packer::Ended e = packer.End();
  chunker.buf = std::move(e.buf);
  chunker.endMessage();
  if (!e.err) return true;
  onPackErr(e.err);
  return false;
}

void outgoing::packMap(const dbtype::Map& m) {
  // Most queries carry no parameters and a transaction's RUN no metadata: the empty map is its
  // one header byte, without setting up a value writer.
  if (m.empty()) {
    packer.MapHeader(0);
    return;
  }
  // The refusal callback reports a node, for example, as an UnsupportedTypeError naming
  // 'dbtype.Node'. The writer then carries on with the next entry, so the rest of the message is
  // still packed.
  ValueWriter w(
      packer, ValueRules{5, useUtc}, /*allow_graph=*/false, [this](dbtype::Value::Kind k) {
        onPackErr(
            base::Make<db::UnsupportedTypeError>("dbtype." + std::string(dbtype::KindName(k))));
      });
  w.WriteMap(m);
}

void outgoing::appendHello(const dbtype::Map& hello) {
  if (boltLogger) boltLogger->LogClientMessage(logId, "HELLO %s", loggableDictionary(hello));
  begin(0xB1, msgHello);
  packMap(hello);
  end();
}

void outgoing::appendLogon(const dbtype::Map& auth) {
  if (boltLogger) boltLogger->LogClientMessage(logId, "LOGON %s", loggableDictionary(auth));
  begin(0xB1, msgLogon);
  packMap(auth);
  end();
}

void outgoing::appendLogoff() {
  if (boltLogger) boltLogger->LogClientMessage(logId, "LOGOFF");
  appendNoFields(msgLogoff);
}

void outgoing::appendBegin(const dbtype::Map& meta) {
  if (boltLogger) boltLogger->LogClientMessage(logId, "BEGIN %s", loggableDictionary(meta));
  begin(0xB1, msgBegin);
  packMap(meta);
  end();
}

// With a logger attached, the fields are rebuilt as a map and sent through appendBegin, so the
// trace shows the map. On that branch the cache is neither read nor updated.
void outgoing::appendBeginFields(const beginFields& f) {
  if (boltLogger) {
    dbtype::Map meta;
    if (!f.bookmarks.empty()) {
      meta.emplace("bookmarks", dbtype::List(f.bookmarks.begin(), f.bookmarks.end()));
    }
    if (!f.db.empty()) meta.emplace("db", std::string(f.db));
    if (!f.impUser.empty()) meta.emplace("imp_user", std::string(f.impUser));
    if (f.readMode) meta.emplace("mode", "r");
    if (f.timeoutMs > 0) meta.emplace("tx_timeout", f.timeoutMs);
    appendBegin(meta);
    return;
  }
  // On a match, the kept body is the complete message body, so it is appended as one message and
  // nothing is packed.
  if (lastBegin_.same(f)) {
    chunker.appendMessage(lastBegin_.body);
    return;
  }
  // Invalidated before packing, so a failed pack cannot leave the old body paired with the new
  // fields.
  lastBegin_.valid = false;
  if (packBeginFields(f)) {
    // The fields are copied into owned storage because the caller's views and bookmark vector may
    // change in place before the next BEGIN. The copy lets same detect such a change.
    const std::span<const uint8_t> body = chunker.lastBody();
    lastBegin_.body.assign(body.begin(), body.end());
    lastBegin_.bookmarks = f.bookmarks;
    lastBegin_.db = f.db;
    lastBegin_.impUser = f.impUser;
    lastBegin_.readMode = f.readMode;
    lastBegin_.timeoutMs = f.timeoutMs;
    lastBegin_.valid = true;
  }
}

bool outgoing::packBeginFields(const beginFields& f) {
  const bool timeout = f.timeoutMs > 0;
  // The keys in a map's order: bookmarks, db, imp_user, mode, tx_timeout.
  begin(0xB1, msgBegin);
  // Each present entry adds one to the count. For example, a database and read mode alone give a
  // header of A2.
  packer.MapHeader(int64_t{!f.bookmarks.empty()} + int64_t{!f.db.empty()} +
                   int64_t{!f.impUser.empty()} + int64_t{f.readMode} + int64_t{timeout});
  if (!f.bookmarks.empty()) {
    packer.String("bookmarks");
    packer.Strings(f.bookmarks);
  }
  if (!f.db.empty()) {
    packer.String("db");
    packer.String(f.db);
  }
  if (!f.impUser.empty()) {
    packer.String("imp_user");
    packer.String(f.impUser);
  }
  if (f.readMode) {
    packer.String("mode");
    packer.String("r");
  }
  if (timeout) {
    packer.String("tx_timeout");
    packer.Int64(f.timeoutMs);
  }
  return end();
}

void outgoing::appendCommit() {
  if (boltLogger) boltLogger->LogClientMessage(logId, "COMMIT");
  appendNoFields(msgCommit);
}

void outgoing::appendRollback() {
  if (boltLogger) boltLogger->LogClientMessage(logId, "ROLLBACK");
  appendNoFields(msgRollback);
}

void outgoing::appendRun(const std::string& cypher, const dbtype::Map& params,
                         const dbtype::Map& meta) {
  if (boltLogger) {
    boltLogger->LogClientMessage(logId, "RUN %q %s %s", cypher, loggableDictionary(params),
                                 loggableDictionary(meta));
  }
  // The direct path writes at most a two-byte size header (D1), so text of 65536 bytes or more
  // goes through the packer.
  if (params.empty() && meta.empty() && cypher.size() <= 0xFFFF) {
    // The usual RUN of a transaction, a query without parameters, in one step past the packer:
    // B3 10, the text with its size header, and two empty maps.
    const size_t n = cypher.size();
    // 0 to 15 bytes fit in the marker itself as 80+n, up to 255 bytes take D0 and one size byte,
    // and up to 65535 take D1 and two big-endian bytes. For example, 300 bytes give D1 01 2C.
    const size_t header = n <= 15 ? 1 : n <= 0xFF ? 2 : 3;
    // Reserves the whole body in one go. For the query "R" that is 2 structure bytes + 1 header
    // byte + 1 text byte + 2 map bytes = 6.
    uint8_t* p = chunker.appendMessageOf(2 + header + n + 2);
    *p++ = 0xB3;
    *p++ = msgRun;
    if (header == 1) {
      *p++ = static_cast<uint8_t>(0x80 + n);
    } else if (header == 2) {
      *p++ = 0xD0;
      *p++ = static_cast<uint8_t>(n);
    } else {
      *p++ = 0xD1;
      *p++ = static_cast<uint8_t>(n >> 8);
      *p++ = static_cast<uint8_t>(n);
    }
    if (n != 0) std::memcpy(p, cypher.data(), n);
    p += n;
    // The empty parameter map and empty metadata map are each a bare A0.
    p[0] = 0xA0;
    p[1] = 0xA0;
    return;
  }
  begin(0xB3, msgRun);
  packer.String(cypher);
  packMap(params);
  packMap(meta);
  end();
}

void outgoing::appendPullOrDiscard(uint8_t signature, int64_t n, const int64_t* qid) {
  if (boltLogger) {
    dbtype::Map m{{"n", n}};
    if (qid) m.emplace("qid", *qid);
    boltLogger->LogClientMessage(logId, signature == msgPullN ? "PULL %s" : "DISCARD %s",
                                 loggableDictionary(m));
  }
  // Values from -16 to 127 are PackStream tiny integers, written as the single byte itself: -1
  // becomes FF. A value like 1000 goes through Int64 instead, which writes C9 03 E8.
  if (qid == nullptr && n >= -16 && n <= 127) {
    // The usual request (all records, or a batch size below 128) in its fixed bytes: the map
    // {"n": n} with n as a one-byte integer.
    const uint8_t body[6] = {0xB1, signature, 0xA1, 0x81, 'n', static_cast<uint8_t>(n)};
    chunker.appendMessage(body);
    return;
  }
  // The map is written field by field, without building one: A1 (or A2) "n" n ["qid" qid].
  begin(0xB1, signature);
  // Header A1 holds n alone; A2 holds n and qid.
  packer.MapHeader(qid ? 2 : 1);
  packer.String("n");
  packer.Int64(n);
  if (qid) {
    packer.String("qid");
    packer.Int64(*qid);
  }
  end();
}

void outgoing::appendPullN(int64_t n) { appendPullOrDiscard(msgPullN, n, nullptr); }
void outgoing::appendPullNQid(int64_t n, int64_t qid) { appendPullOrDiscard(msgPullN, n, &qid); }
void outgoing::appendDiscardN(int64_t n) { appendPullOrDiscard(msgDiscardN, n, nullptr); }
void outgoing::appendDiscardNQid(int64_t n, int64_t qid) {
  appendPullOrDiscard(msgDiscardN, n, &qid);
}

void outgoing::appendPullAll() {
  if (boltLogger) boltLogger->LogClientMessage(logId, "PULL ALL");
  appendNoFields(msgPullAll);
}

namespace {
// Callers that pass no bookmarks get this empty list, written as 90, so Strings always has a
// vector to read.
const std::vector<std::string> kNoBookmarks;
}  // namespace

void outgoing::appendRouteToV43(const std::map<std::string, std::string>& context,
                                const std::vector<std::string>* bookmarks,
                                const std::string& database) {
  if (boltLogger) {
    boltLogger->LogClientMessage(logId, "ROUTE %s %s %q", loggableStringDictionary(context),
                                 loggableStringList(bookmarks), database);
  }
  begin(0xB3, msgRoute);
  packer.StringMap(context);
  packer.Strings(bookmarks ? *bookmarks : kNoBookmarks);
  if (database.empty()) {
    packer.Nil();
  } else {
    packer.String(database);
  }
  end();
}

void outgoing::appendRoute(const std::map<std::string, std::string>& context,
                           const std::vector<std::string>* bookmarks, const dbtype::Map& extra) {
  if (boltLogger) {
    boltLogger->LogClientMessage(logId, "ROUTE %s %s %s", loggableStringDictionary(context),
                                 loggableStringList(bookmarks), loggableDictionary(extra));
  }
  begin(0xB3, msgRoute);
  packer.StringMap(context);
  packer.Strings(bookmarks ? *bookmarks : kNoBookmarks);
  // Goes through packMap, so its values follow the same rules and refusals as RUN parameters.
  packMap(extra);
  end();
}

void outgoing::appendTelemetry(int64_t api) {
  if (boltLogger) boltLogger->LogClientMessage(logId, "TELEMETRY %d", api);
  begin(0xB1, msgTelemetry);
  // The api code is the structure's only field.
  packer.Int64(api);
  end();
}

void outgoing::appendReset() {
  if (boltLogger) boltLogger->LogClientMessage(logId, "RESET");
  appendNoFields(msgReset);
}

void outgoing::appendGoodbye() {
  if (boltLogger) boltLogger->LogClientMessage(logId, "GOODBYE");
  appendNoFields(msgGoodbye);
}

}  // namespace orvane::bolt
