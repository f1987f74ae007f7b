// A session record wired to a fake daemon on 127.0.0.1, with the ten tool
// handlers at hand, so each test calls a handler directly and inspects what
// the daemon received and what the session holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/session.h"
#include "tests/support/fake_daemon.h"

namespace velvane::tools_test {

using nlohmann::json;
namespace fake = velvane::testing;
using Params = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() : server_(NewVelvaneServer(daemon_.host(), daemon_.port())) {
    for (mcp::Tool& tool : VelvaneTools(*server_)) {
      std::string name = tool.name;
      tools_.emplace(std::move(name), std::move(tool));
    }
  }

  Result<std::string> Call(const std::string& tool, const json& arguments) {
    return tools_.at(tool).handler(arguments);
  }

  void SetSession(std::string current, Strings history) {
    std::lock_guard lock(server_->mu);
    server_->currentTab = std::move(current);
    server_->tabHistory = std::move(history);
  }

  void SetIframe(bool entered) { SetIframeMode(*server_, entered); }

  SessionSnapshot Session() const { return Snapshot(*server_); }

  // The one command the daemon received; fails the test unless exactly one.
  fake::RecordedRequest OnlyCommand() const {
    auto commands = daemon_.Commands();
    EXPECT_EQ(commands.size(), 1u);
    return commands.empty() ? fake::RecordedRequest{} : commands.front();
  }

  fake::FakeDaemon daemon_;
  std::unique_ptr<VelvaneServer> server_;
  std::map<std::string, mcp::Tool> tools_;
};

// The message of a failed call, or a marker that makes the comparison fail.
inline std::string ErrorOf(const Result<std::string>& result) {
  if (result) return "<success: " + *result + ">";
  return result.error().message();
}

// The success text of a call, or a marker that makes the comparison fail.
inline std::string TextOf(const Result<std::string>& result) {
  if (!result) return "<error: " + result.error().message() + ">";
  return *result;
}

}  // namespace velvane::tools_test
