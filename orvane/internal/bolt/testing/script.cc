/*
 * Builds the encoded replies the scripted server sends, holds the shared script of answers and
 * recordings, and implements the server. Feed joins chunks into messages, Handle decodes each
 * message and picks either a built-in answer or a scripted one, and Send chunks that answer into
 * the output.
 */
#include "orvane/internal/bolt/testing/script.h"

#include "orvane/internal/bolt/server/responses.h"
#include "orvane/internal/packstream/messages.h"

namespace orvane::bolt::testing {

namespace {
// The reply helpers encode with these fixed rules, whatever ServerOptions each server decodes
// requests with.
const packstream::ValueRules kRules{5, true};
}  // namespace

Bytes Success(const dbtype::Map& metadata) {
  Bytes b;
  (void)server::EncodeSuccess(metadata, kRules, &b);
  return b;
}

Bytes Record(const dbtype::List& values) {
  Bytes b;
  (void)server::EncodeRecord(values, kRules, &b);
  return b;
}

Bytes Failure(const std::string& code, const std::string& message) {
  Bytes b;
  (void)server::EncodeFailure(code, message, &b);
  return b;
}

Bytes Ignored() {
  Bytes b;
  server::EncodeIgnored(&b);
  return b;
}

Bytes Chunk(const Bytes& body) {
  Bytes out;
  size_t off = 0;
  while (off < body.size()) {
    // Chunk sizes must fit the two-byte header, so a 70000-byte body becomes a 65535-byte chunk
    // and a 4465-byte chunk, followed by the zero-length end marker.
    size_t n = std::min<size_t>(65535, body.size() - off);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), body.begin() + off, body.begin() + off + n);
    off += n;
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

Answer Ok(const dbtype::Map& metadata) { return Answer{{Success(metadata)}}; }

Answer Rows(const std::vector<dbtype::List>& rows, const dbtype::Map& final_metadata) {
  Answer a;
  for (const auto& r : rows) a.messages.push_back(Record(r));
  a.messages.push_back(Success(final_metadata));
  return a;
}

Answer Fail(const std::string& code, const std::string& message) {
  return Answer{{Failure(code, message)}};
}

void Script::Add(Answer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(a));
}

// Answers are consumed first in, first out, and one script feeds every conversation of a peer in
// the order their requests arrive.
std::optional<Answer> Script::Next() {
  std::lock_guard lock(mu_);
  if (answers_.empty()) return std::nullopt;
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::vector<server::Request> Script::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> Script::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& r : requests_) names.emplace_back(r.Name());
  return names;
}

std::vector<std::string> Script::Mismatches() const {
  std::lock_guard lock(mu_);
  return mismatches_;
}

void Script::Record(const server::Request& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
}

void Script::Mismatch(std::string text) {
  std::lock_guard lock(mu_);
  mismatches_.push_back(std::move(text));
}

void ScriptedServer::Feed(const uint8_t* data, size_t size, Bytes* out) {
  pending_.insert(pending_.end(), data, data + size);
  size_t off = 0;
  // Each pass reads one chunk header, and a chunk that is still incomplete stays in pending_ until
  // more bytes come. Once the server closes or falls silent, the remaining bytes are kept but no
  // longer parsed.
  while (!closed_ && !silent_ && pending_.size() - off >= 2) {
    // The header is big-endian, so bytes 0x01 0x02 give a chunk of 258 bytes.
    size_t n = size_t{pending_[off]} << 8 | pending_[off + 1];
    if (pending_.size() - off - 2 < n) break;
    if (n == 0) {
      off += 2;
      // A zero header ends the message, but a zero header with nothing joined before it is skipped
      // rather than handled as an empty request.
      if (!message_.empty()) {
        Bytes m;
        m.swap(message_);
        Handle(m, out);
      }
      continue;
    }
    message_.insert(message_.end(), pending_.begin() + off + 2, pending_.begin() + off + 2 + n);
    off += 2 + n;
  }
  // Consumed bytes are dropped only once, after the loop, so a partial header or chunk carries
  // over to the next Feed.
  pending_.erase(pending_.begin(), pending_.begin() + off);
}

bool ScriptedServer::CredentialsMatch(const dbtype::Map& m) const {
  if (!options_.credentials) return true;
  for (const char* key : {"scheme", "principal", "credentials"}) {
    auto want = options_.credentials->find(key);
    auto got = m.find(key);
    // Each key must be present in both maps or absent from both, and when present the two values
    // must be equal.
    if ((want == options_.credentials->end()) != (got == m.end())) return false;
    if (got != m.end() && !(got->second == want->second)) return false;
  }
  return true;
}

void ScriptedServer::Send(const Answer& a, Bytes* out) {
  for (const Bytes& m : a.messages) {
    Bytes c = Chunk(m);
    out->insert(out->end(), c.begin(), c.end());
  }
  out->insert(out->end(), a.raw.begin(), a.raw.end());
  if (a.close) closed_ = true;
  if (a.silent) silent_ = true;
}

void ScriptedServer::Handle(const Bytes& message, Bytes* out) {
  base::Result<server::Request> r =
      server::DecodeRequest(message, packstream::ValueRules{options_.bolt_major, options_.use_utc});
  if (!r.ok()) {
    script_->Mismatch("undecodable request: " + r.error().Message());
    Send(Fail("Orv.ClientError.Request.Invalid", r.error().Message()), out);
    return;
  }
  script_->Record(*r);
  const server::Request& req = *r;
  auto unauthorized = [&] {
    Send(Fail("Orv.ClientError.Security.Unauthorized",
              "The client is unauthorized due to authentication failure."),
         out);
  };
  switch (req.signature) {
    case packstream::msgHello: {
      // A HELLO without a scheme entry is accepted with no credential check.
      if (req.extra.count("scheme") > 0 && !CredentialsMatch(req.extra)) return unauthorized();
      dbtype::Map meta{{"server", options_.agent}, {"connection_id", options_.connection_id}};
      if (!options_.hints.empty()) meta.emplace("hints", options_.hints);
      // hello_extra is applied last, so it overrides the agent, the connection id or the hints.
      for (const auto& [k, v] : options_.hello_extra) meta.insert_or_assign(k, v);
      Send(Ok(meta), out);
      return;
    }
    case packstream::msgLogon:
      if (!CredentialsMatch(req.extra)) return unauthorized();
      Send(Ok(), out);
      return;
    case packstream::msgLogoff:
      Send(Ok(), out);
      return;
    case packstream::msgGoodbye:
      // GOODBYE gets no reply; marking the server closed stops Feed and ends the peer's serving
      // loop.
      closed_ = true;
      return;
    default:
      break;
  }
  // Every other request takes the next answer before the expectation is checked, so a mismatch
  // uses up that answer and shifts the rest of the script.
  std::optional<Answer> a = script_->Next();
  if (!a) {
    Send(Fail("Orv.ClientError.Request.Invalid", std::string("script exhausted at ") + req.Name()),
         out);
    return;
  }
  if (!a->expect.empty() && a->expect != req.Name()) {
    script_->Mismatch("expected " + a->expect + ", got " + req.Name());
    Send(Fail("Orv.ClientError.Request.Invalid",
              "expected " + a->expect + ", got " + std::string(req.Name())),
         out);
    return;
  }
  Send(*a, out);
}

}  // namespace orvane::bolt::testing
