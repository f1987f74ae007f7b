/*
 * Tests ParseOptions, which turns an argument list and an environment lookup into either an
 * options struct or an error whose message the tests compare exactly. The environment always comes
 * from FakeEnv, so results never depend on the real process environment. Table-driven tests run
 * each row under SCOPED_TRACE so a failure names its row.
 */
#include <gtest/gtest.h>

#include <optional>

#include "daemon/options.h"
#include "tests/support/temp_dir.h"

namespace velvane::daemon {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// The map is moved into the lambda's capture, so the lookup stays valid after the caller's map is
// gone. A missing name yields nullopt, which models an unset variable, as distinct from one set to
// an empty string.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With no arguments and only HOME set, the container directory is built from HOME because
// XDG_STATE_HOME is unset, and the upload cap is 1 << 30 bytes, i.e. 1 GiB.
TEST(OptionsTest, Defaults) {
  auto options = ParseOptions({}, FakeEnv({{"HOME", "/home/u"}}));
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->host, "127.0.0.1");
  EXPECT_EQ(options->port, 8989);
  EXPECT_EQ(options->containerDir, "/home/u/.local/state/velvane/container");
  EXPECT_EQ(options->browser.browserPath, "");
  EXPECT_EQ(options->browser.viewportWidth, 1280);
  EXPECT_EQ(options->browser.viewportHeight, 800);
  EXPECT_EQ(options->browser.dialogs, DialogPolicy::kAccept);
  EXPECT_FALSE(options->browser.headful);
  EXPECT_EQ(options->browser.userDataDir, "");
  EXPECT_EQ(options->token, "");
  EXPECT_TRUE(options->allowHosts.empty());
  EXPECT_EQ(options->maxUploadBytes, uint64_t{1} << 30);
  EXPECT_FALSE(options->help);
  EXPECT_FALSE(options->version);
}

// XDG_STATE_HOME counts only when it is an absolute path; a relative or empty value falls back to
// HOME/.local/state, and with neither set the parse fails.
TEST(OptionsTest, ContainerDefaultFollowsXdg) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Row rows[] = {
      {"XDG_STATE_HOME", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/velvane/container"},
      {"relative XDG_STATE_HOME is ignored",
       {{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/state/velvane/container"},
      {"empty XDG_STATE_HOME is ignored",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/state/velvane/container"},
      {"no home at all", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = ParseOptions({}, FakeEnv(row.env));
    // A row with no expected path expects a failed parse; its message is not checked here.
    if (!row.want) {
      EXPECT_FALSE(options);
      continue;
    }
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->containerDir, *row.want);
  }
}

// This mixes the separate-value and '=' forms. --allow-host may repeat and keeps its order, with
// values lower-cased ("Dev.Lan" becomes "dev.lan"), and "800x600" splits into width 800 and height
// 600.
TEST(OptionsTest, Flags) {
  auto options = ParseOptions(
      {"--host", "::1", "--port=0", "--container", "/c", "--browser", "/bin/false", "--viewport",
       "800x600", "--dialogs", "dismiss", "--headful", "--user-data-dir", "/p", "--allow-host",
       "Dev.Lan", "--allow-host=box", "--max-upload-bytes", "4096"},
      FakeEnv({}));
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->host, "::1");
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->containerDir, "/c");
  EXPECT_EQ(options->browser.browserPath, "/bin/false");
  EXPECT_EQ(options->browser.viewportWidth, 800);
  EXPECT_EQ(options->browser.viewportHeight, 600);
  EXPECT_EQ(options->browser.dialogs, DialogPolicy::kDismiss);
  EXPECT_TRUE(options->browser.headful);
  EXPECT_EQ(options->browser.userDataDir, "/p");
  EXPECT_EQ(options->allowHosts, (std::vector<std::string>{"dev.lan", "box"}));
  EXPECT_EQ(options->maxUploadBytes, 4096u);
}

// --help still yields success when an unknown flag follows it, and the usage text must mention
// each listed flag.
TEST(OptionsTest, HelpAndVersion) {
  auto help = ParseOptions({"--port", "1", "--help", "--bogus"}, FakeEnv({}));
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  auto version = ParseOptions({"--version"}, FakeEnv({}));
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->version);
  EXPECT_EQ(kDaemonVersionText, "velvane-daemon 1.0.0");
  std::string usage = UsageText();
  for (const char* flag : {"--host", "--port", "--container", "--browser", "--viewport",
                           "--dialogs", "--headful", "--user-data-dir", "--token-file",
                           "--allow-host", "--max-upload-bytes", "--help", "--version"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
}

// Range is checked as well as syntax: "65536" is one past the port limit, "-1" is refused, a
// viewport side must be 1 to 16384 with nothing after the digits, and values too long for the
// integer type get the same message as other bad input.
TEST(OptionsTest, BadValues) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      {"unknown flag", {"--colour"}, "unknown flag: --colour"},
      {"positional", {"serve"}, "unexpected argument: serve"},
      {"missing value", {"--port"}, "--port wants a value"},
      {"port not a number",
       {"--port", "http"},
       R"(--port wants a number from 0 to 65535, got "http")"},
      {"port too large",
       {"--port", "65536"},
       R"(--port wants a number from 0 to 65535, got "65536")"},
      {"port negative", {"--port=-1"}, R"(--port wants a number from 0 to 65535, got "-1")"},
      {"viewport without x",
       {"--viewport", "1280"},
       R"(--viewport wants WIDTHxHEIGHT, each 1 to 16384, got "1280")"},
      {"viewport zero",
       {"--viewport", "0x800"},
       R"(--viewport wants WIDTHxHEIGHT, each 1 to 16384, got "0x800")"},
      {"viewport junk",
       {"--viewport", "12x8px"},
       R"(--viewport wants WIDTHxHEIGHT, each 1 to 16384, got "12x8px")"},
      {"viewport overflow",
       {"--viewport", "99999999999x1"},
       R"(--viewport wants WIDTHxHEIGHT, each 1 to 16384, got "99999999999x1")"},
      {"dialogs", {"--dialogs", "ignore"}, R"(--dialogs wants accept or dismiss, got "ignore")"},
      {"headful with a value", {"--headful=yes"}, "--headful takes no value"},
      {"upload limit zero",
       {"--max-upload-bytes", "0"},
       R"(--max-upload-bytes wants a positive number of bytes, got "0")"},
      {"upload limit overflow",
       {"--max-upload-bytes", "99999999999999999999"},
       R"(--max-upload-bytes wants a positive number of bytes, got "99999999999999999999")"},
      {"empty container", {"--container="}, "--container wants a directory"},
      {"allow-host with a slash",
       {"--allow-host", "a/b"},
       R"(--allow-host wants a host name, got "a/b")"},
      {"missing token file",
       {"--token-file", "/nonexistent/token"},
       "cannot read token file /nonexistent/token: No such file or directory"},
  };
  // HOME is set, so any failure comes from the bad argument and not from the container default.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = ParseOptions(row.args, FakeEnv({{"HOME", "/h"}}));
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message(), row.error);
  }
}

// The file with blanks around the token must come back trimmed. A file holding only a line break
// trims to nothing and is refused, and so is a token with an inner space.
TEST(OptionsTest, TokenSources) {
  TempDir tmp;
  WriteFileOrDie(tmp / "token", "  file-token\n");
  WriteFileOrDie(tmp / "empty", "\n");
  WriteFileOrDie(tmp / "spaced", "two words\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> token;  // nullopt: an error
  };
  // The token comes from VELVANE_TOKEN when no file is given and is empty when neither source is
  // present; a token file takes precedence over the environment.
  const Row rows[] = {
      {"none", {}, {}, ""},
      {"environment", {}, {{"VELVANE_TOKEN", "env-token"}}, "env-token"},
      {"file, trimmed", {"--token-file", tmp / "token"}, {}, "file-token"},
      {"file wins over environment",
       {"--token-file", tmp / "token"},
       {{"VELVANE_TOKEN", "env-token"}},
       "file-token"},
      {"empty file", {"--token-file", tmp / "empty"}, {}, std::nullopt},
      {"space inside", {"--token-file", tmp / "spaced"}, {}, std::nullopt},
      {"line break in environment", {}, {{"VELVANE_TOKEN", "a\r\nX-Evil: 1"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto env = row.env;
    env["HOME"] = "/h";
    auto options = ParseOptions(row.args, FakeEnv(env));
    // In the CR LF row, the text after the break must not appear in the error.
    if (!row.token) {
      ASSERT_FALSE(options);
      // The token itself never appears in a message.
      EXPECT_EQ(options.error().message().find("X-Evil"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->token, *row.token);
  }
}

// Any 127.x.x.x address, localhost and ::1, with or without brackets, count as loopback.
// Wildcards, LAN addresses and host names are refused unless VELVANE_TOKEN is set.
TEST(OptionsTest, NonLoopbackNeedsToken) {
  struct Row {
    const char* name;
    const char* host;
    bool token;
    bool ok;
  };
  const Row rows[] = {
      {"loopback", "127.0.0.1", false, true},
      {"other loopback address", "127.1.2.3", false, true},
      {"localhost", "localhost", false, true},
      {"IPv6 loopback", "::1", false, true},
      {"IPv6 loopback in brackets", "[::1]", false, true},
      {"all interfaces", "0.0.0.0", false, false},
      {"all IPv6 interfaces", "::", false, false},
      {"LAN address", "192.168.1.10", false, false},
      {"host name", "box.lan", false, false},
      {"all interfaces with a token", "0.0.0.0", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> env = {{"HOME", "/h"}};
    if (row.token) env["VELVANE_TOKEN"] = "t0k3n";
    auto options = ParseOptions({"--host", row.host}, FakeEnv(env));
    EXPECT_EQ(options.has_value(), row.ok);
    // Only the message prefix is fixed.
    if (!row.ok) {
      EXPECT_TRUE(options.error().message().starts_with(std::string("refusing to listen on ")))
          << options.error().message();
    }
  }
}

}  // namespace
}  // namespace velvane::daemon
