#include "libs/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "libs/http/script_server_testutil.h"

namespace http {
namespace {

ScriptServer::Reply Ok(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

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
  EXPECT_EQ(server.connections(), 1);
}

// A kept connection that the server drops without answering: a GET is sent again on a fresh
// connection, a POST that was written is not (the server may have acted on it).
TEST(ClientTest, RetriesOnAFreshConnectionOnlyWhatIsSafeToRepeat) {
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
    base::Result<Response> resp = client.Do(std::move(*req));
    if (std::string_view(method) == "GET") {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(*ReadAll(*resp->body), "answered");
      EXPECT_EQ(seen.load(), 2);
    } else {
      EXPECT_FALSE(resp.ok());
      EXPECT_EQ(seen.load(), 1);
    }
  }
}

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
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&) { return ScriptServer::Reply{c.reply}; });
    Client client(std::make_shared<Transport>());
    EXPECT_EQ(Fetch(client, server.URL("/")), c.body) << c.reply;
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
  EXPECT_EQ(server.connections(), 2);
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
  EXPECT_EQ(server.connections(), 3);
}

TEST(ClientTest, CancellationInterruptsAWaitingRead) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptServer server([cancel = cancel](const std::string&) {
    cancel();  // the client is now blocked waiting for the reply that never comes
    return ScriptServer::Reply{};
  });
  Transport transport;
  auto req = NewRequest(ctx, "GET", server.URL("/slow"));
  ASSERT_TRUE(req.ok());
  auto resp = transport.RoundTrip(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled()));
}

TEST(ClientTest, RequestHeadAndBody) {
  ScriptServer server([](const std::string&) { return Ok(""); });
  Transport transport;
  auto req = NewRequest(base::Background(), "POST", server.URL("/p?q=1"), MakeStringBody("data"));
  ASSERT_TRUE(req.ok());
  req->header.Set("X-Bad", "a\r\nInjected: yes");
  req->header.Set("X-Good", "v");
  auto resp = transport.RoundTrip(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  std::string head = server.heads().at(0);
  EXPECT_EQ(head.rfind("POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << head;
  EXPECT_NE(head.find("X-Good: v\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Injected"), std::string::npos);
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
  EXPECT_NE(self.heads().at(1).find("Authorization: Basic c2VjcmV0"), std::string::npos);
}

TEST(ClientTest, RedirectLoopStops) {
  ScriptServer server([](const std::string&) {
    return ScriptServer::Reply{
        "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"};
  });
  Client client(std::make_shared<Transport>());
  EXPECT_EQ(Fetch(client, server.URL("/")), "error: stopped after 10 redirects");
}

TEST(ClientTest, Errors) {
  Client client(std::make_shared<Transport>());
  EXPECT_EQ(Fetch(client, "bolt://127.0.0.1:1/"), "error: unsupported protocol scheme \"bolt\"");
  EXPECT_EQ(Fetch(client, "http://127.0.0.1:1/").rfind("error: dial tcp 127.0.0.1:1: connect: ", 0),
            0u);
}

}  // namespace
}  // namespace http
