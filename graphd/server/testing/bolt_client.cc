/*
 * Implements a test-side Bolt client over a blocking Socket. Dial connects, and the handshake
 * agrees a version that is kept in version_. From then on each request is packed into a PackStream
 * structure and queued in a chunking writer until Flush sends the batch, while Receive reads one
 * framed message back into a Reply. The agreed version and utc_patch_ choose the value rules for
 * both writing and reading, so the handshake comes before any message is queued.
 */
#include "graphd/server/testing/bolt_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "graphd/server/handshake.h"
#include "libs/base/format.h"
#include "libs/base/strconv.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/packer.h"
#include "orvane/internal/packstream/unpacker.h"
#include "orvane/internal/packstream/values.h"

namespace graphd::server::testing {
namespace {

namespace ps = orvane::packstream;

// Sent as the first proposal to ask for manifest negotiation; written most significant byte first,
// its last two bytes are 0x01 and 0xFF, the bytes HandshakeRaw looks for in the answer.
constexpr uint32_t kManifestInvite = 0x000001FF;

// The second flag is on from major 5, or below that only when utc_patch is set.
ps::ValueRules RulesFor(BoltVersion v, bool utc_patch) {
  return ps::ValueRules{v.major, v.major >= 5 || utc_patch};
}

// A separator goes before every entry but the first, which is known by out holding more than the
// opening brace.
std::string DescribeMap(const dbtype::Map& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += k + ": " + DescribeValue(v);
  }
  return out + "}";
}

}  // namespace

// Each kind is tried in turn; anything else, such as a node or a date, prints as its kind's name
// only, while lists and maps recurse.
std::string DescribeValue(const dbtype::Value& v) {
  if (v.is_null()) return "null";
  if (auto b = v.Get<bool>()) return *b ? "true" : "false";
  if (auto i = v.Get<int64_t>()) return std::to_string(*i);
  if (auto d = v.Get<double>()) return base::Sprintf("%v", *d);
  if (auto s = v.Get<std::string>()) return base::Quote(*s);
  if (auto l = v.Get<dbtype::List>()) {
    std::string out = "[";
    for (const auto& item : *l) out += (out.size() > 1 ? ", " : "") + DescribeValue(item);
    return out + "]";
  }
  if (auto m = v.Get<dbtype::Map>()) return DescribeMap(*m);
  return std::string(dbtype::KindName(v.kind()));
}

bool Reply::success() const { return signature == ps::msgSuccess; }
bool Reply::failure() const { return signature == ps::msgFailure; }
bool Reply::ignored() const { return signature == ps::msgIgnored; }
bool Reply::record() const { return signature == ps::msgRecord; }

// An absent key and a value that is not text both give the empty text.
std::string Reply::Text(const std::string& key) const {
  auto it = meta.find(key);
  const std::string* text = it == meta.end() ? nullptr : it->second.Get<std::string>();
  return text ? *text : "";
}

std::string Reply::Describe() const {
  switch (signature) {
    case ps::msgSuccess:
      return "SUCCESS " + DescribeMap(meta);
    case ps::msgFailure:
      return "FAILURE " + DescribeMap(meta);
    case ps::msgIgnored:
      return "IGNORED";
    case ps::msgRecord:
      return "RECORD " + DescribeValue(dbtype::Value(values));
    default:
      return base::Sprintf("message 0x%02X", static_cast<int>(signature));
  }
}

// Each resolved address is tried in turn and the first successful connect wins; when none
// connects, the error of the last attempt is returned.
base::Result<std::unique_ptr<BoltClient>> BoltClient::Dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("dial %s:%d: %s", host, port, gai_strerror(rc));
  }
  base::Error last = base::Errorf("dial %s:%d: no address", host, port);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::Errorf("dial %s:%d: %s", host, port, std::strerror(errno));
      ::close(fd);
      continue;
    }
    // No delay, so a flushed batch of small requests goes out without waiting for earlier data to
    // be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return std::unique_ptr<BoltClient>(new BoltClient(std::make_unique<Socket>(fd)));
  }
  ::freeaddrinfo(found);
  return last;
}

namespace {

// The client's own reading of the handshake's varints (7 bits a byte, low bits first), kept apart
// from the server's so that a fault in one is not hidden by the same fault in the other.
base::Result<uint64_t> ReadHandshakeVarint(Socket& socket) {
  // Example: bytes 0x85 0x01 give 5 + 1*128 = 133. A byte below 128 ends the number, and ten bytes
  // are the most read, since ten 7-bit groups already cover 64 bits.
  uint64_t value = 0;
  uint64_t scale = 1;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    KIV_RETURN_IF_ERROR(socket.ReadFull(&b, 1));
    value += static_cast<uint64_t>(b % 128) * scale;
    if (b < 128) return value;
    scale *= 128;
  }
  return base::New("handshake varint longer than 10 bytes");
}

}  // namespace

base::Result<BoltVersion> BoltClient::HandshakeRaw(const std::array<uint32_t, 4>& proposals,
                                                   BoltVersion manifest_pick) {
  // The magic, then each proposal written most significant byte first.
  std::vector<uint8_t> preamble = {0x60, 0x60, 0xB0, 0x17};
  for (uint32_t p : proposals) {
    for (int shift = 24; shift >= 0; shift -= 8) preamble.push_back((p >> shift) & 0xFF);
  }
  KIV_RETURN_IF_ERROR(socket_->WriteAll(preamble.data(), preamble.size()));
  uint8_t answer[4];
  KIV_RETURN_IF_ERROR(socket_->ReadFull(answer, 4));
  // Bytes 2 and 3 echoing the invite's low bytes mean a manifest follows; any other answer is a
  // version given directly.
  if (answer[2] == 0x01 && answer[3] == 0xFF) {
    // The manifest: a count of ranges, the ranges, and the server's capability mask.
    KIV_ASSIGN_OR_RETURN(uint64_t count, ReadHandshakeVarint(*socket_));
    BoltVersion best{0, 0};
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t r[4];
      KIV_RETURN_IF_ERROR(socket_->ReadFull(r, 4));
      // A range has its major in r[3], its top minor in r[2] and, in r[1], how many minors below
      // that are included; back stops at r[2] so the minor never goes negative. Example: {0, 3, 8,
      // 5} offers 5.8, 5.7, 5.6 and 5.5.
      for (int back = 0; back <= r[1] && back <= r[2]; ++back) {
        BoltVersion v{r[3], r[2] - back};
        // Keeps the highest offered version not above manifest_pick; when none qualifies, best
        // stays {0, 0} and that is what gets sent.
        if (v <= manifest_pick && best <= v) best = v;
      }
    }
    KIV_ASSIGN_OR_RETURN(uint64_t capabilities, ReadHandshakeVarint(*socket_));
    (void)capabilities;
    // The choice uses the byte layout of a direct answer, minor in byte 2 and major in byte 3,
    // followed by a zero byte.
    const uint8_t choice[5] = {0, 0, static_cast<uint8_t>(best.minor),
                               static_cast<uint8_t>(best.major), 0};
    KIV_RETURN_IF_ERROR(socket_->WriteAll(choice, sizeof choice));
    version_ = best;
    return best;
  }
  // A direct answer has its major in byte 3 and its minor in byte 2; an all-zero answer gives {0,
  // 0}, the refusal.
  version_ = BoltVersion{answer[3], answer[2]};
  return version_;
}

base::Result<BoltVersion> BoltClient::Handshake(BoltVersion version) {
  if (version.major >= 6) return HandshakeRaw({kManifestInvite, 0, 0, 0}, version);
  // The minor goes in bits 8 to 15 and the major in the low byte: 5.8 becomes 0x00000805, sent as
  // 00 00 08 05.
  const uint32_t exact = (static_cast<uint32_t>(version.minor) << 8) | version.major;
  return HandshakeRaw({exact, 0, 0, 0});
}

void BoltClient::Queue(uint8_t signature, const std::vector<dbtype::Value>& fields) {
  // Packs one structure with the signature and field count, and writes each field under the agreed
  // version's rules.
  ps::Packer packer;
  packer.Begin({});
  packer.StructHeader(signature, static_cast<int64_t>(fields.size()));
  ps::ValueWriter writer(packer, RulesFor(version_, utc_patch_), false, nullptr);
  for (const dbtype::Value& field : fields) writer.Write(field);
  ps::Packer::Ended ended = packer.End();
  writer_.Queue(ended.buf);
  // Counts framing too: two header bytes for each of size / 65535 + 1 chunks, plus the two-byte
  // end marker. A 10-byte message counts 10 + 2 + 2 = 14.
  bytes_sent_ += ended.buf.size() + 2 * (ended.buf.size() / 65535 + 1) + 2;
}

void BoltClient::SendHello(const dbtype::Map& extra) { Queue(ps::msgHello, {extra}); }
void BoltClient::SendLogon(const dbtype::Map& auth) { Queue(ps::msgLogon, {auth}); }
void BoltClient::SendLogoff() { Queue(ps::msgLogoff, {}); }
void BoltClient::SendBegin(const dbtype::Map& extra) { Queue(ps::msgBegin, {extra}); }
void BoltClient::SendRun(const std::string& query, const dbtype::Map& params,
                         const dbtype::Map& extra) {
  Queue(ps::msgRun, {query, params, extra});
}
void BoltClient::SendPull(int64_t n, int64_t qid) {
  dbtype::Map meta{{"n", n}};
  // qid is sent only when it is not negative; the default of -1 leaves it out.
  if (qid >= 0) meta["qid"] = qid;
  Queue(ps::msgPullN, {meta});
}
void BoltClient::SendDiscard(int64_t n, int64_t qid) {
  dbtype::Map meta{{"n", n}};
  if (qid >= 0) meta["qid"] = qid;
  Queue(ps::msgDiscardN, {meta});
}
void BoltClient::SendCommit() { Queue(ps::msgCommit, {}); }
void BoltClient::SendRollback() { Queue(ps::msgRollback, {}); }
void BoltClient::SendReset() { Queue(ps::msgReset, {}); }
void BoltClient::SendGoodbye() { Queue(ps::msgGoodbye, {}); }
void BoltClient::SendRoute(const dbtype::Map& routing, const std::vector<std::string>& bookmarks,
                           const dbtype::Map& extra) {
  dbtype::List marks(bookmarks.begin(), bookmarks.end());
  Queue(ps::msgRoute, {routing, marks, extra});
}
void BoltClient::SendTelemetry(int64_t api) { Queue(ps::msgTelemetry, {api}); }

base::Error BoltClient::Flush() { return writer_.Flush(*socket_); }

base::Error BoltClient::SendRaw(const std::vector<uint8_t>& bytes) {
  return socket_->WriteAll(bytes.data(), bytes.size());
}

base::Result<Reply> BoltClient::Receive() {
  KIV_ASSIGN_OR_RETURN(auto message, reader_.Read(*socket_));
  bytes_received_ += message.size() + 2 * (message.size() / 65535 + 1) + 2;
  ps::Unpacker unpacker;
  unpacker.Reset(message);
  unpacker.Next();
  if (unpacker.Curr() != ps::PackedStruct) return base::New("reply is not a structure");
  // The field count is taken before reading, so a reply with no fields leaves meta empty.
  const uint32_t fields = unpacker.Len();
  Reply reply;
  reply.signature = unpacker.StructTag();
  base::Error value_err;
  ps::ValueReader reader(unpacker, RulesFor(version_, utc_patch_), &value_err);
  // A RECORD's one field is its value list; other replies carry a metadata map. A field of another
  // type leaves values or meta empty without an error.
  if (reply.record()) {
    dbtype::Value values = reader.ReadNext();
    if (auto list = values.Get<dbtype::List>()) reply.values = *list;
  } else if (fields > 0) {
    dbtype::Value meta = reader.ReadNext();
    if (auto map = meta.Get<dbtype::Map>()) reply.meta = *map;
  }
  // Unpacking errors are checked only after reading, so a malformed message fails even though
  // reply was partly filled.
  if (unpacker.Err()) return unpacker.Err();
  if (value_err) return value_err;
  return reply;
}

base::Result<Streamed> BoltClient::Stream() {
  Streamed out;
  for (;;) {
    KIV_ASSIGN_OR_RETURN(Reply reply, Receive());
    if (!reply.record()) {
      out.summary = std::move(reply);
      return out;
    }
    out.records.push_back(std::move(reply.values));
  }
}

base::Result<Reply> BoltClient::Exchange() {
  KIV_RETURN_IF_ERROR(Flush());
  return Receive();
}

base::Result<Reply> BoltClient::Login(const std::string& user, const std::string& password) {
  return LoginWith({{"scheme", "basic"}, {"principal", user}, {"credentials", password}});
}

base::Result<Reply> BoltClient::LoginWith(const dbtype::Map& auth) {
  dbtype::Map hello{{"user_agent", "graphd-test/1.0"}};
  // Up to 5.0 the credentials travel inside HELLO. From 5.1 they go in a separate LOGON, sent only
  // after HELLO succeeded; a failed HELLO reply is returned as it is.
  const bool in_hello = version_ <= BoltVersion{5, 0};
  if (in_hello) {
    for (const auto& [k, v] : auth) hello[k] = v;
  }
  // The comma operator queues HELLO before Exchange flushes it; the parentheses keep the pair a
  // single macro argument.
  KIV_ASSIGN_OR_RETURN(Reply reply, (SendHello(hello), Exchange()));
  if (in_hello || !reply.success()) return reply;
  SendLogon(auth);
  return Exchange();
}

base::Result<QueryResult> BoltClient::Query(const std::string& query, const dbtype::Map& params,
                                            const dbtype::Map& extra) {
  // RUN and PULL go out in one flush; the RUN reply is read first, then the records and the PULL
  // summary.
  SendRun(query, params, extra);
  SendPull(-1);
  KIV_RETURN_IF_ERROR(Flush());
  QueryResult result;
  KIV_ASSIGN_OR_RETURN(result.run, Receive());
  KIV_ASSIGN_OR_RETURN(result.pull, Stream());
  return result;
}

bool BoltClient::ClosedByPeer() {
  uint8_t byte;
  for (;;) {
    // A blocking read of one byte: it waits until the server sends something or closes, and a byte
    // read here is consumed.
    ssize_t got = ::recv(socket_->fd(), &byte, 1, 0);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    return got < 0;  // a reset counts as closed; a byte means the connection is still talking
  }
}

}  // namespace graphd::server::testing
