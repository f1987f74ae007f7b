/*
 * Implements the shared session record: building it, reading typed call arguments, assembling the
 * ten tools, and recording tab, screenshot and iframe changes. The argument readers never fail; a
 * missing or mistyped member yields the caller's default. Each session update and Snapshot holds
 * `mu` exactly once for its whole change, so other calls see either the old state or the new one.
 */
#include "mcp/session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "mcp/tools/tools.h"

namespace velvane {
namespace {

using nlohmann::json;

// The member `key` of `params`, or nullptr when `params` is no object or
// lacks it.
const json* FindMember(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(key));
  if (it == params.end()) return nullptr;
  return &*it;
}

// Truncates toward zero and saturates at the int64 bounds. The bounds are
// checked on the double before any cast: casting an out-of-range double to
// an integer is undefined behaviour.
int64_t TruncateToInt64(double value, int64_t nanValue) {
  // 2^63 is one past int64 max, so `>=` catches every value that would overflow; -2^63 itself is
  // representable, hence only `<` below.
  constexpr double kTwoTo63 = 9223372036854775808.0;  // 2^63, exact in a double
  // NaN is the only value unequal to itself; getIntParam passes its own default as nanValue.
  if (value != value) return nanValue;                // JSON has no NaN, but a built value might
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  // Truncation toward zero: 3.9 gives 3, -3.9 gives -3.
  return static_cast<int64_t>(value);
}

}  // namespace

std::unique_ptr<VelvaneServer> NewVelvaneServer(const std::string& host, int64_t port) {
  auto server = std::make_unique<VelvaneServer>();
  server->client = NewClient(host, port);
  return server;
}

std::string getStringParam(const json& params, std::string_view key, std::string defaultValue) {
  const json* member = FindMember(params, key);
  if (member == nullptr || !member->is_string()) return defaultValue;
  return member->get<std::string>();
}

int64_t getIntParam(const json& params, std::string_view key, int64_t defaultValue) {
  const json* member = FindMember(params, key);
  if (member == nullptr) return defaultValue;
  switch (member->type()) {
    case json::value_t::number_integer:
      return member->get<int64_t>();
    case json::value_t::number_unsigned: {
      // nlohmann stores non-negative integers as number_unsigned, so 18446744073709551615 arrives
      // here and saturates to int64 max.
      const uint64_t value = member->get<uint64_t>();
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return value > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
    }
    case json::value_t::number_float:
      return TruncateToInt64(member->get<double>(), defaultValue);
    default:
      return defaultValue;
  }
}

bool getBoolParam(const json& params, std::string_view key, bool defaultValue) {
  const json* member = FindMember(params, key);
  if (member == nullptr || !member->is_boolean()) return defaultValue;
  return member->get<bool>();
}

std::vector<mcp::Tool> VelvaneTools(VelvaneServer& server) {
  std::vector<mcp::Tool> catalogue;
  // Matches the ten push_backs below.
  catalogue.reserve(10);
  catalogue.push_back(tools::NavigateTool(server));
  catalogue.push_back(tools::InteractTool(server));
  catalogue.push_back(tools::ExtractTool(server));
  catalogue.push_back(tools::ScreenshotTool(server));
  catalogue.push_back(tools::ManageTabsTool(server));
  catalogue.push_back(tools::IframeTool(server));
  catalogue.push_back(tools::FileUploadTool(server));
  catalogue.push_back(tools::FileDownloadTool(server));
  catalogue.push_back(tools::ConsoleLogsTool(server));
  catalogue.push_back(tools::ConsoleCommandTool(server));
  return catalogue;
}

Status RequireArgumentsObject(const json& arguments) {
  // Absent arguments arrive as JSON null and are rejected here too.
  if (!arguments.is_object()) return Fail("invalid arguments format");
  return {};
}

std::string ReadTabParam(const VelvaneServer& server, const json& params) {
  std::string current;
  {
    std::lock_guard lock(server.mu);
    // The copy is taken under the lock, and the lock is released before the member is parsed; the
    // copy is then moved in as the default.
    current = server.currentTab;
  }
  return getStringParam(params, "tab", std::move(current));
}

void RecordOpenedTab(VelvaneServer& server, const std::string& tabID) {
  std::lock_guard lock(server.mu);
  server.currentTab = tabID;
  server.tabHistory.push_back(tabID);
}

void RecordClosedTab(VelvaneServer& server, const std::string& tabID) {
  std::lock_guard lock(server.mu);
  auto& history = server.tabHistory;
  // Only the first match is removed, because RecordOpenedTab may list an ID twice: history [a,b,a]
  // with current a, closing a leaves [b,a] and a stays current.
  auto first = std::find(history.begin(), history.end(), tabID);
  if (first != history.end()) history.erase(first);
  if (server.currentTab == tabID) {
    server.currentTab = history.empty() ? std::string() : history.back();
  }
}

void RecordSwitchedTab(VelvaneServer& server, const std::string& tabID) {
  std::lock_guard lock(server.mu);
  server.currentTab = tabID;
  auto& history = server.tabHistory;
  // Switching to a known tab leaves the history order unchanged.
  if (std::find(history.begin(), history.end(), tabID) == history.end()) {
    history.push_back(tabID);
  }
}

void RecordScreenshot(VelvaneServer& server, const std::string& path) {
  std::lock_guard lock(server.mu);
  server.screenshots.push_back(path);
}

void SetIframeMode(VelvaneServer& server, bool entered) {
  std::lock_guard lock(server.mu);
  server.iframeMode = entered;
}

SessionSnapshot Snapshot(const VelvaneServer& server) {
  std::lock_guard lock(server.mu);
  // All four fields are copied under one lock holding, so they agree with each other.
  return SessionSnapshot{server.currentTab, server.tabHistory, server.iframeMode,
                         server.screenshots};
}

}  // namespace velvane
