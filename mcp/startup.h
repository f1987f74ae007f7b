// velvane-mcp's start-up settings, read from the environment once.
//
// Concurrency: pure functions, safe from any thread (reading the
// environment is left to the caller, which does it before any thread runs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velvane::mcp {

inline constexpr std::string_view kDefaultHost = "localhost";
inline constexpr int64_t kDefaultPort = 8989;

// The daemon host from the value of VELVANE_HOST (nullptr when unset):
// unset or empty gives "localhost", anything else is kept unchanged.
std::string ResolveHost(const char* value);

// The daemon port from the value of VELVANE_PORT (nullptr when unset): an
// optional sign and one or more decimal digits within the int64 range give
// that number, untested; anything else, unset or empty included, gives 8989.
int64_t ParsePort(const char* value);

// "Starting velvane MCP server, connecting to velvane daemon at host:port".
std::string StartMessage(std::string_view host, int64_t port);

}  // namespace velvane::mcp
