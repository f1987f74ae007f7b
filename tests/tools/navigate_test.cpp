// web_navigate: argument tests, opening a tab when none is resolved, what the
// daemon receives, error wrapping, and the optional screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

class NavigateTest : public ToolTest {};

// A missing, empty, null or number url fails before any tab is opened. That is why there are no
// requests and the history stays empty even without a current tab.
TEST_F(NavigateTest, MissingUrlSendsNothing) {
  const struct {
    const char* name;
    json arguments;
  } rows[] = {
      {"no url", json::object()},
      {"empty url", {{"url", ""}}},
      {"url as number", {{"url", 5}}},
      {"url null", {{"url", nullptr}, {"tab", "t1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorOf(Call("web_navigate", row.arguments)), "url parameter is required");
  }
  EXPECT_TRUE(daemon_.Requests().empty());
  EXPECT_TRUE(Session().tabHistory.empty());
}

// How the tab and the time-out resolve, and what that does to the session.
TEST_F(NavigateTest, ResolvesTabAndTimeout) {
  const struct {
    const char* name;
    std::string current;
    // The tab history before the call; the rows that open a tab append to it.
    Strings history;
    json extra;  // merged into {"url": ...}
    // Whether an open-tab command must come before load-url.
    bool opensTab;
    Params loadParams;
    // The tab named in the answer text, which is the tab the page was loaded into.
    const char* expectedTab;
    // Unlike the page tools, navigation treats an empty tab string like an absent one: it opens a
    // new tab and makes that tab current. A named tab is used only for the load and leaves the
    // session as it was.
    std::string currentAfter;
    // The new id is appended without a duplicate check: the last row starts with {"new"} and ends
    // with {"new", "new"}.
    Strings historyAfter;
  } rows[] = {
      {"no tab opens one",
       "",
       {},
       json::object(),
       true,
       {{"tab", "new"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "new",
       "new",
       {"new"}},
      {"empty tab opens one beside the current",
       "cur",
       {"cur"},
       {{"tab", ""}},
       true,
       {{"tab", "new"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "new",
       "new",
       {"cur", "new"}},
      {"current tab used",
       "cur",
       {"cur"},
       json::object(),
       false,
       {{"tab", "cur"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "cur",
       "cur",
       {"cur"}},
      {"number tab ignored",
       "cur",
       {"cur"},
       {{"tab", 3}},
       false,
       {{"tab", "cur"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "cur",
       "cur",
       {"cur"}},
      {"named tab leaves session alone",
       "cur",
       {"cur"},
       {{"tab", "other"}},
       false,
       {{"tab", "other"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "other",
       "cur",
       {"cur"}},
      {"fractional timeout truncates",
       "cur",
       {"cur"},
       {{"timeout", 2.9}},
       false,
       {{"tab", "cur"}, {"timeout", "2"}, {"url", "http://a.test/"}},
       "cur",
       "cur",
       {"cur"}},
      {"string timeout gives default",
       "cur",
       {"cur"},
       {{"timeout", "10"}},
       false,
       {{"tab", "cur"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "cur",
       "cur",
       {"cur"}},
      {"zero timeout sent as none",
       "cur",
       {"cur"},
       {{"timeout", 0}},
       false,
       {{"tab", "cur"}, {"url", "http://a.test/"}},
       "cur",
       "cur",
       {"cur"}},
      {"new id already listed is appended again",
       "",
       {"new"},
       json::object(),
       true,
       {{"tab", "new"}, {"timeout", "5"}, {"url", "http://a.test/"}},
       "new",
       "new",
       {"new", "new"}},
  };
  // open-tab replies with the data "new", which becomes the tab for the load, the current tab and
  // the history entry.
  daemon_.OnCommand("open-tab", fake::Ok("new"));
  // load-url replies with success and no data, so the answer text comes only from the url and the
  // resolved tab.
  daemon_.OnCommand("load-url", fake::Ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetSession(row.current, row.history);
    daemon_.ClearRequests();
    json arguments = {{"url", "http://a.test/"}};
    // update merges the row's keys into the url object. For example, {"timeout": 0} is added
    // beside url and then sent as no timeout param.
    arguments.update(row.extra);

    auto result = Call("web_navigate", arguments);

    EXPECT_EQ(TextOf(result),
              std::string("Successfully navigated to http://a.test/ in tab ") + row.expectedTab);
    auto commands = daemon_.Commands();
    // When a tab is opened, the load is the second command; otherwise it is the only one.
    ASSERT_EQ(commands.size(), row.opensTab ? 2u : 1u);
    if (row.opensTab) {
      EXPECT_EQ(commands[0].action(), "open-tab");
      // None of the rows that open a tab passes a timeout, so open-tab receives the default of 5.
      EXPECT_EQ(commands[0].params(), (Params{{"timeout", "5"}}));
    }
    EXPECT_EQ(commands.back().action(), "load-url");
    EXPECT_EQ(commands.back().params(), row.loadParams);
    EXPECT_EQ(Session().currentTab, row.currentAfter);
    EXPECT_EQ(Session().tabHistory, row.historyAfter);
  }
}

// The url is neither validated nor encoded: spaces, '#' and a trailing space reach the daemon and
// the answer as given.
TEST_F(NavigateTest, UrlTravelsUnchanged) {
  daemon_.OnCommand("load-url", fake::Ok());
  SetSession("t1", {"t1"});
  const std::string url = "not a url at all?&#x=1 ";
  EXPECT_EQ(TextOf(Call("web_navigate", {{"url", url}})),
            "Successfully navigated to " + url + " in tab t1");
  EXPECT_EQ(OnlyCommand().params()["url"], url);
}

// When open-tab fails, no load is attempted and the session keeps no tab or history entry. The
// error stacks "failed to create new tab: " over "failed to open tab: ".
TEST_F(NavigateTest, RefusedOpenFailsWithBothPrefixes) {
  daemon_.OnCommand("open-tab", fake::Refuse("no browser"));
  auto result = Call("web_navigate", {{"url", "http://a.test/"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create new tab: failed to open tab: no browser");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "failed to open tab: no browser");
  EXPECT_EQ(OnlyCommand().action(), "open-tab");
  EXPECT_EQ(Session().currentTab, "");
  EXPECT_TRUE(Session().tabHistory.empty());
}

// The tab was opened before the load failed, so the session must keep it:
// forgetting it would leave an orphan tab in the browser.
TEST_F(NavigateTest, FailedLoadKeepsTheOpenedTab) {
  daemon_.OnCommand("open-tab", fake::Ok("t7"));
  daemon_.OnCommand("load-url", fake::Refuse("net::ERR_NAME_NOT_RESOLVED"));
  auto result = Call("web_navigate", {{"url", "http://nowhere.test/"}});
  ASSERT_FALSE(result);
  // The tool prefix and the daemon-level prefix are identical, so "failed to load URL: " appears
  // twice.
  EXPECT_EQ(result.error().message(),
            "failed to load URL: failed to load URL: net::ERR_NAME_NOT_RESOLVED");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "failed to load URL: net::ERR_NAME_NOT_RESOLVED");
  EXPECT_EQ(Session().currentTab, "t7");
  EXPECT_EQ(Session().tabHistory, Strings{"t7"});
}

// A separate server with nothing listening means the load request cannot connect. That transport
// failure is reported as a load failure that keeps a cause.
TEST_F(NavigateTest, UnreachableDaemonFailsTheLoad) {
  auto server = NewVelvaneServer("127.0.0.1", 1);  // nothing listens on port 1
  {
    // currentTab is set while holding the server's mu. Because a tab is already set, no open-tab
    // is attempted, and the failing request is the load itself.
    std::lock_guard lock(server->mu);
    server->currentTab = "t1";
  }
  auto tools = VelvaneTools(*server);
  // The first registered tool is web_navigate, as CatalogueTest pins, and its handler is called
  // directly with the arguments.
  auto result = tools.front().handler({{"url", "http://a.test/"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("failed to load URL: ", 0), 0u)
      << result.error().message();
  EXPECT_NE(result.error().cause(), nullptr);
}

// The current wall-clock time in whole seconds since the epoch, used to bound the timestamp in the
// screenshot path.
int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(NavigateTest, ScreenshotPathCarriesTheUnixTime) {
  daemon_.OnCommand("load-url", fake::Ok());
  daemon_.OnCommand("screenshot", fake::Ok());
  SetSession("t1", {"t1"});

  // The call is bracketed by two readings, so the stamp in the path must lie between before and
  // after, inclusive, at one-second resolution.
  const int64_t before = UnixSeconds();
  auto result = Call("web_navigate", {{"url", "http://a.test/"}, {"screenshot", true}});
  const int64_t after = UnixSeconds();

  auto commands = daemon_.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].action(), "screenshot");
  Params params = commands[1].params();
  const std::string path = params["output"];
  std::smatch match;
  // The pattern captures digits with no leading zero between "/tmp/navigate-" and ".png".
  ASSERT_TRUE(std::regex_match(path, match, std::regex(R"(/tmp/navigate-([1-9][0-9]*)\.png)")))
      << path;
  const int64_t stamp = std::stoll(match[1].str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The screenshot is never full-page, and it reuses the navigation's timeout and tab.
  EXPECT_EQ(params,
            (Params{{"full-page", "false"}, {"output", path}, {"tab", "t1"}, {"timeout", "5"}}));
  EXPECT_EQ(TextOf(result),
            "Successfully navigated to http://a.test/ in tab t1 (screenshot "
            "saved to " +
                path + ")");
  // The generated path is recorded in the session's screenshot list, as web_screenshot does with
  // its output path.
  EXPECT_EQ(Session().screenshots, Strings{path});
}

// After navigate opens a tab, the screenshot targets that opened tab ("t3") and carries the
// navigation timeout 9 rather than the default.
TEST_F(NavigateTest, ScreenshotUsesTheOpenedTabAndTheTimeout) {
  daemon_.OnCommand("open-tab", fake::Ok("t3"));
  daemon_.OnCommand("load-url", fake::Ok());
  daemon_.OnCommand("screenshot", fake::Ok());
  ASSERT_TRUE(Call("web_navigate", {{"url", "u"}, {"screenshot", true}, {"timeout", 9}}));
  auto commands = daemon_.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].params()["tab"], "t3");
  EXPECT_EQ(commands[2].params()["timeout"], "9");
}

// A failed screenshot does not fail the navigation. The answer matches a call made without a
// screenshot, and nothing is recorded, whether the daemon refuses or returns 500.
TEST_F(NavigateTest, FailedScreenshotIsDropped) {
  const struct {
    const char* name;
    fake::ScriptedReply reply;
  } rows[] = {
      {"refused", fake::Refuse("disk full")},
      {"server error", fake::Json({{"oops", true}}, 500)},
  };
  daemon_.OnCommand("load-url", fake::Ok());
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.OnCommand("screenshot", row.reply);
    EXPECT_EQ(TextOf(Call("web_navigate", {{"url", "http://a.test/"}, {"screenshot", true}})),
              "Successfully navigated to http://a.test/ in tab t1");
  }
  EXPECT_TRUE(Session().screenshots.empty());
}

// Only a JSON true triggers the screenshot; the string "true" and the number 1 do not. In each of
// these rows load-url is the only command sent.
TEST_F(NavigateTest, OnlyLiteralTrueTakesAScreenshot) {
  const struct {
    const char* name;
    json flag;
  } rows[] = {{"string true", "true"}, {"number one", 1}, {"false", false}, {"null", nullptr}};
  daemon_.OnCommand("load-url", fake::Ok());
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.ClearRequests();
    EXPECT_EQ(TextOf(Call("web_navigate", {{"url", "x"}, {"screenshot", row.flag}})),
              "Successfully navigated to x in tab t1");
    EXPECT_EQ(OnlyCommand().action(), "load-url");
  }
}

}  // namespace
}  // namespace velvane::tools_test
