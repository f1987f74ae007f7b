// Parsing the browser's messages (lone surrogates included) and base64.
#include "cdp/json_util.h"

#include <gtest/gtest.h>

#include "cdp/base64.h"

namespace velvane::cdp {
namespace {

TEST(ParseMessageTest, ReadsWhatTheBrowserWrites) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string value;  // of member "s" when ok
  };
  const Row rows[] = {
      {"plain", R"({"s":"abc"})", true, "abc"},
      {"escaped pair", R"({"s":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {"lone high", R"({"s":"x\ud800y"})", true, "x\xEF\xBF\xBDy"},
      {"lone low", R"({"s":"\udc00"})", true, "\xEF\xBF\xBD"},
      {"high at end", R"({"s":"\ud800"})", true, "\xEF\xBF\xBD"},
      {"escaped backslash before u", R"({"s":"\\ud800"})", true, "\\ud800"},
      {"high then non-low", R"({"s":"\ud800\u0041"})", true,
       "\xEF\xBF\xBD"
       "A"},
      {"not json", "{", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json parsed = ParseMessage(row.text);
    ASSERT_EQ(!parsed.is_discarded(), row.ok);
    if (row.ok) {
      EXPECT_EQ(StringAt(parsed, "s"), row.value);
    }
  }
}

// Wrong types give fallbacks: IntegerAt takes 3 from 3.9 but gives nullopt for 1e300 (beyond any
// integer) and for a string. BoolAt returns the given default for a non-bool, and MemberAt gives
// nullptr for an absent key.
TEST(JsonAccessTest, WrongTypesGiveFallbacksNotExceptions) {
  Json j = {{"s", "x"}, {"n", 3.9}, {"i", 7}, {"b", true}, {"big", 1e300}};
  EXPECT_EQ(StringAt(j, "n"), "");
  EXPECT_EQ(StringAt(Json::array(), "s"), "");
  EXPECT_EQ(IntegerAt(j, "i"), 7);
  EXPECT_EQ(IntegerAt(j, "n"), 3);
  EXPECT_EQ(IntegerAt(j, "big"), std::nullopt);
  EXPECT_EQ(IntegerAt(j, "s"), std::nullopt);
  EXPECT_EQ(NumberAt(j, "n"), 3.9);
  EXPECT_TRUE(BoolAt(j, "b"));
  EXPECT_TRUE(BoolAt(j, "s", true));
  EXPECT_EQ(MemberAt(j, "missing"), nullptr);
}

TEST(Base64Test, RoundTripsAndRefusesGarbage) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string encoded;
  };
  // Padding follows input length: one byte encodes to two characters plus "==", two bytes to three
  // plus "=", and three bytes to four with none.
  const Row rows[] = {
      {"empty", "", ""},
      {"one", "f", "Zg=="},
      {"two", "fo", "Zm8="},
      {"three", "foo", "Zm9v"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "iVBORw0KGgoA/w=="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeBase64(row.bytes), row.encoded);
    EXPECT_EQ(DecodeBase64(row.encoded).value(), row.bytes);
  }
  // Decoding refuses a character outside the alphabet and a single character too short to yield a
  // byte.
  EXPECT_FALSE(DecodeBase64("Zm9v!"));
  EXPECT_FALSE(DecodeBase64("Z"));
}

}  // namespace
}  // namespace velvane::cdp
