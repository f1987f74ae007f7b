// A CommandService for tests of the daemon's HTTP surface: no browser, a few
// scripted actions, and a record of what it was asked.
//
// Actions: "echo" answers with its params as data; "none" succeeds without
// data; "fail" refuses with params["error"]; "bad-utf8" answers with text
// that is not valid UTF-8; "throw" throws; "slow" waits until ReleaseSlow;
// anything else fails with "unknown action: X".
//
// Concurrency: every method is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/service.h"

namespace velvane::testing {

class FakeCommandService : public daemon::CommandService {
 public:
  using Params = std::map<std::string, std::string>;

  daemon::CommandResult Execute(const std::string& action, const Params& params) override;
  nlohmann::json Status() override;
  void Shutdown() override;

  void SetStatus(nlohmann::json status);
  // Waits until `count` "slow" commands are waiting; false at the deadline.
  bool WaitForSlow(int count, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void ReleaseSlow();

  std::vector<std::pair<std::string, Params>> calls() const;
  bool shutDown() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Params>> calls_;
  nlohmann::json status_ = {{"tabs", nlohmann::json::object()},
                            {"current_tab", ""},
                            {"tab_history", nlohmann::json::array()}};
  int slowWaiting_ = 0;
  bool released_ = false;
  bool shutDown_ = false;
};

}  // namespace velvane::testing
