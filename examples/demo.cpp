// A short demonstration session: serves the example page on 127.0.0.1,
// starts velvane-daemon and velvane-mcp, and talks MCP to velvane-mcp the way
// an assistant's host does, printing each tool's answer. Exits non-zero when
// any step fails, so it doubles as an end-to-end check.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A child process with pipes to its standard streams; killed and reaped on
// destruction so the demo never leaves a process behind.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int in[2], out[2], err[2];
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
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }
  ~Child() {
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
    if (drainer_.joinable()) drainer_.join();
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }

  // Reads one line from `fd` with a deadline; nullopt at end or time-out.
  static std::optional<std::string> ReadLine(int fd, std::string& buffer, Clock::duration limit) {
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
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  std::optional<std::string> ReadStdoutLine(Clock::duration limit) {
    return ReadLine(stdout_, outBuffer_, limit);
  }
  std::optional<std::string> ReadStderrLine(Clock::duration limit) {
    return ReadLine(stderr_, errBuffer_, limit);
  }
  bool WriteLine(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = write(stdin_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  // Copies the rest of the child's standard error to ours, prefixed, so a
  // failing demo shows the daemon's own explanation.
  void ForwardStderr(std::string prefix) {
    drainer_ = std::thread([this, prefix = std::move(prefix)] {
      std::string buffer = std::move(errBuffer_);
      for (;;) {
        auto line = ReadLine(stderr_, buffer, std::chrono::hours(24));
        if (!line) return;
        std::cerr << prefix << *line << "\n";
      }
    });
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string outBuffer_, errBuffer_;
  std::thread drainer_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SelfDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The first existing candidate, else the last one (for the error message).
std::string FirstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (!c.empty() && access(c.c_str(), X_OK) == 0) return c;
  }
  return candidates.back();
}

class Session {
 public:
  explicit Session(Child& mcp) : mcp_(mcp) {}

  json Request(const std::string& method, json params) {
    const int id = ++lastId_;
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!mcp_.WriteLine(request.dump())) throw std::runtime_error("velvane-mcp closed its input");
    for (;;) {
      auto line = mcp_.ReadStdoutLine(std::chrono::seconds(60));
      if (!line) throw std::runtime_error("no answer from velvane-mcp to " + method);
      json answer = json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.value("id", json()) == id) return answer;
    }
  }

  // Calls a tool, prints its answer, and returns the text (or throws).
  std::string Call(const std::string& tool, json arguments) {
    std::cout << "\n> " << tool << " " << arguments.dump() << "\n";
    json answer = Request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
    if (answer.contains("error")) {
      std::cout << "< error: " << answer["error"].value("message", "") << "\n";
      throw std::runtime_error(tool + " failed");
    }
    std::string text = answer["result"]["content"][0].value("text", "");
    std::cout << "< " << text << "\n";
    return text;
  }

 private:
  Child& mcp_;
  int lastId_ = 0;
};

void Expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("unexpected answer: " + what);
}

int Run(int argc, char** argv) {
  std::string dir = SelfDir();
  std::string mcpBin = FirstExisting({dir + "/velvane-mcp", dir + "/../mcp/velvane-mcp", VELVANE_MCP_BIN});
  std::string daemonBin =
      FirstExisting({dir + "/velvane-daemon", dir + "/../daemon/velvane-daemon", VELVANE_DAEMON_BIN});
  std::string pageDir = VELVANE_SOURCE_DIR "/examples/page";
  bool clean = false;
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
  const std::string page = ReadFile(pageDir + "/index.html");
  httplib::Server pages;
  pages.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  const int pagePort = pages.bind_to_any_port("127.0.0.1");
  if (pagePort <= 0) throw std::runtime_error("cannot serve the example page");
  std::thread pageThread([&] { pages.listen_after_bind(); });
  struct StopPages {
    httplib::Server& s;
    std::thread& t;
    ~StopPages() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stopPages{pages, pageThread};
  const std::string url = "http://127.0.0.1:" + std::to_string(pagePort) + "/";

  char work[] = "/tmp/velvane-demo-XXXXXX";
  if (!mkdtemp(work)) throw std::runtime_error("cannot create a work directory");
  const std::string container = std::string(work) + "/container";

  std::cout << "Starting velvane-daemon (" << daemonBin << ")\n";
  Child daemon({daemonBin, "--port", "0", "--container", container}, {});
  std::string daemonPort;
  while (daemonPort.empty()) {
    auto line = daemon.ReadStderrLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("velvane-daemon did not report where it listens");
    std::cerr << "[daemon] " << *line << "\n";
    if (auto at = line->rfind("http://"); at != std::string::npos) {
      std::string rest = line->substr(at + 7);
      auto colon = rest.rfind(':');
      if (colon != std::string::npos) {
        size_t end = colon + 1;
        while (end < rest.size() && isdigit(static_cast<unsigned char>(rest[end]))) ++end;
        daemonPort = rest.substr(colon + 1, end - colon - 1);
      }
    }
  }
  daemon.ForwardStderr("[daemon] ");

  std::cout << "Starting velvane-mcp (" << mcpBin << ") against 127.0.0.1:" << daemonPort << "\n";
  Child mcp({mcpBin}, {"VELVANE_HOST=127.0.0.1", "VELVANE_PORT=" + daemonPort});
  mcp.ForwardStderr("[mcp] ");
  Session session(mcp);

  json init = session.Request("initialize", {{"protocolVersion", "2025-06-18"},
                                              {"capabilities", json::object()},
                                              {"clientInfo", {{"name", "velvane-demo"}, {"version", "1.0.0"}}}});
  std::cout << "Connected to " << init["result"]["serverInfo"].dump() << "\n";
  json tools = session.Request("tools/list", json::object());
  std::cout << "Tools:";
  for (const auto& t : tools["result"]["tools"]) std::cout << " " << t.value("name", "");
  std::cout << "\n";

  std::string text = session.Call("web_navigate", {{"url", url}});
  Expect(text.rfind("Successfully navigated to " + url, 0) == 0, text);
  text = session.Call("web_interact", {{"action", "fill"}, {"selector", "#name"}, {"value", "Ada"}});
  Expect(text == "Filled element #name with value", text);
  text = session.Call("web_interact", {{"action", "click"}, {"selector", "#greet"}});
  Expect(text == "Clicked element #greet", text);
  text = session.Call("web_extract", {{"type", "element"}, {"selector", "#greeting"}});
  Expect(text.find("Hello, Ada!") != std::string::npos, text);
  text = session.Call("web_extract", {{"type", "javascript"}, {"code", "document.title"}});
  Expect(text == "Extracted javascript data: velvane demo", text);
  text = session.Call("web_screenshot", {{"output", "/screenshots/demo.png"}, {"full_page", true}});
  Expect(text == "Screenshot saved to /screenshots/demo.png", text);
  std::cout << "  (on this machine: " << container << "/screenshots/demo.png)\n";
  text = session.Call("console_logs", json::object());
  Expect(text.find("greeted Ada") != std::string::npos, text);

  const std::string notes = std::string(work) + "/notes.txt";
  const std::string back = std::string(work) + "/notes-back.txt";
  {
    std::ofstream out(notes, std::ios::binary);
    out << "round trip through the container\n";
  }
  text = session.Call("file_upload", {{"local_path", notes}, {"container_path", "/tmp/notes.txt"}});
  Expect(text == "File uploaded successfully to container at: /tmp/notes.txt", text);
  text = session.Call("file_download", {{"container_path", "/tmp/notes.txt"}, {"local_path", back}});
  Expect(ReadFile(back) == ReadFile(notes), "downloaded bytes differ from the uploaded ones");

  std::cout << "\nDemo finished: every step answered as expected.\n";
  std::error_code ec;
  if (clean) {
    std::filesystem::remove_all(work, ec);
  } else {
    std::filesystem::remove(notes, ec);
    std::filesystem::remove(back, ec);
    std::cout << "Work directory kept for a look: " << work << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "demo failed: " << e.what() << "\n";
    return 1;
  }
}
