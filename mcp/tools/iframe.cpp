// web_iframe: moves a tab's context into an iframe and back. The daemon keeps
// the context; the session keeps only the iframeMode flag.
#include <string>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

Result<std::string> Iframe(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string action = getStringParam(args, "action", "");
  const std::string selector = getStringParam(args, "selector", "");
  const std::string tab = ReadTabParam(server, args);

  if (action.empty()) return Fail("action parameter is required");
  if (tab.empty()) return Fail(std::string(kNoTabMessage));

  // The flag follows the request that was made, whatever its outcome: after a
  // failed switch the daemon's context is unknown, and the flag records
  // intent only.
  if (action == "exit") {
    Status done = server.client->SwitchToMain(tab);
    SetIframeMode(server, false);
    if (!done) return FailWrap("failed to exit iframe", std::move(done.error()));
    return std::string("Exited iframe context");
  }
  if (action == "enter") {
    if (selector.empty()) return Fail("selector parameter is required for enter action");
    Status done = server.client->SwitchToIframe(tab, selector);
    SetIframeMode(server, true);
    if (!done) return FailWrap("failed to enter iframe", std::move(done.error()));
    return "Entered iframe: " + selector;
  }
  return Fail("unknown iframe action: " + action);
}

}  // namespace

mcp::Tool IframeTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "web_iframe",
      .description = "Switch iframe context for subsequent operations",
      .inputSchema = {{"type", "object"},
                      {"properties",
                       {{"action",
                         {{"type", "string"},
                          {"description", "Action to perform"},
                          {"enum", json::array({"enter", "exit"})}}},
                        {"selector",
                         {{"type", "string"},
                          {"description", "Iframe CSS selector (for enter action)"}}},
                        {"tab", {{"type", "string"}, {"description", "Tab ID (optional)"}}}}},
                      {"required", json::array({"action"})}},
      .handler = [&server](const json& args) { return Iframe(server, args); },
  };
}

}  // namespace velvane::tools
