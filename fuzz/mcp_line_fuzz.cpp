// One line on velvane-mcp's standard input, with the real ten tools behind
// it and no daemon (every request to it is refused at once): each line gets
// no answer or exactly one, and every answer is a single line holding one
// JSON-RPC 2.0 object. No input may crash or hang the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/protocol/server.h"
#include "mcp/session.h"

namespace {

velvane::mcp::Server& TheServer() {
  // Port 1 on loopback: nothing listens there, so tool calls fail fast
  // without touching anything outside this process.
  static std::unique_ptr<velvane::VelvaneServer> session = velvane::NewVelvaneServer("127.0.0.1", 1);
  static velvane::mcp::Server* server = [] {
    auto* made = new velvane::mcp::Server("velvane-mcp", "1.0.0");
    for (velvane::mcp::Tool& tool : velvane::VelvaneTools(*session)) made->AddTool(std::move(tool));
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The transport splits on '\n'; a line never holds one.
  if (line.find('\n') != std::string_view::npos) return 0;
  auto answers = TheServer().HandleLine(line);
  if (answers.size() > 1) std::abort();
  for (const std::string& answer : answers) {
    if (answer.find('\n') != std::string::npos) std::abort();
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || parsed.value("jsonrpc", "") != "2.0") std::abort();
    if (parsed.contains("result") == parsed.contains("error")) std::abort();
  }
  return 0;
}
