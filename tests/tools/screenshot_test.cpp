// web_screenshot: argument tests, what the daemon receives, and the session's
// record of screenshots taken.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

class ScreenshotTest : public ToolTest {};

// The output argument is checked before the tab, so with neither present the output message wins.
// Output counts as missing when empty or a number, and an empty tab string defeats the current
// tab.
TEST_F(ScreenshotTest, ArgumentTestsRunInOrderAndSendNothing) {
  const struct {
    const char* name;
    const char* current;
    json arguments;
    const char* error;
  } rows[] = {
      {"output before tab", "", json::object(), "output parameter is required"},
      {"empty output", "t1", {{"output", ""}}, "output parameter is required"},
      {"output as number", "t1", {{"output", 5}}, "output parameter is required"},
      {"no tab", "", {{"output", "a.png"}}, "no tab available - navigate to a page first"},
      {"empty tab overrides current",
       "t1",
       {{"output", "a.png"}, {"tab", ""}},
       "no tab available - navigate to a page first"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetSession(row.current, {});
    EXPECT_EQ(ErrorOf(Call("web_screenshot", row.arguments)), row.error);
  }
  EXPECT_TRUE(daemon_.Requests().empty());
  // No failed call adds to the session's screenshot list.
  EXPECT_TRUE(Session().screenshots.empty());
}

// full_page is true only for a literal true; the string "true" and the number 1 both send "false".
// A fractional timeout truncates (3.7 becomes 3), 0 omits the timeout param, and the output path
// is passed without normalising.
TEST_F(ScreenshotTest, DaemonWritesTheNamedPath) {
  const struct {
    const char* name;
    json arguments;
    Params params;
    const char* text;
  } rows[] = {
      {"defaults",
       {{"output", "/tmp/a.png"}},
       {{"full-page", "false"}, {"output", "/tmp/a.png"}, {"tab", "t1"}, {"timeout", "5"}},
       "Screenshot saved to /tmp/a.png"},
      {"full page",
       {{"output", "/tmp/a.png"}, {"full_page", true}, {"timeout", 3.7}},
       {{"full-page", "true"}, {"output", "/tmp/a.png"}, {"tab", "t1"}, {"timeout", "3"}},
       "Screenshot saved to /tmp/a.png"},
      {"full page as string is false",
       {{"output", "/tmp/a.png"}, {"full_page", "true"}, {"timeout", 0}},
       {{"full-page", "false"}, {"output", "/tmp/a.png"}, {"tab", "t1"}},
       "Screenshot saved to /tmp/a.png"},
      {"relative path echoed",
       {{"output", "shots/../b.png"}, {"full_page", 1}, {"tab", "t2"}},
       {{"full-page", "false"}, {"output", "shots/../b.png"}, {"tab", "t2"}, {"timeout", "5"}},
       "Screenshot saved to shots/../b.png"},
  };
  daemon_.OnCommand("screenshot", fake::Ok());
  SetSession("t1", {"t1"});
  // Collects each row's output path in call order, so the session list can be checked against it
  // after all the calls.
  Strings expectedShots;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.ClearRequests();
    EXPECT_EQ(TextOf(Call("web_screenshot", row.arguments)), row.text);
    auto command = OnlyCommand();
    EXPECT_EQ(command.action(), "screenshot");
    EXPECT_EQ(command.params(), row.params);
    expectedShots.push_back(row.params.at("output"));
  }
  EXPECT_EQ(Session().screenshots, expectedShots);
}

// The list keeps duplicates: the same path taken twice is recorded twice, in order.
TEST_F(ScreenshotTest, SamePathTwiceIsRecordedTwice) {
  daemon_.OnCommand("screenshot", fake::Ok());
  SetSession("t1", {"t1"});
  ASSERT_TRUE(Call("web_screenshot", {{"output", "/tmp/same.png"}}));
  ASSERT_TRUE(Call("web_screenshot", {{"output", "/tmp/same.png"}}));
  EXPECT_EQ(Session().screenshots, (Strings{"/tmp/same.png", "/tmp/same.png"}));
}

// The refusal is wrapped with a prefix that matches the cause's own, and the path is not recorded
// when the daemon refuses.
TEST_F(ScreenshotTest, RefusalKeepsCauseAndRecordsNothing) {
  daemon_.OnCommand("screenshot", fake::Refuse("disk full"));
  SetSession("t1", {"t1"});
  auto result = Call("web_screenshot", {{"output", "/tmp/a.png"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to take screenshot: failed to take screenshot: disk full");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "failed to take screenshot: disk full");
  EXPECT_TRUE(Session().screenshots.empty());
}

}  // namespace
}  // namespace velvane::tools_test
