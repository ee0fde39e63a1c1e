// What the Bolt 6 connection does differently from Bolt 5.
#include <gtest/gtest.h>

#include "orvane/internal/bolt/connection_fixture.h"

namespace orvane::bolt {
namespace {

// Connecting at version 6 sends HELLO and LOGON together in a single write. The agent goes in
// HELLO's extra map while the credentials stay out of it, since LOGON carries them. The connection
// then reports version 6.0 and logs that it connected.
TEST(Bolt6Test, HelloCarriesTheAgentAndLogonFollows) {
  ConnFixture f(6);
  ASSERT_FALSE(f.Connect(0));
  auto sent = f.Sent();
  ASSERT_EQ(f.SentNames(), (std::vector<std::string>{"HELLO", "LOGON"}));
  EXPECT_EQ(f.Writes(), 1u);
  EXPECT_EQ(sent[0].extra.count("bolt_agent"), 1u);
  EXPECT_EQ(sent[0].extra.count("credentials"), 0u);
  EXPECT_EQ(f.c->Version(), (db::ProtocolVersion{6, 0}));
  EXPECT_TRUE(f.logger->Has("info bolt6: Connected"));
}

// Runs once with the server's telemetry.enabled hint and once without. TELEMETRY must lead the
// sent messages exactly when the hint is on. No other setting is needed to allow it.
TEST(Bolt6Test, TelemetryNeedsOnlyTheHint) {
  for (bool hint : {true, false}) {
    testing::ServerOptions options;
    if (hint) options.hints = {{"telemetry.enabled", true}};
    ConnFixture f(6, options);
    f.Ready(0);
    // No message goes out here. With the hint, TELEMETRY appears as the first message that Run
    // sends, ahead of RUN.
    f.c->Telemetry(telemetry::API::AutoCommitTransaction, nullptr);
    f.script.Add(Ok());
    f.script.Add(Ok(RunMeta()));
    f.script.Add(Rows({{1}}));
    if (!hint) f.script.Add(Ok());  // nothing extra is read without the hint
    ASSERT_TRUE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok());
    auto names = f.SentNames();
    // front() is safe because Run always sends at least RUN. The comparison with hint covers both
    // directions: TELEMETRY must be present with the hint and absent without it.
    EXPECT_EQ(names.front() == "TELEMETRY", hint);
  }
}

// Session-supplied credentials on version 6: a re-auth with an unchanged token sends nothing. A
// changed token sends LOGOFF then LOGON. Results still end in a summary stamped with major version
// 6.
TEST(Bolt6Test, SessionCredentialsAndSummaries) {
  ConnFixture f(6);
  ReAuthToken session{f.tokens, /*FromSession=*/true, false};
  ASSERT_FALSE(f.Connect(0, session));
  f.Mark();
  EXPECT_FALSE(f.c->ReAuth(kBg, session));  // unchanged token: nothing sent
  EXPECT_EQ(f.Writes(), 0u);
  // The token manager now yields a different token. The ReAuth below therefore has something new
  // to log on with.
  f.tokens->Set(testing::BasicAuth("alice", "wonderland"));
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, true, true}));
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"LOGOFF", "LOGON"}));

  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows({{1}}));
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(f.c->Next(kBg, *s).Record);
  auto end = f.c->Next(kBg, *s);
  ASSERT_TRUE(end.Summary);
  // The summary's major version matches the negotiated protocol (6), not a fixed value.
  EXPECT_EQ(end.Summary->Major, 6);
}

// On version 6, disabled categories from a TxConfig reach BEGIN's extra map under the
// classifications key, as a list of the same names. The categories key is left out entirely.
TEST(Bolt6Test, DisabledCategoriesGoUnderClassifications) {
  ConnFixture f(6);
  f.Ready(0);
  TxConfig config;
  config.NotificationConfig.DisCats =
      notifications::NotificationDisabledCategories({"HINT"}, false);
  f.script.Add(Ok());
  ASSERT_TRUE(f.c->TxBegin(kBg, config, true).ok());
  const dbtype::Map meta = f.Sent()[0].extra;
  EXPECT_EQ(meta.at("notifications_disabled_classifications"), dbtype::Value(dbtype::List{"HINT"}));
  EXPECT_EQ(meta.count("notifications_disabled_categories"), 0u);
}

}  // namespace
}  // namespace orvane::bolt
