/*
 * Turns raw environment values into the daemon host and port and builds the start-up message; none
 * of these functions reads the environment itself.
 */
#include "mcp/startup.h"

#include <algorithm>
#include <charconv>

namespace velvane::mcp {

std::string ResolveHost(const char* value) {
  if (value == nullptr || *value == '\0') return std::string(kDefaultHost);
  return value;
}

int64_t ParsePort(const char* value) {
  if (value == nullptr) return kDefaultPort;
  std::string_view text(value);
  std::string_view digits = text;
  // "+80" leaves digits "80" and is accepted; "-" or "" leaves no digits, and " 80" has a
  // non-digit, so all three give the default.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!allDigits) return kDefaultPort;
  // from_chars takes a "-" but no "+"; the sign was checked above.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Values beyond int64, such as "99999999999999999999", give result_out_of_range and fall back to
  // 8989; "-5" passes and returns -5.
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultPort;
  return port;
}

std::string StartMessage(std::string_view host, int64_t port) {
  std::string message = "Starting velvane MCP server, connecting to velvane daemon at ";
  message.append(host);
  message += ':';
  message += std::to_string(port);
  return message;
}

}  // namespace velvane::mcp
