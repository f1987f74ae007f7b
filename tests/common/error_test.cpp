/*
 * Checks that Error::Wrap joins each context to its cause's text with ": " and keeps the wrapped
 * Error reachable through cause() and root(). It also checks that an Error built from text and a
 * cause shows only that text, and that LogPrefix gives a fixed-width local date-and-time stamp.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace velvane {
namespace {

TEST(ErrorTest, WrapPrintsCauseAndKeepsIt) {
  Error inner("connection refused");
  // Wrapping twice with the same text repeats it; nothing collapses the duplicate.
  Error outer = Error::Wrap("failed to load URL", Error::Wrap("failed to load URL", inner));
  EXPECT_EQ(outer.message(), "failed to load URL: failed to load URL: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "failed to load URL: connection refused");
  EXPECT_EQ(outer.root().message(), "connection refused");
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(ErrorTest, MessageWithCauseKeepsCustomText) {
  Error e("resources not supported", Error("not supported"));
  EXPECT_EQ(e.message(), "resources not supported");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "not supported");
}

TEST(LogTest, PrefixIsLocalDateAndTime) {
  std::string prefix = LogPrefix(0);
  // "YYYY/MM/DD HH:MM:SS " whatever the time zone.
  ASSERT_EQ(prefix.size(), 20u);
  EXPECT_EQ(prefix[4], '/');
  EXPECT_EQ(prefix[7], '/');
  EXPECT_EQ(prefix[10], ' ');
  EXPECT_EQ(prefix[13], ':');
  EXPECT_EQ(prefix[16], ':');
  EXPECT_EQ(prefix[19], ' ');
}

}  // namespace
}  // namespace velvane
