// graphd's Bolt session driven by a hostile client, on an in-memory engine and an in-memory
// socket. The input is a list of records, each a 2-byte big-endian header and its bytes:
//
//   header < 0x8000        a message body of that many bytes, sent chunked (chunk size from the
//                          first input byte) and closed by 00 00;
//   header 0x8000          a pause: the session's next wait for the client reaches its time limit;
//   header 0x8000 + n      n bytes sent as they are (the handshake, keep-alive chunks, bad framing).
//
// The first input byte also picks the server's highest version (6.0 or 5.8). Whatever the client
// sends, the session must end without a crash, and what it wrote must be a handshake answer the
// client's proposal allows followed by whole, well-formed reply messages that fit the requests:
// one summary per request at most and in order, RECORDs only for a PULL, a SUCCESS for every
// RESET, and nothing but IGNORED (or a FAILURE) between a FAILURE and the next RESET.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_session.h"
#include "graphd/server/socket.h"
#include "libs/logger/json_handler.h"
#include "libs/logger/logger.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/unpacker.h"
#include "orvane/internal/packstream/values.h"

namespace {

namespace ps = orvane::packstream;
using Bytes = std::vector<uint8_t>;

// What the client sends, with the positions where its pauses fall.
struct ClientStream {
  Bytes bytes;
  std::vector<size_t> pauses;  // ascending
};

// Serves the client stream to the session and keeps what it writes. Reads are short, so that
// framing sees its input split; a read or wait at a pause fails once with the time-out.
class MemorySocket : public graphd::server::Socket {
 public:
  // The session's replies beyond this are refused, as by a client that stopped reading.
  static constexpr size_t kMaxOutput = size_t{4} << 20;

  explicit MemorySocket(const ClientStream& in) : Socket(-1), in_(in) {}

  base::Error ReadFull(void* out, size_t n) override {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      auto got = ReadSome(p, n);
      if (!got.ok()) return got.error();
      p += *got;
      n -= *got;
    }
    return base::Error();
  }
  base::Result<size_t> ReadSome(void* out, size_t n) override {
    if (AtPause()) return graphd::server::TimedOut();
    if (pos_ == in_.bytes.size()) return base::New("EOF");
    const size_t limit = next_pause_ < in_.pauses.size() ? in_.pauses[next_pause_]
                                                         : in_.bytes.size();
    const size_t take = std::min({n, limit - pos_, size_t{1} + (limit - pos_) % 7 * 50});
    std::memcpy(out, in_.bytes.data() + pos_, take);
    pos_ += take;
    return take;
  }
  base::Error WriteAll(const void* data, size_t n) override {
    if (out.size() + n > kMaxOutput) return base::New("write: broken pipe");
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    return base::Error();
  }
  base::Error WaitReadable(Deadline) override {
    return AtPause() ? graphd::server::TimedOut() : base::Error();
  }
  base::Result<size_t> AwaitSome(void* out, size_t n, Clock::time_point) override {
    if (AtPause()) return graphd::server::TimedOut();
    return ReadSome(out, n);
  }

  Bytes out;

 private:
  // True (once) when the next unread byte is where a pause falls.
  bool AtPause() {
    if (next_pause_ < in_.pauses.size() && in_.pauses[next_pause_] == pos_) {
      ++next_pause_;
      return true;
    }
    return false;
  }

  const ClientStream& in_;
  size_t pos_ = 0;
  size_t next_pause_ = 0;
};

class NullWriter : public logger::Writer {
 public:
  base::Error Write(std::string_view) override { return base::Error(); }
};

ClientStream BuildStream(std::span<const uint8_t> in, size_t chunk) {
  ClientStream s;
  while (in.size() >= 2) {
    const size_t header = size_t{in[0]} << 8 | in[1];
    in = in.subspan(2);
    const size_t n = std::min(header & 0x7FFF, in.size());
    if (header == 0x8000) {
      s.pauses.push_back(s.bytes.size());
    } else if (header & 0x8000) {
      s.bytes.insert(s.bytes.end(), in.begin(), in.begin() + n);
    } else {
      for (size_t at = 0; at < n; at += chunk) {
        const size_t c = std::min(chunk, n - at);
        s.bytes.push_back(static_cast<uint8_t>(c >> 8));
        s.bytes.push_back(static_cast<uint8_t>(c));
        s.bytes.insert(s.bytes.end(), in.begin() + at, in.begin() + at + c);
      }
      s.bytes.push_back(0);
      s.bytes.push_back(0);
    }
    in = in.subspan(n);
  }
  return s;
}

// Reads a handshake varint at *pos; none when the bytes end first or it is too long.
std::optional<uint64_t> Varint(std::span<const uint8_t> b, size_t* pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10 && *pos < b.size(); ++i) {
    const uint8_t byte = b[(*pos)++];
    v |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Splits chunked bytes into messages, skipping keep-alive chunks between them. `whole` tells
// whether the bytes ended at a message boundary; when they did not, the unfinished message is the
// last one (a server may answer it, for example when its size is over the limit).
std::vector<Bytes> Dechunk(std::span<const uint8_t> b, bool* whole) {
  std::vector<Bytes> messages;
  Bytes current;
  bool open = false;     // a chunk of the current message was read
  bool partial = false;  // the bytes end inside a chunk or its header
  size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 2) {
      partial = true;
      break;
    }
    const size_t n = size_t{b[pos]} << 8 | b[pos + 1];
    pos += 2;
    if (n == 0) {
      if (open) messages.push_back(std::move(current));
      current.clear();
      open = false;
      continue;
    }
    if (b.size() - pos < n) {
      partial = true;
      break;
    }
    current.insert(current.end(), b.begin() + pos, b.begin() + pos + n);
    open = true;
    pos += n;
  }
  *whole = !partial && !open;
  if (!*whole) messages.push_back(std::move(current));
  return messages;
}

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "bolt session fuzzer: %s\n", what);
  __builtin_trap();
}

struct Reply {
  uint8_t tag = 0;
  orvane::dbtype::Map metadata;  // SUCCESS and FAILURE
};

// Decodes one reply message; a message that is not a whole, valid reply is a fault.
Reply DecodeReply(const Bytes& body, ps::ValueRules rules) {
  ps::Unpacker u;
  u.Reset(body);
  u.Next();
  if (u.Curr() != ps::PackedStruct) Fault("a reply is not a structure");
  const uint32_t fields = u.Len();
  Reply r;
  r.tag = u.StructTag();
  base::Error value_err;
  ps::ValueReader reader(u, rules, &value_err);
  switch (r.tag) {
    case ps::msgSuccess:
    case ps::msgFailure: {
      if (fields != 1) Fault("a SUCCESS or FAILURE without exactly one field");
      u.Next();
      if (u.Curr() != ps::PackedMap) Fault("a SUCCESS or FAILURE without a metadata map");
      r.metadata = reader.ReadMap();
      break;
    }
    case ps::msgRecord: {
      if (fields != 1) Fault("a RECORD without exactly one field");
      orvane::dbtype::Value v = reader.ReadNext();
      if (v.Get<orvane::dbtype::List>() == nullptr) Fault("a RECORD without a list");
      break;
    }
    case ps::msgIgnored:
      if (fields != 0) Fault("an IGNORED with fields");
      break;
    default:
      Fault("a reply of an unknown kind");
  }
  if (u.Err() || value_err) Fault("a reply does not decode");
  if (u.Remaining() != 0) Fault("a reply has bytes after its value");
  if (r.tag == ps::msgFailure) {
    auto code = r.metadata.find("code");
    auto message = r.metadata.find("message");
    if (code == r.metadata.end() || !code->second.Get<std::string>() ||
        message == r.metadata.end() || !message->second.Get<std::string>()) {
      Fault("a FAILURE without a code and a message");
    }
  }
  return r;
}

// The version the server answered, checked against the client's proposal; *client_pos and
// *server_pos move past the handshake. None when the handshake did not complete.
std::optional<graphd::server::BoltVersion> CheckHandshake(const ClientStream& in,
                                                          const Bytes& server, bool max_is_6,
                                                          size_t* client_pos, size_t* server_pos) {
  constexpr uint8_t kMagic[4] = {0x60, 0x60, 0xB0, 0x17};
  // The handshake reads no further than the first pause, where its time limit ends it.
  const std::span<const uint8_t> client = std::span(in.bytes).first(
      in.pauses.empty() ? in.bytes.size() : in.pauses.front());
  if (client.size() < 20 || std::memcmp(client.data(), kMagic, 4) != 0) {
    if (!server.empty()) Fault("an answer to an incomplete or wrong preamble");
    return std::nullopt;
  }
  if (server.size() < 4) Fault("no handshake answer");
  *client_pos = 20;
  *server_pos = 4;
  const uint8_t* a = server.data();
  if (a[0] != 0 || a[1] != 0) Fault("a handshake answer with a range");
  if (a[3] == 0xFF && a[2] == 0x01) {
    bool invited = false;
    for (int i = 0; i < 4; ++i) invited |= client[4 + 4 * i + 3] == 0xFF && client[6 + 4 * i] == 1;
    if (!invited || !max_is_6) Fault("a manifest offer the client did not invite");
    const auto count = Varint(server, server_pos);
    if (!count || *count > (server.size() - *server_pos) / 4) Fault("a truncated manifest offer");
    *server_pos += *count * 4;
    if (!Varint(server, server_pos)) Fault("a manifest offer without a capability mask");
    if (client.size() < 24) return std::nullopt;
    graphd::server::BoltVersion chosen{client[23], client[22]};
    *client_pos = 24;
    if (!Varint(client, client_pos)) return std::nullopt;
    if (!(chosen == graphd::server::BoltVersion{6, 0}) &&
        !(chosen.major == 5 && chosen.minor <= 8)) {
      return std::nullopt;  // refused; the session must have ended
    }
    return chosen;
  }
  if (a[3] == 0 && a[2] == 0) return std::nullopt;  // no common version
  const graphd::server::BoltVersion v{a[3], a[2]};
  if (!(v <= graphd::server::BoltVersion{5, 8})) Fault("an answer above the highest version");
  bool proposed = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = client.data() + 4 + 4 * i;
    proposed |= p[3] == v.major && v.minor <= p[2] && v.minor + p[1] >= p[2];
  }
  if (!proposed) Fault("an answer outside the client's proposal");
  return v;
}

void CheckConversation(const ClientStream& in, const Bytes& out, bool max_is_6) {
  size_t client_pos = 0, server_pos = 0;
  const auto version = CheckHandshake(in, out, max_is_6, &client_pos, &server_pos);
  if (!version) {
    if (server_pos < out.size()) Fault("replies after a failed handshake");
    return;
  }
  bool whole = false;
  std::vector<Bytes> replies = Dechunk(std::span(out).subspan(server_pos), &whole);
  if (!whole) Fault("the replies end inside a message");
  // The requests as the session reads them; an unfinished last one may be answered too.
  bool client_whole = false;
  std::vector<Bytes> requests =
      Dechunk(std::span(in.bytes).subspan(std::min(client_pos, in.bytes.size())), &client_whole);

  ps::ValueRules rules{version->major, version->major >= 5};
  size_t answered = 0;  // requests with a summary so far
  bool failed = false;  // a FAILURE was sent and no RESET has answered it
  for (const Bytes& body : replies) {
    Reply r = DecodeReply(body, rules);
    if (answered >= requests.size()) Fault("a reply without a request");
    const Bytes& request = requests[answered];
    if (!client_whole && answered + 1 == requests.size()) {
      // Unfinished: only its size, over the limit, can be answered.
      if (r.tag != ps::msgFailure) Fault("an unfinished request answered");
      ++answered;
      continue;
    }
    const bool structure = request.size() >= 2 && (request[0] & 0xF0) == 0xB0;
    const uint8_t sig = structure ? request[1] : 0;
    if (r.tag == ps::msgRecord) {
      if (sig != ps::msgPullN) Fault("a RECORD for a request that is not a PULL");
      if (failed) Fault("a RECORD in the failed state");
      continue;
    }
    ++answered;
    if (request == Bytes{0xB0, ps::msgGoodbye}) Fault("a reply to GOODBYE");
    const bool reset = request == Bytes{0xB0, ps::msgReset};
    if (reset && r.tag != ps::msgSuccess) Fault("a RESET not answered with SUCCESS");
    if (failed && !reset && r.tag == ps::msgSuccess) Fault("a SUCCESS in the failed state");
    if (reset) failed = false;
    if (r.tag == ps::msgFailure) failed = true;
    if (r.tag == ps::msgSuccess && sig == ps::msgHello && version->major == 4) {
      // A 4.3 or 4.4 client that asked for the UTC forms gets them from here on.
      auto patch = r.metadata.find("patch_bolt");
      if (patch != r.metadata.end()) rules.use_utc = true;
    }
  }
}

struct Fixture {
  graphd::server::Authenticator auth{
      {{"kiv", "kiv-secret", {"admin"}, true}, {"alice", "wonderland", {"reader"}, false}},
      {{"kiv-token", "kiv", std::nullopt}},
      false};
  logger::Logger log = logger::Logger(logger::NewJSONHandler(
      std::make_shared<NullWriter>(), logger::Level::kDebug, /*add_source=*/true));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture* fixture = new Fixture();
  const bool max_is_6 = (data[0] & 1) == 0;
  const size_t chunk = (data[0] >> 1) == 0 ? 65535 : data[0] >> 1;
  const ClientStream in = BuildStream(std::span(data + 1, size - 1), chunk);

  // A fresh engine per input, so that one input's data and cached statements never shape the next.
  graphd::EngineOptions engine_options;
  engine_options.statement_memory = size_t{16} << 20;
  auto engine = graphd::Engine::Open(engine_options);
  if (!engine.ok()) Fault("the engine does not open");
  {
    auto created = (*engine)->RunAutoCommit("system", {"kiv", {"admin"}, true},
                                            graphd::AccessMode::kWrite, "CREATE DATABASE main", {});
    std::vector<std::vector<graphd::Value>> rows;
    bool more = false;
    if (!created.ok() || (*created)->Fetch(base::Background(), -1, &rows, &more)) {
      Fault("the database does not open");
    }
  }

  graphd::server::SessionOptions options;
  if (!max_is_6) options.max_version = {5, 8};
  options.default_database = "main";
  options.max_message_bytes = size_t{1} << 20;
  options.transaction_timeout = std::chrono::seconds(2);
  auto socket = std::make_unique<MemorySocket>(in);
  MemorySocket* wire = socket.get();
  graphd::server::BoltSession session(**engine, fixture->auth, options, std::move(socket),
                                      "bolt-1", fixture->log);
  session.Serve();
  CheckConversation(in, wire->out, max_is_6);
  return 0;
}
