/*
 * Implements a scripted CommandService. Execute records each call, then answers by action under
 * one mutex. "slow" calls park on the condition variable until ReleaseSlow or Shutdown sets a flag
 * they wait for. WaitForSlow lets a test block until a given number of slow calls are parked.
 */
#include "tests/support/fake_service.h"

#include <stdexcept>

namespace velvane::testing {

daemon::CommandResult FakeCommandService::Execute(const std::string& action, const Params& params) {
  std::unique_lock lock(mutex_);
  // Recorded before any check, so calls made after Shutdown, and ones that throw, still appear in
  // calls().
  calls_.emplace_back(action, params);
  if (shutDown_) return {false, nullptr, "the service is shut down"};
  if (action == "echo") return {true, nlohmann::json(params), ""};
  if (action == "none") return {true, nullptr, ""};
  if (action == "fail") {
    auto error = params.find("error");
    return {false, nullptr, error == params.end() ? "" : error->second};
  }
  if (action == "bad-utf8") return {true, std::string("caf\xC3 \xFF"), ""};
  if (action == "throw") throw std::runtime_error("scripted failure");
  if (action == "slow") {
    ++slowWaiting_;
    changed_.notify_all();
    // wait releases the mutex so other calls run meanwhile; released_ is never cleared, so after
    // ReleaseSlow any later "slow" call returns at once.
    changed_.wait(lock, [this] { return released_ || shutDown_; });
    --slowWaiting_;
    return {true, "slow done", ""};
  }
  return {false, nullptr, "unknown action: " + action};
}

nlohmann::json FakeCommandService::Status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeCommandService::Shutdown() {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
  changed_.notify_all();
}

void FakeCommandService::SetStatus(nlohmann::json status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

bool FakeCommandService::WaitForSlow(int count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return slowWaiting_ >= count; });
}

void FakeCommandService::ReleaseSlow() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::vector<std::pair<std::string, FakeCommandService::Params>> FakeCommandService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeCommandService::shutDown() const {
  std::lock_guard lock(mutex_);
  return shutDown_;
}

}  // namespace velvane::testing
