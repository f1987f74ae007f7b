// What the console shows, without a browser: protocol values rendered as
// text, format specifiers, exceptions, time stamps, the bounded log, and the
// parameter conventions of the actions.
#include <gtest/gtest.h>

#include <regex>

#include "daemon/actions.h"
#include "daemon/console_log.h"

namespace velvane::daemon {
namespace {

using nlohmann::json;

// Smallest remote objects fed to the renderer: a string, and a number carrying both its value and
// its description text.
json Str(const std::string& s) { return {{"type", "string"}, {"value", s}}; }
json Num(double n, const std::string& description) {
  return {{"type", "number"}, {"value", n}, {"description", description}};
}

TEST(ConsoleRenderTest, ArgumentsAsTheConsoleShowsThem) {
  // The preview's property values are already text; the expected rendering single-quotes strings
  // and shows nested objects and null by that text.
  json object = {
      {"type", "object"},
      {"className", "Object"},
      {"description", "Object"},
      {"preview",
       {{"type", "object"},
        {"description", "Object"},
        {"overflow", false},
        {"properties",
         {{{"name", "a"}, {"type", "number"}, {"value", "1"}},
          {{"name", "b"}, {"type", "string"}, {"value", "x"}},
          {{"name", "c"}, {"type", "object"}, {"value", "Array(2)"}, {"subtype", "array"}},
          {{"name", "d"}, {"type", "object"}, {"value", "null"}, {"subtype", "null"}}}}}}};
  // overflow true means the preview left items out, shown as a trailing …; a function property
  // shows as ƒ.
  json array = {{"type", "object"},
                {"subtype", "array"},
                {"description", "Array(3)"},
                {"preview",
                 {{"type", "object"},
                  {"subtype", "array"},
                  {"description", "Array(3)"},
                  {"overflow", true},
                  {"properties",
                   {{{"name", "0"}, {"type", "number"}, {"value", "1"}},
                    {{"name", "1"}, {"type", "function"}, {"value", ""}}}}}}};
  // A description other than Object appears as a class name before the braces.
  json instance = {{"type", "object"},
                   {"description", "Point"},
                   {"preview",
                    {{"type", "object"},
                     {"description", "Point"},
                     {"properties", {{{"name", "x"}, {"type", "number"}, {"value", "1"}}}}}}};
  // An error renders as its whole description, stack included, not as a property preview.
  json error = {
      {"type", "object"},
      {"subtype", "error"},
      {"description", "Error: bad\n    at f (a.js:1:2)"},
      {"preview", {{"type", "object"}, {"subtype", "error"}, {"properties", json::array()}}}};
  json undefinedValue = {{"type", "undefined"}};
  json nullValue = {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}};
  json bigint = {{"type", "bigint"}, {"unserializableValue", "10n"}, {"description", "10n"}};
  json nan = {{"type", "number"}, {"unserializableValue", "NaN"}, {"description", "NaN"}};
  json node = {{"type", "object"},
               {"subtype", "node"},
               {"description", "div#main"},
               {"preview", {{"type", "object"}, {"subtype", "node"}, {"description", "div#main"}}}};

  struct Row {
    const char* name;
    json args;
    std::string text;
  };
  // Specifiers apply only when the first argument is a string. %d and %i truncate toward zero
  // (42.7 to 42, -3.2 to -3), %f keeps the fraction, and %c consumes its argument but prints
  // nothing. %% gives a percent sign, and unknown or unfilled specifiers stay as written. Extra
  // arguments are appended, separated by spaces.
  const Row rows[] = {
      {"nothing", json::array(), ""},
      {"strings and numbers", {Str("a"), Num(1, "1"), Num(2.5, "2.5")}, "a 1 2.5"},
      {"object preview", {Str("o"), object}, "o {a: 1, b: 'x', c: Array(2), d: null}"},
      {"array preview, cut short", {array}, "[1, ƒ, …]"},
      {"class instance", {instance}, "Point {x: 1}"},
      {"error with its stack", {error}, "Error: bad\n    at f (a.js:1:2)"},
      {"undefined, null, bigint, NaN",
       {undefinedValue, nullValue, bigint, nan},
       "undefined null 10n NaN"},
      {"node", {node}, "div#main"},
      {"%s %d %i %f",
       {Str("%s is %d (%i) or %f"), Str("Bob"), Num(42.7, "42.7"), Num(-3.2, "-3.2"),
        Num(0.5, "0.5")},
       "Bob is 42 (-3) or 0.5"},
      {"%d of a non-number", {Str("%d"), Str("x")}, "NaN"},
      {"%d of a bigint", {Str("%d"), bigint}, "10"},
      {"%o and %O", {Str("%o|%O"), object, Num(3, "3")}, "{a: 1, b: 'x', c: Array(2), d: null}|3"},
      {"%c drops the style", {Str("%cred"), Str("color: red")}, "red"},
      {"%% and unknown", {Str("100%% %x")}, "100% %x"},
      {"more specifiers than arguments", {Str("%s and %s"), Str("one")}, "one and %s"},
      {"more arguments than specifiers", {Str("%s"), Str("one"), Num(2, "2")}, "one 2"},
      {"a non-string first", {Num(1, "1"), Str("%s")}, "1 %s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RenderConsoleArgs(row.args), row.text);
  }
}

TEST(ConsoleRenderTest, ApiCallsAndLevels) {
  struct Row {
    const char* type;
    json args;
    std::string level;
    std::string message;
  };
  // assert reports at error level with an "Assertion failed:" prefix, table is a plain log, and
  // clear has no arguments, so it gets a fixed message.
  const Row rows[] = {
      {"log", {Str("x")}, "log", "x"},     {"debug", {Str("x")}, "debug", "x"},
      {"info", {Str("x")}, "info", "x"},   {"warning", {Str("x")}, "warning", "x"},
      {"error", {Str("x")}, "error", "x"}, {"assert", {Str("x")}, "error", "Assertion failed: x"},
      {"table", {Str("x")}, "log", "x"},   {"clear", json::array(), "log", "Console was cleared"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(ConsoleApiLevel(row.type), row.level);
    EXPECT_EQ(ConsoleApiMessage(row.type, row.args), row.message);
  }
  // endGroup yields an empty message.
  EXPECT_EQ(ConsoleApiMessage("endGroup", json::array()), "");
  // The protocol's verbose level is reported as debug; the other levels pass through unchanged.
  EXPECT_EQ(LogEntryLevel("verbose"), "debug");
  EXPECT_EQ(LogEntryLevel("info"), "info");
  EXPECT_EQ(LogEntryLevel("warning"), "warning");
  EXPECT_EQ(LogEntryLevel("error"), "error");
}

TEST(ConsoleRenderTest, Exceptions) {
  json thrown = {{"type", "object"},
                 {"subtype", "error"},
                 {"description", "Error: boom\n    at <anonymous>:1:7"}};
  struct Row {
    const char* name;
    json details;
    std::string line;
    std::string withStack;
  };
  // The line form keeps only the first line of the exception's description, while the stack form
  // keeps all of it. The details text goes before the description but is not repeated when it
  // already holds it. With neither text nor exception, the result is "Uncaught exception".
  const Row rows[] = {
      {"error",
       {{"text", "Uncaught"}, {"exception", thrown}},
       "Uncaught Error: boom",
       "Uncaught Error: boom\n    at <anonymous>:1:7"},
      {"rejection",
       {{"text", "Uncaught (in promise)"}, {"exception", thrown}},
       "Uncaught (in promise) Error: boom",
       "Uncaught (in promise) Error: boom\n    at <anonymous>:1:7"},
      {"thrown string",
       {{"text", "Uncaught"}, {"exception", Str("plain")}},
       "Uncaught plain",
       "Uncaught plain"},
      {"text only",
       {{"text", "Uncaught SyntaxError: x"}},
       "Uncaught SyntaxError: x",
       "Uncaught SyntaxError: x"},
      {"text already holds it",
       {{"text", "Uncaught Error: boom"}, {"exception", thrown}},
       "Uncaught Error: boom",
       "Uncaught Error: boom\n    at <anonymous>:1:7"},
      {"nothing at all", json::object(), "Uncaught exception", "Uncaught exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExceptionMessage(row.details, false), row.line);
    EXPECT_EQ(ExceptionMessage(row.details, true), row.withStack);
  }
}

TEST(ConsoleLogTest, TimestampsAreUtcWithMilliseconds) {
  struct Row {
    double ms;
    std::string text;
  };
  // Formatted in UTC with three fraction digits, truncated rather than rounded: 422.59 ms gives
  // .422.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797463877422.59, "2026-12-16T23:31:17.422Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatTimestamp(row.ms), row.text);
  }
  // Out of range or not a number: the current time instead, never a bad cast.
  const std::regex iso(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // Negative, too large, NaN and infinite inputs all fall back to the current time; the regex
  // checks only its shape.
  for (double bad : {-1.0, 1e300, std::nan(""), HUGE_VAL}) {
    EXPECT_TRUE(std::regex_match(FormatTimestamp(bad), iso)) << bad;
  }
}

TEST(ConsoleLogTest, KeepsTheLastThousandAndClearsOnRequest) {
  ConsoleLog log;
  EXPECT_EQ(log.Read(false), json::array());
  // Entries are 1000 ms apart, so entry i is at i seconds; the drop notice takes the time of the
  // last dropped entry, m2, which is 2 s.
  for (int i = 0; i < 1003; ++i) log.Add({1000.0 * i, "log", "m" + std::to_string(i)});
  json entries = log.Read(false);
  ASSERT_EQ(entries.size(), 1001u);
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["message"], "3 older console entries were dropped");
  EXPECT_EQ(entries[0]["timestamp"], "1970-01-01T00:00:02.000Z");
  EXPECT_EQ(entries[1]["message"], "m3");
  EXPECT_EQ(entries[1000]["message"], "m1002");
  // Reading with clear returns everything, notice included, and empties the log; a later Add
  // starts over with no notice.
  EXPECT_EQ(log.Read(true).size(), 1001u);
  EXPECT_EQ(log.Read(false), json::array());
  log.Add({0, "error", "after"});
  EXPECT_EQ(log.Read(false).size(), 1u);
}

TEST(ActionParamsTest, TimeoutsAreWholeSecondsOrTheDefault) {
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::map<std::string, std::string> params;
    seconds expected;
  };
  // Only plain digits are accepted, leading zeros allowed. Zero, a minus sign, units, fractions,
  // words and empty text take the default. Values above kMaxTimeout, even ones too long for 64
  // bits, are clamped to it.
  const Row rows[] = {
      {"missing", {}, seconds(30)},
      {"given", {{"timeout", "5"}}, seconds(5)},
      {"leading zeros", {{"timeout", "007"}}, seconds(7)},
      {"zero", {{"timeout", "0"}}, seconds(30)},
      {"negative", {{"timeout", "-3"}}, seconds(30)},
      {"words", {{"timeout", "soon"}}, seconds(30)},
      {"unit", {{"timeout", "5s"}}, seconds(30)},
      {"fraction", {{"timeout", "1.5"}}, seconds(30)},
      {"empty", {{"timeout", ""}}, seconds(30)},
      {"huge", {{"timeout", "99999999999999999999999"}}, kMaxTimeout},
      {"large", {{"timeout", "9000000000"}}, kMaxTimeout},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TimeoutParam(row.params, "timeout", seconds(30)), row.expected);
  }
  EXPECT_EQ(RequiredParam({}, "url").error().message(), "missing parameter: url");
  // A parameter that is present but empty counts as given, unlike a missing one.
  EXPECT_EQ(RequiredParam({{"url", ""}}, "url").value(), "");
  // A flag is true only for the exact lowercase text "true".
  EXPECT_TRUE(FlagParam({{"clear", "true"}}, "clear"));
  EXPECT_FALSE(FlagParam({{"clear", "TRUE"}}, "clear"));
  EXPECT_FALSE(FlagParam({}, "clear"));
  EXPECT_EQ(TimedOut(seconds(3), "waiting for x").message(), "timed out after 3 s waiting for x");
}

}  // namespace
}  // namespace velvane::daemon
