#include "orvane/internal/bolt/dechunker.h"

#include <gtest/gtest.h>

#include "orvane/db/errors.h"
#include "orvane/internal/bolt/testing/memory_conn.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/racing/buffered.h"
#include "orvane/internal/racing/conn.h"

namespace orvane::bolt {
namespace {

using testing::Bytes;
using testing::MemoryConn;
using testing::Script;
using namespace std::chrono_literals;

struct Inbound {
  Inbound(const Bytes& bytes) : conn({}, &script) { conn.Inject(bytes); }  // NOLINT
  Script script;
  MemoryConn conn;
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
};

TEST(DechunkerTest, JoinsChunksAndSkipsKeepAlives) {
  struct Case {
    const char* name;
    Bytes wire;
    Bytes want;
  } cases[] = {
      {"keep-alives before", {0, 0, 0, 0, 0, 3, 1, 2, 3, 0, 0}, {1, 2, 3}},
      {"two chunks", {0, 3, 1, 2, 3, 0, 2, 4, 5, 0, 0}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Inbound in(c.wire);
    auto msg = dechunkMessage(base::Background(), in.conn, in.buf, -1ns);
    ASSERT_TRUE(msg.ok()) << c.name << ": " << msg.error().Message();
    EXPECT_EQ(Bytes(msg->begin(), msg->end()), c.want) << c.name;
  }
}

TEST(DechunkerTest, ReadsConsecutiveMessagesIntoTheSameBuffer) {
  Inbound in({0, 1, 7, 0, 0, 0, 0, 0, 2, 8, 9, 0, 0});
  auto first = dechunkMessage(base::Background(), in.conn, in.buf, -1ns);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Bytes(first->begin(), first->end()), Bytes{7});
  auto second = dechunkMessage(base::Background(), in.conn, in.buf, -1ns);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Bytes(second->begin(), second->end()), (Bytes{8, 9}));
}

TEST(DechunkerTest, GrowsTheBufferToTheNeedPlusHeadroom) {
  Bytes wire = {0x13, 0x88};  // 5000
  wire.resize(2 + 5000, 0xAB);
  wire.insert(wire.end(), {0, 0});
  Inbound in(wire);
  auto msg = dechunkMessage(base::Background(), in.conn, in.buf, -1ns);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->size(), 5000u);
  EXPECT_EQ(in.buf.size(), 9096u);
}

// The header after a chunk is read with it, so a chunk that fills the buffer exactly still grows
// it, and the header read past the first chunk leads on to the second.
TEST(DechunkerTest, AChunkThatFillsTheBufferStillLeavesRoomForTheNextHeader) {
  Inbound in({0, 4, 1, 2, 3, 4, 0, 1, 5, 0, 0});
  in.buf.assign(4, 0);
  auto msg = dechunkMessage(base::Background(), in.conn, in.buf, -1ns);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(Bytes(msg->begin(), msg->end()), (Bytes{1, 2, 3, 4, 5}));
}

// Through a read buffer, messages are taken from the buffer where they lie whole and read from
// the stream where they do not. Each buffer size ends the buffered bytes at another place of the
// stream: inside a header, inside a body, between two messages.
TEST(DechunkerTest, ReadsTheSameMessagesThroughAReadBufferOfAnySize) {
  const Bytes long_body(40, 0xCD);                // longer than the smallest buffer
  Bytes wire = {0, 3, 1, 2, 3, 0, 0,              // one chunk
                0, 0, 0, 2, 4, 5, 0, 1, 6, 0, 0,  // a keep-alive, then two chunks
                0, 40};
  wire.insert(wire.end(), long_body.begin(), long_body.end());
  wire.insert(wire.end(), {0, 0, 0, 1, 7, 0, 0});
  const std::vector<Bytes> want = {{1, 2, 3}, {4, 5, 6}, long_body, {7}};
  for (size_t size = 16; size <= wire.size() + 1; ++size) {
    Script script;
    auto memory = std::make_unique<MemoryConn>(testing::ServerOptions{}, &script);
    memory->Inject(wire);
    memory->PeerClose();
    std::unique_ptr<racing::Conn> conn = racing::NewBufferedConn(std::move(memory), size);
    std::vector<uint8_t> buf(4096);
    for (const Bytes& w : want) {
      auto msg = dechunkMessage(base::Background(), *conn, buf, -1ns);
      ASSERT_TRUE(msg.ok()) << "buffer " << size << ": " << msg.error().Message();
      EXPECT_EQ(Bytes(msg->begin(), msg->end()), w) << "buffer " << size;
    }
    auto end = dechunkMessage(base::Background(), *conn, buf, -1ns);
    EXPECT_EQ(end.error(), errorutil::EndOfStream()) << "buffer " << size;
  }
}

// The message size limit holds the same whether the message is in the read buffer or not.
TEST(DechunkerTest, TheLimitHoldsWithAndWithoutAReadBuffer) {
  const Bytes cases[] = {
      {0, 5, 1, 2, 3, 4, 5, 0, 0},        // one chunk
      {0, 3, 1, 2, 3, 0, 2, 4, 5, 0, 0},  // two chunks
  };
  for (const Bytes& wire : cases) {
    for (size_t size : {0, 64}) {
      Script script;
      auto memory = std::make_unique<MemoryConn>(testing::ServerOptions{}, &script);
      memory->Inject(wire);
      std::unique_ptr<racing::Conn> conn = racing::NewBufferedConn(std::move(memory), size);
      std::vector<uint8_t> buf(4096);
      auto msg = dechunkMessage(base::Background(), *conn, buf, -1ns, 4);
      ASSERT_FALSE(msg.ok()) << "buffer " << size;
      EXPECT_EQ(msg.error().Message(), "ProtocolError: message exceeds the limit of 4 bytes")
          << "buffer " << size;
    }
  }
}

TEST(DechunkerTest, BoundsWhatThePeerSends) {
  {
    // A message larger than the limit is refused before its body is read.
    Bytes wire = {0xFF, 0xFF};
    wire.resize(2 + 65535, 1);
    wire.insert(wire.end(), {0x00, 0x10});
    Inbound in(wire);
    auto msg = dechunkMessage(base::Background(), in.conn, in.buf, -1ns, 65536);
    ASSERT_FALSE(msg.ok());
    EXPECT_TRUE(base::As<db::ProtocolError>(msg.error()));
    EXPECT_EQ(msg.error().Message(), "ProtocolError: message exceeds the limit of 65536 bytes");
    EXPECT_LT(in.buf.size(), 65536u + 4096 + 1);
  }
  {
    // A header that promises more than arrives before the stream ends.
    Inbound in({0x00, 0x10, 1, 2, 3});
    in.conn.PeerClose();
    auto msg = dechunkMessage(base::Background(), in.conn, in.buf, -1ns);
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error(), racing::UnexpectedEndOfStream());
  }
  {
    // A peer that stops sending mid-message: the caller's deadline ends the wait.
    Inbound in({0x00, 0x10, 1, 2, 3});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 1h);
    auto msg = dechunkMessage(ctx, in.conn, in.buf, -1ns);
    ASSERT_FALSE(msg.ok());
    EXPECT_TRUE(base::As<errorutil::ConnectionReadTimeout>(msg.error()));
    cancel();
  }
}

TEST(DechunkerTest, MapsReadFailures) {
  {
    // Nothing arrives within the read limit.
    Inbound in({});
    auto msg = dechunkMessage(base::Background(), in.conn, in.buf, 30s);
    ASSERT_FALSE(msg.ok());
    auto timeout = base::As<errorutil::ConnectionReadTimeout>(msg.error());
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->ReadTimeout, 30s);
    EXPECT_EQ(msg.error().Message(),
              "Timeout while reading from connection [server-side timeout hint: 30s, "
              "user-provided context deadline: N/A]: context deadline exceeded");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    Inbound in({0, 1});
    auto msg = dechunkMessage(ctx, in.conn, in.buf, -1ns);
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().Message(), "Reading from connection has been canceled: context canceled");
  }
  {
    // Any other failure is returned as it is.
    Inbound in({});
    in.conn.PeerClose();
    auto msg = dechunkMessage(base::Background(), in.conn, in.buf, 30s);
    EXPECT_EQ(msg.error(), errorutil::EndOfStream());
  }
}

TEST(DechunkerTest, WriteFailuresAndTerminatedContexts) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_TRUE(base::As<errorutil::ConnectionWriteTimeout>(
      processWriteError(base::DeadlineExceeded(), ctx)));
  EXPECT_TRUE(
      base::As<errorutil::ConnectionWriteCanceled>(processWriteError(base::Canceled(), ctx)));
  base::Error other = base::New("broken pipe");
  EXPECT_EQ(processWriteError(other, ctx), other);
  cancel();

  struct Case {
    const char* name;
    base::Error err;
    bool closes;
  } cases[] = {
      {"read timeout", processReadError(base::DeadlineExceeded(), ctx, 30s), true},
      {"read canceled", processReadError(base::Canceled(), ctx, -1ns), true},
      {"write canceled", processWriteError(base::Canceled(), ctx), true},
      {"end of stream", errorutil::EndOfStream(), false},
      {"none", base::Error(), false},
  };
  for (const Case& c : cases) {
    Script script;
    MemoryConn conn({}, &script);
    EXPECT_FALSE(handleTerminatedContextError(c.err, conn)) << c.name;
    EXPECT_EQ(conn.close_calls, c.closes ? 1 : 0) << c.name;
  }
}

// A stream whose close fails.
class FailingClose : public testing::MemoryConn {
 public:
  using MemoryConn::MemoryConn;
  base::Error Close() override { return base::New("close: bad file descriptor"); }
};

TEST(DechunkerTest, AFailedCloseIsCombinedWithTheFailure) {
  Script script;
  FailingClose conn({}, &script);
  base::Error timeout = processReadError(base::DeadlineExceeded(), base::Background(), 30s);
  base::Error err = handleTerminatedContextError(timeout, conn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Unwrap(), timeout);
  EXPECT_NE(err.Message().find("close: bad file descriptor"), std::string::npos);
}

}  // namespace
}  // namespace orvane::bolt
