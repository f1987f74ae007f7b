// Non-throwing helpers for the JSON the browser sends and the JSON we send.
// nlohmann-json throws on type mismatches and on invalid UTF-8 when dumping;
// these helpers keep that from ever escaping the DevTools layer.
//
// Concurrency: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velvane::cdp {

using Json = nlohmann::json;

// Parses one message from the browser. The browser escapes lone UTF-16
// surrogates as they are ("\ud800"), which the parser refuses; such escapes
// are replaced with U+FFFD. Returns a discarded value when the text is not
// JSON even then.
Json ParseMessage(std::string_view text);

// Serialises without throwing: invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const Json& value);

// Member `key` of `object` when `object` is an object and the member has the
// asked-for type; empty/nullopt/nullptr otherwise.
std::string StringAt(const Json& object, std::string_view key);
std::optional<double> NumberAt(const Json& object, std::string_view key);
std::optional<int64_t> IntegerAt(const Json& object, std::string_view key);
bool BoolAt(const Json& object, std::string_view key, bool fallback = false);
// A pointer to the member, or nullptr when absent or `object` is not an object.
const Json* MemberAt(const Json& object, std::string_view key);

}  // namespace velvane::cdp
