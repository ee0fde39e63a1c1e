#include "orvane/internal/bolt/chunker.h"

#include "gtest/gtest.h"

namespace orvane::bolt {
namespace {

using Bytes = std::vector<uint8_t>;

// Queues messages of the given body sizes (body byte i of message m is m+i) and sends them.
std::vector<Bytes> SendBodies(const std::vector<size_t>& sizes) {
  chunker c;
  for (size_t m = 0; m < sizes.size(); ++m) {
    c.beginMessage();
    for (size_t i = 0; i < sizes[m]; ++i) c.buf.push_back(static_cast<uint8_t>(m + i));
    c.endMessage();
  }
  std::vector<Bytes> writes;
  base::Error err =
      c.send(base::Background(), [&](const base::Context&, std::span<const uint8_t> b) {
        writes.emplace_back(b.begin(), b.end());
        return base::Error();
      });
  EXPECT_FALSE(err);
  EXPECT_EQ(c.size(), 0u);
  return writes;
}

TEST(ChunkerTest, SmallMessagesLeaveInOneWrite) {
  std::vector<Bytes> w = SendBodies({2, 1});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (Bytes{0x00, 0x02, 0, 1, 0x00, 0x00, 0x00, 0x01, 1, 0x00, 0x00}));
}

// A two-byte message appended whole is framed as the same body written between begin and end,
// also between other messages.
TEST(ChunkerTest, TwoByteMessageInOneStep) {
  auto send = [](chunker& c) {
    Bytes out;
    EXPECT_FALSE(c.send(base::Background(), [&](const base::Context&, std::span<const uint8_t> b) {
      out.insert(out.end(), b.begin(), b.end());
      return base::Error();
    }));
    return out;
  };
  auto body = [](chunker& c, std::initializer_list<uint8_t> bytes) {
    c.beginMessage();
    c.buf.insert(c.buf.end(), bytes);
    c.endMessage();
  };
  chunker whole;
  body(whole, {7, 8, 9});
  whole.appendTwoByteMessage(0xB0, 0x12);
  body(whole, {5});
  chunker stepwise;
  body(stepwise, {7, 8, 9});
  body(stepwise, {0xB0, 0x12});
  body(stepwise, {5});
  const Bytes want = {0, 3, 7, 8, 9, 0, 0, 0, 2, 0xB0, 0x12, 0, 0, 0, 1, 5, 0, 0};
  EXPECT_EQ(send(whole), want);
  EXPECT_EQ(send(stepwise), want);
}

// The buffer is reused from send to send: what a later send writes is its own messages only,
// however the earlier ones were appended and whatever bytes they left behind.
TEST(ChunkerTest, EachSendWritesOnlyItsOwnMessages) {
  chunker c(16);
  auto send = [&] {
    Bytes out;
    EXPECT_FALSE(c.send(base::Background(), [&](const base::Context&, std::span<const uint8_t> b) {
      out.insert(out.end(), b.begin(), b.end());
      return base::Error();
    }));
    return out;
  };
  auto packed = [&](std::initializer_list<uint8_t> bytes) {
    c.beginMessage();
    c.buf.insert(c.buf.end(), bytes);
    c.endMessage();
  };
  const Bytes filler(300, 0xEE);
  c.appendMessage(filler);
  packed({0xEE, 0xEE});
  EXPECT_EQ(send().size(), 2 + 300 + 2 + 6u);
  // Whole messages, a packed one between them, over the bytes the first send left.
  c.appendTwoByteMessage(0xB0, 0x12);
  packed({7});
  c.appendMessage(Bytes{1, 2, 3});
  EXPECT_EQ(send(), (Bytes{0, 2, 0xB0, 0x12, 0, 0, 0, 1, 7, 0, 0, 0, 3, 1, 2, 3, 0, 0}));
  EXPECT_EQ(send(), Bytes{});
  packed({9});
  EXPECT_EQ(send(), (Bytes{0, 1, 9, 0, 0}));
}

TEST(ChunkerTest, LongBodiesAreSplitInPlace) {
  {
    std::vector<Bytes> w = SendBodies({65535});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].size(), 2u + 65535 + 2);
    EXPECT_EQ(w[0][0], 0xFF);
    EXPECT_EQ(w[0][1], 0xFF);
  }
  {
    std::vector<Bytes> w = SendBodies({65536});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].size(), 2u + 65535);
    EXPECT_EQ(w[1], (Bytes{0x00, 0x01, static_cast<uint8_t>(65535), 0x00, 0x00}));
  }
  {
    std::vector<Bytes> w = SendBodies({131070});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1][0], 0xFF);
    EXPECT_EQ(w[1][1], 0xFF);
    EXPECT_EQ(w[1].size(), 2u + 65535 + 2);
    EXPECT_EQ(w[1][w[1].size() - 1], 0x00);
  }
  {
    // A small message queued first travels with the first full chunk of the large one.
    std::vector<Bytes> w = SendBodies({1, 65536});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].size(), 5u + 2 + 65535);
    EXPECT_EQ(w[0][5], 0xFF);
  }
}

TEST(ChunkerTest, FailedSendKeepsTheMessages) {
  chunker c;
  c.beginMessage();
  c.buf.push_back(1);
  c.endMessage();
  base::Error err = c.send(base::Background(), [](const base::Context&, std::span<const uint8_t>) {
    return base::New("broken pipe");
  });
  EXPECT_EQ(err.Message(), "broken pipe");
  EXPECT_EQ(c.size(), 5u);
}

}  // namespace
}  // namespace orvane::bolt
