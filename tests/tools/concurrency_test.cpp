// Tool calls run concurrently: the session lock must keep currentTab and
// tabHistory consistent, and must never be held across a daemon request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

using namespace std::chrono_literals;

class ConcurrencyTest : public ToolTest {};

// A snapshot with no current tab passes; otherwise the current tab must appear in tabHistory, the
// invariant the session lock has to keep.
bool CurrentIsListed(const SessionSnapshot& session) {
  if (session.currentTab.empty()) return true;
  const auto& history = session.tabHistory;
  return std::find(history.begin(), history.end(), session.currentTab) != history.end();
}

TEST_F(ConcurrencyTest, NavigatesWithoutTabEachOpenTheirOwn) {
  std::mutex mu;
  std::condition_variable bothAsked;
  int asked = 0;
  int issued = 0;
  // Each open is held until both calls have asked, so both surely resolved
  // their tab as "" before either recorded one. A handler that held the
  // session lock across the request would never let the second call ask.
  daemon_.OnCommand("open-tab", [&](const fake::RecordedRequest&) {
    std::unique_lock lock(mu);
    ++asked;
    bothAsked.notify_all();
    // The 10 s cap keeps a serialising implementation from hanging the test; the checks on asked
    // and on the history below then catch it.
    bothAsked.wait_for(lock, 10s, [&] { return asked >= 2; });
    // issued is bumped under mu, so the two opens get t1 and t2 in whichever order the handlers
    // run, which is why the results are sorted below.
    return fake::Ok("t" + std::to_string(++issued));
  });
  daemon_.OnCommand("load-url", fake::Ok());

  std::optional<Result<std::string>> first, second;
  std::thread a([&] { first = Call("web_navigate", {{"url", "http://a.test/"}}); });
  std::thread b([&] { second = Call("web_navigate", {{"url", "http://b.test/"}}); });
  a.join();
  b.join();

  // first && *first requires that the thread set the optional and that its Result holds a value.
  ASSERT_TRUE(first && *first) << ErrorOf(*first);
  ASSERT_TRUE(second && *second) << ErrorOf(*second);
  EXPECT_EQ(asked, 2);
  SessionSnapshot session = Session();
  Strings history = session.tabHistory;
  std::sort(history.begin(), history.end());
  EXPECT_EQ(history, (Strings{"t1", "t2"}));
  EXPECT_TRUE(session.currentTab == "t1" || session.currentTab == "t2") << session.currentTab;
  Strings loadedIn;
  // Each navigation must load in the tab it opened itself, so the load-url tab params are t1 and
  // t2, never one tab twice.
  for (const auto& command : daemon_.Commands()) {
    if (command.action() == "load-url") loadedIn.push_back(command.params()["tab"]);
  }
  std::sort(loadedIn.begin(), loadedIn.end());
  EXPECT_EQ(loadedIn, (Strings{"t1", "t2"}));
}

TEST_F(ConcurrencyTest, SlowRequestDoesNotBlockOtherCalls) {
  std::mutex mu;
  std::condition_variable released;
  bool release = false;
  daemon_.OnCommand("get-source", [&](const fake::RecordedRequest&) {
    std::unique_lock lock(mu);
    // The handler keeps web_extract waiting on the daemon until the main thread sets release, for
    // at most 10 s.
    released.wait_for(lock, 10s, [&] { return release; });
    return fake::Ok("<html></html>");
  });
  SetSession("t1", {"t1"});

  std::optional<Result<std::string>> slow;
  std::thread waiting([&] { slow = Call("web_extract", {{"type", "source"}}); });
  // These touch the session lock while the slow call waits on the daemon.
  EXPECT_EQ(TextOf(Call("web_manage_tabs", {{"action", "switch"}, {"tab", "t2"}})),
            "Switched to tab: t2");
  // An explicit empty tab overrides the current one, so this call fails without reaching the
  // daemon.
  EXPECT_EQ(ErrorOf(Call("web_screenshot", {{"output", "a.png"}, {"tab", ""}})),
            "no tab available - navigate to a page first");
  {
    // release is set under mu so the handler's predicate cannot miss it between its check and its
    // wait.
    std::lock_guard lock(mu);
    release = true;
  }
  released.notify_all();
  waiting.join();
  EXPECT_EQ(TextOf(*slow), "Extracted source data: <html></html>");
}

TEST_F(ConcurrencyTest, ManyTabCallsKeepCurrentTabListed) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 40;
  std::atomic<int> nextID{0};
  daemon_.OnCommand("open-tab", [&](const fake::RecordedRequest&) {
    // fetch_add hands out distinct ids t1, t2, ... across concurrent opens.
    return fake::Ok("t" + std::to_string(nextID.fetch_add(1) + 1));
  });
  daemon_.OnCommand("close-tab", fake::Ok());
  daemon_.OnCommand("load-url", fake::Ok());

  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::thread checker([&] {
    // The checker samples the session for the whole run and counts every snapshot that breaks
    // CurrentIsListed.
    while (!done.load()) {
      if (!CurrentIsListed(Session())) violations.fetch_add(1);
      std::this_thread::yield();
    }
  });

  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        Result<std::string> result;
        // (t + i) % 5 spreads the five call kinds so threads run different kinds at once; for
        // example t = 2, i = 1 gives 3, a switch.
        switch ((t + i) % 5) {
          case 0:
            result = Call("web_manage_tabs", {{"action", "open"}});
            break;
          case 1:
            result = Call("web_navigate", {{"url", "http://a.test/"}, {"tab", ""}});
            break;
          case 2: {
            // Close something that exists, the current tab, or a stranger.
            SessionSnapshot session = Session();
            // t * 7 + i names a tab that may not exist, e.g. t = 1, i = 4 gives t11; when i % 3 is
            // 0 the current tab is closed instead, and when it is 1 the first listed tab.
            std::string victim = "t" + std::to_string(t * 7 + i);
            if (i % 3 == 0 && !session.currentTab.empty()) victim = session.currentTab;
            if (i % 3 == 1 && !session.tabHistory.empty()) victim = session.tabHistory.front();
            result = Call("web_manage_tabs", {{"action", "close"}, {"tab", victim}});
            break;
          }
          case 3:
            result = Call("web_manage_tabs",
                          {{"action", "switch"}, {"tab", "t" + std::to_string((t * 13 + i) % 50)}});
            break;
          default:
            result =
                Call("web_manage_tabs", {{"action", "close"}, {"tab", "t" + std::to_string(i)}});
            break;
        }
        // Every call must succeed, including closes and switches that name tabs never opened.
        if (!result) failures.fetch_add(1);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // done is set only after every worker has joined, so the checker covers the whole run; the final
  // check runs with nothing else in flight.
  done.store(true);
  checker.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(CurrentIsListed(Session()));
}

}  // namespace
}  // namespace velvane::tools_test
