/*
 * Tests Connect and readVarInt against ScriptedConn, a socket that replays scripted server bytes
 * and records what the client writes and how many bytes each read asks for. The fixture's Run
 * makes a fresh socket for each call. It keeps a raw pointer to that socket in socket_ while
 * Connect takes the socket through owned_. It passes the factories of Classes, which record the
 * major that was made and whether the stream handed over is the socket itself, and return a
 * FakeConnection whose log-in fails with connect_error_. The tests then compare written bytes,
 * trace lines, error texts, the listener's dial errors and close counts.
 */
#include "orvane/internal/bolt/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/internal/bolt/test_logger.h"
#include "orvane/internal/bolt/testing/fakes.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/pool/fake_connection.h"

namespace orvane::bolt {
namespace {

using Bytes = std::vector<uint8_t>;
using pool::testing::FakeConnection;
using testing::RecordingListener;

// The single 20-byte write every handshake must begin with; the first test also checks how it is
// traced, as one magic line and one line of four proposal words.
const Bytes kProposal = {0x60, 0x60, 0xB0, 0x17, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x08,
                         0x08, 0x05, 0x00, 0x02, 0x04, 0x04, 0x00, 0x00, 0x00, 0x03};
// A server answer that makes Connect run the manifest negotiation; every manifest test puts its
// count, ranges and mask after it, and the trace shows it as 0X000001FF.
const Bytes kManifestAnswer = {0x00, 0x00, 0x01, 0xFF};
// How the refusal error prints the client's four proposals, in the order they are written.
constexpr char kProposalList[] =
    "[]bolt.protocolVersion{bolt.protocolVersion{major:0xff, minor:0x1, back:0x0}, "
    "bolt.protocolVersion{major:0x5, minor:0x8, back:0x8}, "
    "bolt.protocolVersion{major:0x4, minor:0x4, back:0x2}, "
    "bolt.protocolVersion{major:0x3, minor:0x0, back:0x0}}";

// Joins byte strings in order; the tests build each server script from an answer, a varint count,
// four-byte ranges and a mask byte.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A socket that serves scripted bytes, records every write and every read's size, and at the end
// of its bytes either ends the stream or runs `on_empty` and waits for the Context.
class ScriptedConn final : public racing::Conn {
 public:
  explicit ScriptedConn(Bytes inbound) : inbound_(std::move(inbound)) {}

  // Fails at once when the context has already ended; otherwise the requested size is recorded
  // before anything is served, so even the read that meets the end of the script is counted.
  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf,
                            base::Clock::time_point) override {
    if (ctx.Err()) return ctx.Err();
    read_sizes.push_back(buf.size());
    if (pos_ == inbound_.size()) {
      // Without on_empty, a drained script behaves like a server that hung up.
      if (!on_empty) return errorutil::EndOfStream();
      // In the cancellation test on_empty cancels ctx, so Wait returns and the read fails with the
      // context's error.
      on_empty();
      ctx.Wait();
      return ctx.Err();
    }
    // A read may get fewer bytes than it asked for: four requested with two left returns 2, and
    // the next read meets the end.
    const size_t n = std::min(buf.size(), inbound_.size() - pos_);
    std::copy_n(inbound_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error Write(const base::Context&, std::span<const uint8_t> data) override {
    // A set write_error fails every write, and nothing is recorded.
    if (write_error) return write_error;
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  base::Error Close() override {
    // Counted so tests can check that Connect leaves the socket open when it fails before a
    // connection object exists.
    ++closes;
    return {};
  }
  std::string RemoteAddress() const override { return "a:7687"; }

  std::vector<Bytes> writes;
  std::vector<size_t> read_sizes;
  base::Error write_error;
  std::function<void()> on_empty;
  int closes = 0;

 private:
  Bytes inbound_;
  size_t pos_ = 0;
};

class HandshakeTest : public ::testing::Test {
 protected:
  // Runs the handshake against a server that answers `inbound`.
  base::Result<std::shared_ptr<internal::db::Connection>> Run(
      Bytes inbound, int read_buffer_size = 0, const base::Context& ctx = base::Background()) {
    // socket_ stays usable for inspection after ownership passes to owned_ and, from there,
    // possibly into a buffered view or a connection.
    auto conn = std::make_unique<ScriptedConn>(std::move(inbound));
    socket_ = conn.get();
    // Copied onto the socket before Connect runs, so the hook is already in place for the very
    // first read.
    if (on_empty_) socket_->on_empty = on_empty_;
    owned_ = std::move(conn);
    HandshakeOptions options;
    options.user_agent = "kiv-test/1.0";
    options.routing_context = internal::db::RoutingContext{{"address", "a:7687"}};
    options.listener = &listener_;
    options.logger = std::make_shared<log::Void>();
    options.bolt_logger = bolt_logger_;
    options.read_buffer_size = read_buffer_size;
    // owned_ goes in by reference because Connect may move the socket out of it.
    return Connect(ctx, "a:7687", owned_, options, Classes());
  }

  // Includes major 3, so a 3.0 answer can reach a factory here. Each factory checks the listener
  // it receives and records what it was given.
  ConnectionClasses Classes() {
    ConnectionClasses classes;
    for (int major : {3, 4, 5, 6}) {
      classes[major] = [this, major](
                           const std::string& server_name, std::unique_ptr<racing::Conn> stream,
                           internal::db::ConnectionErrorListener* listener,
                           std::shared_ptr<log::Logger>, std::shared_ptr<log::BoltLogger>) {
        EXPECT_EQ(listener, &listener_);
        made_major_ = major;
        // False when Connect wrapped the socket in a buffered view before handing it over.
        stream_is_socket_ = stream.get() == socket_;
        // The fake connection is not given the stream, so the fixture keeps it alive for the rest
        // of the test.
        streams_.push_back(std::move(stream));
        made_ = std::make_shared<FakeConnection>(server_name, "bolt-1", base::Clock::now());
        // A non-empty error makes the fake's log-in fail.
        made_->connect_error = connect_error_;
        return made_;
      };
    }
    return classes;
  }

  // The bytes the client wrote after its proposal.
  std::vector<Bytes> WritesAfterProposal() const {
    // The first write is the proposal, so an empty list means the handshake never started.
    EXPECT_FALSE(socket_->writes.empty());
    return std::vector<Bytes>(socket_->writes.begin() + 1, socket_->writes.end());
  }

  RecordingListener listener_;
  std::shared_ptr<RecordingBoltLogger> bolt_logger_ = std::make_shared<RecordingBoltLogger>();
  std::function<void()> on_empty_;
  base::Error connect_error_;
  ScriptedConn* socket_ = nullptr;
  std::unique_ptr<racing::Conn> owned_;
  std::vector<std::unique_ptr<racing::Conn>> streams_;
  std::shared_ptr<FakeConnection> made_;
  int made_major_ = 0;
  bool stream_is_socket_ = false;
};

TEST_F(HandshakeTest, ProposalGoesOutInOneWriteAndIsLogged) {
  ASSERT_TRUE(Run({0x00, 0x00, 0x08, 0x05}).ok());
  ASSERT_FALSE(socket_->writes.empty());
  EXPECT_EQ(socket_->writes[0], kProposal);
  EXPECT_EQ(socket_->writes.size(), 1u);
  EXPECT_EQ(
      bolt_logger_->client,
      (std::vector<std::string>{" C: <MAGIC> 0X6060B017",
                                " C: <HANDSHAKE> 0X000001FF 0X00080805 0X00020404 0X00000003"}));
  EXPECT_EQ(bolt_logger_->server, std::vector<std::string>{" S: <HANDSHAKE> 0X00000805"});
}

// Each case starts a new socket. The agreed major picks the factory, and the minor reaches the
// connection's log-in together with the user agent and routing context from the options.
TEST_F(HandshakeTest, DirectAnswerPicksTheClassAndPassesTheMinorOn) {
  struct Case {
    Bytes answer;
    int major;
    int minor;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x04, 0x04}, 4, 4},
      {{0x00, 0x00, 0x08, 0x05}, 5, 8},
      {{0x00, 0x00, 0x00, 0x03}, 3, 0},
      {{0x00, 0x00, 0x01, 0x04}, 4, 1},  // not checked against the proposal
  };
  for (const Case& c : cases) {
    auto got = Run(c.answer);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(made_major_, c.major);
    EXPECT_EQ(made_->connected_minor, c.minor);
    EXPECT_EQ(made_->connected_user_agent, "kiv-test/1.0");
    EXPECT_EQ(made_->connected_routing_context,
              (internal::db::RoutingContext{{"address", "a:7687"}}));
  }
  // A handshake that succeeds sends nothing to the listener.
  EXPECT_TRUE(listener_.dial_errors.empty());
}

// Refusals end the exchange before any connection exists and are not socket failures, so the
// listener hears nothing. Only the plain refusal, an answer of four zero bytes, is not a usage
// error.
TEST_F(HandshakeTest, RefusedAnswersFailWithoutTellingTheListener) {
  struct Case {
    Bytes answer;
    std::string text;
    bool usage;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00},
       std::string("server did not accept any of the requested Bolt versions (") + kProposalList +
           ")",
       false},
      {{0x00, 0x00, 0x00, 0x02}, "server responded with unsupported version 2.0", true},
      {{0x00, 0x00, 0x02, 0xFF}, "server responded with unsupported version 255.2", true},
      {{'H', 'T', 'T', 'P'},
       "server responded HTTP. Make sure you are not trying to connect to the http endpoint "
       "(HTTP defaults to port 7474 whereas BOLT defaults to port 7687)",
       true},
  };
  for (const Case& c : cases) {
    auto got = Run(c.answer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_EQ(base::As<errorutil::UsageError>(got.error()) != nullptr, c.usage) << c.text;
    EXPECT_EQ(made_, nullptr);
    EXPECT_EQ(socket_->closes, 0) << "the socket is the caller's to close";
  }
  EXPECT_TRUE(listener_.dial_errors.empty());
}

// After the offered ranges and a one-byte mask, the client writes its choice as a four-byte
// version, then a separate zero byte. A range of major 5, minor 4, back 4 covers 5.0 to 5.4, and
// the client takes 5.4. With 4.2-4.4 listed before 5.0-5.8 it still takes 5.8, because its own
// preference decides.
TEST_F(HandshakeTest, ManifestNegotiationChoosesByTheClientsPreference) {
  struct Case {
    std::vector<Bytes> offered;
    int major;
    int minor;
  };
  const Case cases[] = {
      {{{0x00, 0x00, 0x00, 0x06}}, 6, 0},
      {{{0x00, 0x02, 0x04, 0x04}, {0x00, 0x08, 0x08, 0x05}}, 5, 8},
      {{{0x00, 0x04, 0x04, 0x05}}, 5, 4},
      {{{0x00, 0x00, 0x00, 0x03}, {0x00, 0x02, 0x04, 0x04}}, 4, 4},
  };
  for (const Case& c : cases) {
    // A count below 128 fits in one varint byte.
    Bytes inbound = Concat({kManifestAnswer, {static_cast<uint8_t>(c.offered.size())}});
    for (const Bytes& range : c.offered) inbound = Concat({inbound, range});
    inbound.push_back(0x00);  // capability mask
    auto got = Run(inbound);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(made_major_, c.major);
    EXPECT_EQ(made_->connected_minor, c.minor);
    EXPECT_EQ(
        WritesAfterProposal(),
        (std::vector<Bytes>{
            {0x00, 0x00, static_cast<uint8_t>(c.minor), static_cast<uint8_t>(c.major)}, {0x00}}));
  }
}

TEST_F(HandshakeTest, ManifestExchangeIsLogged) {
  ASSERT_TRUE(Run(Concat({kManifestAnswer, {0x01, 0x00, 0x00, 0x00, 0x06, 0x00}})).ok());
  EXPECT_EQ(bolt_logger_->server,
            std::vector<std::string>{" S: <HANDSHAKE> 0X000001FF [1] 0X00000006 0X00"});
  // The client's reply is traced as the chosen version followed by the mask byte.
  EXPECT_EQ(bolt_logger_->client.back(), " C: <HANDSHAKE> 0X00000006 0X00");
}

// Each range is refused for a different reason: 5.9 is newer than class 5 covers, 7 has no class,
// and back exceeds minor. The client still answers, with one write of five zero bytes rather than
// the two writes of an agreement. This failure also reaches the listener.
TEST_F(HandshakeTest, ManifestWithoutAFittingVersionSendsFiveZeroBytes) {
  const std::pair<Bytes, std::string> cases[] = {
      {{0x00, 0x00, 0x09, 0x05}, "major:0x5, minor:0x9, back:0x0"},
      {{0x00, 0x00, 0x00, 0x07}, "major:0x7, minor:0x0, back:0x0"},
      {{0x00, 0x05, 0x03, 0x05}, "major:0x5, minor:0x3, back:0x5"},  // back above minor
  };
  for (const auto& [range, literal] : cases) {
    auto got = Run(Concat({kManifestAnswer, {0x01}, range, {0x00}}));
    ASSERT_FALSE(got.ok());
    const std::string text =
        "none of the server offered Bolt versions are supported (offered: "
        "[]bolt.protocolVersion{bolt.protocolVersion{" +
        literal + "}})";
    EXPECT_EQ(got.error().Message(), text);
    EXPECT_EQ(WritesAfterProposal(), std::vector<Bytes>{Bytes(5, 0x00)});
    EXPECT_EQ(listener_.dial_errors.back(), "a:7687: " + text);
  }
}

// 0x81 0x01 decodes as 1 + 1*128 = 129, with the least significant group first.
TEST_F(HandshakeTest, ManifestCountIsAVarint) {
  Bytes inbound = Concat({kManifestAnswer, {0x81, 0x01}});
  for (int i = 0; i < 129; ++i) inbound = Concat({inbound, {0x00, 0x00, 0x00, 0x03}});
  inbound = Concat({inbound, {0x00, 0x00, 0x00, 0x06}, {0x00}});
  // 129 ranges: the 6.0 offer is the 130th and must not be read as one.
  auto got = Run(inbound);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Only 3.0 was among the 129 ranges, so major 3 shows the count was read in full.
  EXPECT_EQ(made_major_, 3);
}

// Ten 0xFF bytes never end the varint and hit the 10-byte limit. Nine 0xFF then 0x02 has the right
// length but needs more than 64 bits, while nine 0xFF then 0x01 decodes to UINT64_MAX below. 0xFF
// 0xFF 0x03 is 127 + 127*128 + 3*16384 = 65535, above the cap of 1024.
TEST_F(HandshakeTest, BrokenManifestIsReportedToTheListener) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "failed to read manifest protocol count: EOF"},
      {Bytes(10, 0xFF), "failed to read manifest protocol count: varint too long"},
      {Concat({Bytes(9, 0xFF), {0x02}}),
       "failed to read manifest protocol count: failed to decode varint"},
      {{0x03, 0x00, 0x00, 0x00, 0x06}, "failed to read manifest protocol version: EOF"},
      {{0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00},
       "failed to read manifest protocol version: unexpected EOF"},
      {{0x01, 0x00, 0x00, 0x00, 0x06}, "failed to read capability mask: EOF"},
      {{0xFF, 0xFF, 0x03},
       "failed to read manifest protocol count: server offers 65535 protocol versions, more than "
       "1024"},
  };
  // A count of 3 with one range leaves nothing for the second range, giving EOF. Two bytes of a
  // second range give a short read instead.
  for (const auto& [rest, text] : cases) {
    auto got = Run(Concat({kManifestAnswer, rest}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), text);
    // The listener gets the cause without the step's prefix, behind the server name.
    EXPECT_EQ(listener_.dial_errors.back(), "a:7687: " + got.error().Unwrap().Message());
  }
}

TEST(ReadVarIntTest, DecodesLeastSignificantGroupFirst) {
  const std::pair<Bytes, uint64_t> cases[] = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x81, 0x01}, 129},
      {Concat({Bytes(9, 0xFF), {0x01}}), UINT64_MAX},
  };
  // Each case needs one read of one byte per varint byte, so nothing after the varint is taken
  // from the socket, and raw must equal the input exactly.
  for (const auto& [bytes, value] : cases) {
    ScriptedConn conn(bytes);
    std::vector<uint8_t> raw;
    auto got = readVarInt(base::Background(), conn, raw);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, value);
    EXPECT_EQ(raw, bytes);
    EXPECT_EQ(conn.read_sizes, std::vector<size_t>(bytes.size(), 1)) << "one read per byte";
  }
}

// With 0 the reads stay unbuffered, so the first manifest read asks for a single byte. A size of 8
// is raised to the 16-byte minimum, and 8192 is used as given. In all three cases the four-byte
// answer is read straight from the socket.
TEST_F(HandshakeTest, ReadBufferSizeDecidesHowTheSocketIsRead) {
  const std::pair<int, size_t> cases[] = {{0, 1}, {8, 16}, {8192, 8192}};
  for (const auto& [buffer_size, first_read_after_answer] : cases) {
    auto got = Run(Concat({kManifestAnswer, {0x01, 0x00, 0x00, 0x00, 0x06, 0x00}}), buffer_size);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_GE(socket_->read_sizes.size(), 2u);
    EXPECT_EQ(socket_->read_sizes[0], 4u) << "the answer comes straight from the socket";
    EXPECT_EQ(socket_->read_sizes[1], first_read_after_answer) << buffer_size;
    EXPECT_EQ(stream_is_socket_, buffer_size == 0);
  }
}

TEST_F(HandshakeTest, SocketFailuresAreReportedToTheListener) {
  // The proposal cannot be written.
  auto conn = std::make_unique<ScriptedConn>(Bytes{});
  // Every write fails, the proposal included.
  conn->write_error = base::New("broken pipe");
  owned_ = std::move(conn);
  HandshakeOptions options;
  options.listener = &listener_;
  // Default options apart from the listener: no logger and no bolt logger.
  auto got = Connect(base::Background(), "a:7687", owned_, options, Classes());
  EXPECT_EQ(got.error().Message(), "broken pipe");

  // The server hangs up, or the caller's context ends, before answering.
  EXPECT_EQ(Run({0x00, 0x00}).error().Message(), "unexpected EOF");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling from on_empty ends the context while the client is waiting for its answer.
  on_empty_ = cancel;
  EXPECT_EQ(Run({}, 0, ctx).error(), base::Canceled());
  // Each socket failure is told to the listener once, prefixed by the server name, in the order
  // the runs happened.
  EXPECT_EQ(listener_.dial_errors,
            (std::vector<std::string>{"a:7687: broken pipe", "a:7687: unexpected EOF",
                                      "a:7687: context canceled"}));
}

// The connection object exists by then, so Connect closes it; a failed log-in is not a dial error.
TEST_F(HandshakeTest, FailedLogInClosesTheConnection) {
  connect_error_ = base::New("Orv.ClientError.Security.Unauthorized");
  auto got = Run({0x00, 0x00, 0x08, 0x05});
  EXPECT_EQ(got.error().Message(), "Orv.ClientError.Security.Unauthorized");
  ASSERT_NE(made_, nullptr);
  EXPECT_EQ(made_->closes, 1);
  EXPECT_TRUE(listener_.dial_errors.empty());
}

// Builds its own socket and gives Connect a table without major 4; the other majors keep the
// factories from Classes.
TEST_F(HandshakeTest, MajorWithoutAConnectionClassIsUnsupported) {
  auto conn = std::make_unique<ScriptedConn>(Bytes{0x00, 0x00, 0x04, 0x04});
  owned_ = std::move(conn);
  ConnectionClasses only_five = Classes();
  only_five.erase(4);
  auto got = Connect(base::Background(), "a:7687", owned_, HandshakeOptions{}, only_five);
  EXPECT_EQ(got.error().Message(), "server responded with unsupported version 4.4");
}

}  // namespace
}  // namespace orvane::bolt
