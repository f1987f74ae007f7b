// Golden transcripts run against the real velvane-mcp and a fake daemon on
// 127.0.0.1. Each file under tests/mcp/transcripts/ starts with a comment
// saying what it pins, then holds "> " lines sent to the server and "< "
// lines expected back, compared as parsed JSON; ">" alone sends a blank line.
// "! command <action> <JSON body>" makes the fake daemon answer that action
// with status 200 and that body from then on. After the last line the input
// is closed: the server must exit 0 with nothing further written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_daemon.h"
#include "tests/support/process.h"

namespace velvane::testing {
namespace {

using nlohmann::json;

struct Step {
  enum Kind { kSend, kExpect, kScript } kind;
  std::string text;  // the line without its marker
  int lineNumber;
};

std::vector<Step> ReadTranscript(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<Step> steps;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line == ">" || line.rfind("> ", 0) == 0) {
      steps.push_back({Step::kSend, line.size() > 2 ? line.substr(2) : "", number});
    } else if (line.rfind("< ", 0) == 0) {
      steps.push_back({Step::kExpect, line.substr(2), number});
    } else if (line.rfind("! command ", 0) == 0) {
      steps.push_back({Step::kScript, line.substr(10), number});
    } else {
      ADD_FAILURE() << path.filename() << ":" << number << ": unknown line: " << line;
    }
  }
  return steps;
}

std::vector<std::filesystem::path> Transcripts() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir =
      std::filesystem::path(VELVANE_SOURCE_DIR) / "tests/mcp/transcripts";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "<action> <JSON body>" as a scripted daemon reply.
void Script(FakeDaemon& daemon, const std::string& text) {
  const size_t space = text.find(' ');
  ASSERT_NE(space, std::string::npos) << "want: ! command <action> <JSON body>";
  const json body = json::parse(text.substr(space + 1), nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << "daemon reply is no JSON";
  daemon.OnCommand(text.substr(0, space), Json(body));
}

void Replay(const std::filesystem::path& path) {
  FakeDaemon daemon;
  Process mcp(VELVANE_MCP_BIN, {},
              {{"VELVANE_HOST", daemon.host()},
               {"VELVANE_PORT", std::to_string(daemon.port())},
               {"VELVANE_TOKEN", {}}});
  ASSERT_TRUE(mcp.started());
  for (const Step& step : ReadTranscript(path)) {
    SCOPED_TRACE(path.filename().string() + ":" + std::to_string(step.lineNumber));
    if (step.kind == Step::kScript) {
      Script(daemon, step.text);
      continue;
    }
    if (step.kind == Step::kSend) {
      ASSERT_TRUE(mcp.WriteLine(step.text));
      continue;
    }
    const json want = json::parse(step.text, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << "expected line is no JSON";
    std::optional<std::string> got = mcp.ReadLine();
    ASSERT_TRUE(got) << "no answer; expected " << step.text;
    EXPECT_EQ(json::parse(*got, nullptr, false), want) << "got " << *got;
  }
  mcp.CloseStdin();
  std::optional<ExitStatus> status = mcp.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(mcp.ReadAllOut(), "") << "answers beyond the transcript";
}

TEST(Transcripts, EachTranscriptReplaysExactly) {
  const std::vector<std::filesystem::path> files = Transcripts();
  ASSERT_FALSE(files.empty());
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    Replay(file);
  }
}

}  // namespace
}  // namespace velvane::testing
