/*
 * Runs the example hosts' side of a session: Child starts a program with piped stdin, stdout and
 * stderr and reads its output line by line with deadlines, HostSession speaks newline-delimited
 * JSON-RPC to velvane-mcp over a Child's pipes, PageServer serves fixed pages on loopback from a
 * background thread, and AwaitDaemonPort scans the daemon's stderr for its address. ReadLine keeps
 * unread bytes in a buffer owned by the caller, so each stream needs one buffer for all its reads.
 * A Child's destructor closes its stdin, sends SIGTERM and waits up to five seconds before
 * SIGKILL.
 */
#include "examples/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velvane::host {
namespace {

using nlohmann::json;

// Returns the first complete line without its newline and keeps the rest in buffer; nullopt once
// the limit passes, on end of file or on a read error, even with a partial line buffered.
std::optional<std::string> ReadLine(int fd, std::string& buffer, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most 60 seconds; a timed-out or failed poll loops back, where the
    // deadline check ends the loop.
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0, 1 and 2 do
  // not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The extra variables are appended after the inherited environment.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so its reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // On failure every parent end is closed before throwing; the destructor does not run for a
  // constructor that throws.
  if (rc != 0) {
    pid_ = -1;
    close(stdin_);
    close(stdout_);
    close(stderr_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  // Closing stdin first gives the child end of file; 50 checks 100 ms apart give it five seconds
  // after SIGTERM.
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The drainer is joined only after the child is reaped, so its stderr is closed and the
  // drainer's read sees end of file.
  if (drainer_.joinable()) drainer_.join();
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

std::optional<std::string> Child::ReadStdoutLine(Clock::duration limit) {
  return ReadLine(stdout_, outBuffer_, limit);
}

std::optional<std::string> Child::ReadStderrLine(Clock::duration limit) {
  return ReadLine(stderr_, errBuffer_, limit);
}

bool Child::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // Loops over partial writes; returns false on a write error, such as the child having closed
    // its end.
    ssize_t n = write(stdin_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void Child::ForwardStderr(std::string prefix) {
  drainer_ = std::thread([this, prefix = std::move(prefix)] {
    // Lines already buffered by ReadStderrLine are forwarded first; after this, stderr belongs to
    // the drainer thread.
    std::string buffer = std::move(errBuffer_);
    for (;;) {
      auto line = ReadLine(stderr_, buffer, std::chrono::hours(24));
      if (!line) return;
      std::cerr << prefix << *line << "\n";
    }
  });
}

void Child::DiscardStderr() {
  // Reads and drops everything, so the child never blocks on a full stderr pipe.
  drainer_ = std::thread([this] {
    char chunk[65536];
    for (;;) {
      ssize_t n = read(stderr_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SelfDir() {
  std::error_code ec;
  // Linux only: the directory of the running executable, or "." when it cannot be read.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

std::string FirstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (!c.empty() && access(c.c_str(), X_OK) == 0) return c;
  }
  // When no candidate is executable, the last one is returned anyway.
  return candidates.back();
}

std::string AwaitDaemonPort(Child& daemon, bool echo) {
  for (;;) {
    auto line = daemon.ReadStderrLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("velvane-daemon did not report where it listens");
    if (echo) std::cerr << "[daemon] " << *line << "\n";
    auto at = line->rfind("http://");
    if (at == std::string::npos) continue;
    std::string rest = line->substr(at + 7);
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) continue;
    size_t end = colon + 1;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    if (end > colon + 1) return rest.substr(colon + 1, end - colon - 1);
  }
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The VmRSS figure in kB; 0 when the process or the line is missing.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

PageServer::PageServer(std::map<std::string, std::string> pages)
    : pages_(std::move(pages)), server_(std::make_unique<httplib::Server>()) {
  for (const auto& [path, page] : pages_) {
    const std::string& body = page;
    // Handlers hold references into pages_, which is a member filled once and left unchanged, so
    // the bodies live as long as the server.
    server_->Get(path, [&body](const httplib::Request&, httplib::Response& res) {
      // A body of known length is sent as it is.
      res.set_content_provider(body.size(), "text/html; charset=utf-8",
                               [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The provider may be asked for any slice of the body, given by
                                 // offset and length.
                                 return sink.write(body.data() + offset, length);
                               });
    });
  }
  // The system picks the port on loopback; listening then runs on its own thread, so base_ is
  // ready when the constructor returns.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot serve pages on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  base_ = "http://127.0.0.1:" + std::to_string(port);
}

PageServer::~PageServer() {
  // stop ends listen_after_bind, which lets the join return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

int RunMain(const char* what, int (*run)(int, char**), int argc, char** argv) {
  // With SIGPIPE ignored, writing to a child that has exited fails with an error instead of
  // killing the host.
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << what << " failed: " << e.what() << "\n";
    return 1;
  }
}

json HostSession::Request(const std::string& method, json params) {
  // Ids count up from 1 per session; replies are matched by id.
  const int id = ++lastId_;
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!mcp_.WriteLine(request.dump())) throw std::runtime_error("velvane-mcp closed its input");
  for (;;) {
    auto line = mcp_.ReadStdoutLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("no answer from velvane-mcp to " + method);
    // Lines that are not JSON, and messages with another id or none, are skipped; each line gets
    // up to 60 seconds.
    json answer = json::parse(*line, nullptr, false);
    if (answer.is_object() && answer.value("id", json()) == id) return answer;
  }
}

json HostSession::Initialize(const std::string& clientName) {
  return Request("initialize", {{"protocolVersion", "2025-06-18"},
                                {"capabilities", json::object()},
                                {"clientInfo", {{"name", clientName}, {"version", "1.0.0"}}}});
}

// Returns the text of the first content item; a JSON-RPC error throws with its message.
std::string HostSession::Call(const std::string& tool, json arguments, bool echo) {
  if (echo) std::cout << "\n> " << tool << " " << arguments.dump() << "\n";
  json answer = Request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  if (answer.contains("error")) {
    std::string message = answer["error"].value("message", "");
    if (echo) std::cout << "< error: " << message << "\n";
    throw std::runtime_error(tool + " failed: " + message);
  }
  std::string text = answer["result"]["content"][0].value("text", "");
  if (echo) std::cout << "< " << text << "\n";
  return text;
}

}  // namespace velvane::host
