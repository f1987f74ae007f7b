// velvane-mcp: wires the environment, the session record and the ten tools
// to the MCP server on standard input and output.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.h"
#include "mcp/protocol/server.h"
#include "mcp/protocol/stop_signals.h"
#include "mcp/session.h"
#include "mcp/startup.h"

int main() {
  using namespace velvane;
  // From here on SIGINT and SIGTERM end serving instead of the process, even
  // when they arrive during start-up.
  if (Result<int> watched = mcp::WatchStopSignals(); !watched) {
    Log("Server error: " + watched.error().message());
    std::_Exit(1);
  }
  const std::string host = mcp::ResolveHost(std::getenv("VELVANE_HOST"));
  const int64_t port = mcp::ParsePort(std::getenv("VELVANE_PORT"));
  Log(mcp::StartMessage(host, port));

  // Handlers keep a reference to the record until the process exits.
  std::unique_ptr<VelvaneServer> session = NewVelvaneServer(host, port);
  if (const char* token = std::getenv("VELVANE_TOKEN"); token != nullptr && *token != '\0') {
    session->client->SetBearerToken(token);
  }

  mcp::Server server("velvane-mcp", "1.0.0");
  for (mcp::Tool& tool : VelvaneTools(*session)) server.AddTool(std::move(tool));
  Log("Velvane MCP server ready");

  const Status served = server.Serve(STDIN_FILENO, STDOUT_FILENO);
  // _Exit: abandoned tool calls may still run, so no destructor of the
  // session, the server or any static may run under them.
  if (!served) {
    Log("Server error: " + served.error().message());
    std::_Exit(1);
  }
  std::_Exit(0);
}
