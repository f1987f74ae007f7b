// The host's side of velvane, for the demo and the end-to-end benchmark:
// child processes on pipes, velvane-daemon started on a free port, and an
// MCP session with velvane-mcp spoken the way an assistant's host does.
//
// Concurrency: one thread drives a Child or a HostSession; a Child's
// forwarded standard error is copied on a thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace velvane::host {

using Clock = std::chrono::steady_clock;

// A child process with pipes to its standard streams; asked to stop, then
// killed and reaped on destruction, so nothing is ever left behind.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // One line of the child's output with a deadline; nullopt at end or time-out.
  std::optional<std::string> ReadStdoutLine(Clock::duration limit);
  std::optional<std::string> ReadStderrLine(Clock::duration limit);
  bool WriteLine(const std::string& line);
  // Copies the rest of the child's standard error to ours, prefixed, so a
  // failure shows the child's own explanation.
  void ForwardStderr(std::string prefix);
  // Throws the rest of the child's standard error away, so a chatty child
  // never blocks on a full pipe.
  void DiscardStderr();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string outBuffer_, errBuffer_;
  std::thread drainer_;
};

std::string ReadFile(const std::string& path);
// The first candidate that is an executable file, else the last one (so the
// error names it).
std::string FirstExisting(const std::vector<std::string>& candidates);
// The directory of the running executable.
std::string SelfDir();
// Reads velvane-daemon's standard error until it says where it listens and
// returns the port; each line read is echoed to ours when `echo`.
std::string AwaitDaemonPort(Child& daemon, bool echo);
// Resident set size of a process in KiB (0 when it is gone).
long RssKiB(pid_t pid);

// Fixed HTML pages served on 127.0.0.1 from threads of its own until
// destruction. Pages go out as they are, never compressed: cpp-httplib would
// Brotli-compress a plain body for a browser that accepts it, which takes
// seconds for a large page.
class PageServer {
 public:
  // `pages`: path ("/form") to HTML.
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  const std::string& base() const { return base_; }

 private:
  std::map<std::string, std::string> pages_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string base_;
};

// The body of a host program's main: ignores SIGPIPE (a child that dies
// must fail a write, not end us), runs `run`, and turns an exception into
// "<what> failed: <reason>" on standard error and exit status 1.
int RunMain(const char* what, int (*run)(int, char**), int argc, char** argv);

class HostSession {
 public:
  explicit HostSession(Child& mcp) : mcp_(mcp) {}

  // Sends a request and returns its answer, skipping anything else.
  nlohmann::json Request(const std::string& method, nlohmann::json params);
  // initialize, as the first message of a session.
  nlohmann::json Initialize(const std::string& clientName);
  // Calls a tool and returns the text of its answer; throws on an error
  // answer. Prints the call and the answer when `echo`.
  std::string Call(const std::string& tool, nlohmann::json arguments, bool echo = true);

 private:
  Child& mcp_;
  int lastId_ = 0;
};

}  // namespace velvane::host
