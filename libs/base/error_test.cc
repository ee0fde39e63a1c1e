/*
 * Tests the error model: empty handles, identity comparison of sentinels through Errorf's %w
 * wrapping, As finding a typed error through nested wraps and Join aggregates, and Errorf with two
 * %w verbs reaching both causes. CodeError is a minimal ErrorObject subclass carrying an int, so
 * As<CodeError> has a concrete type to look for.
 */
#include "libs/base/error.h"

#include <gtest/gtest.h>

#include "libs/base/format.h"

namespace base {
namespace {

class CodeError final : public ErrorObject {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(ErrorTest, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Is(none, New("x")));
  EXPECT_TRUE(Is(none, Error()));
}

TEST(ErrorTest, SentinelsCompareByIdentity) {
  static const Error kNotFound = New("not found");
  Error other = New("not found");
  EXPECT_TRUE(Is(kNotFound, kNotFound));
  // Same text but a different object, so the identity comparison fails.
  EXPECT_FALSE(Is(other, kNotFound));
  Error wrapped = Errorf("load %q: %w", "a", kNotFound);
  EXPECT_EQ(wrapped.Message(), "load \"a\": not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_EQ(wrapped.Unwrap(), kNotFound);
  // %v keeps only the text.
  EXPECT_FALSE(Is(Errorf("load: %v", kNotFound), kNotFound));
}

TEST(ErrorTest, AsFindsTypedErrorThroughChainAndAggregates) {
  Error typed = Make<CodeError>(7);
  Error chain = Errorf("outer: %w", Errorf("inner: %w", typed));
  auto found = As<CodeError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 7);
  EXPECT_EQ(As<CodeError>(New("plain")), nullptr);

  // The empty member is dropped, which leaves a two-line message.
  Error joined = Join({New("a"), Error(), Errorf("b: %w", typed)});
  EXPECT_EQ(joined.Message(), "a\nb: code 7");
  EXPECT_TRUE(Is(joined, typed));
  EXPECT_NE(As<CodeError>(joined), nullptr);
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, ErrorfWithSeveralWrapsKeepsAllCauses) {
  Error a = New("a"), b = New("b");
  // Two %w verbs produce an aggregate, so both causes are reachable as members.
  Error both = Errorf("%w and %w", a, b);
  EXPECT_EQ(both.Message(), "a and b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

}  // namespace
}  // namespace base
