/*
 * Drives Negotiate and ReadVarint through a SocketPair: the test sends a client's preamble and
 * later bytes, then checks both the result and the exact bytes the server answers. Cases cover the
 * direct answer under several maxima, the manifest exchange, varints of one to eleven bytes, a bad
 * preamble and a client that takes no offered version.
 */
#include "graphd/server/handshake.h"

#include <gtest/gtest.h>

#include "graphd/server/test_socket.h"

namespace graphd::server {
namespace {

const std::vector<uint8_t> kMagic = {0x60, 0x60, 0xB0, 0x17};

// Pads to four entries with zero ranges, which cover no served version since none has major 0.
std::vector<uint8_t> Preamble(std::vector<std::vector<uint8_t>> ranges) {
  std::vector<uint8_t> out = kMagic;
  while (ranges.size() < 4) ranges.push_back({0, 0, 0, 0});
  for (const auto& r : ranges) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The manifest invitation, then the ranges 5.0-5.8, 4.2-4.4 and 3.0.
const std::vector<std::vector<uint8_t>> kClientProposals = {
    {0x00, 0x00, 0x01, 0xFF}, {0x00, 0x08, 0x08, 0x05}, {0x00, 0x02, 0x04, 0x04},
    {0x00, 0x00, 0x00, 0x03}};

TEST(HandshakeTest, DirectAnswerPicksHighestVersionUpToTheMaximum) {
  struct Case {
    BoltVersion max;
    std::vector<std::vector<uint8_t>> proposals;
    std::vector<uint8_t> answer;
    bool ok;
  };
  // Below a maximum of 6.0 the invitation in kClientProposals is ignored and the direct answer
  // follows; the last two cases find no fit, 4.1 not being served and 4.2-4.4 lying above 3.0, so
  // four zero bytes come back.
  const std::vector<Case> cases = {
      {{5, 8}, kClientProposals, {0, 0, 8, 5}, true},
      {{5, 4}, kClientProposals, {0, 0, 4, 5}, true},
      {{5, 8}, {{0x00, 0x03, 0x03, 0x05}}, {0, 0, 3, 5}, true},
      {{5, 8}, {{0x00, 0x02, 0x04, 0x04}}, {0, 0, 4, 4}, true},
      {{4, 4}, kClientProposals, {0, 0, 4, 4}, true},
      {{4, 3}, kClientProposals, {0, 0, 3, 4}, true},
      {{4, 2}, kClientProposals, {0, 0, 2, 4}, true},
      {{3, 0}, kClientProposals, {0, 0, 0, 3}, true},
      {{4, 4}, {{0x00, 0x00, 0x01, 0x04}}, {0, 0, 0, 0}, false},  // 4.1 is not served
      {{3, 0}, {{0x00, 0x02, 0x04, 0x04}}, {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.Send(Preamble(c.proposals));
    auto got = Negotiate(*pair.server, c.max);
    EXPECT_EQ(pair.Receive(4), c.answer);
    EXPECT_EQ(got.ok(), c.ok);
  }
}

TEST(HandshakeTest, ManifestNegotiationOffersSixAndFive) {
  SocketPair pair;
  pair.Send(Preamble(kClientProposals));
  // The choice 00 00 00 06 names 6.0, and the final 00 is its empty mask.
  pair.Send({0x00, 0x00, 0x00, 0x06, 0x00});  // the client's choice and its empty mask
  auto got = Negotiate(*pair.server, BoltVersion{6, 0});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (BoltVersion{6, 0}));
  // The echoed invitation, a count of 2, the ranges 6.0 and 5.0-5.8, and the server's empty mask.
  EXPECT_EQ(pair.Receive(14), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xFF, 0x02, 0x00, 0x00,
                                                     0x00, 0x06, 0x00, 0x08, 0x08, 0x05, 0x00}));
}

TEST(HandshakeTest, VarintsOfSeveralBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
    bool ok;
  };
  // The ten-byte case fills all 64 bits; the eleven-byte one still has its continuation bit at the
  // tenth byte and fails.
  const std::vector<Case> cases = {
      {{0x00}, 0, true},
      {{0x7F}, 127, true},
      {{0x80, 0x01}, 128, true},
      {{0xAC, 0x02}, 300, true},
      {{0xFF, 0xFF, 0x03}, 65535, true},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, true},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, false},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.Send(c.bytes);
    auto got = ReadVarint(*pair.server);
    ASSERT_EQ(got.ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
    }
  }
  // A client's capability mask of two bytes is read whole: the handshake ends after it.
  SocketPair pair;
  pair.Send(Preamble(kClientProposals));
  // The mask 81 01 is two bytes (1 + 128 = 129), which Negotiate must read whole; the choice 00 00
  // 08 05 gives 5.8.
  pair.Send({0x00, 0x00, 0x08, 0x05, 0x81, 0x01});
  auto got = Negotiate(*pair.server, BoltVersion{6, 0});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (BoltVersion{5, 8}));
}

TEST(HandshakeTest, RefusesBadMagicAndAbandonedManifest) {
  {
    SocketPair pair;
    pair.Send({'G', 'E', 'T', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(Negotiate(*pair.server, BoltVersion{6, 0}).ok());
  }
  {
    SocketPair pair;
    pair.Send(Preamble(kClientProposals));
    // A choice with major 0 means the client took none of the offer.
    pair.Send({0, 0, 0, 0, 0});
    auto got = Negotiate(*pair.server, BoltVersion{6, 0});
    ASSERT_FALSE(got.ok());
  }
}

TEST(HandshakeTest, ParsesConfiguredVersions) {
  EXPECT_EQ(*ParseBoltVersion("5.8"), (BoltVersion{5, 8}));
  EXPECT_EQ(*ParseBoltVersion("6.0"), (BoltVersion{6, 0}));
  EXPECT_EQ(*ParseBoltVersion("4.4"), (BoltVersion{4, 4}));
  EXPECT_EQ(*ParseBoltVersion("3.0"), (BoltVersion{3, 0}));
  EXPECT_FALSE(ParseBoltVersion("4.1").ok());
  EXPECT_FALSE(ParseBoltVersion("5.9").ok());
  EXPECT_FALSE(ParseBoltVersion("x").ok());
}

}  // namespace
}  // namespace graphd::server
