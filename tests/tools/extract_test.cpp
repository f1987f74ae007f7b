// web_extract: argument tests, the three kinds as the daemon receives them,
// the whole text in the reply, and error wrapping.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

class ExtractTest : public ToolTest {};

TEST_F(ExtractTest, ArgumentTestsRunInOrderAndSendNothing) {
  // Rows: a missing, empty or non-string type fails first, even without a tab; then a tab must
  // resolve, an explicit empty tab overriding t1; then element needs selector and javascript needs
  // code; the kind name is matched case-sensitively.
  const struct {
    const char* name;
    const char* current;
    json arguments;
    const char* error;
  } rows[] = {
      {"no type", "t1", json::object(), "type parameter is required"},
      {"type as number", "t1", {{"type", 2}}, "type parameter is required"},
      {"type before tab", "", {{"type", ""}}, "type parameter is required"},
      {"tab before selector",
       "",
       {{"type", "element"}},
       "no tab available - navigate to a page first"},
      {"empty tab overrides current",
       "t1",
       {{"type", "source"}, {"tab", ""}},
       "no tab available - navigate to a page first"},
      {"element without selector",
       "t1",
       {{"type", "element"}, {"code", "1"}},
       "selector parameter is required for element extraction"},
      {"javascript without code",
       "t1",
       {{"type", "javascript"}, {"selector", "p"}},
       "code parameter is required for javascript extraction"},
      {"kind with other case",
       "t1",
       {{"type", "JavaScript"}, {"code", "1"}},
       "unknown extraction type: JavaScript"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The current tab is reset per row with an empty history.
    SetSession(row.current, {});
    EXPECT_EQ(ErrorOf(Call("web_extract", row.arguments)), row.error);
  }
  // Checked once after all rows: no argument failure reached the daemon.
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(ExtractTest, EachKindReachesTheDaemon) {
  // Rows: source ignores selector and code and sends timeout 5 by default; element sends the
  // timeout as selection-timeout, truncated from 3.5 to 3; a zero timeout is dropped; a null
  // javascript result leaves nothing after "data: ", and an object renders as map[a:true].
  const struct {
    const char* name;
    json arguments;
    const char* daemonAction;
    json data;
    Params params;
    std::string text;
  } rows[] = {
      {"source stays multi-line",
       {{"type", "source"}, {"selector", "ignored"}, {"code", "ignored"}},
       "get-source",
       "<html>\n<body>hi</body>\n</html>\n",
       {{"tab", "t1"}, {"timeout", "5"}},
       "Extracted source data: <html>\n<body>hi</body>\n</html>\n"},
      {"element uses the selection timeout",
       {{"type", "element"}, {"selector", "#main > p"}, {"timeout", 3.5}},
       "get-element",
       "<p>x</p>",
       {{"selection-timeout", "3"}, {"selector", "#main > p"}, {"tab", "t1"}},
       "Extracted element data: <p>x</p>"},
      {"javascript string",
       {{"type", "javascript"}, {"code", "document.title"}, {"timeout", 0}},
       "eval-js",
       "Title",
       {{"code", "document.title"}, {"tab", "t1"}},
       "Extracted javascript data: Title"},
      {"javascript null ends with the blank",
       {{"type", "javascript"}, {"code", "void 0"}},
       "eval-js",
       nullptr,
       {{"code", "void 0"}, {"tab", "t1"}, {"timeout", "5"}},
       "Extracted javascript data: "},
      {"javascript object rendered",
       {{"type", "javascript"}, {"code", "({a:true})"}},
       "eval-js",
       {{"a", true}},
       {{"code", "({a:true})"}, {"tab", "t1"}, {"timeout", "5"}},
       "Extracted javascript data: map[a:true]"},
  };
  // t1 is current and listed, so every row sends tab t1.
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reply is registered before requests are cleared, so OnlyCommand sees only this row's
    // call.
    daemon_.OnCommand(row.daemonAction, fake::Ok(row.data));
    daemon_.ClearRequests();
    EXPECT_EQ(TextOf(Call("web_extract", row.arguments)), row.text);
    auto command = OnlyCommand();
    EXPECT_EQ(command.action(), row.daemonAction);
    EXPECT_EQ(command.params(), row.params);
  }
}

TEST_F(ExtractTest, LongSourceIsReturnedWhole) {
  std::string page = "<html>";
  while (page.size() < (256u << 10)) page += "<p>line of text</p>\n";
  page += "</html>";
  daemon_.OnCommand("get-source", fake::Ok(page));
  SetSession("t1", {"t1"});
  // The prefix is added once and the page follows byte for byte.
  EXPECT_EQ(TextOf(Call("web_extract", {{"type", "source"}})), "Extracted source data: " + page);
}

TEST_F(ExtractTest, FailuresKeepTheirCause) {
  // Each kind adds its own outer prefix over a differently worded inner message, and a source
  // reply that is not a string (12) fails as an unexpected response data type.
  const struct {
    const char* name;
    json arguments;
    const char* daemonAction;
    fake::ScriptedReply reply;
    const char* error;
  } rows[] = {
      {"source refused",
       {{"type", "source"}},
       "get-source",
       fake::Refuse("page crashed"),
       "failed to extract source: failed to get page source: page crashed"},
      {"element refused",
       {{"type", "element"}, {"selector", "#x"}},
       "get-element",
       fake::Refuse("timeout"),
       "failed to extract element: failed to get element HTML: timeout"},
      {"javascript refused",
       {{"type", "javascript"}, {"code", "boom()"}},
       "eval-js",
       fake::Refuse("Uncaught ReferenceError: boom is not defined"),
       "failed to extract javascript: failed to execute JavaScript: Uncaught ReferenceError: "
       "boom is not defined"},
      {"source not text",
       {{"type", "source"}},
       "get-source",
       fake::Ok(12),
       "failed to extract source: unexpected response data type"},
  };
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.OnCommand(row.daemonAction, row.reply);
    auto result = Call("web_extract", row.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.error);
    // Every failure, refused or malformed, must keep a non-null cause.
    EXPECT_NE(result.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace velvane::tools_test
