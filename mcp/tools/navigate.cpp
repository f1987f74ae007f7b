// web_navigate: loads a URL, opening a tab first when the call resolves none,
// and can have the daemon write a screenshot of the loaded page.
#include <chrono>
#include <string>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// Whole seconds since the Unix epoch; two calls within one second share a
// path, which the daemon simply overwrites.
std::string ScreenshotPath() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return "/tmp/navigate-" + std::to_string(seconds) + ".png";
}

Result<std::string> Navigate(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string url = getStringParam(args, "url", "");
  std::string tab = ReadTabParam(server, args);
  const int64_t timeout = getIntParam(args, "timeout", 5);
  const bool screenshot = getBoolParam(args, "screenshot", false);

  if (url.empty()) return Fail("url parameter is required");

  if (tab.empty()) {
    auto opened = server.client->OpenTab(timeout);
    if (!opened) return FailWrap("failed to create new tab", std::move(opened.error()));
    tab = std::move(*opened);
    // Recorded before the load so a tab whose load fails is still known.
    RecordOpenedTab(server, tab);
  }

  if (auto loaded = server.client->LoadURL(tab, url, timeout); !loaded) {
    return FailWrap("failed to load URL", std::move(loaded.error()));
  }

  std::string message = "Successfully navigated to " + url + " in tab " + tab;
  if (!screenshot) return message;

  // The page did load, so a failed screenshot must not turn the call into a
  // failure; the reply simply lacks the suffix.
  const std::string path = ScreenshotPath();
  if (server.client->TakeScreenshot(tab, path, false, timeout)) {
    RecordScreenshot(server, path);
    message += " (screenshot saved to " + path + ")";
  }
  return message;
}

}  // namespace

mcp::Tool NavigateTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "web_navigate",
      .description = "Navigate to a URL and optionally take a screenshot",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"url", {{"type", "string"}, {"description", "URL to navigate to"}}},
             {"tab", {{"type", "string"}, {"description", "Tab ID (optional, uses current tab)"}}},
             {"timeout",
              {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 5}}},
             {"screenshot",
              {{"type", "boolean"}, {"description", "Take screenshot after navigation"}}}}},
           {"required", json::array({"url"})}},
      .handler = [&server](const json& args) { return Navigate(server, args); },
  };
}

}  // namespace velvane::tools
