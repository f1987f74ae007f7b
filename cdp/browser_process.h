// The browser child process and its DevTools connection over the pipe.
//
// The process runs in a process group of its own with fds 3 and 4 as its
// DevTools pipe, /dev/null as stdin and a log file (in a private temporary
// directory) as stdout and stderr; every other descriptor is closed. It is
// owned by one BrowserProcess that, on every path, asks it to close, waits
// briefly, then kills its whole group and reaps it, so that neither a zombie
// nor an orphaned helper process is left. A temporary profile is removed with
// it. If the browser dies on its own, it is reaped at once and the
// connection's pending calls fail with "browser closed unexpectedly".
//
// Concurrency: all methods are safe from any thread, but Close (and the
// destructor) must not run on the connection's reader thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdp/connection.h"
#include "cdp/session.h"
#include "common/error.h"

namespace velvane::cdp {

struct BrowserConfig {
  std::string executable;
  int windowWidth = 1280;
  int windowHeight = 800;
  bool headful = false;
  // Empty: a fresh private profile, removed when the process object goes.
  std::string userDataDir{};
  std::chrono::milliseconds startupTimeout{30'000};
};

// The command line (without the program) for `config` and `profileDir`.
std::vector<std::string> BrowserArguments(const BrowserConfig& config,
                                          const std::string& profileDir);

class BrowserProcess {
 public:
  // Starts the browser and waits until it answers on the pipe.
  static Result<std::unique_ptr<BrowserProcess>> Launch(const BrowserConfig& config);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // The browser-level session (no sessionId).
  Session root() const { return Session(connection_, ""); }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  pid_t pid() const { return pid_; }
  const std::string& profileDir() const { return profileDir_; }

  // Told once, on the connection's reader thread, when the browser goes away
  // without Close; must return quickly.
  void SetExitListener(std::function<void(const std::string& reason)> listener);

  // Browser.close, up to `grace` to exit, then SIGKILL to the whole group;
  // reaps, stops the connection, removes a temporary profile. Idempotent.
  void Close(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // The last `count` lines of the browser's log, without the D-Bus noise
  // that every headless launch produces, joined by " | ".
  std::string LastLogLines(size_t count) const;

 private:
  BrowserProcess() = default;
  void OnConnectionLost(const std::string& reason);
  // Waits up to `grace` for the browser to exit, kills what is left of its
  // group and reaps it. Returns its wait status text ("" when unknown).
  std::string Reap(std::chrono::milliseconds grace);

  pid_t pid_ = -1;
  std::string workDir_;  // private temporary directory: log, temporary profile
  std::string profileDir_;
  std::string logPath_;
  std::shared_ptr<Connection> connection_;

  std::mutex reapMu_;
  bool reaped_ = false;     // guarded by reapMu_
  std::string exitStatus_;  // guarded by reapMu_

  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_

  std::mutex listenerMu_;
  std::function<void(const std::string&)> exitListener_;  // guarded by listenerMu_
};

}  // namespace velvane::cdp
