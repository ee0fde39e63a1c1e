/*
 * Checks ParseConfig on empty text, on a text setting most keys, and on a table of bad inputs
 * whose messages must name the failing key; together they cover kept defaults, users and tokens
 * entries, and the bounds of counts and durations.
 */
#include "graphd/server/config.h"

#include <gtest/gtest.h>

namespace graphd::server {
namespace {

TEST(ConfigTest, DefaultsAndFullFile) {
  auto empty = ParseConfig("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bolt_listen, "localhost:7687");
  EXPECT_EQ(empty->kernel_version, "5.26.0");
  EXPECT_TRUE(empty->data_dir.empty());

  // Keys absent from this text, such as handshake_timeout, must keep their defaults, which a check
  // below compares against.
  auto full = ParseConfig(R"(
bolt_listen: "127.0.0.1:0"
http_listen: ""
data_dir: /tmp/x
max_bolt_version: "5.8"
accept_any_credentials: true
users:
  - {name: kiv, password: pw, roles: [admin, reader]}
  - {name: alice, password: pw2, access: read}
  - {name: bob, password: pw3, access: read-write}
tokens:
  - {token: t1, user: kiv, expires: "2030-01-01T00:00:00Z"}
max_connections: 20
transaction_timeout: 1m30s
idle_timeout: 10m
statement_memory: 1048576
)");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->bolt_listen, "127.0.0.1:0");
  EXPECT_EQ(full->http_listen, "");
  EXPECT_EQ(full->max_bolt_version, (BoltVersion{5, 8}));
  EXPECT_TRUE(full->accept_any_credentials);
  ASSERT_EQ(full->users.size(), 3u);
  EXPECT_EQ(full->users[0].roles, (std::vector<std::string>{"admin", "reader"}));
  // The first user gives no access key, so its can_write comes from UserEntry's default.
  EXPECT_TRUE(full->users[0].can_write);  // read-write unless said otherwise
  EXPECT_FALSE(full->users[1].can_write);
  EXPECT_TRUE(full->users[2].can_write);
  ASSERT_EQ(full->tokens.size(), 1u);
  EXPECT_TRUE(full->tokens[0].expires.has_value());
  EXPECT_EQ(full->max_connections, 20u);
  // 1m30s parses to 60 + 30 = 90 seconds.
  EXPECT_EQ(full->transaction_timeout, std::chrono::seconds(90));
  EXPECT_EQ(full->idle_timeout, std::chrono::minutes(10));
  EXPECT_EQ(full->handshake_timeout, std::chrono::seconds(10));  // the default
  EXPECT_EQ(full->statement_memory, 1048576u);
}

TEST(ConfigTest, Errors) {
  struct Case {
    std::string yaml, want;
  };
  // Each case holds one fault; an empty want only checks that the parse fails, since a YAML syntax
  // error's text comes from yaml-cpp.
  const std::vector<Case> cases = {
      {"bolt: x", "bolt: unknown key"},
      {"max_bolt_version: '4.0'", "max_bolt_version: unsupported Bolt version \"4.0\""},
      {"accept_any_credentials: yes", "accept_any_credentials: expected true or false"},
      {"users: [{password: pw}]", "users[0].name: required"},
      {"tokens: [{token: t, user: u, expires: soon}]",
       "tokens[0].expires: expected a time like 2030-01-01T00:00:00Z"},
      {"users: {a: 1}", "users: expected a list"},
      {"users: [{name: a, access: write}]", "users[0].access: expected read or read-write"},
      {"[1, 2", ""},
      {"max_connections: 0", "max_connections: expected a whole number of at least 1"},
      {"statement_memory: -1", "statement_memory: expected a whole number of at least 0"},
      {"read_timeout: 0s", "read_timeout: expected a positive duration like 30s"},
      {"transaction_timeout: soon", "transaction_timeout: expected a positive duration like 30s"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace graphd::server
