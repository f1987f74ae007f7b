// web_iframe: argument tests and the iframeMode flag, which follows every
// request that was made, whatever its outcome.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

class IframeTest : public ToolTest {};

// Each row sets the tab and the flag, makes one web_iframe call, then checks the answer, the
// command sent and the flag afterward. Rows with a reply show that the flag follows the requested
// action whether the daemon accepts, refuses or returns 500. Rows without a reply show that
// argument failures leave the flag untouched. The expected failures follow a fixed order: a
// missing action, then a missing tab, then the selector and the action name. "Enter" is rejected,
// so action names are matched case-sensitively.
TEST_F(IframeTest, FlagFollowsTheRequestMade) {
  const struct {
    const char* name;
    bool flagBefore;
    // The session's current tab before the call; an empty string means there is none.
    const char* current;
    json arguments;
    std::optional<fake::ScriptedReply> reply;  // none: no request may be sent
    // nullptr marks the rows in which no command may reach the daemon.
    const char* sentAction;
    // Enter sends the selector and the tab. Exit sends only the tab and drops any selector it was
    // given, as the "exit succeeds" row shows.
    Params sentParams;
    bool flagAfter;
    const char* answer;
  } rows[] = {
      {"enter succeeds",
       false,
       "t1",
       {{"action", "enter"}, {"selector", "#pay"}},
       fake::Ok(),
       "switch-iframe",
       {{"selector", "#pay"}, {"tab", "t1"}},
       true,
       "Entered iframe: #pay"},
      {"enter refused still sets",
       false,
       "t1",
       {{"action", "enter"}, {"selector", "#pay"}},
       fake::Refuse("element is not an iframe: #pay"),
       "switch-iframe",
       {{"selector", "#pay"}, {"tab", "t1"}},
       true,
       "failed to enter iframe: failed to switch to iframe: element is not an iframe: #pay"},
      {"exit succeeds",
       true,
       "t1",
       {{"action", "exit"}, {"selector", "ignored"}},
       fake::Ok(),
       "switch-main",
       {{"tab", "t1"}},
       false,
       "Exited iframe context"},
      {"exit without enter",
       false,
       "t1",
       {{"action", "exit"}, {"tab", "t4"}},
       fake::Ok(),
       "switch-main",
       {{"tab", "t4"}},
       false,
       "Exited iframe context"},
      {"exit refused still clears",
       true,
       "t1",
       {{"action", "exit"}},
       fake::Refuse("page crashed"),
       "switch-main",
       {{"tab", "t1"}},
       false,
       "failed to exit iframe: failed to switch to main context: page crashed"},
      {"enter on daemon error still sets",
       false,
       "t1",
       {{"action", "enter"}, {"selector", "f"}},
       fake::Text("oops", 500),
       "switch-iframe",
       {{"selector", "f"}, {"tab", "t1"}},
       true,
       "failed to enter iframe: unexpected status code: 500, body: oops"},
      {"enter without selector",
       true,
       "t1",
       {{"action", "enter"}},
       std::nullopt,
       nullptr,
       {},
       true,
       "selector parameter is required for enter action"},
      {"enter with empty selector",
       false,
       "t1",
       {{"action", "enter"}, {"selector", ""}},
       std::nullopt,
       nullptr,
       {},
       false,
       "selector parameter is required for enter action"},
      {"no action",
       true,
       "t1",
       {{"selector", "#f"}},
       std::nullopt,
       nullptr,
       {},
       true,
       "action parameter is required"},
      {"action before tab",
       false,
       "",
       json::object(),
       std::nullopt,
       nullptr,
       {},
       false,
       "action parameter is required"},
      {"tab before selector",
       false,
       "",
       {{"action", "enter"}},
       std::nullopt,
       nullptr,
       {},
       false,
       "no tab available - navigate to a page first"},
      {"tab before unknown action",
       true,
       "",
       {{"action", "Enter"}},
       std::nullopt,
       nullptr,
       {},
       true,
       "no tab available - navigate to a page first"},
      {"empty tab overrides current",
       true,
       "t1",
       {{"action", "exit"}, {"tab", ""}},
       std::nullopt,
       nullptr,
       {},
       true,
       "no tab available - navigate to a page first"},
      {"action with other case",
       false,
       "t1",
       {{"action", "Enter"}, {"selector", "#f"}},
       std::nullopt,
       nullptr,
       {},
       false,
       "unknown iframe action: Enter"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resets the tab and the flag, so no state from an earlier row can carry over.
    SetSession(row.current, {});
    SetIframe(row.flagBefore);
    daemon_.ClearRequests();
    // Only the rows that expect a request script a reply for their command.
    if (row.reply) daemon_.OnCommand(row.sentAction, *row.reply);

    auto result = Call("web_iframe", row.arguments);

    // On success the result holds the answer text; on failure the error message is compared
    // against the same column.
    EXPECT_EQ(result ? *result : result.error().message(), row.answer);
    // Only failures reported by the daemon must carry a cause; argument errors are checked by
    // message alone.
    if (!result && row.reply) {
      EXPECT_NE(result.error().cause(), nullptr);
    }
    auto commands = daemon_.Commands();
    if (row.sentAction == nullptr) {
      EXPECT_TRUE(commands.empty());
    } else {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0].action(), row.sentAction);
      EXPECT_EQ(commands[0].params(), row.sentParams);
    }
    // The flag is compared in every row, including the failing ones, because a daemon failure
    // still changes it.
    EXPECT_EQ(Session().iframeMode, row.flagAfter);
  }
}

// The flag belongs to the session rather than to a tab, so switching tabs through web_manage_tabs
// leaves it set.
TEST_F(IframeTest, SwitchingTabsKeepsTheFlag) {
  daemon_.OnCommand("switch-iframe", fake::Ok());
  SetSession("A", {"A"});
  ASSERT_TRUE(Call("web_iframe", {{"action", "enter"}, {"selector", "#f"}}));
  ASSERT_TRUE(Call("web_manage_tabs", {{"action", "switch"}, {"tab", "B"}}));
  EXPECT_TRUE(Session().iframeMode);
}

}  // namespace
}  // namespace velvane::tools_test
