// Browser actions through the service, beside the raw DevTools calls they
// rest on, on pages served from 127.0.0.1; then the same actions over HTTP,
// and the daemon's own resident memory (its browser not counted).
//
// Medians (and 90th percentiles) over many runs. The raw calls use a
// browser of their own launched with the same flags, run before the
// service's, so that the two never compete for the machine.
//
// Usage: bench_daemon_actions [browser-path [runs]]
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdp/browser_process.h"
#include "cdp/session.h"
#include "daemon/browser_service.h"
#include "daemon/container.h"
#include "daemon/http_server.h"

extern char** environ;

namespace {

using namespace velvane;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Stats {
  double median;
  double p90;
};

// Runs `once` three times untimed, then `runs` times timed in milliseconds; the first failed timed
// call ends the measurement and returns {-1, -1}. Callers pass at least 2 runs, since main clamps
// runs to 20 or more and the smallest share used is runs / 10.
Stats Measure(int runs, const std::function<bool()>& once) {
  // Warm-up: the first calls pay for lazy set-up on both sides.
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "a measured call failed\n");
      return {-1, -1};
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Indices into the sorted samples: 200 samples give the median at index 100 and p90 at index
  // 180; 20 samples give 10 and 18. With an even count the median is the upper of the two middle
  // values.
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Negative figures mean Measure saw a failed call.
void Report(const char* what, Stats s) {
  std::printf("%-44s median %9.3f ms   p90 %9.3f ms\n", what, s.median, s.p90);
}

class Site {
 public:
  // Registers two pages, binds to a port the kernel picks on loopback, serves on its own thread,
  // and spins until the server reports running, so that a Url is reachable as soon as the
  // constructor returns.
  Site() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>small</title><p>hello</p>", "text/html");
    });
    // Fixed rows are appended until the page reaches at least 1 << 20 bytes; the handler captures
    // its own copy of the string.
    std::string big = "<!doctype html><title>big</title><body>";
    while (big.size() < (1 << 20))
      big += "<p class=\"row\">some text to fill a megabyte of page</p>\n";
    big += "</body>";
    server_.Get("/big", [big](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "text/html");
    });
    // listen_after_bind needs this bind first; the returned port is what Url builds on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, so the join can finish.
  ~Site() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A tab driven with bare DevTools calls.
struct RawTab {
  cdp::Session session;
  std::mutex mu;
  std::condition_variable cv;
  // Count of Page.loadEventFired events, read and written under mu; cv wakes a navigate waiting
  // for it to grow.
  int loads = 0;
  // Keeps the load handler registered; it is reset before the tab goes out of scope, because the
  // handler refers to this struct.
  cdp::Subscription onLoad;
};

// Launches a browser of its own, opens a new window target, and attaches in flattened mode so the
// tab's session runs over the browser's connection. It enables Page and Runtime, fixes a 1280x800
// viewport, and then times each raw call.
void RunRaw(const std::string& browser, const Site& site, int runs) {
  cdp::BrowserConfig config;
  config.executable = browser;
  auto process = cdp::BrowserProcess::Launch(config);
  if (!process) {
    std::fprintf(stderr, "raw browser: %s\n", process.error().message().c_str());
    return;
  }
  cdp::Session root = (*process)->root();
  auto target = root.Send("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
  auto attached =
      root.Send("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  RawTab tab;
  tab.session = cdp::Session((*process)->connection(), (*attached)["sessionId"]);
  tab.onLoad = tab.session.On("Page.loadEventFired", [&](std::string_view, const json&) {
    std::lock_guard lock(tab.mu);
    ++tab.loads;
    tab.cv.notify_all();
  });
  for (const char* method : {"Page.enable", "Runtime.enable"}) (void)tab.session.Send(method);
  (void)tab.session.Send(
      "Emulation.setDeviceMetricsOverride",
      {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
  // The load count is read before Page.navigate is sent, so a load from an earlier page is not
  // taken for this one. It then waits up to 30 s for the count to pass that snapshot, and returns
  // false on a failed send or a timeout.
  auto navigate = [&](const std::string& url) {
    int before;
    {
      std::lock_guard lock(tab.mu);
      before = tab.loads;
    }
    if (!tab.session.Send("Page.navigate", {{"url", url}})) return false;
    std::unique_lock lock(tab.mu);
    return tab.cv.wait_for(lock, std::chrono::seconds(30), [&] { return tab.loads > before; });
  };

  Report("raw Runtime.evaluate 1+1", Measure(runs, [&] {
           return static_cast<bool>(tab.session.Send(
               "Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}}));
         }));
  // The parameters eval-js sends: the same call as the console makes.
  Report("raw Runtime.evaluate 1+1, eval-js params", Measure(runs, [&] {
           return static_cast<bool>(
               tab.session.Send("Runtime.evaluate", {{"expression", "1+1"},
                                                     {"objectGroup", "velvane-script"},
                                                     {"awaitPromise", true},
                                                     {"replMode", true},
                                                     {"userGesture", true},
                                                     {"includeCommandLineAPI", false}}));
         }));
  // Navigation and screenshots are slower, so they get a quarter of the runs (50 of 200).
  Report("raw Page.navigate + load (small page)",
         Measure(runs / 4, [&] { return navigate(site.Url("/")); }));
  Report(
      "raw Page.captureScreenshot (viewport)", Measure(runs / 4, [&] {
        return static_cast<bool>(tab.session.Send("Page.captureScreenshot", {{"format", "png"}}));
      }));
  // One untimed load of the big page, so the timed calls below read the 1 MB document.
  navigate(site.Url("/big"));
  Report("raw DOM.getDocument + getOuterHTML (1 MB)", Measure(runs / 10, [&] {
           // Depth 0 asks only for the root node; getOuterHTML then serializes the whole document
           // from that node.
           auto doc = tab.session.Send("DOM.getDocument", {{"depth", 0}});
           if (!doc) return false;
           return static_cast<bool>(
               tab.session.Send("DOM.getOuterHTML", {{"nodeId", (*doc)["root"]["nodeId"]}}));
         }));
  // Drops the load handler before the process closes and the tab's members go out of scope.
  tab.onLoad.Reset();
  (*process)->Close();
}

using Execute = std::function<bool(const std::string&, const std::map<std::string, std::string>&)>;

// Runs the same actions, run counts and pages as RunRaw through any Execute, either the in-process
// service or an HTTP client, so the figures line up with the raw ones.
void RunActions(const char* prefix, const Execute& execute, const std::string& tab,
                const Site& site, int runs) {
  auto label = [&](const char* what) { return std::string(prefix) + " " + what; };
  Report(label("eval-js 1+1").c_str(), Measure(runs, [&] {
           return execute("eval-js", {{"tab", tab}, {"code", "1+1"}});
         }));
  Report(label("load-url (small page)").c_str(), Measure(runs / 4, [&] {
           return execute("load-url", {{"tab", tab}, {"url", site.Url("/")}});
         }));
  Report(label("screenshot (viewport)").c_str(), Measure(runs / 4, [&] {
           return execute("screenshot", {{"tab", tab}, {"output", "/bench/shot.png"}});
         }));
  // Untimed load of the big page before get-source, as in RunRaw.
  execute("load-url", {{"tab", tab}, {"url", site.Url("/big")}});
  Report(label("get-source (1 MB)").c_str(), Measure(runs / 10, [&] {
           return execute("get-source", {{"tab", tab}});
         }));
}

// Parses a line such as "VmRSS:   12345 kB": stol skips the spaces and stops at " kB", giving
// 12345. Returns -1 when the field is absent or the file cannot be read.
long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Starts the real daemon, drives a tab through it and reads its own RSS.
void DaemonMemory(const std::string& browser, const std::string& dir, const Site& site) {
  // The daemon's stderr comes back through this pipe. O_CLOEXEC keeps both ends out of the exec'd
  // program; dup2 onto fd 2 clears that flag for the copy the child keeps.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  // Port 0 lets the daemon choose; it names the chosen port in a line it writes to stderr.
  std::vector<std::string> args = {VELVANE_DAEMON_BIN, "--port",    "0",    "--container",
                                   dir + "/daemon",    "--browser", browser};
  // argv is built before fork, so the child only runs async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Only async-signal-safe calls here. The daemon ends with the bench,
    // even when the bench is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  int port = 0;
  char buf[4096];
  while (port == 0) {
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (auto at = text.find("http://127.0.0.1:"); at != std::string::npos) {
      port = std::atoi(text.c_str() + at + 17);
    }
  }
  // Keep draining its log so that it never blocks on a full pipe.
  std::thread drain([fd = err[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  // Taken just after the ready line, before any command.
  long idle = StatusKb(pid, "VmRSS:");
  if (port > 0) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    client.set_tcp_nodelay(true);
    // Sends one action to /command and parses the reply without exceptions.
    auto post = [&](const std::string& action, const json& params) {
      auto res = client.Post("/command", json{{"action", action}, {"params", params}}.dump(),
                             "application/json");
      return res ? json::parse(res->body, nullptr, false) : json();
    };
    json opened = post("open-tab", json::object());
    if (opened.value("success", false)) {
      std::string tab = opened["data"];
      // Twenty rounds of large page loads, source reads, full-page screenshots and console output,
      // so that "after work" and the VmHWM peak show what this work leaves resident.
      for (int i = 0; i < 20; ++i) {
        post("load-url", {{"tab", tab}, {"url", site.Url("/big")}});
        post("get-source", {{"tab", tab}});
        post("screenshot", {{"tab", tab}, {"output", "/bench/shot.png"}, {"full-page", "true"}});
        post("eval-js", {{"tab", tab}, {"code", "for (let i = 0; i < 200; i++) console.log(i)"}});
      }
    } else {
      std::printf("daemon open-tab failed: %s\n", opened.dump().c_str());
    }
  }
  std::printf("%-44s idle %6ld KB   after work %6ld KB   peak %6ld KB\n",
              "velvane-daemon RSS (browser not counted)", idle, StatusKb(pid, "VmRSS:"),
              StatusKb(pid, "VmHWM:"));
  ::kill(pid, SIGTERM);
  // The daemon is reaped before drain is joined, since the drain thread only ends at end of file.
  int status;
  ::waitpid(pid, &status, 0);
  drain.join();
}

}  // namespace

// The order matters: raw calls first, then the in-process service, then HTTP over that same
// service and tab, and last the separate daemon, started only after the service has shut down its
// browser.
int main(int argc, char** argv) {
  // Line buffering prints each figure as soon as it is ready, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An empty first argument also falls back to FindBrowser.
  std::string browser = argc > 1 && *argv[1] ? argv[1] : velvane::daemon::FindBrowser();
  // Runs are clamped to at least 20 ("5" gives 20), so runs / 10 is at least 2.
  int runs = argc > 2 ? std::max(20, std::atoi(argv[2])) : 200;
  if (browser.empty()) {
    std::fprintf(stderr, "no browser found\n");
    return 1;
  }
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
  char pattern[] = "/tmp/velvane-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::string dir = pattern;
  {
    Site site;
    RunRaw(browser, site, runs);

    auto container = velvane::daemon::OpenContainer(dir + "/container");
    if (!container) return 1;
    velvane::daemon::BrowserOptions options;
    options.browserPath = browser;
    auto service = velvane::daemon::NewBrowserService(options, **container);
    auto opened = service->Execute("open-tab", {});
    if (!opened.success) {
      std::fprintf(stderr, "open-tab: %s\n", opened.error.c_str());
      return 1;
    }
    // This tab is reused by the HTTP run below.
    std::string tab = opened.data;
    RunActions(
        "service",
        [&](const std::string& a, const std::map<std::string, std::string>& p) {
          return service->Execute(a, p).success;
        },
        tab, site, runs);

    velvane::daemon::HttpServerOptions httpOptions;
    velvane::daemon::HttpServer http(httpOptions, **container);
    // Bind yields the port; without one, the HTTP figures are skipped.
    auto port = http.Bind();
    if (port) {
      // Serve blocks until Stop, so the thread is joined after Stop.
      std::thread serving([&] { (void)http.Serve(*service); });
      httplib::Client client("127.0.0.1", *port);
      // One kept-alive connection, so the timings leave out connection set-up.
      client.set_keep_alive(true);
      // As curl (and so velvane-mcp) does: no Nagle delay on the request body.
      client.set_tcp_nodelay(true);
      client.set_read_timeout(120, 0);
      RunActions(
          "http",
          [&](const std::string& a, const std::map<std::string, std::string>& p) {
            auto res = client.Post("/command", json{{"action", a}, {"params", p}}.dump(),
                                   "application/json");
            // Counts as success only with HTTP 200 and "success": true in a body that parses.
            return res && res->status == 200 &&
                   json::parse(res->body, nullptr, false).value("success", false);
          },
          tab, site, runs);
      // An action-free request: the HTTP layer's own cost.
      Report("http GET /status", Measure(runs, [&] {
               auto res = client.Get("/status");
               return res && res->status == 200;
             }));
      http.Stop();
      serving.join();
    }
    // The service's browser is shut down first, so it does not compete with the daemon's.
    service->Shutdown();
    DaemonMemory(browser, dir, site);
  }
  std::error_code ec;
  // The error_code overload never throws; a failed removal is ignored.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
