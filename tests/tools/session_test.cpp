// The argument readers, the conventions every tool shares (argument object,
// tab resolution), and the catalogue the server registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

// Bounds that the saturation rows expect for out-of-range values.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Numbers are truncated toward zero: 2.9 gives 2 and -2.9 gives -2. Values beyond the int64 range
// saturate, so 2^63 (as unsigned or as double) and 1e300 give kMax, and -1e300 gives kMin. A
// non-number, an absent key or params that are not an object give the default of 5.
TEST(ReadersTest, IntParamTruncatesAndSaturates) {
  struct Row {
    const char* name;
    const char* args;  // JSON text, so numbers arrive as the reader holds them
    int64_t expected;
  };
  const Row rows[] = {
      {"integer", R"({"timeout": 7})", 7},
      {"negative integer", R"({"timeout": -3})", -3},
      {"zero", R"({"timeout": 0})", 0},
      {"fraction truncates down", R"({"timeout": 2.9})", 2},
      {"negative fraction truncates up", R"({"timeout": -2.9})", -2},
      {"half", R"({"timeout": 0.5})", 0},
      {"exponent", R"({"timeout": 1e3})", 1000},
      {"string is no number", R"({"timeout": "10"})", 5},
      {"null", R"({"timeout": null})", 5},
      {"boolean", R"({"timeout": true})", 5},
      {"object", R"({"timeout": {}})", 5},
      {"absent", R"({})", 5},
      {"int64 max", R"({"timeout": 9223372036854775807})", kMax},
      {"int64 min", R"({"timeout": -9223372036854775808})", kMin},
      {"unsigned just above int64", R"({"timeout": 9223372036854775808})", kMax},
      {"uint64 max", R"({"timeout": 18446744073709551615})", kMax},
      {"double 2^63 saturates", R"({"timeout": 9223372036854775808.0})", kMax},
      {"double -2^63 is exact", R"({"timeout": -9223372036854775808.0})", kMin},
      {"huge double", R"({"timeout": 1e300})", kMax},
      {"huge negative double", R"({"timeout": -1e300})", kMin},
      {"params not an object", R"([7])", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // json::parse keeps each number as it was parsed (signed, unsigned or floating), so the reader
    // sees every numeric type.
    EXPECT_EQ(getIntParam(json::parse(row.args), "timeout", 5), row.expected);
  }
}

// Only JSON strings are taken, and they are returned untouched: an empty string counts as present
// and whitespace is kept. Every other type, an absent key or non-object params give the default.
TEST(ReadersTest, StringParamTakesOnlyStrings) {
  struct Row {
    const char* name;
    const char* args;
    std::string expected;
  };
  const Row rows[] = {
      {"string", R"({"tab": "t1"})", "t1"},
      {"empty string counts as present", R"({"tab": ""})", ""},
      {"text kept untrimmed", R"({"tab": " t1\n"})", " t1\n"},
      {"number", R"({"tab": 7})", "default"},
      {"boolean", R"({"tab": true})", "default"},
      {"null", R"({"tab": null})", "default"},
      {"object", R"({"tab": {"id": "t1"}})", "default"},
      {"absent", R"({"other": "t1"})", "default"},
      {"params not an object", R"(["tab"])", "default"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(getStringParam(json::parse(row.args), "tab", "default"), row.expected);
  }
}

// Only JSON booleans are read, so false overrides a true default. The string "true" and the number
// 1 fall back to the default, which is false in those rows.
TEST(ReadersTest, BoolParamTakesOnlyLiterals) {
  struct Row {
    const char* name;
    const char* args;
    bool defaultValue;
    bool expected;
  };
  const Row rows[] = {
      {"true", R"({"clear": true})", false, true},
      {"false over a true default", R"({"clear": false})", true, false},
      {"string true", R"({"clear": "true"})", false, false},
      {"number 1", R"({"clear": 1})", false, false},
      {"null keeps default", R"({"clear": null})", true, true},
      {"absent keeps default", R"({})", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(getBoolParam(json::parse(row.args), "clear", row.defaultValue), row.expected);
  }
}

// The tool names in the order VelvaneTools registers them; the conventions tests below loop over
// all of them.
const char* const kAllTools[] = {
    "web_navigate", "web_interact", "web_extract",   "web_screenshot", "web_manage_tabs",
    "web_iframe",   "file_upload",  "file_download", "console_logs",   "console_command",
};

// The server points at port 1 and nothing is sent to it, since building the catalogue only reads
// tool names.
TEST(CatalogueTest, TenToolsInRegistrationOrder) {
  auto server = NewVelvaneServer("127.0.0.1", 1);
  std::vector<std::string> names;
  for (const mcp::Tool& tool : VelvaneTools(*server)) names.push_back(tool.name);
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kAllTools), std::end(kAllTools)));
}

// The schemas are what the assistant reads to form calls; a slip here (an
// enum turned into an object, a required list out of order) misleads it.
TEST(CatalogueTest, SchemasNameRequiredArgumentsAndEnums) {
  struct Row {
    const char* tool;
    // Compared as an ordered JSON array, so a reordered required list fails. console_logs expects
    // an empty array, which also matches a schema with no "required" key, because value() then
    // returns the empty default.
    json required;
    const char* enumProperty;  // nullptr when the tool has none
    json enumValues;
  };
  const Row rows[] = {
      {"web_navigate", {"url"}, nullptr, nullptr},
      {"web_interact", {"action", "selector"}, "action", {"click", "fill", "submit", "upload"}},
      {"web_extract", {"type"}, "type", {"source", "element", "javascript"}},
      {"web_screenshot", {"output"}, nullptr, nullptr},
      {"web_manage_tabs", {"action"}, "action", {"open", "close", "list", "switch"}},
      {"web_iframe", {"action"}, "action", json::array({"enter", "exit"})},
      {"file_upload", {"local_path"}, nullptr, nullptr},
      {"file_download", {"container_path", "local_path"}, nullptr, nullptr},
      {"console_logs", json::array(), nullptr, nullptr},
      {"console_command", {"command"}, nullptr, nullptr},
  };
  auto server = NewVelvaneServer("127.0.0.1", 1);
  std::map<std::string, mcp::Tool> tools;
  // Moved into a map keyed by name, so each row can look up its tool's schema.
  for (mcp::Tool& tool : VelvaneTools(*server)) tools.emplace(tool.name, std::move(tool));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    const json& schema = tools.at(row.tool).inputSchema;
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.value("required", json::array()), json(row.required));
    // Every property of every schema must declare a string type and a string description.
    for (const auto& [name, property] : schema.at("properties").items()) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(property.at("type").is_string());
      EXPECT_TRUE(property.at("description").is_string());
    }
    if (row.enumProperty != nullptr) {
      EXPECT_EQ(schema["properties"][row.enumProperty]["enum"], row.enumValues);
    }
  }
}

class ConventionsTest : public ToolTest {};

// Absent "arguments" reaches the handler as null.
TEST_F(ConventionsTest, EveryToolRefusesArgumentsThatAreNoObject) {
  // Every tool gives the same message for every non-object shape, including an array holding a
  // valid object and a string that contains JSON text.
  const struct {
    const char* name;
    json arguments;
  } shapes[] = {
      {"absent or null", nullptr},
      {"empty array", json::array()},
      {"array holding an object", json::array({{{"url", "http://x.test/"}}})},
      {"string", "{\"url\":\"http://x.test/\"}"},
      {"number", 1},
      {"boolean", true},
  };
  // A current tab is set, so the no-tab message cannot hide the shape check for the page tools.
  SetSession("t1", {"t1"});
  for (const char* tool : kAllTools) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(tool) + " with " + shape.name);
      EXPECT_EQ(ErrorOf(Call(tool, shape.arguments)), "invalid arguments format");
    }
  }
  // Checked once after all tools and shapes: no rejected call reached the daemon.
  EXPECT_TRUE(daemon_.Requests().empty());
}

// The page tools resolve "tab" alike: a string replaces the current tab (the
// empty one included), anything else falls back to it.
TEST_F(ConventionsTest, PageToolsResolveTheirTabAlike) {
  const struct {
    const char* tool;
    json arguments;
    const char* action;
    // Reply data for the command; only get-source is given text, and the others get a reply
    // without data.
    const char* replyData;
  } tools[] = {
      {"web_interact", {{"action", "click"}, {"selector", "#b"}}, "click-element", nullptr},
      {"web_extract", {{"type", "source"}}, "get-source", "<html></html>"},
      {"web_screenshot", {{"output", "/tmp/s.png"}}, "screenshot", nullptr},
      {"web_iframe", {{"action", "exit"}}, "switch-main", nullptr},
  };
  const struct {
    const char* name;
    json tab;                 // null: leave "tab" out
    const char* expectedTab;  // nullptr: the call fails with the no-tab message
  } tabs[] = {
      {"absent uses current", nullptr, "cur"},
      {"number ignored", 7, "cur"},
      {"boolean ignored", true, "cur"},
      {"object ignored", json::object({{"id", "x"}}), "cur"},
      {"other tab used", "other", "other"},
      {"empty string overrides current", "", nullptr},
  };
  for (const auto& tool : tools) {
    daemon_.OnCommand(tool.action, tool.replyData ? fake::Ok(tool.replyData) : fake::Ok());
  }
  SetSession("cur", {"cur"});
  for (const auto& tool : tools) {
    for (const auto& tab : tabs) {
      SCOPED_TRACE(std::string(tool.tool) + ": " + tab.name);
      daemon_.ClearRequests();
      json arguments = tool.arguments;
      // Rows whose tab is null leave the key out instead of sending a JSON null.
      if (!tab.tab.is_null()) arguments["tab"] = tab.tab;
      auto result = Call(tool.tool, arguments);
      if (tab.expectedTab == nullptr) {
        EXPECT_EQ(ErrorOf(result), "no tab available - navigate to a page first");
        EXPECT_TRUE(daemon_.Requests().empty());
        continue;
      }
      ASSERT_TRUE(result) << result.error().message();
      auto command = OnlyCommand();
      EXPECT_EQ(command.action(), tool.action);
      // The tab parameter sent to the daemon is the tab the tool resolved.
      EXPECT_EQ(command.params()["tab"], tab.expectedTab);
    }
  }
  // Naming another tab never changes the session's current tab.
  EXPECT_EQ(Session().currentTab, "cur");
}

// The fixture's fresh session has no current tab. Each page tool, given otherwise valid arguments,
// stops at the no-tab check, and nothing is sent.
TEST_F(ConventionsTest, FreshSessionHasNoTabForThePageTools) {
  const struct {
    const char* tool;
    json arguments;
  } rows[] = {
      {"web_interact", {{"action", "click"}, {"selector", "#b"}}},
      {"web_extract", {{"type", "source"}}},
      {"web_screenshot", {{"output", "/tmp/s.png"}}},
      {"web_iframe", {{"action", "enter"}, {"selector", "#f"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(ErrorOf(Call(row.tool, row.arguments)),
              "no tab available - navigate to a page first");
  }
  EXPECT_TRUE(daemon_.Requests().empty());
}

}  // namespace
}  // namespace velvane::tools_test
