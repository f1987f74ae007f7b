// Fixtures for the browser service tests: one service (one real Chromium)
// for the whole binary, shut down by a global test environment so that no
// browser outlives it; a container in a temporary directory; and a page site
// on 127.0.0.1 (port 0) whose handlers the tests choose.
//
// Concurrency: SharedService is safe from any thread. A Site answers on its
// own threads; its routes are fixed before Start.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/browser_service.h"
#include "daemon/container.h"
#include "daemon/service.h"
#include "tests/support/temp_dir.h"

namespace velvane::daemon::browser_testing {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// The binary's one browser service and its container.
CommandService& SharedService();
const Container& SharedContainer();
// The host directory of the shared container.
std::string SharedContainerRoot();

// The service with a container of its own, for tests that end or break it.
struct OwnService {
  explicit OwnService(BrowserOptions options);
  ~OwnService();
  velvane::testing::TempDir dir;
  std::unique_ptr<Container> container;
  std::unique_ptr<CommandService> service;
};

BrowserOptions DefaultOptions();

// A page site on 127.0.0.1.
class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // A fixed page (text/html unless told otherwise).
  void Page(const std::string& path, std::string body, std::string type = "text/html");
  void Handle(const std::string& path, httplib::Server::Handler handler);
  void Start();
  std::string Url(const std::string& path) const;
  int port() const { return port_; }

  // A gate the handlers can wait at until the test opens it (or the site
  // stops), for requests that must stay unanswered for a while.
  void WaitAtGate();
  void OpenGate();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A 127.0.0.1 port with nothing listening on it.
int ClosedPort();

CommandResult Exec(CommandService& service, const std::string& action,
                   const std::map<std::string, std::string>& params = {});

// Opens a tab on the shared service and fails the test when it cannot.
std::string OpenTab(CommandService& service);

// PNG width and height from the IHDR chunk; {0, 0} when not a PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes);

// The chromium browsers this binary runs (its direct children).
std::vector<pid_t> BrowserPids();
// The browser that is not among `before`, waiting for it to start; -1 when
// none appears.
pid_t NewBrowserPid(const std::vector<pid_t>& before);

}  // namespace velvane::daemon::browser_testing
