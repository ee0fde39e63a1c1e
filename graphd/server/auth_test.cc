/*
 * Runs a table of logins against two authenticators that share one user list and a frozen clock: a
 * strict one with live, expired and never-expiring tokens, and an accept-any one with no tokens. A
 * second test checks that each kind of login carries its user's write access.
 */
#include "graphd/server/auth.h"

#include <gtest/gtest.h>

namespace graphd::server {
namespace {

using Clock = Authenticator::Clock;

TEST(AuthTest, Cases) {
  // Both authenticators read this one instant, so the tokens an hour ahead and an hour behind are
  // live and expired on every run.
  const Clock::time_point now = Clock::now();
  std::vector<UserEntry> users = {{"alice", "secret", {"admin"}}, {"bob", "pw", {}}};
  std::vector<TokenEntry> tokens = {{"tok-live", "alice", now + std::chrono::hours(1)},
                                    {"tok-old", "bob", now - std::chrono::hours(1)},
                                    {"tok-forever", "carol", std::nullopt}};
  Authenticator strict(users, tokens, false, [now] { return now; });
  Authenticator open(users, {}, true, [now] { return now; });
  struct Case {
    const Authenticator* auth;
    std::string scheme, principal, credentials;
    std::string want_user;  // "" when refused
    std::string want_code;
  };
  const std::string unauthorized = "Orv.ClientError.Security.Unauthorized";
  const std::vector<Case> cases = {
      {&strict, "basic", "alice", "secret", "alice", ""},
      {&strict, "basic", "alice", "wrong", "", unauthorized},
      {&strict, "basic", "nobody", "secret", "", unauthorized},
      {&strict, "basic", "", "", "", unauthorized},
      {&strict, "bearer", "", "tok-live", "alice", ""},
      {&strict, "bearer", "", "tok-old", "", "Orv.ClientError.Security.TokenExpired"},
      {&strict, "bearer", "", "tok-forever", "carol", ""},
      {&strict, "bearer", "", "unknown", "", unauthorized},
      {&strict, "none", "", "", "", unauthorized},
      {&strict, "kerberos", "alice", "secret", "", unauthorized},
      {&open, "basic", "", "", "", ""},
      {&open, "basic", "alice", "anything", "alice", ""},
      {&open, "none", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = c.auth->Authenticate(c.scheme, c.principal, c.credentials);
    SCOPED_TRACE(c.scheme + " " + c.principal + " " + c.credentials);
    if (c.want_code.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->name, c.want_user);
    } else {
      ASSERT_FALSE(got.ok());
      auto failure = base::As<AuthFailure>(got.error());
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->code(), c.want_code);
      // Refusal messages must not contain the credentials; find("") would always answer 0, so for
      // empty credentials the search is for the byte \x01 instead.
      EXPECT_EQ(got.error().Message().find(c.credentials.empty() ? "\x01" : c.credentials),
                std::string::npos);
    }
  }
  EXPECT_EQ(strict.Authenticate("basic", "alice", "secret")->roles,
            std::vector<std::string>{"admin"});
}

// can_write comes from the user entry whichever way that user logs in: password, token, or
// accept-any with any password.
TEST(AuthTest, AccessLevelFollowsTheUserWhateverTheLogin) {
  std::vector<UserEntry> users = {{"alice", "secret", {}, false}, {"bob", "pw", {}}};
  std::vector<TokenEntry> tokens = {{"tok", "alice", std::nullopt}};
  Authenticator strict(users, tokens, false);
  Authenticator open(users, {}, true);
  EXPECT_FALSE(strict.Authenticate("basic", "alice", "secret")->can_write);
  EXPECT_FALSE(strict.Authenticate("bearer", "", "tok")->can_write);
  EXPECT_FALSE(open.Authenticate("basic", "alice", "anything")->can_write);
  EXPECT_TRUE(strict.Authenticate("basic", "bob", "pw")->can_write);
  // An unnamed caller let in by accept-any has no entry, so it gets full write access.
  EXPECT_TRUE(open.Authenticate("none", "", "")->can_write);
}

}  // namespace
}  // namespace graphd::server
