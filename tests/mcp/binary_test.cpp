// velvane-mcp as a client starts it: environment, log lines, exit status,
// signals and broken streams, with a slow fake daemon on 127.0.0.1 where a
// tool call needs one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/mcp/served_server.h"
#include "tests/support/process.h"

namespace velvane::testing {
namespace {

using nlohmann::json;

// Each log line begins with a date as YYYY/MM/DD, a time as HH:MM:SS and a blank.
const char* const kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// params is left out altogether when null, so requests such as ping carry none.
json Request(json id, const std::string& method, json params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r;
}

// velvane-mcp with the daemon variables set (a value of nullopt unsets one).
class Mcp {
 public:
  // By default the host and the port are unset, and the token is always unset unless `extra` sets
  // it.
  explicit Mcp(std::optional<std::string> host = std::nullopt,
               std::optional<std::string> port = std::nullopt, std::vector<EnvChange> extra = {})
      : process_(VELVANE_MCP_BIN, {}, Env(std::move(host), std::move(port), std::move(extra))) {}

  Process& process() { return process_; }

  // Reads the two start-up lines and checks their form.
  std::string AwaitReady() {
    // Both lines come from standard error; the first is returned because its text depends on the
    // host and port.
    std::optional<std::string> start = process_.ReadErrLine();
    std::optional<std::string> ready = process_.ReadErrLine();
    EXPECT_TRUE(start && ready) << "start-up lines missing";
    if (!start || !ready) return "";
    EXPECT_TRUE(
        std::regex_match(*ready, std::regex(std::string(kLogPrefix) + "Velvane MCP server ready")))
        << *ready;
    return *start;
  }

  // One request line in, one answer line out; a missing answer yields a null json, and an answer
  // that is not JSON yields a discarded value instead of an exception.
  json Call(const json& request) {
    EXPECT_TRUE(process_.WriteLine(request.dump()));
    std::optional<std::string> line = process_.ReadLine();
    if (!line) {
      ADD_FAILURE() << "no answer to " << request.dump();
      return json();
    }
    return json::parse(*line, nullptr, false);
  }

  // Makes sure serving (and its signal handling) has begun.
  void AwaitServing() { ASSERT_EQ(Call(Request("up", "ping"))["id"], "up"); }

 private:
  // Later changes win, so `extra` may set what the defaults unset.
  static std::vector<EnvChange> Env(std::optional<std::string> host,
                                    std::optional<std::string> port, std::vector<EnvChange> extra) {
    // The token is unset first, so a token in the test runner's own environment never reaches the
    // child.
    std::vector<EnvChange> env = {{"VELVANE_HOST", std::move(host)},
                                  {"VELVANE_PORT", std::move(port)},
                                  {"VELVANE_TOKEN", std::nullopt}};
    // `extra` is appended after the defaults, which is why its entries win.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Process process_;
};

// A daemon on 127.0.0.1 whose /command requests wait at a gate.
class SlowDaemon {
 public:
  SlowDaemon() {
    // The Authorization header is stored under the mutex before the handler blocks at the gate, so
    // a test can read it while the call is still held.
    server_.Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        authorization_ = req.get_header_value("Authorization");
      }
      gate_.Pass();
      res.set_content(R"({"success":true,"data":"tab-1"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowDaemon() {
    // The gate is opened before stopping, so a handler still held at it can return and the join
    // can finish.
    gate_.Open();
    server_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }
  mcp::testing::Gate& gate() { return gate_; }
  std::string authorization() {
    // The lock pairs with the handler thread's write.
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  httplib::Server server_;
  mcp::testing::Gate gate_;
  std::mutex mu_;
  std::string authorization_;
  int port_ = 0;
  std::thread thread_;
};

json NavigateCall(int id) {
  return Request(id, "tools/call",
                 {{"name", "web_navigate"}, {"arguments", {{"url", "http://127.0.0.1:1/"}}}});
}

// Unset variables resolve to localhost:8989.
TEST(McpBinary, LogsTwoStartLinesAndWritesNothingBeforeTheFirstAnswer) {
  Mcp mcp;
  const std::string start = mcp.AwaitReady();
  EXPECT_TRUE(std::regex_match(
      start, std::regex(std::string(kLogPrefix) +
                        "Starting velvane MCP server, connecting to velvane daemon at "
                        "localhost:8989")))
      << start;
  // The first line on standard output is the answer to the first request.
  EXPECT_EQ(mcp.Call(Request(1, "ping")),
            json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
}

TEST(McpBinary, StartLineNamesTheResolvedHostAndPort) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> port;
    const char* shown;
  };
  // An unparsable port, whether it has blanks, letters, hex, separators or twenty digits, falls
  // back to 8989, while +80, -1, 0 and 99999 are shown as given, so no range is checked; the host
  // is kept with its blanks.
  const std::vector<Case> cases = {
      {"both unset", std::nullopt, std::nullopt, "localhost:8989"},
      {"both empty", "", "", "localhost:8989"},
      {"host kept unchanged", " odd host ", "9222", " odd host :9222"},
      {"leading blank", "h", " 80", "h:8989"},
      {"trailing letter", "h", "80a", "h:8989"},
      {"hexadecimal", "h", "0x50", "h:8989"},
      {"separators", "h", "1_000", "h:8989"},
      {"twenty digits", "h", "12345678901234567890", "h:8989"},
      {"plus sign", "h", "+80", "h:80"},
      {"minus one", "h", "-1", "h:-1"},
      {"zero", "h", "0", "h:0"},
      {"above 65535", "h", "99999", "h:99999"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Mcp mcp(row.host, row.port);
    const std::string start = mcp.AwaitReady();
    const std::string want = std::string("connecting to velvane daemon at ") + row.shown;
    // Only the line's end is compared; min keeps substr from starting before the line if the line
    // is shorter than expected.
    EXPECT_EQ(start.substr(start.size() - std::min(start.size(), want.size())), want) << start;
    // Closing input ends each case's process before the next one starts.
    mcp.process().CloseStdin();
    EXPECT_TRUE(mcp.process().Wait());
  }
}

TEST(McpBinary, EndOfInputExitsZeroWithoutFurtherLogLines) {
  Mcp mcp;
  mcp.AwaitReady();
  mcp.AwaitServing();
  mcp.process().CloseStdin();
  std::optional<ExitStatus> status = mcp.process().Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // Both streams stay empty after the start-up lines and the ping's answer have been read.
  EXPECT_EQ(mcp.process().ReadAllErr(), "");
  EXPECT_EQ(mcp.process().ReadAllOut(), "");
}

TEST(McpBinary, DropsALastRequestWithoutLineFeed) {
  Mcp mcp;
  mcp.AwaitReady();
  // The request is written with no trailing line feed, so closing input leaves it incomplete and
  // it gets no answer.
  ASSERT_TRUE(mcp.process().Write(Request(1, "ping").dump()));
  mcp.process().CloseStdin();
  std::optional<ExitStatus> status = mcp.process().Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(mcp.process().ReadAllOut(), "");
}

TEST(McpBinary, StopSignalsEndServingWithStatusOne) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Mcp mcp;
    mcp.AwaitReady();
    mcp.AwaitServing();
    // Serving has begun, so the signal reaches the installed handler, and the process exits
    // normally with code 1 instead of dying from the signal.
    mcp.process().Kill(signal);
    std::optional<ExitStatus> status = mcp.process().Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
    EXPECT_EQ(status->code, 1);
    std::optional<std::string> line = mcp.process().ReadErrLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(std::string(kLogPrefix) + "Server error: context canceled")))
        << *line;
  }
}

TEST(McpBinary, AClosedOutputEndsServingWithStatusOne) {
  Mcp mcp;
  mcp.AwaitReady();
  mcp.AwaitServing();
  mcp.process().CloseStdout();
  // The ping's answer cannot be written, and unlike the failed tool answer below, that ends
  // serving.
  ASSERT_TRUE(mcp.process().WriteLine(Request(1, "ping").dump()));
  std::optional<ExitStatus> status = mcp.process().Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  EXPECT_EQ(status->code, 1);
  const std::string log = mcp.process().ReadAllErr();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(std::string(kLogPrefix) +
                      "Error handling message: failed to write response: .+\n" + kLogPrefix +
                      "Server error: failed to write response: .+\n$")))
      << log;
}

TEST(McpBinary, AFailedToolAnswerIsLoggedAndServingGoesOn) {
  Mcp mcp;
  mcp.AwaitReady();
  mcp.AwaitServing();
  mcp.process().CloseStdout();
  // Answered by the loop itself, so its failed write precedes the end of input.
  ASSERT_TRUE(mcp.process().WriteLine(
      Request(1, "tools/call", {{"name", "web_foo"}, {"arguments", json::object()}}).dump()));
  mcp.process().CloseStdin();
  std::optional<ExitStatus> status = mcp.process().Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  // Status 0 comes from the end of input, so the failed tool answer did not stop serving.
  EXPECT_EQ(status->code, 0);
  const std::string log = mcp.process().ReadAllErr();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(std::string(kLogPrefix) + "Error writing tool response: .+\n")))
      << log;
}

TEST(McpBinary, ASlowToolCallIsOvertakenAndAbandonedAtEndOfInput) {
  SlowDaemon daemon;
  Mcp mcp("127.0.0.1", daemon.port());
  mcp.AwaitReady();
  ASSERT_TRUE(mcp.process().WriteLine(NavigateCall(1).dump()));
  // The call is confirmed to be held at the gate before the ping is sent, so the ping's answer
  // overtakes it.
  ASSERT_TRUE(daemon.gate().AwaitArrivals(1)) << "the tool call never reached the daemon";
  EXPECT_EQ(mcp.Call(Request(2, "ping"))["id"], 2);
  mcp.process().CloseStdin();
  std::optional<ExitStatus> status = mcp.process().Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // Nothing is written for the held call, even though the gate opens only when the daemon is
  // destroyed, after this velvane-mcp has already exited.
  EXPECT_EQ(mcp.process().ReadAllOut(), "") << "the abandoned call was answered";
  EXPECT_EQ(mcp.process().ReadAllErr(), "");
}

TEST(McpBinary, SendsTheBearerTokenWithoutLoggingIt) {
  SlowDaemon daemon;
  // The gate is open from the start, so the navigation is answered at once.
  daemon.gate().Open();
  Mcp mcp("127.0.0.1", daemon.port(), {{"VELVANE_TOKEN", "s3cret-token"}});
  mcp.AwaitReady();
  const json answer = mcp.Call(NavigateCall(1));
  EXPECT_TRUE(answer.contains("id")) << answer;
  EXPECT_EQ(daemon.authorization(), "Bearer s3cret-token");
  mcp.process().CloseStdin();
  ASSERT_TRUE(mcp.process().Wait());
  // The token's text must not appear anywhere in the log.
  EXPECT_EQ(mcp.process().ReadAllErr().find("s3cret"), std::string::npos);
}

TEST(McpBinary, ListsTheTenToolsInByteOrder) {
  Mcp mcp;
  mcp.AwaitReady();
  const json answer = mcp.Call(Request(1, "tools/list"));
  std::vector<std::string> names;
  for (const json& tool : answer["result"]["tools"]) {
    SCOPED_TRACE(tool.value("name", "?"));
    names.push_back(tool["name"]);
    // Each tool has exactly four fields, an empty annotations object and an object input schema;
    // every tool except console_logs lists required arguments.
    EXPECT_EQ(tool.size(), 4u);
    EXPECT_EQ(tool["annotations"], json::object());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["inputSchema"].contains("required"), tool["name"] != "console_logs");
  }
  const std::vector<std::string> want = {
      "console_command", "console_logs", "file_download",   "file_upload",  "web_extract",
      "web_iframe",      "web_interact", "web_manage_tabs", "web_navigate", "web_screenshot"};
  // The ten names must come back sorted by their bytes.
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace velvane::testing
