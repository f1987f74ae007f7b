// console_logs and console_command: a tab's console messages and a command
// run in its console. Neither tests the tab: an empty one is passed on and
// the daemon picks the tab.
#include <string>
#include <vector>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// A field the daemon should send as a string; anything else prints as empty
// text so one odd entry never costs the caller the whole listing.
std::string EntryField(const json& entry, const char* key) {
  // A non-object entry, such as a bare string, prints with empty timestamp, level and message.
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string FormatLogs(const std::vector<json>& entries) {
  // Produces "[1] <timestamp> [<level>]: <message>" per entry, numbered from 1, after a header
  // line and one blank line.
  std::string text = "Found " + std::to_string(entries.size()) + " console log entries:\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const json& entry = entries[i];
    text += '[';
    text += std::to_string(i + 1);
    text += "] ";
    text += EntryField(entry, "timestamp");
    text += " [";
    text += EntryField(entry, "level");
    text += "]: ";
    text += EntryField(entry, "message");
    text += '\n';
  }
  return text;
}

Result<std::string> ConsoleLogs(VelvaneServer& server, const json& args) {
  // Absent arguments arrive as null and are refused, so a client must send at least {} even though
  // nothing is required.
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  // With no "tab" and no current tab this is empty and is passed on as is.
  const std::string tab = ReadTabParam(server, args);
  const bool clear = getBoolParam(args, "clear", false);

  // The daemon request runs without the session lock; only the tab read above held it.
  auto entries = server.client->GetConsoleLogs(tab, clear);
  if (!entries) return FailWrap("failed to get console logs", std::move(entries.error()));
  // An empty listing gets its own message instead of "Found 0".
  if (entries->empty()) return std::string("No console logs found.");
  return FormatLogs(*entries);
}

Result<std::string> ConsoleCommand(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  // A missing or non-string command becomes "" and fails the check below, after the tab and
  // timeout have already been read.
  const std::string command = getStringParam(args, "command", "");
  const std::string tab = ReadTabParam(server, args);
  // Seconds, passed to the daemon unchecked; 2.7 truncates to 2, while 0 and negative values go
  // through unchanged.
  const int64_t timeout = getIntParam(args, "timeout", 5);

  if (command.empty()) return Fail("command parameter is required");

  auto result = server.client->ExecuteConsoleCommand(tab, command, timeout);
  if (!result) return FailWrap("failed to execute console command", std::move(result.error()));
  // The daemon's result text is appended verbatim after the echoed command.
  return "Console command executed successfully.\nCommand: " + command + "\nResult: " + *result;
}

}  // namespace

mcp::Tool ConsoleLogsTool(VelvaneServer& server) {
  // The handler captures the session by reference, so it shares one VelvaneServer with every other
  // tool built from it.
  return mcp::Tool{
      .name = "console_logs",
      .description = "Get console logs from the browser tab",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"tab", {{"type", "string"}, {"description", "Tab ID (optional, uses current tab)"}}},
             {"clear",
              {{"type", "boolean"},
               {"description", "Clear logs after retrieval (default: false)"},
               {"default", false}}}}},
           {"required", json::array()}},
      .handler = [&server](const json& args) { return ConsoleLogs(server, args); },
  };
}

mcp::Tool ConsoleCommandTool(VelvaneServer& server) {
  // "command" is the only required member, but the handler's own empty-string check is what
  // enforces it.
  return mcp::Tool{
      .name = "console_command",
      .description = "Execute a command in the browser console",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"command",
              {{"type", "string"}, {"description", "JavaScript command to execute in console"}}},
             {"tab", {{"type", "string"}, {"description", "Tab ID (optional, uses current tab)"}}},
             {"timeout",
              {{"type", "integer"},
               {"description", "Timeout in seconds (default: 5)"},
               {"default", 5}}}}},
           {"required", json::array({"command"})}},
      .handler = [&server](const json& args) { return ConsoleCommand(server, args); },
  };
}

}  // namespace velvane::tools
