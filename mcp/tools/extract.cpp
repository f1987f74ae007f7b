// web_extract: the page source, one element's HTML, or a JavaScript result.
#include <string>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// Reads every parameter before checking any of them. Only `type` and a resolved tab are required
// for all kinds. `selector` and `code` are checked only by the branch that uses them, and ignored
// otherwise.
Result<std::string> Extract(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string kind = getStringParam(args, "type", "");
  const std::string selector = getStringParam(args, "selector", "");
  const std::string code = getStringParam(args, "code", "");
  const std::string tab = ReadTabParam(server, args);
  // Defaults to 5 when absent and goes to the client unchanged, so zero or negative values are not
  // rejected here.
  const int64_t timeout = getIntParam(args, "timeout", 5);

  // `type` is checked before the tab, so a call lacking both reports the missing type.
  if (kind.empty()) return Fail("type parameter is required");
  if (tab.empty()) return Fail(std::string(kNoTabMessage));

  // `server.client` must be set before any handler runs; it is dereferenced without a check.
  const Client& client = *server.client;
  // Every branch that does not return assigns `data`, so the test below always sees a real client
  // result.
  Result<std::string> data;
  if (kind == "source") {
    data = client.GetPageSource(tab, timeout);
  } else if (kind == "element") {
    if (selector.empty()) return Fail("selector parameter is required for element extraction");
    data = client.GetElementHTML(tab, selector, timeout);
  } else if (kind == "javascript") {
    if (code.empty()) return Fail("code parameter is required for javascript extraction");
    data = client.EvalJS(tab, code, timeout);
  } else {
    // An unrecognised kind fails before any client call, so nothing reaches the browser.
    return Fail("unknown extraction type: " + kind);
  }

  // The kind names the failure, for example "failed to extract element", with the client's error
  // wrapped inside.
  if (!data) return FailWrap("failed to extract " + kind, std::move(data.error()));
  // The whole text, however long: callers rely on getting the full page.
  return "Extracted " + kind + " data: " + *data;
}

}  // namespace

mcp::Tool ExtractTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "web_extract",
      .description = "Extract data from the page (source, element HTML, or execute JavaScript)",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"type",
              {{"type", "string"},
               {"description", "Type of extraction"},
               {"enum", json::array({"source", "element", "javascript"})}}},
             {"selector", {{"type", "string"}, {"description", "CSS selector (for element type)"}}},
             {"code",
              {{"type", "string"}, {"description", "JavaScript code (for javascript type)"}}},
             {"tab", {{"type", "string"}, {"description", "Tab ID (optional)"}}},
             {"timeout",
              {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 5}}}}},
           {"required", json::array({"type"})}},
      .handler = [&server](const json& args) { return Extract(server, args); },
  };
}

}  // namespace velvane::tools
