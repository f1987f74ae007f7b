// The daemon's HTTP surface under load, without a browser: the built
// velvane-daemon is started on a free loopback port, then
//   - a file (1 GiB by default) is uploaded and downloaded with the curl
//     command line tool, giving throughput and the daemon's peak resident set
//     (VmHWM), which must stay far below the file size (goal: under 64 MB
//     for 1 GiB: the body is streamed, never held);
//   - GET /status is timed over one keep-alive connection and over fresh
//     connections from several threads at once.
// Prints the figures; not a test.
//
//   bench_daemon_http [size in MiB]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1024 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_daemon_http: %s\n", what.c_str());
  std::exit(2);
}

pid_t Spawn(const std::vector<std::string>& args, int stderrFd = -1) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) Die("cannot start " + args[0] + ": " + std::strerror(err));
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// VmHWM of `pid` in KiB: its peak resident set so far.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The daemon as a child, its stderr in a file; the port from its ready line.
struct Daemon {
  pid_t pid = -1;
  int port = 0;

  Daemon(const fs::path& dir) {
    fs::path log = dir / "daemon.log";
    int fd = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) Die("cannot create " + log.string());
    pid = Spawn({VELVANE_DAEMON_BIN, "--port", "0", "--container", (dir / "container").string(),
                 "--browser", (dir / "no-browser").string()},
                fd);
    ::close(fd);
    const std::regex ready(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 1000 && port == 0; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch match;
      if (std::regex_search(text, match, ready)) port = std::stoi(match[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port == 0) Die("no ready line from velvane-daemon");
  }

  ~Daemon() {
    ::kill(pid, SIGTERM);
    WaitFor(pid);
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void TimeStatus(int port) {
  constexpr int kRequests = 2000;
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto reply = client.Get("/status");
    if (!reply || reply->status != 200) Die("GET /status failed");
  }
  double perRequest = Seconds(Clock::now() - start) / kRequests;
  std::printf("GET /status, one keep-alive connection: %.1f us per request\n", perRequest * 1e6);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::atomic<int> failures{0};
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        httplib::Client fresh("127.0.0.1", port);
        auto reply = fresh.Get("/status");
        if (!reply || reply->status != 200) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double total = Seconds(Clock::now() - start);
  std::printf("GET /status, %d threads, a connection each: %.0f requests/s (%d failed)\n", kThreads,
              kThreads * kPerThread / total, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  char pattern[] = "/tmp/bench-daemon-http-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  fs::path dir = pattern;
  {
    fs::path source = dir / "source.bin";
    std::ofstream out(source, std::ios::binary);
    std::string chunk(kMiB, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(kMiB));
  }
  {
    Daemon daemon(dir);
    std::string base = "http://127.0.0.1:" + std::to_string(daemon.port);
    long idle = PeakKiB(daemon.pid);

    auto start = Clock::now();
    int code = WaitFor(
        Spawn({"curl", "-sS", "-o", "/dev/null", "-F", "file=@" + (dir / "source.bin").string(),
               "-F", "path=/bench/source.bin", base + "/upload"}));
    double upload = Seconds(Clock::now() - start);
    long afterUpload = PeakKiB(daemon.pid);
    if (code != 0) Die("upload failed");

    start = Clock::now();
    code = WaitFor(Spawn({"curl", "-sS", "-o", (dir / "copy.bin").string(),
                          base + "/download?path=/bench/source.bin"}));
    double download = Seconds(Clock::now() - start);
    long afterDownload = PeakKiB(daemon.pid);
    if (code != 0) Die("download failed");
    if (fs::file_size(dir / "copy.bin") != mib * kMiB) Die("download came back short");

    std::printf("upload   %zu MiB: %.2f s, %.0f MiB/s\n", mib, upload, mib / upload);
    std::printf("download %zu MiB: %.2f s, %.0f MiB/s\n", mib, download, mib / download);
    std::printf("daemon peak RSS: idle %.1f MB, after upload %.1f MB, after download %.1f MB\n",
                idle / 1024.0, afterUpload / 1024.0, afterDownload / 1024.0);
    TimeStatus(daemon.port);
  }
  fs::remove_all(dir);
  return 0;
}
