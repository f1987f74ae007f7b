// velvane-daemon: parses the command line, opens the container, starts the
// browser service and serves HTTP until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "daemon/browser_service.h"
#include "daemon/container.h"
#include "daemon/http_server.h"
#include "daemon/options.h"

namespace velvane::daemon {
namespace {

// Requests still running this long after a stop signal are abandoned.
constexpr std::chrono::seconds kShutdownGrace{10};

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

HttpServerOptions ServerOptions(const DaemonOptions& options) {
  HttpServerOptions server;
  server.host = options.host;
  server.port = options.port;
  server.token = options.token;
  server.allowHosts = options.allowHosts;
  server.maxUploadBytes = options.maxUploadBytes;
  return server;
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Waits for SIGINT or SIGTERM (blocked in every thread) and shuts down:
// no new connections, the browser closed so that waiting commands fail at
// once, then a bounded wait for the requests still in progress.
class Stopper {
 public:
  Stopper(sigset_t signals, HttpServer& server, CommandService& service)
      : signals_(signals), server_(server), service_(service), thread_([this] { Run(); }) {}

  ~Stopper() {
    // Wakes the thread when serving ended without a signal.
    if (!signalled_) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  void ServingEnded() {
    std::lock_guard lock(mutex_);
    served_ = true;
    changed_.notify_all();
  }

 private:
  void Run() {
    int signal = 0;
    if (sigwait(&signals_, &signal) != 0) return;
    {
      std::lock_guard lock(mutex_);
      if (served_) return;
      signalled_ = true;
    }
    Log(std::string("velvane-daemon: ") + SignalName(signal) + " received, shutting down");
    server_.Stop();
    service_.Shutdown();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kShutdownGrace, [this] { return served_; })) {
      Log("velvane-daemon: requests still running after shutdown; exiting without them");
      std::_Exit(0);
    }
  }

  sigset_t signals_;
  HttpServer& server_;
  CommandService& service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool served_ = false;
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args, ProcessEnv());
  if (!parsed) {
    Log("velvane-daemon: " + parsed.error().message() + " (see --help)");
    return kExitUsage;
  }
  DaemonOptions& options = *parsed;
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%.*s\n", static_cast<int>(kDaemonVersionText.size()), kDaemonVersionText.data());
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the stopper ever takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-reply must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Nor may a file-size limit: past it a write should fail with EFBIG, so the
  // one upload is refused and its partial file removed.
  signal(SIGXFSZ, SIG_IGN);

  auto container = OpenContainer(options.containerDir);
  if (!container) {
    Log("velvane-daemon: " + container.error().message());
    return kExitFailure;
  }
  // Bound before the browser starts, so that a busy port fails at once.
  HttpServer server(ServerOptions(options), **container);
  auto port = server.Bind();
  if (!port) {
    Log("velvane-daemon: " + port.error().message());
    return kExitFailure;
  }
  if (options.browser.browserPath.empty()) options.browser.browserPath = FindBrowser();
  std::unique_ptr<CommandService> service = NewBrowserService(options.browser, **container);
  Stopper stopper(stopSignals, server, *service);
  Log("velvane-daemon listening on " + ListenUrl(options.host, *port));
  Status served = server.Serve(*service);
  stopper.ServingEnded();
  if (!served) {
    Log("velvane-daemon: " + served.error().message());
    service->Shutdown();
    return kExitFailure;
  }
  return 0;
}

}  // namespace
}  // namespace velvane::daemon

int main(int argc, char** argv) { return velvane::daemon::Run(argc, argv); }
