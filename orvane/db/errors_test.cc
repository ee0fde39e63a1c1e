/*
 * Checks that OrvaneError splits only four-part codes and rewrites the transaction codes whichever
 * query parses first. It also covers the retry and security predicates, MarkRetriable across
 * threads, the GqlCause search and the message texts of every error kind. Each case builds a fresh
 * error, since Parse runs only once per object.
 */
#include "orvane/db/errors.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::db {
namespace {

TEST(OrvaneErrorTest, ParseSplitsTheCode) {
  struct Case {
    const char* code;
    const char* classification;
    const char* category;
    const char* title;
  };
  // Only the first code has four non-empty parts. "Orv..." splits into four empty parts, so its
  // fields match the empty expectations either way.
  const Case cases[] = {
      {"Orv.ClientError.Security.Unauthorized", "ClientError", "Security", "Unauthorized"},
      {"Orv.ClientError.Security", "", "", ""},
      {"Orv.ClientError.Security.Unauthorized.Extra", "", "", ""},
      {"", "", "", ""},
      {"Orv...", "", "", ""},
  };
  for (const auto& c : cases) {
    OrvaneError e(c.code, "m");
    EXPECT_EQ(e.Classification(), c.classification) << c.code;
    EXPECT_EQ(e.Category(), c.category) << c.code;
    EXPECT_EQ(e.Title(), c.title) << c.code;
  }
}

TEST(OrvaneErrorTest, RewrittenTransactionCodesAreNotRetriable) {
  struct Case {
    const char* code;
    const char* rewritten;
  };
  const Case cases[] = {
      {"Orv.TransientError.Transaction.Terminated", "Orv.ClientError.Transaction.Terminated"},
      {"Orv.TransientError.Transaction.LockClientStopped",
       "Orv.ClientError.Transaction.LockClientStopped"},
  };
  // Whichever query comes first parses.
  using Query = bool (*)(const OrvaneError&);
  const Query queries[] = {
      [](const OrvaneError& e) { return e.Classification() == "ClientError"; },
      [](const OrvaneError& e) { return !e.IsRetriable(); },
      [](const OrvaneError& e) { return !e.IsRetriableTransient(); },
  };
  for (const auto& c : cases) {
    for (Query first : queries) {
      // A new error for each query, because the first of these calls is the one that parses and
      // rewrites Code; the later checks must then see the rewritten state.
      OrvaneError e(c.code, "stopped");
      EXPECT_TRUE(first(e)) << c.code;
      // Code itself is rewritten, not only the parsed parts, so Message shows the client-error
      // code.
      EXPECT_EQ(e.Code, c.rewritten);
      EXPECT_EQ(e.Classification(), "ClientError");
      EXPECT_FALSE(e.IsRetriable());
      EXPECT_EQ(e.Message(), std::string("OrvaneError: ") + c.rewritten + " (stopped)");
    }
  }
}

TEST(OrvaneErrorTest, Predicates) {
  struct Case {
    const char* code;
    bool retriable;
    bool security;
    bool auth_failed;
    bool cluster;
  };
  // AuthorizationExpired is both a security code and retriable, while Unauthorized is a security
  // code that is not retriable. DatabaseUnavailable is retriable only through its TransientError
  // classification.
  const Case cases[] = {
      {"Orv.TransientError.General.DatabaseUnavailable", true, false, false, false},
      {"Orv.ClientError.Cluster.NotALeader", true, false, false, true},
      {"Orv.ClientError.General.ForbiddenOnReadOnlyDatabase", true, false, false, true},
      {"Orv.ClientError.Security.AuthorizationExpired", true, true, false, false},
      {"Orv.ClientError.Security.Unauthorized", false, true, true, false},
      {"Orv.ClientError.Statement.SyntaxError", false, false, false, false},
      {"Orv.DatabaseError.General.UnknownError", false, false, false, false},
  };
  for (const auto& c : cases) {
    OrvaneError e(c.code, "");
    EXPECT_EQ(e.IsRetriable(), c.retriable) << c.code;
    EXPECT_EQ(e.HasSecurityCode(), c.security) << c.code;
    EXPECT_EQ(e.IsAuthenticationFailed(), c.auth_failed) << c.code;
    EXPECT_EQ(e.IsRetriableCluster(), c.cluster) << c.code;
  }
}

TEST(OrvaneErrorTest, MarkRetriableIsSeenByEveryHolder) {
  // None of these codes starts out retriable: the two-part and five-part codes parse to an empty
  // classification, and Unauthorized is a client error.
  for (const char* code :
       {"Orv.ClientError", "A.B.C.D.E", "Orv.ClientError.Security.Unauthorized"}) {
    auto e = std::make_shared<const OrvaneError>(code, "m");
    base::Error held(e);
    EXPECT_FALSE(e->IsRetriable()) << code;
    // The thread marks the error through its own copy of the shared error, and join orders that
    // store before the check on this thread.
    std::thread marker([held] { base::As<OrvaneError>(held)->MarkRetriable(); });
    marker.join();
    EXPECT_TRUE(e->IsRetriable()) << code;
  }
}

TEST(OrvaneErrorTest, GqlStatusSearchFollowsTheCauseChain) {
  // A chain of three errors, each with its own GqlStatus. The search must return the very object
  // found, not merely report a match.
  OrvaneError top("Orv.ClientError.Statement.SyntaxError", "top");
  top.GqlStatus = "42001";
  top.GqlCause = std::make_shared<OrvaneError>("", "second");
  top.GqlCause->GqlStatus = "42I06";
  top.GqlCause->GqlCause = std::make_shared<OrvaneError>("", "third");
  top.GqlCause->GqlCause->GqlStatus = "22N01";

  // The deepest cause is reached through two GqlCause links.
  EXPECT_TRUE(top.ContainsGqlStatus("22N01"));
  EXPECT_EQ(top.FindByGqlStatus("22N01"), top.GqlCause->GqlCause.get());
  EXPECT_EQ(top.FindByGqlStatus("42001"), &top);
  EXPECT_FALSE(top.ContainsGqlStatus("50N42"));
  EXPECT_EQ(top.FindByGqlStatus("50N42"), nullptr);
  // The chain is not a chain of wrapped errors.
  EXPECT_FALSE(base::Error(std::make_shared<OrvaneError>("c", "m")).Unwrap());
}

TEST(ErrorKindsTest, Texts) {
  struct Case {
    base::Error err;
    const char* text;
  };
  // The last ProtocolError case shows that a field without a message type is dropped from the
  // text.
  const Case cases[] = {
      {base::Make<OrvaneError>("Orv.ClientError.Security.Unauthorized", "bad credentials"),
       "OrvaneError: Orv.ClientError.Security.Unauthorized (bad credentials)"},
      {base::Make<FeatureNotSupportedError>("db:7687", "multi-database",
                                            "requires at least server v4"),
       "Server db:7687 does not support: multi-database (requires at least server v4)"},
      {base::Make<UnsupportedTypeError>("InvalidValue"),
       "Usage of type 'InvalidValue' is not supported"},
      {base::Make<ProtocolError>("", "", "bad"), "ProtocolError: bad"},
      {base::Make<ProtocolError>("path", "", "bad"),
       "ProtocolError: message path could not be hydrated: bad"},
      {base::Make<ProtocolError>("path", "indices", "odd"),
       "ProtocolError: field indices of message path could not be hydrated: odd"},
      {base::Make<ProtocolError>("", "indices", "odd"), "ProtocolError: odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

}  // namespace
}  // namespace orvane::db
