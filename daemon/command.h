// The bodies of POST /command: what the client sends and what it gets back.
// Kept apart from the HTTP server so that every byte a client can send is
// checked in one place that needs no socket (and can be fuzzed).
//
// Concurrency: pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velvane::daemon {

struct Command {
  std::string action;
  std::map<std::string, std::string> params;
};

// Reads {"action": string, "params": {name: string, ...}}. A refusal's
// message starts with "invalid command: " and says what is wrong.
Result<Command> ParseCommand(std::string_view body);

// {"success":true} with "data" when `data` is not null. Invalid UTF-8 in
// page text is replaced, so the body is always valid JSON.
std::string SuccessBody(const nlohmann::json& data);
// {"success":false} with "error" when `error` is not empty.
std::string FailureBody(const std::string& error);

}  // namespace velvane::daemon
