/*
 * Checks the operation error's text, that base::Is and base::As reach through it to the cause and
 * to the error itself, and that Wrap changes only failures.
 */
#include "internal/libs/errors/errors.h"

#include <gtest/gtest.h>

namespace kiv::errors {
namespace {

TEST(OperationError, TextAndChain) {
  static const base::Error sentinel = base::New("boom");
  // The %w verb keeps the sentinel reachable as the cause, so base::Is finds it through the
  // operation error.
  base::Error err = errors::Errorf("server.Start", "failed to bind: %w", sentinel);
  EXPECT_EQ(err.Message(), "operation 'server.Start': failed to bind: boom");
  EXPECT_TRUE(base::Is(err, sentinel));
  auto op = base::As<Error>(err);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "server.Start");

  // An operation error inside another wrapper is still found.
  base::Error outer = base::Errorf("outer: %w", New("storageapi", sentinel));
  EXPECT_TRUE(base::Is(outer, sentinel));
  ASSERT_NE(base::As<Error>(outer), nullptr);
  EXPECT_EQ(base::As<Error>(outer)->Op, "storageapi");
}

TEST(OperationError, ErrorfWithoutWrapVerbKeepsOnlyText) {
  static const base::Error sentinel = base::New("boom");
  // With %v only the sentinel's text is copied, so the chain ends at the formatted error and
  // base::Is does not find the sentinel.
  base::Error err = errors::Errorf("op", "%v", sentinel);
  EXPECT_EQ(err.Message(), "operation 'op': boom");
  EXPECT_FALSE(base::Is(err, sentinel));
}

TEST(OperationError, WrapLeavesSuccessAlone) {
  base::Error ok;
  Wrap("server.Start", &ok);
  EXPECT_FALSE(ok);

  base::Error failed = base::New("port in use");
  Wrap("server.Start", &failed);
  EXPECT_EQ(failed.Message(), "operation 'server.Start': port in use");

  // A result that holds a value keeps that value untouched.
  base::Result<int> value = 3;
  Wrap("op", &value);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 3);

  base::Result<int> bad = base::New("nope");
  Wrap("op", &bad);
  EXPECT_EQ(bad.error().Message(), "operation 'op': nope");
}

}  // namespace
}  // namespace kiv::errors
