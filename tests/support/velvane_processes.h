// The two real executables as test children: a velvane-daemon on a free
// loopback port with a container of its own, and a velvane-mcp driven as an
// MCP host drives it.
//
// Concurrency: each object is driven from one thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace velvane::testing {

// velvane-daemon started with --port 0 and a fresh container; ready (its
// ready line read) when the constructor returns.
class DaemonProcess {
 public:
  explicit DaemonProcess(std::vector<std::string> extraArgs = {},
                         const std::vector<EnvChange>& env = {});
  ~DaemonProcess();

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The container root on this machine; `ContainerFile("/tmp/a")` is the
  // host path of container path /tmp/a.
  const std::string& container() const { return container_; }
  std::string ContainerFile(const std::string& containerPath) const;
  Process& process() { return *process_; }

  // Sends SIGTERM and waits for the exit status.
  std::optional<ExitStatus> Stop();

 private:
  TempDir dir_;
  std::string container_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The text or error of one tools/call.
struct ToolAnswer {
  bool ok = false;
  std::string text;   // the text result when ok
  int code = 0;       // the JSON-RPC error code when !ok
  std::string error;  // the error message when !ok
};

// velvane-mcp pointed at host:port, speaking MCP over its pipes.
class McpProcess {
 public:
  McpProcess(const std::string& host, int port, const std::vector<EnvChange>& env = {});

  Process& process() { return process_; }

  // Sends one request and returns its answer, skipping (and keeping) answers
  // to other ids that arrive meanwhile.
  nlohmann::json Request(const std::string& method, const nlohmann::json& params,
                         std::chrono::milliseconds deadline = std::chrono::seconds(60));
  ToolAnswer Call(const std::string& tool, const nlohmann::json& arguments,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Sends a request without waiting; returns its id.
  int Send(const std::string& method, const nlohmann::json& params);
  // Waits for the answer to `id` (it may already have arrived).
  std::optional<nlohmann::json> AwaitAnswer(int id, std::chrono::milliseconds deadline);
  // Every raw line read from standard output so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Process process_;
  int lastId_ = 0;
  std::map<int, nlohmann::json> early_;
  std::vector<std::string> lines_;
};

ToolAnswer ToToolAnswer(const nlohmann::json& answer);

}  // namespace velvane::testing
