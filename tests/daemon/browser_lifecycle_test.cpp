// The browser under the service: a browser that cannot start, one killed
// under a waiting command, a crashed page, and Shutdown, which leaves no
// process and no temporary profile behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "tests/cdp/process_probe.h"
#include "tests/daemon/browser_fixture.h"

namespace velvane::daemon::browser_testing {
namespace {

using nlohmann::json;

// Returns the profile directory a browser process was started with, read from its --user-data-dir
// flag; it returns an empty string when the flag is absent, which the shutdown test treats as
// fatal.
std::string ProfileOf(pid_t pid) {
  for (const std::string& arg : velvane::testing::CommandLine(pid)) {
    // 16 is the length of "--user-data-dir=", so "--user-data-dir=/tmp/p/x" yields "/tmp/p/x".
    if (arg.starts_with("--user-data-dir=")) return arg.substr(16);
  }
  return "";
}

TEST(BrowserLifecycleTest, BrowserThatCannotStartIsReportedAndRetried) {
  BrowserOptions options = DefaultOptions();
  options.browserPath = "/nonexistent/chromium";
  OwnService own(options);
  // Two attempts show that a failed launch is tried again on the next command and reported the
  // same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    CommandResult opened = own.service->Execute("open-tab", {});
    EXPECT_FALSE(opened.success);
    EXPECT_EQ(opened.error,
              "browser unavailable: cannot run /nonexistent/chromium: No such file or directory");
  }
  // Unknown actions are still refused by name while no browser can run.
  EXPECT_EQ(own.service->Execute("teleport", {}).error, "unknown action: teleport");
  json status = own.service->Status();
  EXPECT_EQ(status["tabs"], json::object());
  EXPECT_EQ(status["current_tab"], "");
}

TEST(BrowserLifecycleTest, KilledBrowserFailsTheWaitingCommandAndIsReplaced) {
  Site site;
  std::atomic<bool> marked{false};
  site.Page("/", "<!doctype html><title>x</title>");
  site.Handle("/mark", [&](const httplib::Request&, httplib::Response& res) {
    marked = true;
    res.set_content("", "text/plain");
  });
  site.Start();
  // Browser pids that exist before this service starts; NewBrowserPid is given them to find the
  // browser launched afterwards.
  auto before = BrowserPids();
  OwnService own(DefaultOptions());
  CommandService& service = *own.service;
  std::string tab = OpenTab(service);
  pid_t pid = NewBrowserPid(before);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(service.Execute("load-url", {{"tab", tab}, {"url", site.Url("/")}}).success);

  // The script hits /mark and then awaits a promise that never settles, so the command can only
  // end when the browser goes away or the timeout runs out.
  auto waiting = std::async(std::launch::async, [&] {
    return service.Execute("eval-js",
                           {{"tab", tab},
                            {"code", "await fetch('/mark'); await new Promise(() => {})"},
                            {"timeout", "600"}});
  });
  // The script has reached the site, so the command is waiting on the browser.
  for (int i = 0; i < 400 && !marked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(marked);
  // The kill happens only once the script has reached the site.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  CommandResult failed = waiting.get();
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "browser closed unexpectedly");
  EXPECT_TRUE(velvane::testing::GroupGone(pid));

  // Losing the browser drops every tab, the current tab and the history, so the old ID is
  // afterwards unknown.
  json status = service.Status();
  EXPECT_EQ(status["tabs"], json::object());
  EXPECT_EQ(status["current_tab"], "");
  EXPECT_EQ(status["tab_history"], json::array());
  EXPECT_EQ(service.Execute("get-source", {{"tab", tab}}).error, "no such tab: " + tab);

  // The next command starts a new browser; IDs go on from where they were.
  std::string fresh = OpenTab(service);
  // substr(1) drops the ID's one-character prefix; if the killed tab's number was 3, the new tab's
  // number must be 4.
  EXPECT_EQ(std::stoi(fresh.substr(1)), std::stoi(tab.substr(1)) + 1);
  // With no "tab" this runs on the current tab, the one just opened, and needs the new browser to
  // work.
  CommandResult sum = service.Execute("eval-js", {{"code", "1 + 1"}});
  EXPECT_TRUE(sum.success) << sum.error;
  EXPECT_EQ(sum.data, 2);
  pid_t replacement = NewBrowserPid(before);
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, pid);
}

// The shared service outlives this test, so the tab is closed at the end.
TEST(BrowserLifecycleTest, CrashedPageReportsItUntilNavigated) {
  CommandService& service = SharedService();
  std::string tab = OpenTab(service);
  CommandResult crash = service.Execute("load-url", {{"tab", tab}, {"url", "chrome://crash"}});
  EXPECT_FALSE(crash.success);
  struct Row {
    const char* action;
    std::map<std::string, std::string> params;
  };
  // Every row's action needs the page, and each must be refused with the same error while the tab
  // stays registered.
  const Row rows[] = {
      {"get-source", {}},
      {"eval-js", {{"code", "1"}}},
      {"get-element", {{"selector", "body"}}},
      {"screenshot", {{"output", "/crashed.png"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    // The rows are const, so the parameters are copied before the tab is added.
    auto params = row.params;
    params["tab"] = tab;
    CommandResult result = service.Execute(row.action, params);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "page crashed");
  }
  // Reading console logs still succeeds on a crashed tab.
  EXPECT_TRUE(service.Execute("console-logs", {{"tab", tab}}).success);
  // Navigating the crashed tab brings it back to a working page.
  CommandResult revived = service.Execute("load-url", {{"tab", tab}, {"url", "about:blank"}});
  EXPECT_TRUE(revived.success) << revived.error;
  EXPECT_EQ(service.Execute("eval-js", {{"tab", tab}, {"code", "1 + 1"}}).data, 2);
  service.Execute("close-tab", {{"tab", tab}});
}

TEST(BrowserLifecycleTest, ShutdownLeavesNoProcessAndNoProfile) {
  auto before = BrowserPids();
  OwnService own(DefaultOptions());
  std::string tab = OpenTab(*own.service);
  pid_t pid = NewBrowserPid(before);
  ASSERT_GT(pid, 0);
  std::string profile = ProfileOf(pid);
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(std::filesystem::is_directory(profile));

  own.service->Shutdown();
  EXPECT_TRUE(velvane::testing::GroupGone(pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
  // The profile's parent directory must be gone too, so it is expected to exist only for this
  // profile.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(profile).parent_path()));
  // After Shutdown, commands are refused instead of starting a new browser as they do after a
  // kill.
  CommandResult after = own.service->Execute("get-source", {{"tab", tab}});
  EXPECT_FALSE(after.success);
  EXPECT_EQ(after.error, "the browser service is shut down");
  EXPECT_EQ(own.service->Status()["tabs"], json::object());
}

}  // namespace
}  // namespace velvane::daemon::browser_testing
