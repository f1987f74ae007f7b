// web_interact: click, fill, submit or set a file on one page element.
#include <string>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// Checks the shared parameters, then any action-specific `value`. It calls exactly one client
// method and returns the prepared success text only when that call succeeds.
Result<std::string> Interact(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string action = getStringParam(args, "action", "");
  const std::string selector = getStringParam(args, "selector", "");
  const std::string value = getStringParam(args, "value", "");
  const std::string tab = ReadTabParam(server, args);
  // Defaults to 5 seconds and is passed on unchecked.
  const int64_t timeout = getIntParam(args, "timeout", 5);

  // Order of checks: action, then selector, then tab. The first one missing decides the error
  // message.
  if (action.empty()) return Fail("action parameter is required");
  if (selector.empty()) return Fail("selector parameter is required");
  if (tab.empty()) return Fail(std::string(kNoTabMessage));

  const Client& client = *server.client;
  // Left default-constructed only on paths that return early. Every branch that reaches the check
  // below assigns it.
  Status done;
  std::string success;
  // The one time-out serves both for finding the element and for acting on it.
  if (action == "click") {
    done = client.ClickElement(tab, selector, timeout, timeout);
    success = "Clicked element " + selector;
  } else if (action == "fill") {
    // An empty `value` is refused, so `fill` cannot set a field to the empty string.
    if (value.empty()) return Fail("value parameter is required for fill action");
    done = client.FillFormField(tab, selector, value, timeout, timeout);
    // The message deliberately leaves out the filled value itself.
    success = "Filled element " + selector + " with value";
  } else if (action == "submit") {
    done = client.SubmitForm(tab, selector, timeout, timeout);
    success = "Submitted form " + selector;
  } else if (action == "upload") {
    // For `upload`, `value` is a file path handed to the client unchanged. Nothing here checks
    // that it exists.
    if (value.empty()) return Fail("value parameter (file path) is required for upload action");
    done = client.UploadFile(tab, selector, value, timeout, timeout);
    success = "Uploaded file " + value + " to element " + selector;
  } else {
    // Unknown actions fail before any client call.
    return Fail("unknown action: " + action);
  }

  // The action name is spliced in, so a failed submit reads "failed to submit element".
  if (!done) return FailWrap("failed to " + action + " element", std::move(done.error()));
  return success;
}

}  // namespace

// `action` and `selector` are required in the schema, as in `Interact`. `value` is only enforced
// at run time.
mcp::Tool InteractTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "web_interact",
      .description = "Interact with web elements (click, fill, submit)",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"action",
              {{"type", "string"},
               {"description", "Action to perform"},
               {"enum", json::array({"click", "fill", "submit", "upload"})}}},
             {"selector", {{"type", "string"}, {"description", "CSS selector for the element"}}},
             {"value",
              {{"type", "string"}, {"description", "Value to fill (for fill/upload actions)"}}},
             {"tab", {{"type", "string"}, {"description", "Tab ID (optional)"}}},
             {"timeout",
              {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 5}}}}},
           {"required", json::array({"action", "selector"})}},
      .handler = [&server](const json& args) { return Interact(server, args); },
  };
}

}  // namespace velvane::tools
