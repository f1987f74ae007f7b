// Any body a client posts to /command must be refused with a message or
// become a command, and whatever the daemon answers must be valid JSON;
// no input may crash or hang the daemon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/actions.h"
#include "daemon/command.h"

namespace {

void MustBeJson(const std::string& body) {
  if (nlohmann::json::parse(body, nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velvane::daemon;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto command = ParseCommand(body);
  if (!command) {
    if (!command.error().message().starts_with("invalid command: ")) std::abort();
    return 0;
  }
  // The conventions every action reads its parameters with.
  for (const auto& param : command->params) {
    const std::string& key = param.first;
    auto timeout = TimeoutParam(command->params, key, kDefaultTimeout);
    if (timeout.count() <= 0 || timeout > kMaxTimeout) std::abort();
    (void)FlagParam(command->params, key);
  }
  // Echoing what came in is the worst case for the replies: page text the
  // browser returns is just as arbitrary.
  MustBeJson(SuccessBody(command->params));
  MustBeJson(FailureBody(command->action));
  return 0;
}
