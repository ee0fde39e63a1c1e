// BoltClient: a small Bolt client for graphd's tests and benchmarks. It speaks the client side of
// the handshake (a direct version or the manifest negotiation), packs requests with the shared
// PackStream writer, frames them with the server's own chunking, and reads replies back as
// dbtype values.
//
// Requests are queued by the Send* calls and written together by Flush, so a test can pipeline
// any sequence; Receive reads one reply. The helpers (Login, Query, Stream) cover the common
// exchanges and fail on a transport error only: a FAILURE or IGNORED comes back as a Reply.
//
//   auto client = BoltClient::Dial("127.0.0.1", port);
//   (*client)->Handshake({5, 8});
//   (*client)->Login("kiv", "secret");
//   auto result = (*client)->Query("RETURN 1 AS one", {}, {{"db", "main"}});
//
// Thread safety: one thread at a time per client.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphd/server/chunking.h"
#include "graphd/server/handshake.h"
#include "graphd/server/socket.h"
#include "libs/base/result.h"
#include "orvane/dbtype/value.h"

namespace graphd::server::testing {

namespace dbtype = orvane::dbtype;

// One reply message: SUCCESS, FAILURE and IGNORED carry metadata; RECORD carries its values.
struct Reply {
  uint8_t signature = 0;
  dbtype::Map meta;
  dbtype::List values;

  bool success() const;
  bool failure() const;
  bool ignored() const;
  bool record() const;
  // A metadata entry as text; "" when absent or not text.
  std::string Text(const std::string& key) const;
  // "SUCCESS {...}"-like text for failure messages of assertions.
  std::string Describe() const;
};

// A short text of a value for assertion messages: null, true, 1, "text", [..], {k: v}, or the
// kind's name for the structures.
std::string DescribeValue(const dbtype::Value& v);

// The records of one streamed result and the reply that ended them.
struct Streamed {
  std::vector<dbtype::List> records;
  Reply summary;
};

// The replies of RUN and its PULL in auto-commit or in a transaction.
struct QueryResult {
  Reply run;
  Streamed pull;
  bool ok() const { return run.success() && pull.summary.success(); }
};

class BoltClient {
 public:
  // Connects to host:port over TCP (no delay).
  static base::Result<std::unique_ptr<BoltClient>> Dial(const std::string& host, int port);

  // Sends the magic and the four 32-bit proposals as given, and completes the manifest
  // negotiation when the server asks for it (choosing the highest offered version that
  // `manifest_pick` is at least). Returns the agreed version; {0, 0} when the server refused.
  base::Result<BoltVersion> HandshakeRaw(const std::array<uint32_t, 4>& proposals,
                                         BoltVersion manifest_pick = {6, 0});
  // Proposes exactly one version: 6.0 through the manifest, 5.x directly.
  base::Result<BoltVersion> Handshake(BoltVersion version);

  // Request messages, queued until Flush. Maps are the messages' own extra/auth maps.
  void SendHello(const dbtype::Map& extra);
  void SendLogon(const dbtype::Map& auth);
  void SendLogoff();
  void SendBegin(const dbtype::Map& extra);
  void SendRun(const std::string& query, const dbtype::Map& params, const dbtype::Map& extra);
  void SendPull(int64_t n, int64_t qid = -1);
  void SendDiscard(int64_t n, int64_t qid = -1);
  void SendCommit();
  void SendRollback();
  void SendReset();
  void SendGoodbye();
  void SendRoute(const dbtype::Map& routing, const std::vector<std::string>& bookmarks,
                 const dbtype::Map& extra);
  void SendTelemetry(int64_t api);
  base::Error Flush();
  // Writes bytes as they are (framing and all), at once.
  base::Error SendRaw(const std::vector<uint8_t>& bytes);

  // Reads one reply message.
  base::Result<Reply> Receive();
  // Reads RECORDs until the reply that ends them.
  base::Result<Streamed> Stream();

  // HELLO (with basic credentials on 5.0) and, from 5.1 on, LOGON; returns the login's reply
  // (the HELLO reply on 5.0, the LOGON reply after).
  base::Result<Reply> Login(const std::string& user, const std::string& password);
  // As Login with any auth map ({scheme, principal, credentials}).
  base::Result<Reply> LoginWith(const dbtype::Map& auth);
  // Flushes the queued requests and reads one reply.
  base::Result<Reply> Exchange();
  // RUN with the given extra, then PULL all; in auto-commit pass {"db": ...} as extra.
  base::Result<QueryResult> Query(const std::string& query, const dbtype::Map& params = {},
                                  const dbtype::Map& extra = {});

  BoltVersion version() const { return version_; }
  // Bytes of Bolt messages (chunk headers included) sent and received since the handshake.
  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t bytes_received() const { return bytes_received_; }
  // Closes the connection at once, without GOODBYE.
  void Close() { socket_->Shutdown(); }
  // True when the server has closed the connection (the next read meets the end of stream).
  bool ClosedByPeer();

 private:
  explicit BoltClient(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
  void Queue(uint8_t signature, const std::vector<dbtype::Value>& fields);

  std::unique_ptr<Socket> socket_;
  BoltVersion version_;
  MessageReader reader_{64u << 20};
  MessageWriter writer_;
  uint64_t bytes_sent_ = 0;
  uint64_t bytes_received_ = 0;
};

}  // namespace graphd::server::testing
