// A short demonstration session: serves the example page on 127.0.0.1,
// starts velvane-daemon and velvane-mcp, and talks MCP to velvane-mcp the way
// an assistant's host does, printing each tool's answer. Exits non-zero when
// any step fails, so it doubles as an end-to-end check.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "examples/host.h"

namespace {

using nlohmann::json;
using namespace velvane::host;

// Throws with the unexpected answer as the message; RunMain prints it and exits with status 1.
void Expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("unexpected answer: " + what);
}

int Run(int argc, char** argv) {
  std::string dir = SelfDir();
  // Each binary is looked up beside this program, then in its build directory, and otherwise the
  // built-in path is used even when it does not exist.
  std::string mcpBin = FirstExisting({dir + "/velvane-mcp", dir + "/../mcp/velvane-mcp", VELVANE_MCP_BIN});
  std::string daemonBin =
      FirstExisting({dir + "/velvane-daemon", dir + "/../daemon/velvane-daemon", VELVANE_DAEMON_BIN});
  std::string pageDir = VELVANE_SOURCE_DIR "/examples/page";
  bool clean = false;
  // A value flag given as the last argument has no value and falls through to the usage text, exit
  // status 2.
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--clean") {
      clean = true;
    } else if (i + 1 < argc && flag == "--mcp") {
      mcpBin = argv[++i];
    } else if (i + 1 < argc && flag == "--daemon") {
      daemonBin = argv[++i];
    } else if (i + 1 < argc && flag == "--pages") {
      pageDir = argv[++i];
    } else {
      std::cerr << "usage: velvane-demo [--clean] [--mcp PATH] [--daemon PATH] [--pages DIR]\n";
      return 2;
    }
  }

  // The example page, served on loopback only.
  PageServer pages({{"/", ReadFile(pageDir + "/index.html")}});
  const std::string url = pages.base() + "/";

  char work[] = "/tmp/velvane-demo-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so work holds the created directory's path from here on.
  if (!mkdtemp(work)) throw std::runtime_error("cannot create a work directory");
  const std::string container = std::string(work) + "/container";

  std::cout << "Starting velvane-daemon (" << daemonBin << ")\n";
  // Port 0 lets the daemon take any free port; AwaitDaemonPort then reads its stderr for the port
  // it reports.
  Child daemon({daemonBin, "--port", "0", "--container", container}, {});
  const std::string daemonPort = AwaitDaemonPort(daemon, true);
  // Forwarding starts only after the port is read, since ForwardStderr takes over the stderr
  // stream and its buffered lines.
  daemon.ForwardStderr("[daemon] ");

  std::cout << "Starting velvane-mcp (" << mcpBin << ") against 127.0.0.1:" << daemonPort << "\n";
  // velvane-mcp learns where the daemon listens from these two environment variables.
  Child mcp({mcpBin}, {"VELVANE_HOST=127.0.0.1", "VELVANE_PORT=" + daemonPort});
  mcp.ForwardStderr("[mcp] ");
  HostSession session(mcp);

  json init = session.Initialize("velvane-demo");
  std::cout << "Connected to " << init["result"]["serverInfo"].dump() << "\n";
  json tools = session.Request("tools/list", json::object());
  std::cout << "Tools:";
  for (const auto& t : tools["result"]["tools"]) std::cout << " " << t.value("name", "");
  std::cout << "\n";

  std::string text = session.Call("web_navigate", {{"url", url}});
  // rfind at position 0 is a prefix test: the answer must start with this text.
  Expect(text.rfind("Successfully navigated to " + url, 0) == 0, text);
  text = session.Call("web_interact", {{"action", "fill"}, {"selector", "#name"}, {"value", "Ada"}});
  Expect(text == "Filled element #name with value", text);
  text = session.Call("web_interact", {{"action", "click"}, {"selector", "#greet"}});
  Expect(text == "Clicked element #greet", text);
  text = session.Call("web_extract", {{"type", "element"}, {"selector", "#greeting"}});
  Expect(text.find("Hello, Ada!") != std::string::npos, text);
  text = session.Call("web_extract", {{"type", "javascript"}, {"code", "document.title"}});
  Expect(text == "Extracted javascript data: velvane demo", text);
  // The output path is inside the container; the line below prints where it lies on this machine.
  text = session.Call("web_screenshot", {{"output", "/screenshots/demo.png"}, {"full_page", true}});
  Expect(text == "Screenshot saved to /screenshots/demo.png", text);
  std::cout << "  (on this machine: " << container << "/screenshots/demo.png)\n";
  text = session.Call("console_logs", json::object());
  Expect(text.find("greeted Ada") != std::string::npos, text);

  const std::string notes = std::string(work) + "/notes.txt";
  const std::string back = std::string(work) + "/notes-back.txt";
  {
    // The inner scope closes the stream, so the file is complete before it is uploaded.
    std::ofstream out(notes, std::ios::binary);
    out << "round trip through the container\n";
  }
  text = session.Call("file_upload", {{"local_path", notes}, {"container_path", "/tmp/notes.txt"}});
  Expect(text == "File uploaded successfully to container at: /tmp/notes.txt", text);
  text = session.Call("file_download", {{"container_path", "/tmp/notes.txt"}, {"local_path", back}});
  // The round trip is checked byte for byte against the local original.
  Expect(ReadFile(back) == ReadFile(notes), "downloaded bytes differ from the uploaded ones");

  std::cout << "\nDemo finished: every step answered as expected.\n";
  std::error_code ec;
  if (clean) {
    // Removal errors land in ec and are ignored; without --clean only the two notes files go.
    std::filesystem::remove_all(work, ec);
  } else {
    std::filesystem::remove(notes, ec);
    std::filesystem::remove(back, ec);
    std::cout << "Work directory kept for a look: " << work << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return velvane::host::RunMain("demo", Run, argc, argv); }
