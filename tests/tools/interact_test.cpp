// web_interact: the order of its argument tests, the four actions as the
// daemon receives them, and error wrapping.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

class InteractTest : public ToolTest {};

// The expected failures follow a fixed order: the action (a number counts as missing), then the
// selector, then the tab, then the action name, and last the value for fill and upload. For
// example, "bogus" with no selector fails on the selector, but "bogus" with a selector and no tab
// fails on the tab. A number value for upload counts as missing, and "Click" is unknown because
// names are matched case-sensitively.
TEST_F(InteractTest, ArgumentTestsRunInOrderAndSendNothing) {
  const struct {
    const char* name;
    const char* current;
    json arguments;
    const char* error;
  } rows[] = {
      {"nothing given", "", json::object(), "action parameter is required"},
      {"action as number",
       "t1",
       {{"action", 1}, {"selector", "#a"}},
       "action parameter is required"},
      {"empty action before empty selector", "", {{"action", ""}}, "action parameter is required"},
      {"selector missing", "t1", {{"action", "click"}}, "selector parameter is required"},
      {"selector before tab for unknown action",
       "",
       {{"action", "bogus"}},
       "selector parameter is required"},
      {"tab before unknown action",
       "",
       {{"action", "bogus"}, {"selector", "#a"}},
       "no tab available - navigate to a page first"},
      {"tab before fill value",
       "",
       {{"action", "fill"}, {"selector", "#a"}},
       "no tab available - navigate to a page first"},
      {"empty tab overrides current",
       "t1",
       {{"action", "click"}, {"selector", "#a"}, {"tab", ""}},
       "no tab available - navigate to a page first"},
      {"fill without value",
       "t1",
       {{"action", "fill"}, {"selector", "#a"}},
       "value parameter is required for fill action"},
      {"fill with empty value",
       "t1",
       {{"action", "fill"}, {"selector", "#a"}, {"value", ""}},
       "value parameter is required for fill action"},
      {"upload without value",
       "t1",
       {{"action", "upload"}, {"selector", "#a"}, {"value", 3}},
       "value parameter (file path) is required for upload action"},
      {"action with other case",
       "t1",
       {{"action", "Click"}, {"selector", "#a"}},
       "unknown action: Click"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The current tab comes from each row; the second argument is an empty tab history.
    SetSession(row.current, {});
    EXPECT_EQ(ErrorOf(Call("web_interact", row.arguments)), row.error);
  }
  // Checked once after all the rows: none of the failures may have produced a request.
  EXPECT_TRUE(daemon_.Requests().empty());
}

// Each tool action maps to its own daemon command. Click, fill and submit send the same integer as
// action-timeout and selection-timeout, taken from the timeout argument or defaulting to 5. Upload
// sends only the file, the selector and the tab, with no timeouts at all.
TEST_F(InteractTest, EachActionReachesTheDaemon) {
  const struct {
    const char* name;
    json arguments;
    const char* daemonAction;
    // The expected params for each row. A timeout of 7.9 truncates to 7, and the string "10" falls
    // back to 5. Upload's timeout of 0 matters nowhere, because upload sends no timeouts.
    Params params;
    // The fill answer names the element but never repeats the value, so typed text stays out of
    // the reply.
    const char* text;
  } rows[] = {
      {"click ignores value",
       {{"action", "click"}, {"selector", "#go"}, {"value", "x"}},
       "click-element",
       {{"action-timeout", "5"}, {"selection-timeout", "5"}, {"selector", "#go"}, {"tab", "t1"}},
       "Clicked element #go"},
      {"fill keeps the value out of the reply",
       {{"action", "fill"}, {"selector", "input[name=q]"}, {"value", "secret words"}},
       "fill-form",
       {{"action-timeout", "5"},
        {"selection-timeout", "5"},
        {"selector", "input[name=q]"},
        {"tab", "t1"},
        {"value", "secret words"}},
       "Filled element input[name=q] with value"},
      {"submit",
       {{"action", "submit"}, {"selector", "form"}, {"timeout", 7.9}},
       "submit-form",
       {{"action-timeout", "7"}, {"selection-timeout", "7"}, {"selector", "form"}, {"tab", "t1"}},
       "Submitted form form"},
      {"upload names file then element",
       {{"action", "upload"}, {"selector", "#f"}, {"value", "/tmp/a.pdf"}, {"timeout", 0}},
       "upload-file",
       {{"file", "/tmp/a.pdf"}, {"selector", "#f"}, {"tab", "t1"}},
       "Uploaded file /tmp/a.pdf to element #f"},
      {"named tab",
       {{"action", "click"}, {"selector", "#go"}, {"tab", "t9"}, {"timeout", "10"}},
       "click-element",
       {{"action-timeout", "5"}, {"selection-timeout", "5"}, {"selector", "#go"}, {"tab", "t9"}},
       "Clicked element #go"},
  };
  // All four commands are scripted up front, so any row can reach its own command.
  for (const char* action : {"click-element", "fill-form", "submit-form", "upload-file"}) {
    daemon_.OnCommand(action, fake::Ok());
  }
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the single command read below belongs to this row.
    daemon_.ClearRequests();
    EXPECT_EQ(TextOf(Call("web_interact", row.arguments)), row.text);
    auto command = OnlyCommand();
    EXPECT_EQ(command.action(), row.daemonAction);
    EXPECT_EQ(command.params(), row.params);
  }
  // Naming "t9" in one call affects only that call; the session's current tab stays t1.
  EXPECT_EQ(Session().currentTab, "t1");
}

// Each refusal is wrapped twice. The cause reads "failed to <verb>: hidden", and the tool adds
// "failed to <action> element: " on top. For click the two prefixes coincide, so the same phrase
// appears twice.
TEST_F(InteractTest, RefusalsKeepTheirCause) {
  const struct {
    const char* action;
    const char* daemonAction;
    const char* error;
    const char* cause;
  } rows[] = {
      {"click", "click-element", "failed to click element: failed to click element: hidden",
       "failed to click element: hidden"},
      {"fill", "fill-form", "failed to fill element: failed to fill form field: hidden",
       "failed to fill form field: hidden"},
      {"submit", "submit-form", "failed to submit element: failed to submit form: hidden",
       "failed to submit form: hidden"},
      {"upload", "upload-file", "failed to upload element: failed to upload file: hidden",
       "failed to upload file: hidden"},
  };
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // Each row scripts a different command, so re-scripting inside the loop never overrides the
    // reply of an earlier row.
    daemon_.OnCommand(row.daemonAction, fake::Refuse("hidden"));
    auto result =
        Call("web_interact", {{"action", row.action}, {"selector", "#a"}, {"value", "v"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.error);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), row.cause);
  }
}

}  // namespace
}  // namespace velvane::tools_test
