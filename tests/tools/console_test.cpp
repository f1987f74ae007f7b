// console_logs and console_command: the tab passed on untested, the log
// listing form (malformed entries included), and error wrapping.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

class ConsoleTest : public ToolTest {};

// Builds one log entry with exactly the three members the listing prints.
json Entry(const char* timestamp, const char* level, const char* message) {
  return {{"timestamp", timestamp}, {"level", level}, {"message", message}};
}

TEST_F(ConsoleTest, LogsRequestCarriesTabAndClear) {
  // Rows: an explicit empty tab replaces the current tab and no tab is sent; clear goes out as
  // "true" only for a JSON boolean; a non-string tab such as 5 is ignored in favour of the current
  // tab.
  const struct {
    const char* name;
    const char* current;
    json arguments;
    Params params;
  } rows[] = {
      {"current tab", "t1", json::object(), {{"tab", "t1"}}},
      {"no tab at all still asks", "", json::object(), {}},
      {"empty tab overrides current", "t1", {{"tab", ""}}, {}},
      {"named tab and clear",
       "t1",
       {{"tab", "t2"}, {"clear", true}},
       {{"clear", "true"}, {"tab", "t2"}}},
      {"clear as string does not clear", "t1", {{"clear", "true"}}, {{"tab", "t1"}}},
      {"clear as number does not clear", "t1", {{"clear", 1}, {"tab", 5}}, {{"tab", "t1"}}},
  };
  // An empty array makes every row answer "No console logs found.", so rows differ only in the
  // request sent.
  daemon_.OnCommand("console-logs", fake::Ok(json::array()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The history stays empty because console_logs passes the tab on without checking that it is
    // listed.
    SetSession(row.current, {});
    // Cleared per row so OnlyCommand sees just this row's request.
    daemon_.ClearRequests();
    EXPECT_EQ(TextOf(Call("console_logs", row.arguments)), "No console logs found.");
    auto command = OnlyCommand();
    EXPECT_EQ(command.action(), "console-logs");
    EXPECT_EQ(command.params(), row.params);
  }
}

TEST_F(ConsoleTest, LogsListingForm) {
  // Each entry prints as "[n] timestamp [level]: message", numbered from 1 in daemon order; a
  // message's own newlines are kept, so a trailing newline adds a blank line, and any member that
  // is missing or not a string prints empty.
  const struct {
    const char* name;
    json entries;
    std::string text;
  } rows[] = {
      {"one entry", json::array({Entry("12:00:01", "error", "boom")}),
       "Found 1 console log entries:\n\n[1] 12:00:01 [error]: boom\n"},
      {"daemon order kept",
       json::array({Entry("b", "log", "second?"), Entry("a", "warning", "first?")}),
       "Found 2 console log entries:\n\n[1] b [log]: second?\n[2] a [warning]: first?\n"},
      {"multi-line message kept", json::array({Entry("t", "info", "line one\nline two\n")}),
       "Found 1 console log entries:\n\n[1] t [info]: line one\nline two\n\n"},
      {"other members ignored",
       json::array({{{"timestamp", "t"}, {"level", "log"}, {"message", "m"}, {"url", "u"}}}),
       "Found 1 console log entries:\n\n[1] t [log]: m\n"},
      {"missing fields print empty", json::array({json::object(), {{"message", "only message"}}}),
       "Found 2 console log entries:\n\n[1]  []: \n[2]  []: only message\n"},
      {"mistyped fields print empty",
       json::array({{{"timestamp", 1700000000}, {"level", nullptr}, {"message", {{"a", 1}}}},
                    {{"timestamp", "t"}, {"level", json::array({"x"})}, {"message", true}}}),
       "Found 2 console log entries:\n\n[1]  []: \n[2] t []: \n"},
  };
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.OnCommand("console-logs", fake::Ok(row.entries));
    EXPECT_EQ(TextOf(Call("console_logs", json::object())), row.text);
  }
}

TEST_F(ConsoleTest, LogsFailuresKeepTheirCause) {
  // A refusal is wrapped twice with the same prefix and malformed data once, yet every row keeps a
  // cause; one bad entry fails the whole listing even after a good one, and an object is rejected
  // even when it holds an entries list.
  const struct {
    const char* name;
    fake::ScriptedReply reply;
    const char* error;
  } rows[] = {
      {"refused", fake::Refuse("no such tab: t1"),
       "failed to get console logs: failed to get console logs: no such tab: t1"},
      {"entry not an object", fake::Ok(json::array({Entry("t", "log", "m"), "text"})),
       "failed to get console logs: unexpected log entry format"},
      {"data not a list", fake::Ok({{"entries", json::array()}}),
       "failed to get console logs: unexpected response data type"},
  };
  SetSession("t1", {"t1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.OnCommand("console-logs", row.reply);
    auto result = Call("console_logs", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.error);
    EXPECT_NE(result.error().cause(), nullptr);
  }
}

TEST_F(ConsoleTest, CommandWithoutCommandSendsNothing) {
  // Absent, empty and non-string commands all fail alike, and the command check comes before the
  // tab, as the row with no current tab shows.
  const struct {
    const char* name;
    const char* current;
    json arguments;
  } rows[] = {
      {"absent with tab", "t1", {{"tab", "t1"}}},
      {"absent without tab", "", json::object()},
      {"empty", "t1", {{"command", ""}}},
      {"number", "t1", {{"command", 42}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetSession(row.current, {});
    EXPECT_EQ(ErrorOf(Call("console_command", row.arguments)), "command parameter is required");
  }
  // Checked once after all rows: none of them sent anything to the daemon.
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(ConsoleTest, CommandAnswersWithCommandAndResult) {
  // Rows: timeout defaults to "5", a zero timeout drops the param and 9.99 is truncated to "9"; a
  // tab argument overrides the current tab and an empty current tab sends none; the reply quotes
  // command and result verbatim, newlines included.
  const struct {
    const char* name;
    const char* current;
    json arguments;
    json result;
    Params params;
    std::string text;
  } rows[] = {
      {"default timeout",
       "t1",
       {{"command", "1+1"}},
       "2",
       {{"command", "1+1"}, {"tab", "t1"}, {"timeout", "5"}},
       "Console command executed successfully.\nCommand: 1+1\nResult: 2"},
      {"zero timeout and no tab",
       "",
       {{"command", "x"}, {"timeout", 0}},
       "undefined",
       {{"command", "x"}},
       "Console command executed successfully.\nCommand: x\nResult: undefined"},
      {"multi-line result and command",
       "t1",
       {{"command", "a\nb"}, {"tab", "t3"}, {"timeout", 9.99}},
       "one\ntwo",
       {{"command", "a\nb"}, {"tab", "t3"}, {"timeout", "9"}},
       "Console command executed successfully.\nCommand: a\nb\nResult: one\ntwo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetSession(row.current, {});
    daemon_.ClearRequests();
    // Registered per row, after ClearRequests, so each row answers with its own result.
    daemon_.OnCommand("console-command", fake::Ok(row.result));
    EXPECT_EQ(TextOf(Call("console_command", row.arguments)), row.text);
    auto command = OnlyCommand();
    EXPECT_EQ(command.action(), "console-command");
    EXPECT_EQ(command.params(), row.params);
  }
}

TEST_F(ConsoleTest, CommandRefusalKeepsCause) {
  daemon_.OnCommand("console-command", fake::Refuse("Uncaught SyntaxError"));
  SetSession("t1", {"t1"});
  auto result = Call("console_command", {{"command", "("}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to execute console command: failed to execute console command: Uncaught "
            "SyntaxError");
  // The cause holds the single-prefix message, so the outer error adds the same prefix a second
  // time.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(),
            "failed to execute console command: Uncaught SyntaxError");
}

}  // namespace
}  // namespace velvane::tools_test
