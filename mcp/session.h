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

}  // namespace velvane
