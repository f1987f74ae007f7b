// The JSON-RPC 2.0 layer of the MCP server: sorts one incoming line into a
// request, a notification, something to ignore or a malformed message, and
// encodes answers. It knows no method's meaning.
//
// Concurrency: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velvane::mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A message with an id: it gets exactly one answer.
struct Request {
  nlohmann::json id;      // a string or a number, echoed exactly
  std::string method;     // "" when absent
  nlohmann::json params;  // null when absent
};

// A message without an id (or with a null one): never answered.
struct Notification {
  std::string method;
  nlohmann::json params;
};

// An answer from the client, or anything else that is read and dropped.
struct Ignored {};

// A line that gets an error answer from this layer alone.
struct Malformed {
  nlohmann::json id;  // null unless the message had a usable id
  int code;
  std::string message;
};

using Incoming = std::variant<Request, Notification, Ignored, Malformed>;

// Sorts one line (without its '\n').
Incoming Decode(std::string_view line);

// Compact answers, ready to be framed. Invalid UTF-8 in strings is replaced,
// never thrown about.
std::string EncodeResult(const nlohmann::json& id, nlohmann::json result);
std::string EncodeError(const nlohmann::json& id, int code, std::string_view message);

// Compact JSON text that never throws on invalid UTF-8.
std::string Dump(const nlohmann::json& value);

}  // namespace velvane::mcp::jsonrpc
