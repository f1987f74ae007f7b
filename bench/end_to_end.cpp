// The end-to-end benchmark: the real velvane-mcp, velvane-daemon and
// Chromium, driven over MCP the way an assistant's host does, against pages
// served on 127.0.0.1 by this program. Prints the median (and the fastest
// and 90th percentile) of each step: spawn to first answer, navigate, fill,
// click, evaluate, extract a large page, screenshot, console logs, tab open
// and close; then the resident memory of both processes. Not a test.
//
// Usage: bench_end_to_end [--runs N] [--mcp PATH] [--daemon PATH]
#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "examples/host.h"

namespace {

using nlohmann::json;
using namespace velvane::host;

// Clicking #go writes a greeting from #name's value into #out and logs it to the console, which
// gives the fill, click and console steps something to act on.
constexpr const char* kFormPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>bench form</title></head><body>
<input id="name"><button id="go" type="button">Go</button><div id="out"></div>
<script>
document.getElementById("go").addEventListener("click", () => {
  const v = document.getElementById("name").value;
  document.getElementById("out").textContent = "Hello, " + v;
  console.log("clicked " + v);
});
</script></body></html>)html";

// About 1 MiB of HTML in 4,096 rows: what "extract a large page" reads.
std::string LargePage() {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>large</title>"
                     "</head><body><table>";
  for (int i = 0; i < 4096; ++i) {
    // Each row is 28 bytes of tags, 1 to 4 digits and 220 copies of one letter, cycling a to z
    // with i % 26: about 252 bytes, times 4,096 is about 1 MB.
    page += "<tr><td>" + std::to_string(i) + "</td><td>" + std::string(220, 'a' + i % 26) +
            "</td></tr>\n";
  }
  return page + "</table></body></html>";
}

struct Figures {
  std::string name;
  std::vector<double> ms;
};

// Nearest rank on a sorted copy: with 30 samples, p 0.9 gives 0.9 * 29 + 0.5 = 26.6, so index 26,
// and p 0.5 gives index 15. The min clamp keeps p 1.0 in range.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Print(const Figures& f) {
  std::printf("%-28s %9.2f %9.2f %9.2f %6zu\n", f.name.c_str(), Percentile(f.ms, 0.5),
              *std::min_element(f.ms.begin(), f.ms.end()), Percentile(f.ms, 0.9), f.ms.size());
}

void Expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("unexpected answer: " + what);
}

// The load figure keeps four characters: 0.520000 prints as "0.52".
std::string MachineLine() {
  utsname u{};
  uname(&u);
  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  return std::string(date) + ", " + u.machine + ", " +
         std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " + u.release +
         ", load " + std::to_string(load[0]).substr(0, 4);
}

int Run(int argc, char** argv) {
  std::string dir = SelfDir();
  // Candidates are tried in order: beside this program's build directory first, then the
  // compiled-in path.
  std::string mcpBin = FirstExisting({dir + "/../mcp/velvane-mcp", VELVANE_MCP_BIN});
  std::string daemonBin = FirstExisting({dir + "/../daemon/velvane-daemon", VELVANE_DAEMON_BIN});
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Each flag needs a value; an unknown flag or a missing value prints usage and returns 2.
    if (i + 1 < argc && flag == "--runs") {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && flag == "--mcp") {
      mcpBin = argv[++i];
    } else if (i + 1 < argc && flag == "--daemon") {
      daemonBin = argv[++i];
    } else {
      std::cerr << "usage: bench_end_to_end [--runs N] [--mcp PATH] [--daemon PATH]\n";
      return 2;
    }
  }

  const std::string large = LargePage();
  PageServer pages({{"/form", kFormPage}, {"/large", large}});
  const std::string& base = pages.base();

  char work[] = "/tmp/velvane-bench-XXXXXX";
  if (!mkdtemp(work)) throw std::runtime_error("cannot create a work directory");
  // Declared before the daemon, so it is destroyed after it: the work directory and its container
  // go on every way out of Run, including an exception from Expect.
  struct RemoveWork {
    std::string path;
    ~RemoveWork() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeWork{work};

  Child daemon({daemonBin, "--port", "0", "--container", std::string(work) + "/container"}, {});
  const std::string daemonPort = AwaitDaemonPort(daemon, false);
  daemon.DiscardStderr();
  // Points every velvane-mcp child at this daemon's port.
  const std::vector<std::string> env = {"VELVANE_HOST=127.0.0.1", "VELVANE_PORT=" + daemonPort};

  std::printf("velvane end-to-end benchmark: %s\n", MachineLine().c_str());
  std::printf("%-28s %9s %9s %9s %6s\n", "step (ms)", "median", "min", "p90", "runs");

  Figures spawn{"spawn to first answer", {}};
  // Each run spawns a new velvane-mcp, so the time covers process start plus the initialize
  // answer. The sample is recorded before the check.
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    Child mcp({mcpBin}, env);
    HostSession session(mcp);
    json init = session.Initialize("velvane-bench");
    spawn.ms.push_back(Since(start));
    Expect(init.contains("result"), init.dump());
  }
  Print(spawn);

  Child mcp({mcpBin}, env);
  mcp.DiscardStderr();
  HostSession session(mcp);
  session.Initialize("velvane-bench");
  // The first call starts Chromium; that is start-up, not a step.
  auto browserStart = Clock::now();
  // Untimed first call; the tab id is taken as the reply's last space-separated word.
  std::string opened = session.Call("web_manage_tabs", {{"action", "open"}}, false);
  std::printf("%-28s %9.2f\n", "first call (starts browser)", Since(browserStart));
  const std::string tab = opened.substr(opened.rfind(' ') + 1);

  // One untimed warm-up call, then runs timed calls, printed as one row.
  auto step = [&](const std::string& name, const std::function<void()>& body) {
    Figures f{name, {}};
    body();  // warm-up, not counted
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      body();
      f.ms.push_back(Since(start));
    }
    Print(f);
  };
  auto call = [&](const std::string& tool, json args) {
    args["tab"] = tab;
    return session.Call(tool, std::move(args), false);
  };

  // Steps run in this order because each relies on the last: fill and click act on the form page,
  // evaluate reads its title, and extract reads the large page loaded just before it.
  step("navigate (small page)", [&] {
    std::string text = call("web_navigate", {{"url", base + "/form"}});
    Expect(text.starts_with("Successfully navigated"), text);
  });
  step("fill", [&] {
    std::string text = call("web_interact", {{"action", "fill"}, {"selector", "#name"}, {"value", "Ada"}});
    Expect(text == "Filled element #name with value", text);
  });
  step("click", [&] {
    std::string text = call("web_interact", {{"action", "click"}, {"selector", "#go"}});
    Expect(text == "Clicked element #go", text);
  });
  step("evaluate", [&] {
    std::string text = call("web_extract", {{"type", "javascript"}, {"code", "document.title"}});
    Expect(text == "Extracted javascript data: bench form", text);
  });
  step("console logs", [&] {
    std::string text = call("console_logs", {{"clear", true}});
    Expect(!text.empty(), text);
  });
  step("screenshot (viewport)", [&] {
    std::string text = call("web_screenshot", {{"output", "/bench/shot.png"}});
    Expect(text == "Screenshot saved to /bench/shot.png", text);
  });
  step("navigate (large page)", [&] {
    std::string text = call("web_navigate", {{"url", base + "/large"}, {"timeout", 60}});
    Expect(text.starts_with("Successfully navigated"), text);
  });
  step("extract large page (1 MiB)", [&] {
    std::string source = call("web_extract", {{"type", "source"}});
    // Any source over half the served page's size counts as the large page.
    Expect(source.size() > large.size() / 2, "a short source");
  });
  // Each run opens and closes a fresh tab, leaving the measured tab untouched.
  step("tab open + close", [&] {
    std::string made = session.Call("web_manage_tabs", {{"action", "open"}}, false);
    std::string id = made.substr(made.rfind(' ') + 1);
    std::string closed = session.Call("web_manage_tabs", {{"action", "close"}, {"tab", id}}, false);
    Expect(closed == "Closed tab: " + id, closed);
  });

  // Read after all steps, so it shows what the work left resident in both processes.
  std::printf("resident memory: velvane-mcp %.1f MiB, velvane-daemon %.1f MiB (Chromium not counted)\n",
              static_cast<double>(RssKiB(mcp.pid())) / 1024.0,
              static_cast<double>(RssKiB(daemon.pid())) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return velvane::host::RunMain("benchmark", Run, argc, argv); }
