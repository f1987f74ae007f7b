/*
 * Checks the start-up helpers: reading the port and host from values that may be unset, the start
 * message that joins them, and the padded standard base64 decoder whose errors name the input byte
 * where decoding stopped.
 */
#include "mcp/startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/protocol/base64.h"

namespace velvane::mcp {
namespace {

// Any decimal that fits in int64, with at most one leading sign and nothing else, is taken even
// outside 0..65535. Overflow, blanks, letters or any other character give 8989, as does an unset
// (nullptr) or empty value.
TEST(ParsePort, TakesSignedDecimalIntegersAndNothingElse) {
  struct Case {
    const char* name;
    const char* value;
    int64_t port;
  };
  const Case cases[] = {
      {"unset", nullptr, 8989},
      {"empty", "", 8989},
      {"plain", "9222", 9222},
      {"plus sign", "+80", 80},
      {"minus one", "-1", -1},
      {"zero", "0", 0},
      {"above 65535", "70000", 70000},
      {"leading zeros", "007", 7},
      {"int64 max", "9223372036854775807", INT64_MAX},
      {"int64 min", "-9223372036854775808", INT64_MIN},
      {"just above int64", "9223372036854775808", 8989},
      {"twenty digits", "12345678901234567890", 8989},
      {"leading blank", " 80", 8989},
      {"trailing blank", "80 ", 8989},
      {"trailing letter", "80a", 8989},
      {"hexadecimal", "0x50", 8989},
      {"separators", "1_000", 8989},
      {"comma", "1,000", 8989},
      {"sign alone", "+", 8989},
      {"two signs", "+-1", 8989},
      {"fraction", "80.0", 8989},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParsePort(row.value), row.port);
  }
}

// Only an unset or empty host falls back to the default; blanks are kept, not trimmed.
TEST(ResolveHost, DefaultsOnlyWhenUnsetOrEmpty) {
  EXPECT_EQ(ResolveHost(nullptr), "localhost");
  EXPECT_EQ(ResolveHost(""), "localhost");
  EXPECT_EQ(ResolveHost(" daemon.test "), " daemon.test ");
}

// Host and port are joined with ':' as given, even when the port is -1.
TEST(StartMessage, NamesHostAndPort) {
  EXPECT_EQ(StartMessage("localhost", -1),
            "Starting velvane MCP server, connecting to velvane daemon at localhost:-1");
}

// Padding is required and only the standard alphabet is accepted; for example, "YQ=" fails at byte
// 3, where a fourth character was due.
TEST(DecodeBase64, DecodesPaddedStandardBase64) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;  // nullopt: the error below
    std::string error = "";
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "YQ==", "a"},
      {"two bytes", "YWI=", "ab"},
      {"three bytes", "YWJj", "abc"},
      {"both extra letters", "+/8=", std::string("\xfb\xff")},
      {"binary", "AP8=", std::string("\x00\xff", 2)},
      {"bad letter", "YWxw!GE=", std::nullopt, "illegal base64 data at input byte 4"},
      {"missing padding", "YQ", std::nullopt, "illegal base64 data at input byte 0"},
      {"short padding", "YQ=", std::nullopt, "illegal base64 data at input byte 3"},
      {"padding too early", "Y===", std::nullopt, "illegal base64 data at input byte 1"},
      {"data after padding", "YQ==YQ==", std::nullopt, "illegal base64 data at input byte 4"},
      {"url alphabet", "-_8=", std::nullopt, "illegal base64 data at input byte 0"},
      {"line break", "YWJj\nYWJj", std::nullopt, "illegal base64 data at input byte 4"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // On success the Result holds the decoded bytes, which may include a zero byte; otherwise it
    // holds the error.
    Result<std::string> got = DecodeBase64(row.text);
    if (row.decoded) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *row.decoded);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace velvane::mcp
