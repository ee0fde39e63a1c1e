/*
 * Tests Client and Transport against a ScriptServer that answers each request head with a scripted
 * raw reply and counts the connections it accepts. Fetch turns every outcome into a string, so one
 * comparison covers the body, a request error ("error: ...") and a body error ("body error: ...").
 * The tests cover connection reuse and retry, response framings, malformed replies, concurrency,
 * cancellation, the request head that goes out, and redirects.
 */
#include "libs/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libs/http/script_server_testutil.h"

namespace http {
namespace {

ScriptServer::Reply Ok(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// A body that is read to its end releases the connection back to the pool. That is what lets later
// calls reuse it.
std::string Fetch(Client& client, const std::string& url, int* status = nullptr) {
  auto resp = client.Get(base::Background(), url);
  if (!resp.ok()) return "error: " + resp.error().Message();
  if (status) *status = resp->status_code;
  auto body = ReadAll(*resp->body);
  return body.ok() ? *body : "body error: " + body.error().Message();
}

TEST(ClientTest, KeepAliveReusesOneConnection) {
  ScriptServer server([](const std::string&) { return Ok("hello"); });
  Client client(std::make_shared<Transport>());
  EXPECT_EQ(Fetch(client, server.URL("/a")), "hello");
  EXPECT_EQ(Fetch(client, server.URL("/b")), "hello");
  // One connection means the second request went out on the pooled connection from the first.
  EXPECT_EQ(server.connections(), 1);
}

// A kept connection that the server drops without answering: a GET is sent again on a fresh
// connection, a POST that was written is not (the server may have acted on it).
TEST(ClientTest, RetriesOnAFreshConnectionOnlyWhatIsSafeToRepeat) {
  // The warm-up fetch leaves a pooled connection, so the request under test runs on a reused
  // connection that the server then drops.
  for (const char* method : {"GET", "POST"}) {
    std::atomic<int> seen{0};
    ScriptServer server([&](const std::string& head) {
      if (head.starts_with("GET /warm")) return Ok("warm");
      ++seen;
      if (seen == 1) return ScriptServer::Reply{"", true};  // read it, then drop the connection
      return Ok("answered");
    });
    Client client(std::make_shared<Transport>());
    ASSERT_EQ(Fetch(client, server.URL("/warm")), "warm");
    auto req = NewRequest(base::Background(), method, server.URL("/act"), MakeStringBody("x=1"));
    ASSERT_TRUE(req.ok());
    // The GET carries the same "x=1" body. The answer depends only on the method, not on whether a
    // body was written.
    base::Result<Response> resp = client.Do(std::move(*req));
    if (std::string_view(method) == "GET") {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(*ReadAll(*resp->body), "answered");
      EXPECT_EQ(seen.load(), 2);
    } else {
      // The POST body was written before the connection dropped, so the request is not repeated
      // and seen stays at 1.
      EXPECT_FALSE(resp.ok());
      EXPECT_EQ(seen.load(), 1);
    }
  }
}

// The cases cover a chunked body with a chunk extension and a trailer, a fixed Content-Length
// body, a 204 with no body, and an interim 100 response that is skipped before the real one.
TEST(ClientTest, ResponseBodyFramings) {
  const struct {
    const char* reply;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
       "world\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       "hello world"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&) { return ScriptServer::Reply{c.reply}; });
    Client client(std::make_shared<Transport>());
    EXPECT_EQ(Fetch(client, server.URL("/")), c.body) << c.reply;
    // A second fetch on the same connection succeeds only if the first body, trailer included, was
    // consumed exactly to the message boundary.
    EXPECT_EQ(Fetch(client, server.URL("/")), c.body) << "again on the kept connection";
    EXPECT_EQ(server.connections(), 1) << c.reply;
  }
  // A body delimited by the end of the connection is never pooled.
  ScriptServer server([](const std::string&) {
    return ScriptServer::Reply{"HTTP/1.1 200 OK\r\n\r\nuntil close", true};
  });
  Client client(std::make_shared<Transport>());
  EXPECT_EQ(Fetch(client, server.URL("/")), "until close");
  EXPECT_EQ(Fetch(client, server.URL("/")), "until close");
  // The reply has no length, so the body ends with the connection. Each fetch therefore needs a
  // new connection, giving 2.
  EXPECT_EQ(server.connections(), 2);
}

// A body larger than the reader's buffer, in chunks that straddle the connection's reads.
TEST(ClientTest, LargeChunkedBodyArrivesWhole) {
  std::string body, reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk i holds 7000+i copies of one letter. The sizes run from 7000 (0x1b58) to 7039, for a
  // body of 280780 bytes in all.
  for (int i = 0; i < 40; ++i) {
    const std::string chunk(7000 + i, static_cast<char>('a' + i % 26));
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    reply += size + chunk + "\r\n";
    body += chunk;
  }
  reply += "0\r\n\r\n";
  ScriptServer server([&](const std::string&) { return ScriptServer::Reply{reply}; });
  Client client(std::make_shared<Transport>());
  EXPECT_EQ(Fetch(client, server.URL("/")), body);
  EXPECT_EQ(Fetch(client, server.URL("/")), body);
  EXPECT_EQ(server.connections(), 1);
}

// The Content-Length of 1000 describes the resource, not the message. A HEAD reply has no body, so
// reading must return empty and leave the connection reusable.
TEST(ClientTest, HeadResponseHasNoBodyAndKeepsItsLength) {
  ScriptServer server([](const std::string&) {
    return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  });
  Transport transport;
  for (int i = 0; i < 2; ++i) {
    auto req = NewRequest(base::Background(), "HEAD", server.URL("/"));
    ASSERT_TRUE(req.ok());
    auto resp = transport.RoundTrip(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->content_length, 1000);
    EXPECT_EQ(*ReadAll(*resp->body), "");
  }
  EXPECT_EQ(server.connections(), 1);
}

// Replies that are not well-formed HTTP fail, in the head or in the body, and never pass for a
// complete body; a chunk-size line or trailer that never ends fails instead of being buffered.
TEST(ClientTest, MalformedResponsesFail) {
  // Both strings give 200000 bytes with no line end, so the client has to reject the line instead
  // of waiting for more bytes.
  const std::string endless_extension =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(200000, 'a');
  const std::string endless_trailer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(200000, 'a');
  // Two MiB in a single header line exceeds the default max_response_header_bytes of 1 MiB.
  const std::string huge_head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n12345",
       "error: malformed HTTP response: multiple Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       "error: malformed HTTP response: bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nX-Bad: a\x01" "b\r\nContent-Length: 0\r\n\r\n",
       "error: malformed HTTP response: bad value"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "error: malformed HTTP response: bad status"},
      {"SSH-2.0-x\r\n\r\n", "error: malformed HTTP response: bad version"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "error: malformed HTTP response: partial message"},
      {"", "error: unexpected EOF"},
      {huge_head, "error: net/http: response header too large"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "body error: malformed chunked encoding"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n1234", "body error: unexpected EOF"},
      {endless_extension,
       "body error: malformed chunked encoding: chunk header or trailer too long"},
      {endless_trailer, "body error: malformed chunked encoding: chunk header or trailer too long"},
  };
  for (const auto& c : cases) {
    // Every reply closes the connection, so a truncated reply ends in EOF instead of a wait.
    ScriptServer server([&](const std::string&) { return ScriptServer::Reply{c.reply, true}; });
    Client client(std::make_shared<Transport>());
    EXPECT_EQ(Fetch(client, server.URL("/")), c.error) << c.reply.substr(0, 80);
  }
}

// Threads sharing one transport each get their own answer, and the pool never holds more
// connections than were in use at once.
TEST(ClientTest, ConcurrentRequestsShareThePool) {
  ScriptServer server([](const std::string& head) {
    // The head starts with "GET ", so the path runs from offset 4 to the next space. Each reply
    // therefore echoes the path it was asked for.
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    return Ok(path);
  });
  Client client(std::make_shared<Transport>());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads each make 50 requests, 400 in all, and every path is unique. A reply that went
  // to the wrong request would show as a mismatch.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (Fetch(client, server.URL(path)) != path) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each connection is either in use by one thread or idle in the pool, so at most kThreads can
  // ever be open.
  EXPECT_LE(server.connections(), kThreads);
}

TEST(ClientTest, ConnectionClosedByServerIsReplacedOnReuse) {
  // Answers keep-alive but closes after every reply, as a server whose idle limit passed.
  ScriptServer server([](const std::string&) {
    ScriptServer::Reply r = Ok("x");
    r.close_after = true;
    return r;
  });
  Client client(std::make_shared<Transport>());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(client, server.URL("/")), "x");
  // Before reusing a pooled connection, the client sees that the server has closed it and dials
  // anew, once per fetch.
  EXPECT_EQ(server.connections(), 3);
}

TEST(ClientTest, CancellationInterruptsAWaitingRead) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptServer server([cancel = cancel](const std::string&) {
    // The handler runs only after the request head has arrived. The empty reply leaves the client
    // waiting, until the eventfd signal from the cancellation wakes it.
    cancel();  // the client is now blocked waiting for the reply that never comes
    return ScriptServer::Reply{};
  });
  Transport transport;
  auto req = NewRequest(ctx, "GET", server.URL("/slow"));
  ASSERT_TRUE(req.ok());
  auto resp = transport.RoundTrip(*req);
  ASSERT_FALSE(resp.ok());
  // The error is the Context's cancellation, not a connection error.
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled()));
}

TEST(ClientTest, RequestHeadAndBody) {
  ScriptServer server([](const std::string&) { return Ok(""); });
  Transport transport;
  auto req = NewRequest(base::Background(), "POST", server.URL("/p?q=1"), MakeStringBody("data"));
  ASSERT_TRUE(req.ok());
  // The value holds a line break, so the whole X-Bad line is left out of the head and no
  // "Injected" field appears.
  req->header.Set("X-Bad", "a\r\nInjected: yes");
  req->header.Set("X-Good", "v");
  auto resp = transport.RoundTrip(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  std::string head = server.heads().at(0);
  EXPECT_EQ(head.rfind("POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << head;
  EXPECT_NE(head.find("X-Good: v\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Injected"), std::string::npos);
  // The Content-Length line comes last and is followed by the blank line and then the four body
  // bytes.
  EXPECT_NE(head.find("Content-Length: 4\r\n\r\ndata"), std::string::npos);
}

TEST(ClientTest, RedirectsDropCredentialsOnlyForAnotherHost) {
  ScriptServer target([](const std::string&) { return Ok("target"); });
  const std::string other_host = "http://localhost:" + std::to_string(target.port()) + "/t";
  const std::string same_host = target.URL("/t");
  for (const std::string& location : {other_host, same_host}) {
    ScriptServer origin([&](const std::string&) {
      return ScriptServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + location +
                                 "\r\nContent-Length: 0\r\n\r\n"};
    });
    // The origin listens on another port than the target, so both targets are another host.
    Client client(std::make_shared<Transport>());
    auto req = NewRequest(base::Background(), "GET", origin.URL("/start"));
    ASSERT_TRUE(req.ok());
    req->header.Set("Authorization", "Basic c2VjcmV0");
    req->header.Set("X-Other", "kept");
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(*ReadAll(*resp->body), "target");
  }
  // Both redirects leave the origin's host and port, so no request that reached the target carries
  // Authorization, while X-Other survives every time.
  for (const std::string& head : target.heads()) {
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Other: kept"), std::string::npos) << head;
  }

  // A redirect that stays on the same host and port keeps the credentials.
  ScriptServer self([](const std::string& head) {
    if (head.rfind("GET /start", 0) == 0) {
      return ScriptServer::Reply{
          "HTTP/1.1 301 Moved\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n"};
    }
    return Ok("end");
  });
  Client client(std::make_shared<Transport>());
  auto req = NewRequest(base::Background(), "GET", self.URL("/start"));
  req->header.Set("Authorization", "Basic c2VjcmV0");
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*ReadAll(*resp->body), "end");
  // The second head is the request that followed the relative Location "/end" on the same host and
  // port, so it still carries Authorization.
  EXPECT_NE(self.heads().at(1).find("Authorization: Basic c2VjcmV0"), std::string::npos);
}

TEST(ClientTest, RedirectLoopStops) {
  ScriptServer server([](const std::string&) {
    return ScriptServer::Reply{
        "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"};
  });
  Client client(std::make_shared<Transport>());
  // Every reply redirects again, so the client gives up after 10 redirects.
  EXPECT_EQ(Fetch(client, server.URL("/")), "error: stopped after 10 redirects");
}

TEST(ClientTest, Errors) {
  Client client(std::make_shared<Transport>());
  EXPECT_EQ(Fetch(client, "bolt://127.0.0.1:1/"), "error: unsupported protocol scheme \"bolt\"");
  // Nothing is expected to listen on port 1. The text comes from Dial's connect error, built with
  // the peer address, and only its prefix is checked because the errno text varies.
  EXPECT_EQ(Fetch(client, "http://127.0.0.1:1/").rfind("error: dial tcp 127.0.0.1:1: connect: ", 0),
            0u);
}

}  // namespace
}  // namespace http
