// Tabs of the browser service: IDs, the current tab and the history, close
// semantics, tabs that pages open, and commands that run one at a time per
// tab while other tabs and the status go on.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/daemon/browser_fixture.h"

namespace velvane::daemon::browser_testing {
namespace {

using nlohmann::json;
using Params = std::map<std::string, std::string>;

int Number(const std::string& id) { return std::stoi(id.substr(1)); }

class BrowserTabsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    site_->Page("/",
                "<!doctype html><title>Opener</title><a href=\"/child\" target=\"_blank\">new</a>");
    site_->Page("/child", "<!doctype html><title>Child</title><p>child</p>");
    site_->Handle("/gate", [](const httplib::Request&, httplib::Response& res) {
      gateReached_ = true;
      site_->WaitAtGate();
      res.set_content("released", "text/plain");
    });
    site_->Start();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Every test starts with no tab open and closes what it opened.
  void SetUp() override { CloseAll(); }
  void TearDown() override { CloseAll(); }

  static void CloseAll() {
    json status = service().Status();
    for (const auto& [id, url] : status["tabs"].items())
      Exec(service(), "close-tab", {{"tab", id}});
  }

  static CommandService& service() { return SharedService(); }

  CommandResult Do(const std::string& tab, const std::string& action, Params params = {}) {
    if (!tab.empty()) params["tab"] = tab;
    return service().Execute(action, params);
  }

  // Waits for the status to satisfy `done` (events arrive asynchronously).
  json StatusWhen(const std::function<bool(const json&)>& done) {
    json status;
    for (int i = 0; i < 200; ++i) {
      status = service().Status();
      if (done(status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return status;
  }

  static Site* site_;
  static std::atomic<bool> gateReached_;
  int highest_ = 0;
};

Site* BrowserTabsTest::site_ = nullptr;
std::atomic<bool> BrowserTabsTest::gateReached_{false};

TEST_F(BrowserTabsTest, IdsCurrentTabAndHistory) {
  json empty = service().Status();
  EXPECT_EQ(empty["tabs"], json::object());
  EXPECT_EQ(empty["current_tab"], "");
  EXPECT_EQ(empty["tab_history"], json::array());
  EXPECT_EQ(Do("", "get-source").error, "no tab is open");

  std::string a = OpenTab(service());
  std::string b = OpenTab(service());
  std::string c = OpenTab(service());
  EXPECT_EQ(Number(b), Number(a) + 1);
  EXPECT_EQ(Number(c), Number(b) + 1);
  json status = service().Status();
  EXPECT_EQ(status["tabs"], json({{a, "about:blank"}, {b, "about:blank"}, {c, "about:blank"}}));
  EXPECT_EQ(status["current_tab"], c);
  EXPECT_EQ(status["tab_history"], json({a, b, c}));

  // Without "tab" a command acts on the current tab.
  ASSERT_TRUE(Do("", "load-url", {{"url", site_->Url("/child")}}).success);
  EXPECT_EQ(service().Status()["tabs"][c], site_->Url("/child"));
  EXPECT_EQ(service().Status()["tabs"][a], "about:blank");

  struct Row {
    const char* name;
    std::string close;
    std::string current;
    json history;
  };
  const Row rows[] = {
      {"closing another tab keeps the current one", a, c, json({b, c})},
      {"closing the current one makes the last of the history current", c, b, json({b})},
      {"closing the last leaves none", b, "", json::array()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandResult closed = Do(row.close, "close-tab");
    ASSERT_TRUE(closed.success) << closed.error;
    json after = service().Status();
    EXPECT_EQ(after["current_tab"], row.current);
    EXPECT_EQ(after["tab_history"], row.history);
    EXPECT_FALSE(after["tabs"].contains(row.close));
    EXPECT_EQ(Do(row.close, "get-source").error, "no such tab: " + row.close);
  }
  // IDs are never reused.
  EXPECT_EQ(Number(OpenTab(service())), Number(c) + 1);
}

TEST_F(BrowserTabsTest, RefusalsNameWhatIsWrong) {
  std::string tab = OpenTab(service());
  struct Row {
    const char* name;
    std::string action;
    Params params;
    std::string error;
  };
  const Row rows[] = {
      {"unknown action", "fly", {}, "unknown action: fly"},
      {"unknown tab", "get-source", {{"tab", "t999999"}}, "no such tab: t999999"},
      {"unknown tab for close", "close-tab", {{"tab", "nope"}}, "no such tab: nope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandResult result = service().Execute(row.action, row.params);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, row.error);
  }
  EXPECT_TRUE(service().Status()["tabs"].contains(tab));
}

TEST_F(BrowserTabsTest, TabsOpenedByPagesAreAdopted) {
  std::string opener = OpenTab(service());
  highest_ = Number(opener);
  ASSERT_TRUE(Do(opener, "load-url", {{"url", site_->Url("/")}}).success);

  struct Row {
    const char* name;
    const char* code;
  };
  const Row rows[] = {
      {"window.open", "window.open('/child'); 1"},
      {"target=_blank link", "document.querySelector('a').click(); 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json before = service().Status();
    ASSERT_TRUE(Do(opener, "eval-js", {{"code", row.code}}).success);
    json status =
        StatusWhen([&](const json& s) { return s["tabs"].size() > before["tabs"].size(); });
    std::string child = status["tab_history"].back();
    EXPECT_FALSE(before["tabs"].contains(child)) << status;
    EXPECT_EQ(status["tabs"].size(), before["tabs"].size() + 1) << status;
    EXPECT_EQ(status["current_tab"], opener);
    // The next ID: one above every ID issued so far.
    EXPECT_EQ(Number(child), highest_ + 1) << status;
    highest_ = Number(child);
    // The page is still loading when it is adopted.
    CommandResult title;
    for (int i = 0; i < 100; ++i) {
      title =
          Do(child, "eval-js", {{"code", "document.readyState === 'complete' && document.title"}});
      if (title.data == "Child") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(title.data, "Child") << title.error;
    EXPECT_EQ(service().Status()["tabs"][child], site_->Url("/child"));
    // The opener, whose window the new tab may share, still renders.
    EXPECT_EQ(Do(opener, "eval-js", {{"code", "document.visibilityState"}}).data, "visible");

    // A page that closes itself is closed as close-tab would.
    ASSERT_TRUE(Do(child, "eval-js", {{"code", "window.close(); 1"}}).success);
    status = StatusWhen([&](const json& s) { return !s["tabs"].contains(child); });
    EXPECT_FALSE(status["tabs"].contains(child));
    EXPECT_EQ(status["tab_history"].back(), opener);
  }
}

TEST_F(BrowserTabsTest, CommandsOnOneTabRunInArrivalOrderOthersGoOn) {
  std::string slowTab = OpenTab(service());
  std::string otherTab = OpenTab(service());
  ASSERT_TRUE(Do(slowTab, "load-url", {{"url", site_->Url("/")}}).success);
  gateReached_ = false;

  auto first = std::async(std::launch::async, [&] {
    return Do(slowTab, "eval-js",
              {{"code",
                "window.order = []; const t = await (await fetch('/gate')).text();"
                " window.order.push(1); t"}});
  });
  for (int i = 0; i < 400 && !gateReached_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(gateReached_);
  auto second = std::async(std::launch::async, [&] {
    return Do(slowTab, "eval-js", {{"code", "window.order.push(2); window.order"}});
  });

  // While the first command waits: the status answers, another tab works,
  // and the second command of the slow tab waits its turn.
  json status = service().Status();
  EXPECT_TRUE(status["tabs"].contains(slowTab));
  CommandResult other = Do(otherTab, "eval-js", {{"code", "1 + 1"}});
  EXPECT_EQ(other.data, 2);
  // Time for a second command that does not wait its turn to run first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  site_->OpenGate();
  EXPECT_EQ(first.get().data, "released");
  EXPECT_EQ(second.get().data, json({1, 2}));
}

}  // namespace
}  // namespace velvane::daemon::browser_testing
