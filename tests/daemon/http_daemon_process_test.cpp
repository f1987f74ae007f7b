// The built velvane-daemon as a child process, without a browser: commands
// fail with "browser unavailable: ..." while /status and the file endpoints
// work, and a stop signal ends it with status 0.
#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace velvane::daemon {
namespace {

using testing::EnvChange;
using testing::Process;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// The daemon's ready line: a date and time, then the listening URL. Group 1 captures the port the
// kernel chose for "--port 0".
const std::regex kReadyLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d velvane-daemon listening on http://127\.0\.0\.1:(\d+))");

class DaemonProcessTest : public ::testing::Test {
 protected:
  // Starts the daemon and reads its ready line; the port, or 0.
  int Start(std::vector<std::string> extra = {}, const std::vector<EnvChange>& env = {}) {
    // "--port 0" lets the kernel pick a free port. The browser path points at nothing, so the
    // daemon has to run without a browser.
    std::vector<std::string> args = {"--port",           "0",         "--container",
                                     tmp_ / "container", "--browser", tmp_ / "no-such-browser"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Process>(VELVANE_DAEMON_BIN, args, env);
    // Lines before the ready line go into stderrLines_ because the token test must search them
    // too. If stderr ends first, the loop exits and the test fails with port 0.
    while (auto line = daemon_->ReadErrLine()) {
      std::smatch match;
      if (std::regex_search(*line, match, kReadyLine)) return std::stoi(match[1]);
      stderrLines_.push_back(*line);
    }
    ADD_FAILURE() << "no ready line";
    return 0;
  }

  TempDir tmp_;
  std::unique_ptr<Process> daemon_;
  std::vector<std::string> stderrLines_;
};

TEST_F(DaemonProcessTest, ServesWithoutBrowserAndStopsOnSignal) {
  // Each signal gets its own daemon, started on the same container directory.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    int port = Start();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);

    auto status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    // With no browser the status data is empty, and its keys come out in sorted order.
    EXPECT_EQ(status->body,
              R"({"success":true,"data":{"current_tab":"","tab_history":[],"tabs":{}}})");

    auto command =
        client.Post("/command", R"({"action":"open-tab","params":{}})", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 200);
    auto reply = nlohmann::json::parse(command->body);
    EXPECT_EQ(reply["success"], false);
    // Command failures still come back as HTTP 200; the failure is reported in the JSON body.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("browser unavailable: "))
        << command->body;

    httplib::MultipartFormDataItems items = {
        {"file", "line one\nline two\n", "notes.txt", "application/octet-stream"}};
    auto upload = client.Post("/upload", items);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->body, R"({"success":true,"data":{"target_path":"/tmp/notes.txt"}})");
    EXPECT_EQ(ReadFileOrDie(tmp_ / "container/tmp/notes.txt"), "line one\nline two\n");

    auto download = client.Get("/download?path=/tmp/notes.txt");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, "line one\nline two\n");

    // The client's connections are closed before the daemon is signalled.
    client.stop();
    daemon_->Kill(signal);
    auto exit = daemon_->Wait();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    // A normal exit with code 0, not death by the signal.
    EXPECT_EQ(exit->code, 0);
  }
}

TEST_F(DaemonProcessTest, TokenFromEnvironmentIsRequiredAndNeverLogged) {
  const std::string token = "tok-8c1f0e2d";
  // The token reaches the daemon only through the environment, never through its arguments.
  int port = Start({}, {{"VELVANE_TOKEN", token}});
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto refused = client.Get("/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  client.set_bearer_token_auth(token);
  auto admitted = client.Get("/status");
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  client.stop();
  daemon_->Kill(SIGTERM);
  ASSERT_TRUE(daemon_->Wait());
  std::string log = daemon_->ReadAllErr();
  // The lines Start consumed before the ready line are added back, so the whole stderr output is
  // searched for the token.
  for (const std::string& line : stderrLines_) log += line;
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(DaemonProcessTest, RefusedStarts) {
  // This daemon keeps its port taken, which the "port in use" row relies on.
  int port = Start();
  ASSERT_GT(port, 0);
  WriteFileOrDie(tmp_ / "not-a-dir", "x");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Runtime failures are expected to exit with 1; refused configurations and bad flags exit with
  // 2. Every refused process must end on its own and name the cause on stderr.
  const Row rows[] = {
      {"port in use",
       {"--port", std::to_string(port), "--container", tmp_ / "c2"},
       1,
       "cannot listen on http://127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"non-loopback without a token",
       {"--host", "0.0.0.0", "--container", tmp_ / "c2"},
       2,
       "refusing to listen on 0.0.0.0 without a token"},
      {"container is a file",
       {"--port", "0", "--container", tmp_ / "not-a-dir"},
       1,
       "cannot open the container"},
      {"bad flag", {"--viewport", "wide"}, 2, "--viewport wants WIDTHxHEIGHT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Process refused(VELVANE_DAEMON_BIN, row.args);
    auto exit = refused.Wait();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, row.code);
    std::string err = refused.ReadAllErr();
    EXPECT_NE(err.find(row.message), std::string::npos) << err;
  }
  daemon_->Kill(SIGTERM);
  EXPECT_TRUE(daemon_->Wait());
}

TEST_F(DaemonProcessTest, VersionAndHelp) {
  Process version(VELVANE_DAEMON_BIN, {"--version"});
  EXPECT_EQ(version.ReadAllOut(), "velvane-daemon 1.0.0\n");
  auto exit = version.Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  Process help(VELVANE_DAEMON_BIN, {"--help"});
  EXPECT_TRUE(help.ReadAllOut().starts_with("Usage: velvane-daemon [flags]"));
  exit = help.Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace velvane::daemon
