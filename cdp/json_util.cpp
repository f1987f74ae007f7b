#include "cdp/json_util.h"

#include <cmath>

namespace velvane::cdp {
namespace {

// Reads the four hex digits starting at `at`, in either case. Returns nullopt when fewer than four
// characters remain or any of them is not a hex digit; for example "d83d" gives 0xD83D, which is
// 55357.
std::optional<unsigned> HexQuad(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// UTF-16 surrogate ranges: a high unit forms a pair only when a low unit follows it.
bool IsHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites every "\uXXXX" escape of an unpaired surrogate as "\ufffd".
std::string RepairLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Plain characters, and a trailing backslash with nothing after it, are copied unchanged.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    // Any other escape is copied as a pair, so the character after it is never taken as the start
    // of an escape, e.g. a 'u' that follows an escaped backslash.
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    auto unit = HexQuad(text, i + 2);
    if (!unit || (!IsHigh(*unit) && !IsLow(*unit))) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsHigh(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      auto next = HexQuad(text, i + 8);
      if (next && IsLow(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    // Anything else is a lone surrogate, and its six characters become the replacement-character
    // escape.
    out.append("\\ufffd");
    i += 6;
  }
  return out;
}

}  // namespace

Json ParseMessage(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  if (text.find("\\u") == std::string_view::npos) return value;
  return Json::parse(RepairLoneSurrogates(text), nullptr, false);
}

std::string DumpJson(const Json& value) {
  // Compact output (indent -1) with error_handler_t::replace, so invalid UTF-8 is substituted
  // instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* MemberAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string StringAt(const Json& object, std::string_view key) {
  const Json* member = MemberAt(object, key);
  return member && member->is_string() ? member->get_ref<const std::string&>() : std::string();
}

std::optional<double> NumberAt(const Json& object, std::string_view key) {
  const Json* member = MemberAt(object, key);
  if (!member || !member->is_number()) return std::nullopt;
  return member->get<double>();
}

std::optional<int64_t> IntegerAt(const Json& object, std::string_view key) {
  const Json* member = MemberAt(object, key);
  if (!member || !member->is_number()) return std::nullopt;
  // Integer JSON numbers are taken exactly; an unsigned one above INT64_MAX has no int64 value.
  if (member->is_number_integer()) {
    if (member->is_number_unsigned()) {
      auto u = member->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return member->get<int64_t>();
  }
  double d = member->get<double>();
  // Range-checked before the cast: anything outside int64 is unusable.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  // The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(d);
}

bool BoolAt(const Json& object, std::string_view key, bool fallback) {
  const Json* member = MemberAt(object, key);
  return member && member->is_boolean() ? member->get<bool>() : fallback;
}

}  // namespace velvane::cdp
