/*
 * Tests the scripted peer over real loopback sockets. A raw client socket does the handshake by
 * hand, and then either a full Bolt 5 connection runs a query against scripted answers, or the
 * test checks a custom handshake answer and how a manifest choice is read.
 */
#include "orvane/internal/bolt/testing/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvane/internal/bolt/bolt5.h"
#include "orvane/internal/bolt/testing/fakes.h"
#include "orvane/internal/racing/socket.h"

namespace orvane::bolt::testing {
namespace {

const base::Context kBg = base::Background();

// Connects a plain socket to the peer's loopback port and wraps it as a racing::Conn.
std::unique_ptr<racing::Conn> Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto conn = racing::NewSocketConn(fd, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(conn.ok());
  return std::move(*conn);
}

const Bytes kProposal = {0x60, 0x60, 0xB0, 0x17, 0, 8, 8, 5, 0, 0, 4, 4, 0, 0, 0, 3, 0, 0, 0, 0};

TEST(ScriptedPeerTest, ServesAConversationOverLoopback) {
  PeerOptions options;
  options.minor = 4;
  options.server.credentials = BasicAuth("kiv", "secret");
  options.server.hints = {{"telemetry.enabled", true}};
  ScriptedPeer peer(options);
  peer.script().Add(Ok({{"fields", dbtype::List{"n"}}}));
  peer.script().Add(Rows({{int64_t{1}}, {int64_t{2}}}, {{"type", "r"}}));

  std::unique_ptr<racing::Conn> conn = Dial(peer.Port());
  ASSERT_FALSE(conn->Write(kBg, kProposal));
  Bytes answer(4);
  ASSERT_FALSE(racing::ReadFull(kBg, *conn, answer));
  // The peer was told minor 4 and keeps the default major 5, so Serve answers 00 00 minor major.
  EXPECT_EQ(answer, (Bytes{0, 0, 4, 5}));

  RecordingListener listener;
  auto c = NewBolt5(peer.Address(), std::move(conn), &listener, nullptr, nullptr);
  auto tokens = std::make_shared<FakeTokenManager>(BasicAuth("kiv", "secret"));
  // Connect runs over a socket that has already finished the handshake. The token manager's
  // credentials equal the peer's, so LOGON passes CredentialsMatch.
  ASSERT_FALSE(c->Connect(kBg, 4, {tokens, false, false}, "kiv/1.0", std::nullopt, {}));
  auto s = c->Run(kBg, internal::db::Command{"UNWIND [1, 2] AS n RETURN n"},
                  internal::db::TxConfig{});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  int records = 0;
  for (;;) {
    internal::db::NextResult n = c->Next(kBg, *s);
    ASSERT_FALSE(n.Err) << n.Err.Message();
    if (!n.Record) break;
    ++records;
  }
  EXPECT_EQ(records, 2);
  c->Close(kBg);
  // Waiting for the conversation to end makes sure the final GOODBYE is recorded before Names is
  // read.
  peer.WaitConversations();

  EXPECT_EQ(peer.Handshakes(), std::vector<Bytes>{kProposal});
  // HELLO, LOGON and GOODBYE are answered by the server itself, so the script's two answers go to
  // RUN and PULL.
  EXPECT_EQ(peer.script().Names(),
            (std::vector<std::string>{"HELLO", "LOGON", "RUN", "PULL", "GOODBYE"}));
  EXPECT_EQ(peer.script().Requests()[2].query, "UNWIND [1, 2] AS n RETURN n");
  EXPECT_TRUE(peer.script().Mismatches().empty());
}

TEST(ScriptedPeerTest, AnswersTheHandshakeAsTold) {
  PeerOptions options;
  options.handshake_answer = {'H', 'T', 'T', 'P'};
  options.close_after_handshake = true;
  ScriptedPeer peer(options);
  std::unique_ptr<racing::Conn> conn = Dial(peer.Port());
  ASSERT_FALSE(conn->Write(kBg, kProposal));
  Bytes answer(4);
  ASSERT_FALSE(racing::ReadFull(kBg, *conn, answer));
  EXPECT_EQ(answer, (Bytes{'H', 'T', 'T', 'P'}));
  Bytes more(1);
  // close_after_handshake shuts the socket once the answer is written, so the next read sees the
  // end of stream.
  EXPECT_EQ(racing::ReadFull(kBg, *conn, more), errorutil::EndOfStream());

  // A manifest offer: the peer reads the client's choice, four bytes and a varint.
  PeerOptions manifest;
  manifest.handshake_answer = {0, 0, 1, 0xFF, 1, 0, 0, 0, 6, 0};
  manifest.manifest = true;
  ScriptedPeer offer(manifest);
  std::unique_ptr<racing::Conn> client = Dial(offer.Port());
  ASSERT_FALSE(client->Write(kBg, kProposal));
  Bytes offered(10);
  ASSERT_FALSE(racing::ReadFull(kBg, *client, offered));
  // The peer reads four bytes, then 0x80 (high bit set) and 0x01 (high bit clear), which ends the
  // varint; the RESET chunk after them is left for the ScriptedServer.
  Bytes choice = {0, 0, 0, 6, 0x80, 0x01};
  Bytes reset = Chunk({0xB0, 0x0F});
  choice.insert(choice.end(), reset.begin(), reset.end());
  offer.script().Add(Ok());
  ASSERT_FALSE(client->Write(kBg, choice));
  // The reply to the RESET shows the peer has read the choice.
  Bytes reply(Chunk(Success()).size());
  ASSERT_FALSE(racing::ReadFull(kBg, *client, reply));
  EXPECT_EQ(reply, Chunk(Success()));
  EXPECT_EQ(offer.ManifestChoices(), std::vector<Bytes>{(Bytes{0, 0, 0, 6, 0x80, 0x01})});
}

}  // namespace
}  // namespace orvane::bolt::testing
