// Reading the daemon's Response, writing a Command, and the text rendering
// of JavaScript results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/client.h"

namespace velvane {
namespace {

using json = nlohmann::json;

// One row of the decode table: the raw body, whether DecodeResponse must accept it, and, when it
// does, the Success, Data and Error the Response must hold.
struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  bool success;
  json data;
  std::string error;
};

// Builds a row that must decode; the defaults false, null and empty text are what a body with no
// members decodes to, so a row only spells out the members it sets.
DecodeCase Reads(const char* name, std::string body, bool success = false, json data = nullptr,
                 std::string error = "") {
  return {name, std::move(body), true, success, std::move(data), std::move(error)};
}

// Builds a row that must be refused; its zero fields are never compared because the loop skips to
// the next row when ok is false.
DecodeCase Refuses(const char* name, std::string body) {
  return {name, std::move(body), false, false, nullptr, ""};
}

// Duplicate keys resolve in document order, and case variants of a key count as the same key. A
// null success or error keeps the earlier value, while a null data clears it. Text after the first
// complete value is ignored.
TEST(DecodeResponseTest, ReadsLikeTheDaemonWrites) {
  const DecodeCase cases[] = {
      Reads("full reply", R"({"success":true,"data":"tab-1","error":""})", true, "tab-1"),
      Reads("refusal", R"({"success":false,"error":"no such tab"})", false, nullptr, "no such tab"),
      Reads("missing members give zero values", "{}"),
      Reads("null body is a zero response", "null"),
      Reads("null body with spaces", "  \n null \n"),
      Reads("other keys ignored", R"({"success":true,"extra":[1,2],"more":{"a":1}})", true),
      Reads("keys match without regard to case", R"({"SUCCESS":true,"Data":5,"ErRoR":"x"})", true,
            5, "x"),
      Reads("later exact duplicate wins", R"({"success":true,"success":false})", false),
      Reads("later case variant wins", R"({"success":false,"Success":true})", true),
      Reads("document order across variants", R"({"success":true,"SUCCESS":false,"success":true})",
            true),
      Reads("exact key then variant", R"({"error":"a","Error":"b","ERROR":"c"})", false, nullptr,
            "c"),
      Reads("null success leaves earlier value", R"({"success":true,"success":null})", true),
      Reads("null error leaves earlier value", R"({"error":"a","error":null})", false, nullptr,
            "a"),
      Reads("null data clears earlier data", R"({"data":1,"data":null})"),
      Reads("data object duplicates: later wins", R"({"data":{"a":1,"a":2}})", false,
            json{{"a", 2}}),
      Reads("trailing data ignored", R"({"success":true} {"success":false})", true),
      Reads("trailing garbage ignored", R"({"success":true}garbage)", true),
      Reads("null then garbage", "null!!"),
      Reads("invalid UTF-8 in data becomes U+FFFD", "{\"data\":\"a\xFF\x62\"}", false,
            "a\xEF\xBF\xBD\x62"),
      Refuses("empty body", ""),
      Refuses("only whitespace", "   "),
      Refuses("malformed", R"({"success":tru})"),
      Refuses("truncated", R"({"success":true)"),
      Refuses("array at top", "[]"),
      Refuses("string at top", R"("ok")"),
      Refuses("number at top", "5"),
      Refuses("success as string", R"({"success":"true"})"),
      Refuses("success as number", R"({"success":1})"),
      Refuses("error as number", R"({"success":false,"error":5})"),
      Refuses("error as object", R"({"error":{}})"),
      Refuses("mistyped case variant", R"({"success":true,"Success":"yes"})"),
  };

  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Result<Response> r = DecodeResponse(row.body);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message());
    if (!r) {
      // A refusal must carry a non-empty, single-line message, so it can be printed as one line.
      EXPECT_FALSE(r.error().message().empty());
      EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->Success, row.success);
    EXPECT_EQ(r->Data, row.data);
    EXPECT_EQ(r->Error, row.error);
  }
}

TEST(DecodeResponseTest, KeepsNumbersExactAndRefusesAbsurdNesting) {
  // -0.0 must keep its sign and a value beyond int64 must still parse; rendered, both go through
  // double, giving -0 and 1.8446744073709552e+19, with map keys in byte order.
  Result<Response> r = DecodeResponse(R"({"data":{"n":-0.0,"big":18446744073709551615}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::signbit(r->Data["n"].get<double>()));
  EXPECT_EQ(RenderJSONValue(r->Data), "map[big:1.8446744073709552e+19 n:-0]");

  // 20000 unclosed brackets must be refused while 500 balanced levels still decode, so any nesting
  // limit lies between these depths.
  std::string deep(20000, '[');
  Result<Response> tooDeep = DecodeResponse("{\"data\":" + deep);
  EXPECT_FALSE(tooDeep);
  std::string fine = "{\"data\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(DecodeResponse(fine));
}

// The wire form is compared byte for byte: action before params, params keys sorted, and params
// written as {} even when there are none.
TEST(EncodeCommandTest, ActionFirstParamsSortedAndAlwaysAnObject) {
  struct Case {
    const char* name;
    Command command;
    std::string wire;
  };
  // Keys sort by byte, so "B" comes before "b". The non-ASCII key comes last because its first
  // byte is above every ASCII byte. Empty values are kept, and invalid UTF-8 is replaced.
  const Case cases[] = {
      {"no params", {"switch-main", {}}, R"({"action":"switch-main","params":{}})"},
      {"sorted keys",
       {"load-url", {{"url", "u"}, {"timeout", "5"}, {"tab", "t"}}},
       R"({"action":"load-url","params":{"tab":"t","timeout":"5","url":"u"}})"},
      {"byte order of keys",
       {"x", {{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}}},
       "{\"action\":\"x\",\"params\":{\"B\":\"2\",\"b\":\"1\",\"\xC3\xA9\":\"3\"}}"},
      {"escaping",
       {"eval-js", {{"code", "a\"b\\c\n"}}},
       R"({"action":"eval-js","params":{"code":"a\"b\\c\n"}})"},
      {"empty values kept",
       {"load-url", {{"url", ""}}},
       R"({"action":"load-url","params":{"url":""}})"},
      {"invalid UTF-8 replaced",
       {"fill-form", {{"value", "a\xFF"}}},
       "{\"action\":\"fill-form\",\"params\":{\"value\":\"a\xEF\xBF\xBD\"}}"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Result<std::string> wire = EncodeCommand(row.command);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, row.wire);
  }
}

// Numbers switch to exponent form at 1e+06 and below 0.0001, use the shortest digits that read
// back to the same double, and are all rendered as doubles. So 9007199254740993 shows as
// 9.007199254740992e+15.
TEST(RenderJSONValueTest, WritesValuesAsTheirTextForm) {
  struct Case {
    const char* name;
    json value;
    std::string text;
  };
  // Items inside containers are joined by single spaces and strings are not quoted, so an empty
  // string shows as two adjacent spaces; objects render as map[...] with byte-ordered keys, and
  // null as <nil>.
  const Case cases[] = {
      {"integer", json::parse("42"), "42"},
      {"negative fraction", json::parse("-0.5"), "-0.5"},
      {"hundred thousand", json::parse("100000"), "100000"},
      {"million", json::parse("1000000"), "1e+06"},
      {"seven digits", json::parse("1234567"), "1.234567e+06"},
      {"nine digits", json::parse("123456789"), "1.23456789e+08"},
      {"ten thousandth", json::parse("0.0001"), "0.0001"},
      {"hundred thousandth", json::parse("0.00001"), "1e-05"},
      {"large exponent", json::parse("1.5e300"), "1.5e+300"},
      {"map", json::parse(R"({"b":[1,"x",null],"a":true})"), "map[a:true b:[1 x <nil>]]"},
      {"negative zero", json::parse("-0.0"), "-0"},
      {"zero", json::parse("0"), "0"},
      {"1e21", json::parse("1e21"), "1e+21"},
      {"fraction below a million", json::parse("123456.7"), "123456.7"},
      {"just below a million", json::parse("999999"), "999999"},
      {"tenth", json::parse("0.1"), "0.1"},
      {"1e-7", json::parse("1e-7"), "1e-07"},
      {"small with digits", json::parse("0.000123"), "0.000123"},
      {"negative exponent form", json::parse("-2.5e-10"), "-2.5e-10"},
      {"shortest digits of a sum", json(0.1 + 0.2), "0.30000000000000004"},
      {"largest double", json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"smallest subnormal", json(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {"int64 beyond 2^53", json(int64_t{9007199254740993}), "9.007199254740992e+15"},
      {"max uint64", json(std::numeric_limits<uint64_t>::max()), "1.8446744073709552e+19"},
      {"min int64", json(std::numeric_limits<int64_t>::min()), "-9.223372036854776e+18"},
      {"true", json(true), "true"},
      {"false", json(false), "false"},
      {"null", json(nullptr), "<nil>"},
      {"bare string", json("a b"), "a b"},
      {"empty array", json::array(), "[]"},
      {"empty object", json::object(), "map[]"},
      {"nested empties", json::parse(R"({"a":[],"b":{},"c":[[],{}]})"),
       "map[a:[] b:map[] c:[[] map[]]]"},
      {"strings bare inside containers", json::parse(R"(["a b","", "\"q\""])"), "[a b  \"q\"]"},
      {"numbers inside containers", json::parse(R"([1000000, 0.5, -3])"), "[1e+06 0.5 -3]"},
      {"keys in byte order", json::parse(R"({"b":1,"B":2,"a":3,"é":4})"), "map[B:2 a:3 b:1 é:4]"},
      {"nested maps", json::parse(R"({"x":{"y":{"z":null}}})"), "map[x:map[y:map[z:<nil>]]]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RenderJSONValue(row.value), row.text);
  }
}

// Rendering 100000 nested arrays must finish, giving two bytes per level for 100001 arrays, the
// innermost one included.
TEST(RenderJSONValueTest, DeepNestingNeedsNoDeepStack) {
  json value = json::array();
  // Each pass wraps the previous value in a new one-item array; moving it avoids copying the whole
  // tree every time.
  for (int i = 0; i < 100000; ++i) value = json::array({std::move(value)});
  std::string text = RenderJSONValue(value);
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

// NaN and the infinities have no JSON spelling, so they render by name, with an explicit plus sign
// on positive infinity.
TEST(RenderJSONValueTest, NonFiniteValuesHaveNames) {
  EXPECT_EQ(RenderJSONValue(json(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(RenderJSONValue(json(std::numeric_limits<double>::infinity())), "+Inf");
  EXPECT_EQ(RenderJSONValue(json(-std::numeric_limits<double>::infinity())), "-Inf");
}

}  // namespace
}  // namespace velvane
