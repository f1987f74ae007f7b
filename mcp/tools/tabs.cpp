// web_manage_tabs: open, close, list and switch tabs, keeping currentTab and
// tabHistory consistent with each other.
#include <string>
#include <vector>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// Takes neither tab nor timeout: `ListTabs` is called with no deadline argument.
Result<std::string> ListAction(VelvaneServer& server) {
  auto tabs = server.client->ListTabs();
  if (!tabs) return FailWrap("failed to list tabs", std::move(tabs.error()));
  // Two tabs give "Found 2 tabs: [{…} {…}]"; none gives "Found 0 tabs: []".
  return "Found " + std::to_string(tabs->size()) + " tabs: " + FormatTabList(*tabs);
}

// On failure nothing is recorded. On success the new tab is recorded in the session before the
// reply is built.
Result<std::string> OpenAction(VelvaneServer& server, int64_t timeout) {
  auto opened = server.client->OpenTab(timeout);
  if (!opened) return FailWrap("failed to open new tab", std::move(opened.error()));
  RecordOpenedTab(server, *opened);
  return "Opened new tab: " + *opened;
}

// The daemon closes the tab first. The session forgets it only after that succeeds, so a failed
// close leaves `currentTab` and `tabHistory` as they were.
Result<std::string> CloseAction(VelvaneServer& server, const std::string& tab, int64_t timeout) {
  if (tab.empty()) return Fail("tab parameter is required for close action");
  if (auto closed = server.client->CloseTab(tab, timeout); !closed) {
    return FailWrap("failed to close tab", std::move(closed.error()));
  }
  RecordClosedTab(server, tab);
  return "Closed tab: " + tab;
}

// Any non-empty id is accepted. It is not checked against the daemon's tab list.
Result<std::string> SwitchAction(VelvaneServer& server, const std::string& tab) {
  if (tab.empty()) return Fail("tab parameter is required for switch action");
  // The daemon is not asked: switching only changes which tab later calls use.
  RecordSwitchedTab(server, tab);
  return "Switched to tab: " + tab;
}

Result<std::string> ManageTabs(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string action = getStringParam(args, "action", "");
  // Unlike the page tools, this tool never falls back to currentTab: closing
  // or switching must name its tab.
  const std::string tab = getStringParam(args, "tab", "");
  // Only `open` and `close` use the timeout.
  const int64_t timeout = getIntParam(args, "timeout", 5);

  // `list` and `open` ignore `tab` even when it is given.
  if (action.empty()) return Fail("action parameter is required");
  if (action == "list") return ListAction(server);
  if (action == "open") return OpenAction(server, timeout);
  if (action == "close") return CloseAction(server, tab, timeout);
  if (action == "switch") return SwitchAction(server, tab);
  return Fail("unknown tab action: " + action);
}

}  // namespace

// Writes fields without quotes or escaping, so a URL containing spaces or braces appears verbatim.
// Entries are separated by single spaces, with none after the last.
std::string FormatTabList(const std::vector<TabInfo>& tabs) {
  std::string text = "[";
  for (size_t i = 0; i < tabs.size(); ++i) {
    const TabInfo& tab = tabs[i];
    if (i > 0) text += ' ';
    text += '{';
    text += tab.ID;
    text += ' ';
    text += tab.URL;
    text += tab.IsCurrent ? " true " : " false ";
    // Printed with `std::to_string`, so a negative index such as -1 appears as "-1".
    text += std::to_string(tab.HistoryIndex);
    text += '}';
  }
  text += ']';
  return text;
}

// Only `action` is required. The need for `tab` on close and switch is enforced by the actions
// themselves.
mcp::Tool ManageTabsTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "web_manage_tabs",
      .description = "Manage browser tabs (open, close, list, switch)",
      .inputSchema =
          {{"type", "object"},
           {"properties",
            {{"action",
              {{"type", "string"},
               {"description", "Action to perform"},
               {"enum", json::array({"open", "close", "list", "switch"})}}},
             {"tab", {{"type", "string"}, {"description", "Tab ID (for close/switch actions)"}}},
             {"timeout",
              {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 5}}}}},
           {"required", json::array({"action"})}},
      .handler = [&server](const json& args) { return ManageTabs(server, args); },
  };
}

}  // namespace velvane::tools
