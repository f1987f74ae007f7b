// web_manage_tabs: argument tests, how each action moves currentTab and
// tabHistory, what the daemon receives, and the listing form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mcp/tools/tools.h"
#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

// Empty subclass that names these tests; each test gets ToolTest's fake daemon, server session and
// tool handlers.
class ManageTabsTest : public ToolTest {};

// Every malformed argument set must fail before any request is made. The rows show that action
// must be a non-empty string matched case-sensitively ("List" is rejected), and that close and
// switch need a non-empty string tab.
TEST_F(ManageTabsTest, ArgumentTestsSendNothing) {
  const struct {
    const char* name;
    json arguments;
    const char* error;
  } rows[] = {
      {"no action", {{"tab", "A"}}, "action parameter is required"},
      {"action as number", {{"action", 3}}, "action parameter is required"},
      {"empty action", {{"action", ""}}, "action parameter is required"},
      {"action with other case", {{"action", "List"}}, "unknown tab action: List"},
      {"unknown action with a tab",
       {{"action", "reload"}, {"tab", "A"}},
       "unknown tab action: reload"},
      {"close does not default to current",
       {{"action", "close"}},
       "tab parameter is required for close action"},
      {"close with empty tab",
       {{"action", "close"}, {"tab", ""}},
       "tab parameter is required for close action"},
      {"switch with number tab",
       {{"action", "switch"}, {"tab", 2}},
       "tab parameter is required for switch action"},
  };
  // Seeds current tab A with history {A}. This lets the last checks show that failures leave the
  // session untouched, and it gives close a current tab it could default to, which the "close does
  // not default to current" row rules out.
  SetSession("A", {"A"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // ErrorOf turns an unexpected success into a "<success: ...>" marker, so the comparison fails
    // instead of passing silently.
    EXPECT_EQ(ErrorOf(Call("web_manage_tabs", row.arguments)), row.error);
  }
  // Requests() records all traffic, not only commands, so even a status query from a failed call
  // would fail this check.
  EXPECT_TRUE(daemon_.Requests().empty());
  EXPECT_EQ(Session().currentTab, "A");
  EXPECT_EQ(Session().tabHistory, Strings{"A"});
}

// (history, current, action) -> (history, current, request sent).
TEST_F(ManageTabsTest, ActionsKeepCurrentTabAndHistoryConsistent) {
  // Each row seeds the session, scripts at most one daemon reply, then checks the command sent,
  // the text or error returned, and the resulting tabHistory and currentTab.
  const struct {
    const char* name;
    Strings history;
    std::string current;
    json arguments;
    fake::ScriptedReply reply;  // for the request the action sends, if any
    const char* sentAction;     // nullptr: no request
    // Sent params are strings. A numeric timeout is truncated (2.9 sends "2"), a zero timeout is
    // left out, and a string timeout such as "10" falls back to "5".
    Params sentParams;
    // Close removes only the first matching entry: {A,B,A} closing A gives {B,A}. Open always
    // appends, even an id already listed. Switch appends only an unlisted id.
    Strings historyAfter;
    // Closing the current tab moves current to the last history entry: {A,B,C} closing C leaves
    // {A,B} and current B. This also applies when current was never listed (Z to B). An emptied
    // history leaves current "".
    std::string currentAfter;
    // Failures nest the daemon text under two prefixes, e.g. "failed to open new tab: failed to
    // open tab: no browser".
    std::string answer;  // text, or the error when the call fails
  } rows[] = {
      {"open from empty",
       {},
       "",
       {{"action", "open"}},
       fake::Ok("t1"),
       "open-tab",
       {{"timeout", "5"}},
       {"t1"},
       "t1",
       "Opened new tab: t1"},
      {"open twice appends",
       {"X"},
       "X",
       {{"action", "open"}, {"timeout", 2.9}},
       fake::Ok("Y"),
       "open-tab",
       {{"timeout", "2"}},
       {"X", "Y"},
       "Y",
       "Opened new tab: Y"},
      {"open of a listed id appends again",
       {"A", "B"},
       "B",
       {{"action", "open"}, {"tab", "ignored"}},
       fake::Ok("A"),
       "open-tab",
       {{"timeout", "5"}},
       {"A", "B", "A"},
       "A",
       "Opened new tab: A"},
      {"open refused",
       {"A"},
       "A",
       {{"action", "open"}},
       fake::Refuse("no browser"),
       "open-tab",
       {{"timeout", "5"}},
       {"A"},
       "A",
       "failed to open new tab: failed to open tab: no browser"},
      {"close current falls back to last",
       {"A", "B", "C"},
       "C",
       {{"action", "close"}, {"tab", "C"}},
       fake::Ok(),
       "close-tab",
       {{"tab", "C"}, {"timeout", "5"}},
       {"A", "B"},
       "B",
       "Closed tab: C"},
      {"close other keeps current",
       {"A", "B", "C"},
       "C",
       {{"action", "close"}, {"tab", "B"}, {"timeout", "10"}},
       fake::Ok(),
       "close-tab",
       {{"tab", "B"}, {"timeout", "5"}},
       {"A", "C"},
       "C",
       "Closed tab: B"},
      {"close the only tab",
       {"A"},
       "A",
       {{"action", "close"}, {"tab", "A"}},
       fake::Ok(),
       "close-tab",
       {{"tab", "A"}, {"timeout", "5"}},
       {},
       "",
       "Closed tab: A"},
      {"close removes the first of duplicates",
       {"A", "B", "A"},
       "A",
       {{"action", "close"}, {"tab", "A"}},
       fake::Ok(),
       "close-tab",
       {{"tab", "A"}, {"timeout", "5"}},
       {"B", "A"},
       "A",
       "Closed tab: A"},
      {"close unlisted current moves to last",
       {"A", "B"},
       "Z",
       {{"action", "close"}, {"tab", "Z"}, {"timeout", 0}},
       fake::Ok(),
       "close-tab",
       {{"tab", "Z"}},
       {"A", "B"},
       "B",
       "Closed tab: Z"},
      {"close unlisted other changes nothing",
       {"A", "B"},
       "A",
       {{"action", "close"}, {"tab", "Z"}},
       fake::Ok(),
       "close-tab",
       {{"tab", "Z"}, {"timeout", "5"}},
       {"A", "B"},
       "A",
       "Closed tab: Z"},
      {"close refused",
       {"A", "B"},
       "B",
       {{"action", "close"}, {"tab", "B"}},
       fake::Refuse("no such tab: B"),
       "close-tab",
       {{"tab", "B"}, {"timeout", "5"}},
       {"A", "B"},
       "B",
       "failed to close tab: failed to close tab: no such tab: B"},
      {"switch to unknown appends",
       {"A"},
       "A",
       {{"action", "switch"}, {"tab", "X"}},
       fake::Ok(),
       nullptr,
       {},
       {"A", "X"},
       "X",
       "Switched to tab: X"},
      {"switch to listed keeps its place",
       {"A", "B"},
       "B",
       {{"action", "switch"}, {"tab", "A"}},
       fake::Ok(),
       nullptr,
       {},
       {"A", "B"},
       "A",
       "Switched to tab: A"},
      {"switch from nothing",
       {},
       "",
       {{"action", "switch"}, {"tab", "Q"}},
       fake::Ok(),
       nullptr,
       {},
       {"Q"},
       "Q",
       "Switched to tab: Q"},
      {"list leaves session alone",
       {"A"},
       "A",
       {{"action", "list"}},
       fake::Ok({{"tabs", {{"B", "about:blank"}}}, {"current_tab", "B"}, {"tab_history", {"B"}}}),
       nullptr,
       {},
       {"A"},
       "A",
       "Found 1 tabs: [{B about:blank true 0}]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture persists across rows, so each row reseeds the session and clears recorded
    // requests before its call.
    SetSession(row.current, row.history);
    daemon_.ClearRequests();
    // Switch rows script no command reply, so any command they sent would still be recorded and
    // fail the empty check below.
    if (row.sentAction != nullptr) daemon_.OnCommand(row.sentAction, row.reply);
    // List reads GET /status rather than sending a command. In the list row the status reports
    // current B, yet the session must stay at A.
    if (row.arguments.value("action", "") == "list") daemon_.On("GET", "/status", row.reply);

    auto result = Call("web_manage_tabs", row.arguments);

    // A single expected string covers both outcomes: the success text, or the error message when
    // the call fails.
    EXPECT_EQ(result ? *result : result.error().message(), row.answer);
    if (!result) {
      // Every failing row must keep the underlying daemon error as the cause.
      EXPECT_NE(result.error().cause(), nullptr);
    }
    auto commands = daemon_.Commands();
    if (row.sentAction == nullptr) {
      EXPECT_TRUE(commands.empty());
    } else {
      // ASSERT stops the row before commands[0] is read when the count is wrong.
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0].action(), row.sentAction);
      EXPECT_EQ(commands[0].params(), row.sentParams);
    }
    // These checks also run for refused open and close, which must leave history and current
    // exactly as seeded.
    EXPECT_EQ(Session().tabHistory, row.historyAfter);
    EXPECT_EQ(Session().currentTab, row.currentAfter);
  }
}

// FormatTabList prints each tab as {id url flag number}, space-separated inside brackets and
// unquoted. Spaces or angle brackets in a field appear verbatim, and an empty list prints "[]".
TEST(TabListFormTest, ListsFieldsBareInDeclaredOrder) {
  const struct {
    const char* name;
    std::vector<TabInfo> tabs;
    const char* text;
  } rows[] = {
      {"none", {}, "[]"},
      {"one", {{"t1", "https://a.test/x?y=1", false, 2}}, "[{t1 https://a.test/x?y=1 false 2}]"},
      {"two",
       {{"t1", "about:blank", true, 0}, {"t2", "about:blank", false, -1}},
       "[{t1 about:blank true 0} {t2 about:blank false -1}]"},
      {"odd text printed bare", {{"t 3", "<unknown>", false, -1}}, "[{t 3 <unknown> false -1}]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls the formatter directly, with no daemon or session involved.
    EXPECT_EQ(tools::FormatTabList(row.tabs), row.text);
  }
}

// The count prefix counts the tabs in the status reply. The list rows show the flag is true for
// current_tab, the number is 0 for a tab in tab_history and -1 for one absent from it.
TEST_F(ManageTabsTest, ListAnswersWithCountAndTabs) {
  const struct {
    const char* name;
    json data;
    std::vector<std::string> acceptable;  // the daemon's order is not fixed
  } rows[] = {
      {"no tabs", {{"tabs", json::object()}}, {"Found 0 tabs: []"}},
      {"one tab",
       {{"tabs", {{"t1", "about:blank"}}}, {"current_tab", "t1"}, {"tab_history", {"t1"}}},
       {"Found 1 tabs: [{t1 about:blank true 0}]"}},
      {"two tabs",
       {{"tabs", {{"t1", "about:blank"}, {"t2", "about:blank"}}},
        {"current_tab", "t1"},
        {"tab_history", {"t1"}}},
       {"Found 2 tabs: [{t1 about:blank true 0} {t2 about:blank false -1}]",
        "Found 2 tabs: [{t2 about:blank false -1} {t1 about:blank true 0}]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row scripts its own status reply before calling list.
    daemon_.On("GET", "/status", fake::Ok(row.data));
    const std::string text = TextOf(Call("web_manage_tabs", {{"action", "list"}}));
    // Passes when the text equals any accepted ordering, and streams the actual text on failure.
    EXPECT_NE(std::find(row.acceptable.begin(), row.acceptable.end(), text), row.acceptable.end())
        << text;
  }
  // No list call, across all rows, may send a command.
  EXPECT_TRUE(daemon_.Commands().empty());
}

// A refused status query is wrapped with the "failed to list tabs: " prefix, while the daemon
// error stays reachable as the cause with its own message.
TEST_F(ManageTabsTest, ListFailureKeepsCause) {
  daemon_.On("GET", "/status", fake::Refuse("browser unavailable"));
  auto result = Call("web_manage_tabs", {{"action", "list"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to list tabs: daemon returned error: browser unavailable");
  // ASSERT guards the cause dereference on the next line.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "daemon returned error: browser unavailable");
}

}  // namespace
}  // namespace velvane::tools_test
