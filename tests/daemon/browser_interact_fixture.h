// Real-Chromium fixtures for the interaction tests: one browser for the whole
// test binary (closed by a global test environment, so no process outlives
// the binary), a fresh tab per test, and loopback page servers.
//
// Concurrency: SharedBrowser is safe from any thread. A TestTab and a
// PageServer are owned by one test; the server answers on its own threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cdp/browser_process.h"
#include "cdp/session.h"
#include "common/error.h"

namespace velvane::daemon::testing {

// The binary's browser, launched on first use; nullptr when it cannot start
// (the reason is in LaunchError()).
cdp::BrowserProcess* SharedBrowser();
std::string LaunchError();

// A page target in a window of its own with Page and lifecycle events
// enabled (Runtime is left to the test, which may need to follow contexts
// first); closed on destruction.
class TestTab {
 public:
  TestTab();
  ~TestTab();
  TestTab(const TestTab&) = delete;
  TestTab& operator=(const TestTab&) = delete;

  bool ok() const { return static_cast<bool>(session_); }
  const cdp::Session& session() const { return session_; }
  const std::string& targetId() const { return targetId_; }
  cdp::Session root() const;

  // Navigates the top frame and waits for its load event.
  Status Navigate(const std::string& url,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Evaluates `expression` in the top document, by value.
  Result<cdp::Json> Eval(const std::string& expression);

 private:
  cdp::Session session_;
  std::string targetId_;
};

// Serves fixed pages and handlers on 127.0.0.1 (port 0). `host()` names the
// origin under which it is reached, so that two servers can stand for two
// sites: "127.0.0.1:<port>" and "localhost:<port>".
class PageServer {
 public:
  explicit PageServer(std::string hostName = "127.0.0.1");
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void Page(const std::string& path, std::string html,
            std::string contentType = "text/html; charset=utf-8");
  void Handle(const std::string& path,
              std::function<void(const httplib::Request&, httplib::Response&)> handler);
  std::string Url(const std::string& path) const;
  std::string Origin() const;
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::string hostName_;
  int port_ = 0;
  std::thread thread_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velvane::daemon::testing
