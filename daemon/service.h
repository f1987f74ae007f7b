// The seam between the daemon's HTTP surface and whatever carries out its
// commands (the browser in production, fakes in tests).
//
// Concurrency: Execute and Status are called from many HTTP worker threads at
// once; implementations synchronise themselves. Commands on one tab run one
// at a time; different tabs and Status never wait for each other.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace velvane::daemon {

struct CommandResult {
  bool success = false;
  nlohmann::json data;  // null: left out of the reply
  std::string error;    // one line, set when !success
};

class CommandService {
 public:
  virtual ~CommandService() = default;
  // Carries out one /command action. Never throws; unknown actions fail with
  // "unknown action: X".
  virtual CommandResult Execute(const std::string& action,
                                const std::map<std::string, std::string>& params) = 0;
  // The /status data: {"tabs":{ID:URL},"current_tab":ID or "","tab_history":[ID...]}.
  virtual nlohmann::json Status() = 0;
  // Stops everything the service owns (the browser, temporary profile).
  // Called once at shutdown; later calls to Execute fail.
  virtual void Shutdown() = 0;
};

}  // namespace velvane::daemon
