// How fast velvane-mcp starts and answers, and how much memory it holds
// idle: time from process start to the answer of "initialize", round trips
// of "ping" and "tools/list" through the pipes (medians of many runs), and
// the resident set size while idle. Goals: first answer under 10 ms, ping
// under 50 us, idle RSS under 8 MB. Prints the figures; not a test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// velvane-mcp on pipes; killed and reaped on destruction.
class Child {
 public:
  Child() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(VELVANE_MCP_BIN), nullptr};
    if (::posix_spawn(&pid_, VELVANE_MCP_BIN, &actions, nullptr, argv, environ) != 0) {
      Die("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string bytes = line + "\n";
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, p, left);
      if (n <= 0) Die("write");
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  std::string Receive() {
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) Die("read: velvane-mcp ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::perror(what);
    std::exit(2);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

double MedianMicros(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double TimeToFirstAnswer(int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    Child child;
    child.Send(kInitialize);
    child.Receive();
    samples.push_back(Micros(Clock::now() - start));
  }
  return MedianMicros(samples);
}

double RoundTrip(Child& child, const std::string& request, int runs) {
  for (int i = 0; i < runs / 10; ++i) {
    child.Send(request);
    child.Receive();
  }
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    child.Send(request);
    child.Receive();
    samples.push_back(Micros(Clock::now() - start));
  }
  return MedianMicros(samples);
}

// A "Name:   123 kB" field of /proc/<pid>/status, in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

void Report(const char* what, double value, const char* unit, double goal) {
  std::printf("%-34s %10.1f %-3s (goal < %.0f %s) %s\n", what, value, unit, goal, unit,
              value < goal ? "ok" : "MISSED");
}

}  // namespace

int main() {
  // Nothing listens there; the daemon is never contacted by these requests.
  ::setenv("VELVANE_HOST", "127.0.0.1", 1);
  ::setenv("VELVANE_PORT", "1", 1);

  const double first = TimeToFirstAnswer(50);
  Child child;
  child.Send(kInitialize);
  child.Receive();
  const double ping = RoundTrip(child, kPing, 5000);
  const double list = RoundTrip(child, kToolsList, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss = StatusKiB(child.pid(), "VmRSS");
  // Shared-library pages (libcurl and its TLS and Kerberos stack) versus
  // the process's own heap and stacks.
  const long rssFile = StatusKiB(child.pid(), "RssFile");
  const long rssAnon = StatusKiB(child.pid(), "RssAnon");
  child.CloseInput();

  Report("start to initialize answer (median)", first / 1000.0, "ms", 10);
  Report("ping round trip (median)", ping, "us", 50);
  std::printf("%-34s %10.1f us\n", "tools/list round trip (median)", list);
  Report("idle VmRSS", static_cast<double>(rss) / 1024.0, "MiB", 8);
  std::printf("%-34s %10.1f MiB file-backed, %.1f MiB anonymous\n", "  of which", rssFile / 1024.0,
              rssAnon / 1024.0);
  return 0;
}
