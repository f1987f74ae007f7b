// A small, general MCP server over JSON-RPC 2.0 on line-framed stdio. It knows
// nothing of browsers: tools plug in through Tool records.
//
// Concurrency: AddTool is for start-up only (before Serve). Serve reads lines
// on the calling thread, answers every request other than tools/call in
// order, and runs each tools/call on a detached thread of its own; answers
// are written whole under one lock. Tool calls still running when Serve
// returns are abandoned and their answers dropped: the caller is expected to
// end the process. State that running calls use is co-owned by them, so it
// outlives both Serve and the Server.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velvane::mcp {

// A tool handler gets the call's "arguments" exactly as sent (any JSON value,
// null when absent) and returns the text of a text result, or an error that
// the client receives as JSON-RPC error -32603 with the error's message.
// Handlers may run concurrently with each other.
using ToolHandler = std::function<Result<std::string>(const nlohmann::json& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  // {"type":"object","properties":{...},"required":[...]}; an empty
  // "required" array is left out of tools/list.
  nlohmann::json inputSchema;
  ToolHandler handler;
};

class Server {
 public:
  Server(std::string name, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool. A programmer error (empty name, duplicate name, schema
  // that is not an object of type "object", no handler) aborts at start-up.
  void AddTool(Tool tool);

  // Serves until `inFd` ends (success), SIGINT/SIGTERM arrives (the error
  // "context canceled"), or reading `inFd` or writing an answer to `outFd`
  // fails (that failure). Installs the signal handlers it needs.
  Status Serve(int inFd, int outFd);

  // Handles one incoming line (without its '\n') as Serve would, but runs a
  // tools/call handler on the calling thread, and returns the answers that
  // Serve would write (none, or one). For fuzzers and tests; needs no fds.
  // Safe to call from several threads once registration is done.
  std::vector<std::string> HandleLine(std::string_view line);

  // Waits until no tools/call started by Serve is still running, or until
  // `timeout` passes; true when none runs. Lets a test end cleanly after
  // releasing its handlers.
  bool AwaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace velvane::mcp
