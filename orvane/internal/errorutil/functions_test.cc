/*
 * Table-driven tests of the error functions. Each WrapError case names an Outcome that decides
 * which check the loop runs, plus an exact text where one is given. FakeNetError stands in for a
 * socket-layer error, and Server makes a server failure from a code. The other tables pin which
 * errors combine, which end discovery, which count as time-outs, and which fields PolyfillGqlError
 * fills or keeps.
 */
#include "orvane/internal/errorutil/functions.h"

#include <gtest/gtest.h>

#include "libs/base/context.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::errorutil {
namespace {

// A socket-layer error as the transport reports it.
class FakeNetError : public base::ErrorObject, public NetError {
 public:
  // Each test chooses the Timeout answer: IsTimeoutError is checked with both, and WrapError with
  // false, to show a NetError is wrapped even when it is not a time-out.
  explicit FakeNetError(bool timeout) : timeout_(timeout) {}
  std::string Message() const override { return "read tcp: i/o timeout"; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return false; }

 private:
  bool timeout_;
};

// Builds a server error from a code; the message defaults to "m" because most cases only care
// about the code.
base::Error Server(const char* code, const char* msg = "m") {
  return base::Make<db::OrvaneError>(code, msg);
}

// kNone expects an absent result, kUnchanged the very input back, kConnectivity a
// ConnectivityError holding the input, kUsage any UsageError, and kTokenExpired a
// TokenExpiredError that leads back to the input server error.
enum class Outcome { kNone, kUnchanged, kConnectivity, kUsage, kTokenExpired };

TEST(WrapErrorTest, Table) {
  struct Case {
    const char* name;
    base::Error in;
    Outcome outcome;
    const char* text;  // the result's text, for the kinds that make a new error
  };
  base::Error inner = base::New("i/o");
  // Cases with a null text check only the kind. "canceled", the longer handle text and the
  // syntax-error server error match no rule. The two wrapped cases show that a kind inside a
  // wrapper is not seen.
  const Case cases[] = {
      {"none", base::Error(), Outcome::kNone, ""},
      {"eof", EndOfStream(), Outcome::kConnectivity, "ConnectivityError: EOF"},
      {"read timeout",
       base::Make<ConnectionReadTimeout>(base::Background(), std::chrono::nanoseconds(-1), inner),
       Outcome::kConnectivity, nullptr},
      {"write timeout", base::Make<ConnectionWriteTimeout>(base::Background(), inner),
       Outcome::kConnectivity, nullptr},
      {"commit failed", base::Make<CommitFailedDeadError>(inner), Outcome::kConnectivity,
       "ConnectivityError: Connection lost during commit: i/o"},
      {"tls", base::Make<TlsError>(inner), Outcome::kConnectivity, "ConnectivityError: i/o"},
      {"out of servers", base::Make<PoolOutOfServers>(), Outcome::kConnectivity, nullptr},
      {"pool full", base::Make<PoolFull>(std::vector<std::string>{}), Outcome::kConnectivity,
       nullptr},
      {"pool timeout", base::Make<PoolTimeout>(inner, std::vector<std::string>{}),
       Outcome::kConnectivity, nullptr},
      {"routing table", base::Make<ReadRoutingTableError>(inner, "r:1"), Outcome::kConnectivity,
       nullptr},
      {"pool closed", base::Make<PoolClosed>(), Outcome::kUsage, "Pool closed"},
      {"token expired", Server("Orv.ClientError.Security.TokenExpired", "expired"),
       Outcome::kTokenExpired,
       "TokenExpiredError: Orv.ClientError.Security.TokenExpired (expired)"},
      {"feature",
       base::Make<db::FeatureNotSupportedError>("s:1", "multi-database",
                                                "requires at least server v4"),
       Outcome::kUsage,
       "feature not supported: Server s:1 does not support: multi-database (requires at least "
       "server v4)"},
      {"unsupported type", base::Make<db::UnsupportedTypeError>("Path"), Outcome::kUsage,
       "Usage of type 'Path' is not supported"},
      {"net error", base::Make<FakeNetError>(false), Outcome::kConnectivity,
       "ConnectivityError: read tcp: i/o timeout"},
      {"deadline", base::DeadlineExceeded(), Outcome::kConnectivity,
       "ConnectivityError: context deadline exceeded"},
      {"canceled", base::Canceled(), Outcome::kUnchanged, nullptr},
      {"invalid handle", base::New("invalid transaction handle"), Outcome::kUsage,
       "invalid transaction handle"},
      {"invalid handle server text", Server("Orv.ClientError.Statement.SyntaxError", "x"),
       Outcome::kUnchanged, nullptr},
      {"invalid handle and more", base::New("invalid transaction handle!"), Outcome::kUnchanged,
       nullptr},
      {"other server error", Server("Orv.ClientError.Security.Unauthorized"), Outcome::kUnchanged,
       nullptr},
      {"protocol", base::Make<db::ProtocolError>("", "", "x"), Outcome::kUnchanged, nullptr},
      {"read canceled", base::Make<ConnectionReadCanceled>(inner), Outcome::kUnchanged, nullptr},
      {"usage", base::Make<UsageError>("u"), Outcome::kUnchanged, nullptr},
      // Kinds are tested on the error itself, not on what it wraps.
      {"wrapped pool closed", base::Wrap("borrow", base::Make<PoolClosed>()), Outcome::kUnchanged,
       nullptr},
      {"wrapped deadline", base::Wrap("x", base::DeadlineExceeded()), Outcome::kUnchanged, nullptr},
  };
  for (const auto& c : cases) {
    // Attaches the case name to any failure reported in this iteration.
    SCOPED_TRACE(c.name);
    base::Error out = WrapError(c.in);
    switch (c.outcome) {
      case Outcome::kNone:
        EXPECT_FALSE(out);
        break;
      case Outcome::kUnchanged:
        // The input itself must come back, not an equal copy under a new kind.
        EXPECT_EQ(out, c.in);
        break;
      case Outcome::kConnectivity: {
        // The cast on the shared object tells the kind; comparing Inner with the input shows the
        // input itself was wrapped, not its cause.
        auto conn = std::dynamic_pointer_cast<const ConnectivityError>(out.shared());
        // On failure ASSERT_TRUE returns from the whole test, so conn is never used when null and
        // the remaining cases are skipped.
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->Inner, c.in);
        break;
      }
      case Outcome::kUsage:
        EXPECT_TRUE(std::dynamic_pointer_cast<const UsageError>(out.shared()));
        break;
      case Outcome::kTokenExpired: {
        auto expired = std::dynamic_pointer_cast<const TokenExpiredError>(out.shared());
        ASSERT_TRUE(expired);
        // As follows TokenExpiredError::Unwrap; getting the same pointer shows the server object
        // was kept rather than copied.
        EXPECT_EQ(base::As<db::OrvaneError>(out).get(), c.in.get());
        break;
      }
    }
    // Only cases that give a text compare it.
    if (c.text != nullptr) {
      EXPECT_EQ(out.Message(), c.text);
    }
  }
}

TEST(CombineErrorsTest, Table) {
  base::Error a = base::New("a");
  base::Error b = base::New("b");
  // Two absent errors give an absent result; one absent gives the other back unchanged.
  EXPECT_FALSE(CombineErrors(base::Error(), base::Error()));
  EXPECT_EQ(CombineErrors(a, base::Error()), a);
  EXPECT_EQ(CombineErrors(base::Error(), b), b);
  base::Error both = CombineErrors(a, b);
  EXPECT_EQ(both.Message(), "error b occurred after previous error a");
  EXPECT_EQ(both.Unwrap(), a);
  // Is follows Unwrap, which leads only to a; b appears in the text but not in the chain.
  EXPECT_TRUE(base::Is(both, a));
  EXPECT_FALSE(base::Is(both, b));
}

TEST(CombineErrorsTest, All) {
  EXPECT_FALSE(CombineAllErrors({}));
  base::Error a = base::New("a");
  EXPECT_EQ(CombineAllErrors({a}), a);
  // The absent third error drops out, and the nesting puts the newest text first: ((a, b), c)
  // prints c, then the combined a-b text.
  base::Error all = CombineAllErrors({a, base::New("b"), base::Error(), base::New("c")});
  EXPECT_EQ(all.Message(),
            "error c occurred after previous error error b occurred after previous error a");
  // a is reached through two Unwrap steps.
  EXPECT_TRUE(base::Is(all, a));
}

TEST(IsFatalDuringDiscoveryTest, Table) {
  struct Case {
    base::Error err;
    bool fatal;
  };
  // TokenExpired is fatal through the Security prefix, and AuthorizationExpired is the one
  // Security code that is not. The wrapped cases are not fatal because only the error itself is
  // examined, and a new error reading "context canceled" is not the Canceled error.
  const Case cases[] = {
      {base::Error(), false},
      {base::Make<db::FeatureNotSupportedError>("s", "f", "r"), true},
      {Server("Orv.ClientError.Database.DatabaseNotFound"), true},
      {Server("Orv.ClientError.Transaction.InvalidBookmark"), true},
      {Server("Orv.ClientError.Transaction.InvalidBookmarkMixture"), true},
      {Server("Orv.ClientError.Statement.TypeError"), true},
      {Server("Orv.ClientError.Statement.ArgumentError"), true},
      {Server("Orv.ClientError.Request.Invalid"), true},
      {Server("Orv.ClientError.Security.Unauthorized"), true},
      {Server("Orv.ClientError.Security.TokenExpired"), true},
      {Server("Orv.ClientError.Security.AuthorizationExpired"), false},
      {Server("Orv.TransientError.General.DatabaseUnavailable"), false},
      {Server("Orv.ClientError.Statement.SyntaxError"), false},
      {base::DeadlineExceeded(), true},
      {base::Canceled(), true},
      {base::Wrap("dial", base::DeadlineExceeded()), false},
      {base::Wrap("x", base::Make<db::FeatureNotSupportedError>("s", "f", "r")), false},
      {base::New("context canceled"), false},
      {base::Make<PoolClosed>(), false},
  };
  // The table has no names, so the error's text is printed with a failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(IsFatalDuringDiscovery(c.err), c.fatal) << c.err.Message();
}

TEST(IsTimeoutErrorTest, Table) {
  EXPECT_TRUE(IsTimeoutError(base::DeadlineExceeded()));
  // A NetError counts only when its Timeout answers true; Canceled is not a time-out, although it
  // also comes from a context.
  EXPECT_TRUE(IsTimeoutError(base::Make<FakeNetError>(true)));
  EXPECT_FALSE(IsTimeoutError(base::Make<FakeNetError>(false)));
  EXPECT_FALSE(IsTimeoutError(base::Canceled()));
  EXPECT_FALSE(IsTimeoutError(base::Error()));
}

TEST(PolyfillGqlErrorTest, FillsDefaults) {
  // A code and message already set are kept; the other GQL fields get their defaults, and the
  // description ends with the message "M".
  db::OrvaneError e("Orv.ClientError.Statement.SyntaxError", "M");
  PolyfillGqlError(e);
  EXPECT_EQ(e.Code, "Orv.ClientError.Statement.SyntaxError");
  EXPECT_EQ(e.Msg, "M");
  EXPECT_EQ(e.GqlStatus, "50N42");
  EXPECT_EQ(e.GqlStatusDescription, "error: general processing exception - unexpected error. M");
  ASSERT_TRUE(e.GqlDiagnosticRecord);
  // The record is created because the error had none, and gets exactly the three default entries;
  // with no _classification entry the classification is "UNKNOWN" and the raw value empty.
  EXPECT_EQ(*e.GqlDiagnosticRecord,
            (dbtype::Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}}));
  EXPECT_EQ(e.GqlClassification, "UNKNOWN");
  EXPECT_EQ(e.GqlRawClassification, "");

  // A default-made error has neither code nor message, so both defaults are filled and the
  // description is built from the filled message.
  db::OrvaneError empty;
  PolyfillGqlError(empty);
  EXPECT_EQ(empty.Code, "Orv.DatabaseError.General.UnknownError");
  EXPECT_EQ(empty.Msg, "An unknown error occurred");
  EXPECT_EQ(empty.GqlStatusDescription,
            "error: general processing exception - unexpected error. An unknown error occurred");
}

TEST(PolyfillGqlErrorTest, KeepsWhatTheServerSent) {
  struct Case {
    dbtype::Value classification;
    const char* raw;
    const char* gql_classification;
  };
  // Only the three exact upper-case values become the classification; a lower-case one is kept as
  // the raw value only, and a number yields an empty raw value.
  const Case cases[] = {
      {"CLIENT_ERROR", "CLIENT_ERROR", "CLIENT_ERROR"},
      {"DATABASE_ERROR", "DATABASE_ERROR", "DATABASE_ERROR"},
      {"TRANSIENT_ERROR", "TRANSIENT_ERROR", "TRANSIENT_ERROR"},
      {"transient_error", "transient_error", "UNKNOWN"},
      {42, "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    // Each case starts with a status, a description and a stale raw classification set, to show
    // the first two are kept and the third is always recomputed.
    db::OrvaneError e("c", "m");
    e.GqlStatus = "22N01";
    e.GqlStatusDescription = "d";
    e.GqlRawClassification = "stale";
    e.GqlDiagnosticRecord = dbtype::Map{{"OPERATION", "op"}, {"_classification", c.classification}};
    PolyfillGqlError(e);
    EXPECT_EQ(e.GqlStatus, "22N01");
    EXPECT_EQ(e.GqlStatusDescription, "d");
    EXPECT_EQ(e.GqlRawClassification, c.raw);
    EXPECT_EQ(e.GqlClassification, c.gql_classification);
    // The server's "op" stays, the missing defaults are added, and _classification is left in the
    // record.
    EXPECT_EQ(*e.GqlDiagnosticRecord, (dbtype::Map{{"OPERATION", "op"},
                                                   {"OPERATION_CODE", "0"},
                                                   {"CURRENT_SCHEMA", "/"},
                                                   {"_classification", c.classification}}));
  }
}

}  // namespace
}  // namespace orvane::errorutil
