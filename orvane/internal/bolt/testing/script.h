// The scripted Bolt server of the transport's tests: it takes the client's bytes after the
// handshake, cuts them into messages, decodes every request, records it, and answers from a
// script. HELLO, LOGON, LOGOFF and GOODBYE are answered by the server itself (the agent, the
// connection id, the hints; a check of the credentials when the test gives them); every other
// request takes the next Answer of the script, whose messages are sent in order and which may
// then stop the conversation (close the stream, or fall silent for good). A request that finds
// the script exhausted is answered with a FAILURE naming it, so a test fails instead of hanging.
//
// Serves MemoryConn (synchronously, inside the client's write) and ScriptedPeer (on a thread per
// accepted connection).
//
// Thread safety: a ScriptedServer is used by one conversation at a time; Script is shared by the
// conversations of one peer and locks itself.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/dbtype/value.h"
#include "orvane/internal/bolt/server/requests.h"

namespace orvane::bolt::testing {

using Bytes = std::vector<uint8_t>;

// Encoded message bodies (not yet chunked).
Bytes Success(const dbtype::Map& metadata = {});
Bytes Record(const dbtype::List& values);
Bytes Failure(const std::string& code, const std::string& message);
Bytes Ignored();

// Chunks one message body: 2-byte headers, chunks of at most 65535 bytes, the end marker.
Bytes Chunk(const Bytes& body);

// What the server does for one request.
struct Answer {
  std::vector<Bytes> messages;  // message bodies, chunked when sent
  Bytes raw{};                  // bytes sent as they are after the messages
  bool close = false;           // then the server closes the stream
  bool silent = false;          // then the server never sends anything again
  // When set, the name of the request this answer is for ("RUN", "PULL"); another one is
  // answered with a FAILURE and recorded in Script::mismatches.
  std::string expect{};
};

// Shorthands: a SUCCESS; records then a final SUCCESS; a FAILURE.
Answer Ok(const dbtype::Map& metadata = {});
Answer Rows(const std::vector<dbtype::List>& rows, const dbtype::Map& final_metadata = {});
Answer Fail(const std::string& code, const std::string& message);

struct ServerOptions {
  std::string agent = "kiv-graphd/5.26.0";
  std::string connection_id = "bolt-7";
  dbtype::Map hints;        // sent under "hints" in the HELLO SUCCESS when not empty
  dbtype::Map hello_extra;  // further entries of the HELLO SUCCESS ("patch_bolt", ...)
  // When set, HELLO (credentials in HELLO) or LOGON must carry exactly these entries of
  // "scheme", "principal" and "credentials"; otherwise the answer is an authentication FAILURE.
  std::optional<dbtype::Map> credentials;
  // The value rules the requests are decoded with.
  int bolt_major = 5;
  bool use_utc = true;
};

class Script {
 public:
  void Add(Answer a);
  // The next answer, or none when the script is exhausted.
  std::optional<Answer> Next();

  // Every request received, in order, over all conversations.
  std::vector<server::Request> Requests() const;
  // The names of the requests received ("HELLO", "RUN", ...).
  std::vector<std::string> Names() const;
  std::vector<std::string> Mismatches() const;

  void Record(const server::Request& r);
  void Mismatch(std::string text);

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<server::Request> requests_;
  std::vector<std::string> mismatches_;
};

class ScriptedServer {
 public:
  ScriptedServer(ServerOptions options, Script* script)
      : options_(std::move(options)), script_(script) {}

  // Takes client bytes; appends what the server sends back to `out`.
  void Feed(const uint8_t* data, size_t size, Bytes* out);
  // The conversation is over: close the stream once `out` is sent.
  bool Closed() const { return closed_; }
  // The server sends nothing any more (but keeps the stream open).
  bool Silent() const { return silent_; }

 private:
  void Handle(const Bytes& message, Bytes* out);
  void Send(const Answer& a, Bytes* out);
  bool CredentialsMatch(const dbtype::Map& m) const;

  ServerOptions options_;
  Script* script_;
  Bytes pending_;  // received bytes not yet a whole message
  Bytes message_;  // the message being joined from its chunks
  bool closed_ = false;
  bool silent_ = false;
};

}  // namespace orvane::bolt::testing
