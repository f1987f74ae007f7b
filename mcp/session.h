// The session record shared by every tool call of one velvane-mcp process,
// the argument readers, and the registration of the ten tools.
//
// Concurrency: `mu` is the session lock. Every read and update of
// currentTab, tabHistory, iframeMode and screenshots holds it, only briefly,
// and never across a daemon request. `client` is fixed at construction and
// safe to use from any thread without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "common/error.h"
#include "mcp/protocol/server.h"

namespace velvane {

struct VelvaneServer {
  std::unique_ptr<Client> client;
  std::string currentTab;
  std::vector<std::string> tabHistory;
  bool iframeMode = false;
  std::vector<std::string> screenshots;
  mutable std::mutex mu;  // the session lock
};

// Builds the record and its Client for "http://<host>:<port>". No I/O.
std::unique_ptr<VelvaneServer> NewVelvaneServer(const std::string& host, int64_t port);

// Typed reads of one member of a call's arguments, falling back to
// `defaultValue` when the member is absent or of another JSON type.
std::string getStringParam(const nlohmann::json& params, std::string_view key,
                           std::string defaultValue);
// Any JSON number, truncated toward zero; saturates outside the int64 range.
int64_t getIntParam(const nlohmann::json& params, std::string_view key, int64_t defaultValue);
bool getBoolParam(const nlohmann::json& params, std::string_view key, bool defaultValue);

// The ten tool records, in catalogue order, each bound to `server`.
std::vector<mcp::Tool> VelvaneTools(VelvaneServer& server);

// Conventions shared by the tool handlers.

inline constexpr std::string_view kNoTabMessage = "no tab available - navigate to a page first";

// Fails with "invalid arguments format" unless `arguments` is a JSON object.
[[nodiscard]] Status RequireArgumentsObject(const nlohmann::json& arguments);

// The call's "tab" member; when it is absent or not a string, the session's
// currentTab at this moment (read under the session lock).
std::string ReadTabParam(const VelvaneServer& server, const nlohmann::json& params);

// Session updates, each made under one holding of the session lock so no
// other call sees a half-made change.

// A tab opened by this session becomes current and is appended to the
// history, even when an equal ID is already listed.
void RecordOpenedTab(VelvaneServer& server, const std::string& tabID);
// Removes the first history entry equal to `tabID`; when `tabID` was current,
// the last remaining entry (or nothing) becomes current.
void RecordClosedTab(VelvaneServer& server, const std::string& tabID);
// `tabID` becomes current; it is appended to the history only when absent.
void RecordSwitchedTab(VelvaneServer& server, const std::string& tabID);
void RecordScreenshot(VelvaneServer& server, const std::string& path);
void SetIframeMode(VelvaneServer& server, bool entered);

// A consistent copy of the session fields, taken under the session lock.
struct SessionSnapshot {
  std::string currentTab;
  std::vector<std::string> tabHistory;
  bool iframeMode = false;
  std::vector<std::string> screenshots;
};
SessionSnapshot Snapshot(const VelvaneServer& server);

}  // namespace velvane
