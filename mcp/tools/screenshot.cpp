// web_screenshot: has the daemon write an image of the page to a path on its
// side, and records that path in the session.
#include <string>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// Needs `output` and a resolved tab. `full_page` defaults to false and the timeout to 5 seconds.
Result<std::string> Screenshot(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string output = getStringParam(args, "output", "");
  const bool fullPage = getBoolParam(args, "full_page", false);
  const std::string tab = ReadTabParam(server, args);
  const int64_t timeout = getIntParam(args, "timeout", 5);

  // `output` is checked before the tab, so its absence wins when both are missing.
  if (output.empty()) return Fail("output parameter is required");
  if (tab.empty()) return Fail(std::string(kNoTabMessage));

  // The path is given to the daemon as is, so it names a place on the daemon's side.
  if (auto taken = server.client->TakeScreenshot(tab, output, fullPage, timeout); !taken) {
    return FailWrap("failed to take screenshot", std::move(taken.error()));
  }
  // The session records the path only after success, so a failed screenshot leaves the session
  // unchanged.
  RecordScreenshot(server, output);
  return "Screenshot saved to " + output;
}

}  // namespace

// Only `output` is required; `full_page` and `timeout` carry schema defaults matching the code.
mcp::Tool ScreenshotTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "web_screenshot",
      .description = "Take a screenshot of the current page",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"output", {{"type", "string"}, {"description", "Output file path"}}},
             {"full_page",
              {{"type", "boolean"}, {"description", "Capture full page"}, {"default", false}}},
             {"tab", {{"type", "string"}, {"description", "Tab ID (optional)"}}},
             {"timeout",
              {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 5}}}}},
           {"required", json::array({"output"})}},
      .handler = [&server](const json& args) { return Screenshot(server, args); },
  };
}

}  // namespace velvane::tools
