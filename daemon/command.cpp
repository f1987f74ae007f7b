/*
 * Turns a POST /command body into a Command and builds the JSON reply bodies. ParseCommand rejects
 * the whole body at its first problem, and both reply builders serialize their variable parts
 * through Dump, so page text with bad UTF-8 cannot make them throw.
 */
#include "daemon/command.h"

namespace velvane::daemon {
namespace {

// Compact output (indent -1), non-ASCII text written as is rather than escaped, and invalid UTF-8
// bytes replaced with U+FFFD.
std::string Dump(const nlohmann::json& value) {
  // Page text may hold invalid UTF-8; replace it rather than throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Command> ParseCommand(std::string_view body) {
  // allow_exceptions is false, so a syntax error yields a discarded value instead of an exception.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return Fail("invalid command: the body is not JSON");
  if (!parsed.is_object()) return Fail("invalid command: the body must be a JSON object");
  auto action = parsed.find("action");
  if (action == parsed.end() || !action->is_string()) {
    return Fail("invalid command: \"action\" must be a string");
  }
  auto params = parsed.find("params");
  if (params == parsed.end() || !params->is_object()) {
    return Fail("invalid command: \"params\" must be an object of strings");
  }
  Command command;
  command.action = std::move(action->get_ref<std::string&>());
  for (auto& [key, value] : params->items()) {
    if (!value.is_string()) {
      return Fail("invalid command: param \"" + key + "\" must be a string");
    }
    command.params.emplace(key, std::move(value.get_ref<std::string&>()));
  }
  return command;
}

std::string SuccessBody(const nlohmann::json& data) {
  if (data.is_null()) return R"({"success":true})";
  return R"({"success":true,"data":)" + Dump(data) + "}";
}

std::string FailureBody(const std::string& error) {
  if (error.empty()) return R"({"success":false})";
  return R"({"success":false,"error":)" + Dump(error) + "}";
}

}  // namespace velvane::daemon
