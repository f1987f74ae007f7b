/*
 * Turns one line into the Incoming variant by parsing it without exceptions and checking member
 * types in a fixed order. The Encode functions build compact answer objects through Dump, which
 * replaces invalid UTF-8 instead of throwing.
 */
#include "mcp/protocol/jsonrpc.h"

#include <utility>

namespace velvane::mcp::jsonrpc {

namespace {

using nlohmann::json;

// A member whose value is JSON null counts as absent.
json* Member(json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Malformed ParseFailure(const char* message) { return Malformed{json(), kParseError, message}; }

bool UsableId(const json& id) { return id.is_string() || id.is_number(); }

}  // namespace

Incoming Decode(std::string_view line) {
  json doc;
  try {
    // With allow_exceptions false, bad syntax comes back as a discarded value; the catch maps any
    // json::exception that escapes to the same parse error.
    doc = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  } catch (const json::exception&) {
    return ParseFailure("Parse error");
  }
  if (doc.is_discarded()) return ParseFailure("Parse error");
  // A bare null passes this check and falls through to the version check, which answers it with
  // kInvalidRequest and a null id; arrays (batches included), strings and numbers are parse
  // errors.
  if (!doc.is_object() && !doc.is_null()) return ParseFailure("Failed to parse message");

  json* version = doc.is_object() ? Member(doc, "jsonrpc") : nullptr;
  json* method = doc.is_object() ? Member(doc, "method") : nullptr;
  json* id = doc.is_object() ? Member(doc, "id") : nullptr;
  if ((version && !version->is_string()) || (method && !method->is_string())) {
    return ParseFailure("Failed to parse message");
  }
  // JSON-RPC ids are strings or numbers; anything else cannot be echoed as
  // an id, so the message is unreadable as a whole.
  if (id && !UsableId(*id)) return ParseFailure("Failed to parse message");

  // By this point the version is known to be a string, so get_ref cannot throw.
  if (!version || version->get_ref<const std::string&>() != "2.0") {
    return Malformed{id ? *id : json(), kInvalidRequest, "Invalid JSON-RPC version"};
  }

  json* params = Member(doc, "params");
  // The non-const get_ref lets the name be moved out rather than copied.
  std::string name = method ? std::move(method->get_ref<std::string&>()) : std::string();
  if (!id) {
    if (params && !params->is_object()) return ParseFailure("Failed to parse notification");
    return Notification{std::move(name), params ? std::move(*params) : json()};
  }
  // A message with an id and a result is the client's answer to a request, so it is dropped.
  if (Member(doc, "result")) return Ignored{};
  return Request{std::move(*id), std::move(name), params ? std::move(*params) : json()};
}

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodeResult(const json& id, json result) {
  json answer = json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["result"] = std::move(result);
  return Dump(answer);
}

std::string EncodeError(const json& id, int code, std::string_view message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  json answer = json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = std::move(error);
  return Dump(answer);
}

}  // namespace velvane::mcp::jsonrpc
