// Throughput and peak memory of container file transfers: a file (1 GiB by
// default) is uploaded and downloaded by the daemon client in a process of
// its own, through velvane-mcp's file tools, and by the curl command line
// tool, all against the same loopback server in this process. Each transfer
// runs in a child process whose peak resident set (ru_maxrss from wait4) is
// reported next to its throughput. Goals: peak RSS under 32 MB, throughput
// within 1.5x of curl. Prints the figures; not a test.
//
//   bench_transfer [size in MiB]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kSetAsideType = "X-Bench-Content-Type";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_transfer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// Child modes: one Client operation, exit status 0 on success.
int RunClientChild(const std::string& mode, const std::string& url, const std::string& path) {
  velvane::Client client(url);
  if (mode == "--client-upload") {
    auto stored = client.UploadFileToContainer(path, "/bench/source.bin");
    if (!stored) std::fprintf(stderr, "upload: %s\n", stored.error().message().c_str());
    return stored ? 0 : 1;
  }
  auto done = client.DownloadFileFromContainer("/bench/source.bin", path);
  if (!done) std::fprintf(stderr, "download: %s\n", done.error().message().c_str());
  return done ? 0 : 1;
}

// The loopback daemon stand-in: drains uploads (counting their bytes) and
// serves downloads from the source file in chunks.
class Server {
 public:
  explicit Server(std::string source) : source_(std::move(source)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_tcp_nodelay(true);
    // httplib would parse multipart bodies itself; the bench only counts.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      auto& r = const_cast<httplib::Request&>(req);
      auto it = r.headers.find("Content-Type");
      if (it != r.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
        std::string type = it->second;
        r.headers.erase(it);
        r.headers.emplace("Content-Type", "application/octet-stream");
        r.headers.emplace(kSetAsideType, type);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Post("/upload", [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      uint64_t received = 0;
      reader([&received](const char*, size_t n) {
        received += n;
        return true;
      });
      uploaded_ = received;
      res.set_content(R"({"success":true,"data":{"target_path":"/bench/source.bin"}})",
                      "application/json");
    });
    server_.Get("/download", [this](const httplib::Request&, httplib::Response& res) {
      struct stat info {};
      if (::stat(source_.c_str(), &info) != 0) {
        res.status = 404;
        return;
      }
      std::string path = source_;
      res.set_content_provider(static_cast<size_t>(info.st_size), "application/octet-stream",
                               [path](size_t offset, size_t length, httplib::DataSink& sink) {
                                 int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                 if (fd < 0) return false;
                                 std::vector<char> buffer(std::min<size_t>(length, kMiB));
                                 ssize_t n = ::pread(fd, buffer.data(), buffer.size(),
                                                     static_cast<off_t>(offset));
                                 ::close(fd);
                                 return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Die("bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t TakeUploaded() { return uploaded_.exchange(0); }

 private:
  std::string source_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> uploaded_{0};
};

struct Outcome {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
};

// The lines of an MCP session that makes one tool call (id 2).
std::string McpSession(const std::string& toolCall) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n" +
         toolCall + "\n";
}

// Reads `fd` until a line holding `marker`; returns that line ("" at EOF).
std::string AwaitLine(int fd, const std::string& marker) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.find(marker) != std::string::npos) return line;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Runs argv to completion. With `input`, it is written to the child's stdin,
// which stays open until a stdout line holds `awaited` (velvane-mcp ends at
// the end of its input, abandoning calls still running).
Outcome Run(std::vector<std::string> args, const std::vector<std::string>& env = {},
            const std::string& input = "", const std::string& awaited = "",
            std::string* answer = nullptr) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (awaited.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    // velvane-mcp: answers on stdout; its log lines are not wanted here.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    errno = rc;
    Die("spawn " + args[0]);
  }
  // Small enough for the pipe buffer, so this never blocks on the child.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) Die("write");
  if (!awaited.empty()) {
    std::string line = AwaitLine(out[0], awaited);
    if (answer != nullptr) *answer = line;
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) < 0) Die("wait4");
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.peakKiB = usage.ru_maxrss;
  return outcome;
}

// One tool call through velvane-mcp; fails unless it is answered with a
// result.
Outcome RunTool(const std::vector<std::string>& env, const std::string& toolCall) {
  std::string answer;
  Outcome o = Run({VELVANE_MCP_BIN}, env, McpSession(toolCall), "\"id\":2", &answer);
  if (answer.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "velvane-mcp answered: %s\n", answer.c_str());
    o.ok = false;
  }
  return o;
}

void WriteSource(const std::string& path, size_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("create " + path);
  std::vector<char> block(kMiB);
  for (size_t i = 0; i < mib; ++i) {
    for (size_t j = 0; j < block.size(); j += 8) std::memcpy(&block[j], &i, sizeof i);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      Die("write " + path);
    }
  }
  ::close(fd);
}

uint64_t SizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

void Report(const char* name, const Outcome& o, uint64_t bytes, bool verified, double curlSeconds) {
  double mibs = static_cast<double>(bytes) / kMiB / o.seconds;
  std::printf("%-26s %-4s %8.2f s %9.1f MiB/s %9.1f MiB peak RSS", name,
              o.ok && verified ? "ok" : "FAIL", o.seconds, mibs, o.peakKiB / 1024.0);
  if (curlSeconds > 0) std::printf("   %.2fx curl's time", o.seconds / curlSeconds);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]).rfind("--client-", 0) == 0) {
    return RunClientChild(argv[1], argv[2], argv[3]);
  }
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  if (mib == 0) mib = 1024;
  ::signal(SIGPIPE, SIG_IGN);

  std::string dirTemplate =
      (std::filesystem::temp_directory_path() / "bench-transfer-XXXXXX").string();
  if (::mkdtemp(dirTemplate.data()) == nullptr) Die("mkdtemp");
  const std::string dir = dirTemplate;
  const std::string source = dir + "/source.bin";
  const std::string target = dir + "/target.bin";
  WriteSource(source, mib);
  const uint64_t bytes = static_cast<uint64_t>(mib) * kMiB;
  std::printf("file: %zu MiB; server: 127.0.0.1 (same run for all)\n", mib);

  Server server(source);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string uploadURL = server.url() + "/upload";
  const std::string downloadURL = server.url() + "/download?path=/bench/source.bin";
  const std::vector<std::string> mcpEnv = {"VELVANE_HOST=127.0.0.1",
                                           "VELVANE_PORT=" + std::to_string(server.port())};

  // Uploads.
  Outcome curlUp = Run({"curl", "-sS", "-o", "/dev/null", "-F", "file=@" + source, "-F",
                        "path=/bench/source.bin", uploadURL});
  Report("upload: curl -F", curlUp, bytes, server.TakeUploaded() > bytes, 0);
  Outcome clientUp = Run({self, "--client-upload", server.url(), source});
  Report("upload: Client", clientUp, bytes, server.TakeUploaded() > bytes, curlUp.seconds);
  Outcome mcpUp = RunTool(
      mcpEnv,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"file_upload","arguments":{"local_path":")" +
          source + R"(","container_path":"/bench/source.bin"}}})");
  Report("upload: velvane-mcp tool", mcpUp, bytes, server.TakeUploaded() > bytes, curlUp.seconds);

  // Downloads.
  Outcome curlDown = Run({"curl", "-sS", "-o", target, downloadURL});
  Report("download: curl -o", curlDown, bytes, SizeOf(target) == bytes, 0);
  ::unlink(target.c_str());
  Outcome clientDown = Run({self, "--client-download", server.url(), target});
  Report("download: Client", clientDown, bytes, SizeOf(target) == bytes, curlDown.seconds);
  ::unlink(target.c_str());
  Outcome mcpDown = RunTool(
      mcpEnv,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"file_download","arguments":{"container_path":"/bench/source.bin","local_path":")" +
          target + R"("}}})");
  Report("download: velvane-mcp tool", mcpDown, bytes, SizeOf(target) == bytes, curlDown.seconds);

  std::filesystem::remove_all(dir);
  return 0;
}
