// The browser child process: launch, the command line, failed launches that
// explain themselves, and the two ways it ends (Close, or killed under us),
// each leaving no process and no temporary profile behind.
#include "cdp/browser_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tests/cdp/process_probe.h"
#include "tests/support/temp_dir.h"

namespace velvane::cdp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tests using `Chromium()` need a browser installed at exactly this path.
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Only the executable is set; every other field keeps its default.
BrowserConfig Chromium() {
  BrowserConfig config;
  config.executable = kChromium;
  return config;
}

// Matches whole arguments only, so "--window-size=1280,800" must equal an entire element.
bool Contains(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// Table-driven: each row names arguments that must appear and arguments that must not.
TEST(BrowserArgumentsTest, FollowsTheConfiguration) {
  struct Row {
    const char* name;
    BrowserConfig config;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The default row expects headless mode at 1280x800. The headful row expects its own 800x600
  // size and neither headless nor the default size.
  const Row rows[] = {
      {"headless default",
       {.executable = "x"},
       {"--headless", "--remote-debugging-pipe", "--window-size=1280,800", "--user-data-dir=/p",
        "--hide-scrollbars", "about:blank"},
       {}},
      {"headful with its own size",
       {.executable = "x", .windowWidth = 800, .windowHeight = 600, .headful = true},
       {"--window-size=800,600"},
       {"--headless", "--window-size=1280,800"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "/p" is the profile directory, which must come back as "--user-data-dir=/p".
    auto args = BrowserArguments(row.config, "/p");
    for (const auto& arg : row.present) EXPECT_TRUE(Contains(args, arg)) << arg;
    for (const auto& arg : row.absent) EXPECT_FALSE(Contains(args, arg)) << arg;
    // `--no-sandbox` must be present exactly when the test runs as root, in both rows.
    EXPECT_EQ(Contains(args, "--no-sandbox"), ::geteuid() == 0);
    // "about:blank" must be the last argument whatever the configuration.
    EXPECT_EQ(args.back(), "about:blank");
  }
}

// Each way a launch can fail must yield an error whose message starts with a fixed, explanatory
// prefix.
TEST(BrowserProcessTest, LaunchFailuresExplainThemselves) {
  velvane::testing::TempDir dir;
  // Writes an executable shell script into the temporary directory and returns its path, to stand
  // in for a browser.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir / name;
    velvane::testing::WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  struct Row {
    const char* name;
    std::string executable;
    std::string expectedPrefix;
  };
  // Four rows: an empty executable; a path that does not exist; a script that writes to stderr and
  // exits with status 3; and a script that sleeps past the start-up limit.
  const Row rows[] = {
      {"no executable", "", "no browser executable found"},
      {"missing file", "/nonexistent/chromium",
       "cannot run /nonexistent/chromium: No such file or directory"},
      {"exits at once", script("dies", "echo 'fatal: Missing X server' >&2; exit 3"),
       "browser exited during start-up (exit status 3): fatal: Missing X server"},
      {"never answers", script("mute", "exec sleep 30"), "browser did not answer within 300 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto launched =
        BrowserProcess::Launch({.executable = row.executable, .startupTimeout = milliseconds(300)});
    ASSERT_FALSE(launched);
    // A prefix match lets the message carry further detail after the expected text.
    EXPECT_TRUE(launched.error().message().starts_with(row.expectedPrefix))
        << launched.error().message();
  }
  // The silent one was killed, not left sleeping.
  EXPECT_TRUE(velvane::testing::ChildrenRunning(::getpid(), "/sleep").empty());
}

TEST(BrowserProcessTest, CloseLeavesNoProcessAndNoProfile) {
  auto launched = BrowserProcess::Launch(Chromium());
  ASSERT_TRUE(launched) << launched.error().message();
  auto& browser = *launched;
  pid_t pid = browser->pid();
  std::string profile = browser->profileDir();
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  // A `Browser.getVersion` round trip proves the pipe works; the product string must contain
  // "Chrome/".
  auto version = browser->root().Send("Browser.getVersion");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_NE(StringAt(*version, "product").find("Chrome/"), std::string::npos);
  // Before `Close`, the browser's process group still has live members.
  EXPECT_FALSE(velvane::testing::LiveGroupMembers(pid).empty());

  // After `Close`: the process group is gone, the profile directory is removed, no chromium child
  // remains, and further calls fail.
  browser->Close();
  EXPECT_TRUE(velvane::testing::GroupGone(pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(velvane::testing::ChildrenRunning(::getpid(), "chromium").empty());
  auto after = browser->root().Send("Browser.getVersion");
  EXPECT_FALSE(after);
}

TEST(BrowserProcessTest, KilledBrowserFailsCallsAtOnceAndIsReaped) {
  auto launched = BrowserProcess::Launch(Chromium());
  ASSERT_TRUE(launched) << launched.error().message();
  auto& browser = *launched;
  std::mutex mu;
  std::condition_variable cv;
  std::string told;
  // The exit listener may run on another thread, so it records the reason under the mutex and
  // wakes the waiting test.
  browser->SetExitListener([&](const std::string& reason) {
    std::lock_guard lock(mu);
    told = reason;
    cv.notify_all();
  });

  // A call the browser would never answer: a promise that never settles.
  auto targets = browser->root().Send("Target.getTargets").value();
  std::string page;
  // Keeps the id of the last target whose type is "page".
  for (const auto& info : targets["targetInfos"]) {
    if (StringAt(info, "type") == "page") page = StringAt(info, "targetId");
  }
  ASSERT_FALSE(page.empty());
  // "flatten" lets the returned session id be used on the same connection through `Session`.
  auto attached =
      browser->root().Send("Target.attachToTarget", {{"targetId", page}, {"flatten", true}});
  ASSERT_TRUE(attached);
  Session session(browser->connection(), StringAt(*attached, "sessionId"));
  std::optional<Result<Json>> pending;
  // A 120 s deadline, longer than the 30 s wait below, so the failure must come from the kill and
  // not from the deadline.
  session.Post("Runtime.evaluate",
               {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, seconds(120),
               [&](Result<Json> r) {
                 std::lock_guard lock(mu);
                 pending = std::move(r);
                 cv.notify_all();
               });

  pid_t pid = browser->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  {
    std::unique_lock lock(mu);
    // Waits for both the pending call's failure and the listener's reason before checking either.
    ASSERT_TRUE(cv.wait_for(lock, seconds(30), [&] { return pending && !told.empty(); }));
  }
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().message(), "browser closed unexpectedly");
  EXPECT_EQ(told, "browser closed unexpectedly");
  // Reaped before the listener heard of it: no zombie, no helper left.
  EXPECT_TRUE(velvane::testing::GroupGone(pid));
  velvane::testing::ProcStat stat;
  // Reading the dead pid's stat must fail, which means it was reaped and not left behind as a
  // zombie.
  EXPECT_FALSE(velvane::testing::ReadProcStat(pid, stat));
  // Calls made after the death fail at once with the same reason as the pending one.
  auto later = session.Send("Runtime.evaluate", {{"expression", "1"}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "browser closed unexpectedly");
}

}  // namespace
}  // namespace velvane::cdp
