#include "tests/support/velvane_processes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>

namespace velvane::testing {

namespace {

// The port of the last "http://host:port" in `line`, or 0.
int PortFromReadyLine(const std::string& line) {
  auto at = line.rfind("http://");
  if (at == std::string::npos) return 0;
  auto colon = line.find(':', at + 7);
  if (line.compare(at + 7, 1, "[") == 0) colon = line.find("]:", at + 7) + 1;
  if (colon == std::string::npos || colon == 0) return 0;
  int port = 0;
  for (size_t i = colon + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
       ++i) {
    port = port * 10 + (line[i] - '0');
    // Stopping as soon as 65535 is exceeded also keeps a long digit run from overflowing int.
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

DaemonProcess::DaemonProcess(std::vector<std::string> extraArgs, const std::vector<EnvChange>& env)
    : container_(dir_ / "container") {
  std::vector<std::string> args = {"--port", "0", "--container", container_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(VELVANE_DAEMON_BIN, std::move(args), env);
  // On a failed start port_ stays 0, so ready() is false.
  if (!process_->started()) return;
  // Chromium's start-up takes a moment; the ready line comes after it.
  while (auto line = process_->ReadErrLine(std::chrono::seconds(60))) {
    if (int port = PortFromReadyLine(*line); port > 0) {
      port_ = port;
      return;
    }
  }
  ADD_FAILURE() << "velvane-daemon printed no ready line";
}

DaemonProcess::~DaemonProcess() {
  if (process_ && process_->started()) Stop();
}

std::string DaemonProcess::ContainerFile(const std::string& containerPath) const {
  // Exactly one slash joins the parts: "tmp/a" and "/tmp/a" both map to container_ + "/tmp/a".
  return container_ + (containerPath.starts_with('/') ? "" : "/") + containerPath;
}

std::optional<ExitStatus> DaemonProcess::Stop() {
  process_->Kill(SIGTERM);
  return process_->Wait(std::chrono::seconds(30));
}

McpProcess::McpProcess(const std::string& host, int port, const std::vector<EnvChange>& env)
    : process_(VELVANE_MCP_BIN, {}, [&] {
        std::vector<EnvChange> all = {{"VELVANE_HOST", host},
                                      {"VELVANE_PORT", std::to_string(port)}};
        all.insert(all.end(), env.begin(), env.end());
        return all;
      }()) {}

int McpProcess::Send(const std::string& method, const nlohmann::json& params) {
  const int id = ++lastId_;
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null params leaves the member out of the request entirely.
  if (!params.is_null()) request["params"] = params;
  EXPECT_TRUE(process_.WriteLine(request.dump())) << "velvane-mcp closed its input";
  return id;
}

std::optional<nlohmann::json> McpProcess::AwaitAnswer(int id, std::chrono::milliseconds deadline) {
  if (auto it = early_.find(id); it != early_.end()) {
    nlohmann::json answer = std::move(it->second);
    early_.erase(it);
    return answer;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The remaining time is recomputed on each pass, so answers to other ids cannot stretch the
    // total wait past deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = process_.ReadLine(left);
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    // Parsing without exceptions turns a malformed line into a discarded value, which fails the
    // object test and is reported and skipped like a line without an integer id.
    nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer()) {
      ADD_FAILURE() << "unexpected line from velvane-mcp: " << *line;
      continue;
    }
    const int got = answer["id"].get<int>();
    if (got == id) return answer;
    // If an id repeats, map::emplace keeps the earlier answer.
    early_.emplace(got, std::move(answer));
  }
}

nlohmann::json McpProcess::Request(const std::string& method, const nlohmann::json& params,
                                   std::chrono::milliseconds deadline) {
  const int id = Send(method, params);
  auto answer = AwaitAnswer(id, deadline);
  if (!answer) {
    ADD_FAILURE() << "no answer to " << method;
    return nullptr;
  }
  return *answer;
}

ToolAnswer ToToolAnswer(const nlohmann::json& answer) {
  ToolAnswer out;
  // An "error" member takes precedence over any result; code and message default to 0 and "" when
  // absent.
  if (answer.contains("error")) {
    out.code = answer["error"].value("code", 0);
    out.error = answer["error"].value("message", "");
    return out;
  }
  const auto& content = answer.value("result", nlohmann::json::object()).value("content", nlohmann::json::array());
  // Only exactly one content item counts as success; none or several leave ok false with empty
  // text and code 0.
  if (content.is_array() && content.size() == 1) {
    out.ok = true;
    out.text = content[0].value("text", "");
  }
  return out;
}

ToolAnswer McpProcess::Call(const std::string& tool, const nlohmann::json& arguments,
                            std::chrono::milliseconds deadline) {
  nlohmann::json answer =
      Request("tools/call", {{"name", tool}, {"arguments", arguments}}, deadline);
  return ToToolAnswer(answer);
}

}  // namespace velvane::testing
