/*
 * Drives MessageReader and MessageWriter through a SocketPair: bytes sent from the client end are
 * read as messages at the server end, and what the writer flushes is received at the client end.
 * The reader cases cover keep-alives, messages kept for later reads, NextAre, Fill's deadlines and
 * the size limit; the writer cases cover the 65535-byte chunk limit, batching and a failed
 * encoding.
 */
#include "graphd/server/chunking.h"

#include <gtest/gtest.h>

#include "graphd/server/test_socket.h"

namespace graphd::server {
namespace {

TEST(ChunkingTest, ReaderSkipsKeepAlivesAndJoinsChunks) {
  SocketPair pair;
  // Two keep-alives (00 00 twice) are skipped, then a 3-byte chunk "abc" and a 2-byte chunk "de"
  // are joined until 00 00 closes the message, giving "abcde".
  pair.Send({0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 2, 'd', 'e', 0, 0});
  MessageReader reader(1 << 20);
  auto msg = reader.Read(*pair.server);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(std::string(msg->begin(), msg->end()), "abcde");
}

TEST(ChunkingTest, ReaderKeepsPipelinedMessagesForTheNextRead) {
  SocketPair pair;
  // The third message declares a 3-byte chunk but only 'd' is sent, so the rest of its chunk and
  // its end marker are still to come.
  pair.Send({0, 1, 'a', 0, 0, 0, 2, 'b', 'c', 0, 0, 0, 3, 'd'});  // the third is incomplete
  MessageReader reader(1 << 20);
  auto first = reader.Read(*pair.server);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(first->begin(), first->end()), "a");
  EXPECT_TRUE(reader.buffered());
  EXPECT_TRUE(reader.HasMessage());
  auto second = reader.Read(*pair.server);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(second->begin(), second->end()), "bc");
  EXPECT_TRUE(reader.buffered());
  EXPECT_FALSE(reader.HasMessage());  // Read would wait for the rest
  // Completes the third chunk with 'e' and 'f' and sends its end chunk; Read joins them to the
  // buffered 'd'.
  pair.Send({'e', 'f', 0, 0});
  auto third = reader.Read(*pair.server);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(std::string(third->begin(), third->end()), "def");
  EXPECT_FALSE(reader.buffered());
  pair.client.reset();  // the peer leaves
  // Nothing is buffered any more, so Read has to read the socket, and the closed peer makes that
  // fail.
  EXPECT_FALSE(reader.Read(*pair.server).ok());
}

// NextAre looks at what is buffered only: whole messages, their signatures in order.
TEST(ChunkingTest, ReaderTellsTheSignaturesOfWholeBufferedMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> after;  // bytes following a first message "a"
    std::vector<uint8_t> want;
    bool expected;
  };
  // Each case follows a message "a" already taken by Read; the signature is a message's second
  // byte wherever chunks split it, so in the fourth case the first one-byte chunk holds only the
  // marker. A one-byte message has no signature and matches nothing, not even its own first byte.
  const Case cases[] = {
      {"two whole messages", {0, 2, 0xB1, 0x3F, 0, 0, 0, 2, 0xB0, 0x12, 0, 0}, {0x3F, 0x12}, true},
      {"a prefix of what is there", {0, 2, 0xB1, 0x3F, 0, 0, 0, 2, 0xB0, 0x12, 0, 0}, {0x3F}, true},
      {"keep-alives between them", {0, 0, 0, 2, 0xB1, 0x3F, 0, 0}, {0x3F}, true},
      {"the signature opens the second chunk", {0, 1, 0xB1, 0, 2, 0x3F, 1, 0, 0}, {0x3F}, true},
      {"another signature", {0, 2, 0xB1, 0x3F, 0, 0}, {0x12}, false},
      {"the second out of order", {0, 2, 0xB1, 0x3F, 0, 0, 0, 2, 0xB0, 0x12, 0, 0}, {0x12, 0x3F},
       false},
      {"the end chunk still to come", {0, 2, 0xB1, 0x3F}, {0x3F}, false},
      {"a chunk cut short", {0, 4, 0xB1, 0x3F}, {0x3F}, false},
      {"a message too short for a signature", {0, 1, 0xB1, 0, 0}, {0xB1}, false},
      {"nothing more", {}, {0x3F}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::vector<uint8_t> bytes = {0, 1, 'a', 0, 0};
    bytes.insert(bytes.end(), c.after.begin(), c.after.end());
    pair.Send(bytes);
    MessageReader reader(1 << 20);
    ASSERT_TRUE(reader.Read(*pair.server).ok());
    EXPECT_EQ(reader.NextAre(c.want), c.expected);
  }
}

// Fill waits to each call's own deadline: a short one after a long one is not held to the long
// one's receive time-out (which would hang this test for an hour).
TEST(ChunkingTest, FillWaitsForInputToItsDeadline) {
  using Clock = Socket::Clock;
  SocketPair pair;
  MessageReader reader(1 << 20);
  pair.Send({0, 1, 'a', 0, 0});
  // The message was sent beforehand, so Fill returns at once despite the hour-long deadline.
  ASSERT_FALSE(reader.Fill(*pair.server, Clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(reader.buffered());
  auto first = reader.Read(*pair.server);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(first->begin(), first->end()), "a");

  // Nothing is buffered or sent, so Fill gives up at this short deadline with TimedOut.
  base::Error late = reader.Fill(*pair.server, Clock::now() + std::chrono::milliseconds(10));
  EXPECT_TRUE(base::Is(late, TimedOut())) << late.Message();
  EXPECT_TRUE(base::Is(reader.Fill(*pair.server, Clock::now()), TimedOut()));

  pair.Send({0, 1, 'b', 0, 0});
  ASSERT_FALSE(reader.Fill(*pair.server, Clock::now() + std::chrono::hours(1)));
  auto second = reader.Read(*pair.server);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(second->begin(), second->end()), "b");
  pair.client.reset();  // the peer leaves: the wait ends at once
  EXPECT_FALSE(reader.Fill(*pair.server, Clock::now() + std::chrono::hours(1)).ok());
}

// Refused whether Read has to receive the message or finds it received whole already.
TEST(ChunkingTest, ReaderRefusesOversizedMessage) {
  for (const bool received : {false, true}) {
    SCOPED_TRACE(received);
    SocketPair pair;
    // The only chunk declares 5 bytes against a limit of 4, so its header alone decides the
    // refusal.
    pair.Send({0, 5, 1, 2, 3, 4, 5, 0, 0});
    MessageReader reader(4);
    if (received) {
      // In this round Fill has already buffered the whole message, and Read must still refuse it.
      ASSERT_FALSE(reader.Fill(*pair.server, Socket::Clock::now() + std::chrono::hours(1)));
    }
    auto message = reader.Read(*pair.server);
    ASSERT_FALSE(message.ok());
    EXPECT_TRUE(base::Is(message.error(), MessageTooLarge()));
  }
}

TEST(ChunkingTest, WriterSplitsAtChunkLimitAndBatchesMessages) {
  SocketPair pair;
  MessageWriter writer;
  writer.Queue(std::vector<uint8_t>{7});
  // 65536 bytes exceed one chunk: they leave as a 65535-byte chunk (size FF FF) and a 1-byte chunk
  // 00 01 01, then 00 00.
  writer.Queue(std::vector<uint8_t>(65536, 1));
  ASSERT_FALSE(writer.Flush(*pair.server));
  EXPECT_TRUE(writer.empty());
  EXPECT_EQ(pair.Receive(5), (std::vector<uint8_t>{0, 1, 7, 0, 0}));
  EXPECT_EQ(pair.Receive(2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(pair.Receive(65535).size(), 65535u);
  EXPECT_EQ(pair.Receive(5), (std::vector<uint8_t>{0, 1, 1, 0, 0}));
}

// A message whose encoding fails leaves nothing of itself in the queue.
TEST(ChunkingTest, WriterDropsAMessageWhoseEncodingFails) {
  SocketPair pair;
  MessageWriter writer;
  writer.Queue(std::vector<uint8_t>{7});
  // The encoder appends three bytes after the reserved chunk-size slot and then fails;
  // QueueEncoded cuts the queue back to its earlier length, dropping slot and bytes.
  base::Error refused = writer.QueueEncoded([](std::vector<uint8_t>* out) {
    out->insert(out->end(), {1, 2, 3});
    return base::New("refused");
  });
  EXPECT_EQ(refused.Message(), "refused");
  ASSERT_FALSE(writer.QueueEncoded([](std::vector<uint8_t>* out) {
    out->push_back(9);
    return base::Error();
  }));
  ASSERT_FALSE(writer.Flush(*pair.server));
  // Only the two good messages arrive, back to back, with nothing of the failed one between them.
  EXPECT_EQ(pair.Receive(10), (std::vector<uint8_t>{0, 1, 7, 0, 0, 0, 1, 9, 0, 0}));
}

}  // namespace
}  // namespace graphd::server
