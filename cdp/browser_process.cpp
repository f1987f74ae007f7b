#include "cdp/browser_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "cdp/fd.h"
#include "common/log.h"

extern char** environ;

namespace velvane::cdp {
namespace {

using std::chrono::milliseconds;

// Descriptors handed to the child are first moved at or above this number,
// so that none of them already sits on 3 or 4, where dup2 would be a no-op
// that keeps its close-on-exec flag.
constexpr int kFirstHighFd = 10;

Result<OwnedFd> HighFd(int fd) {
  OwnedFd original(fd);
  int moved = ::fcntl(original.get(), F_DUPFD_CLOEXEC, kFirstHighFd);
  if (moved < 0) return std::unexpected(SystemError("fcntl", errno));
  return OwnedFd(moved);
}

struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};

Result<PipeEnds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe2", errno));
  OwnedFd write(fds[1]);
  auto read = HighFd(fds[0]);
  if (!read) return std::unexpected(read.error());
  auto highWrite = HighFd(write.release());
  if (!highWrite) return std::unexpected(highWrite.error());
  return PipeEnds{std::move(*read), std::move(*highWrite)};
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// RAII for the spawn attribute objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Pipe ends on 3 and 4, the log on 1 and 2, /dev/null on 0, nothing else;
  // own process group, default signal dispositions and an empty mask (the
  // daemon ignores SIGPIPE and may block signals in the spawning thread).
  Status Prepare(int browserReads, int browserWrites, int log) {
    if (!actionsOk_ || !attrOk_) return Fail("cannot prepare the browser launch");
    int rc = 0;
    rc |= ::posix_spawn_file_actions_adddup2(&actions_, browserReads, 3);
    rc |= ::posix_spawn_file_actions_adddup2(&actions_, browserWrites, 4);
    rc |= ::posix_spawn_file_actions_adddup2(&actions_, log, 1);
    rc |= ::posix_spawn_file_actions_adddup2(&actions_, log, 2);
    rc |= ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    rc |= ::posix_spawn_file_actions_addclosefrom_np(&actions_, 5);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc |= ::posix_spawnattr_setsigmask(&attr_, &none);
    rc |= ::posix_spawnattr_setsigdefault(&attr_, &all);
    rc |= ::posix_spawnattr_setpgroup(&attr_, 0);
    rc |= ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return Fail("cannot prepare the browser launch");
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

Result<std::string> MakeWorkDir() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp) ? tmp : "/tmp";
  pattern += "/velvane-browser-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(SystemError("cannot create a temporary browser directory", errno));
  }
  return pattern;
}

bool IsNoise(std::string_view line) {
  return line.empty() || line.find("dbus/") != std::string_view::npos ||
         line.find("D-Bus") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> BrowserArguments(const BrowserConfig& config,
                                          const std::string& profileDir) {
  std::vector<std::string> args;
  if (!config.headful) args.push_back("--headless");
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  for (const char* flag :
       {"--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-dev-shm-usage", "--hide-scrollbars", "--mute-audio"}) {
    args.emplace_back(flag);
  }
  args.push_back("--window-size=" + std::to_string(config.windowWidth) + "," +
                 std::to_string(config.windowHeight));
  args.emplace_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + profileDir);
  // Without a URL the first window shows chrome://newtab.
  args.emplace_back("about:blank");
  return args;
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::Launch(const BrowserConfig& config) {
  if (config.executable.empty()) return Fail("no browser executable found");
  if (::access(config.executable.c_str(), X_OK) != 0) {
    return std::unexpected(SystemError("cannot run " + config.executable, errno));
  }
  std::unique_ptr<BrowserProcess> browser(new BrowserProcess());
  auto workDir = MakeWorkDir();
  if (!workDir) return std::unexpected(workDir.error());
  browser->workDir_ = *workDir;
  browser->logPath_ = browser->workDir_ + "/browser.log";
  browser->profileDir_ =
      config.userDataDir.empty() ? browser->workDir_ + "/profile" : config.userDataDir;

  OwnedFd log(::open(browser->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return std::unexpected(SystemError("cannot create the browser log", errno));
  auto highLog = HighFd(log.release());
  if (!highLog) return std::unexpected(highLog.error());
  auto toBrowser = MakePipe();
  if (!toBrowser) return std::unexpected(toBrowser.error());
  auto fromBrowser = MakePipe();
  if (!fromBrowser) return std::unexpected(fromBrowser.error());

  SpawnSetup setup;
  if (auto s = setup.Prepare(toBrowser->read.get(), fromBrowser->write.get(), highLog->get()); !s) {
    return std::unexpected(s.error());
  }
  std::vector<std::string> args = BrowserArguments(config, browser->profileDir_);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(config.executable.c_str()));
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, config.executable.c_str(), setup.actions(), setup.attr(),
                         argv.data(), environ);
  if (rc != 0) return std::unexpected(SystemError("cannot start " + config.executable, rc));
  browser->pid_ = pid;
  // Our copies of the child's ends must go, or its death would never show
  // as end-of-file on the pipe.
  toBrowser->read.reset();
  fromBrowser->write.reset();
  highLog->reset();

  auto transport =
      std::make_unique<PipeTransport>(std::move(toBrowser->write), std::move(fromBrowser->read));
  auto connection = Connection::Open(std::move(transport));
  if (!connection) return std::unexpected(connection.error());
  browser->connection_ = std::move(*connection);
  BrowserProcess* raw = browser.get();
  browser->connection_->SetCloseListener(
      [raw](const std::string& reason) { raw->OnConnectionLost(reason); });

  auto version = browser->root().Send("Browser.getVersion", Json::object(), config.startupTimeout);
  if (!version) {
    std::string why;
    if (IsTimeout(version.error())) {
      why =
          "browser did not answer within " + std::to_string(config.startupTimeout.count()) + " ms";
    } else {
      why = "browser exited during start-up";
      if (std::string status = browser->Reap(milliseconds(2000)); !status.empty()) {
        why += " (" + status + ")";
      }
    }
    if (std::string lines = browser->LastLogLines(3); !lines.empty()) why += ": " + lines;
    browser->Close(milliseconds(500));
    return Fail(std::move(why));
  }
  return browser;
}

BrowserProcess::~BrowserProcess() { Close(); }

void BrowserProcess::SetExitListener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(listenerMu_);
  exitListener_ = std::move(listener);
}

void BrowserProcess::OnConnectionLost(const std::string& reason) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(listenerMu_);
    listener = std::move(exitListener_);
    exitListener_ = nullptr;
  }
  // Reaped here, on the reader thread that has nothing else left to do, so
  // that a crashed browser leaves no zombie until the next command.
  std::string status = Reap(milliseconds(2000));
  if (listener) {
    std::string lines = LastLogLines(3);
    Log("browser exited" + (status.empty() ? std::string() : " (" + status + ")") +
        (lines.empty() ? std::string() : ": " + lines));
    listener(reason);
  }
}

std::string BrowserProcess::Reap(milliseconds grace) {
  std::lock_guard lock(reapMu_);
  if (reaped_ || pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // WNOWAIT leaves the exited leader unreaped, so its pid, which is also
    // the group's id, cannot be reused before killpg below.
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid_) break;
    if (rc != 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Renderers and zygotes share the group; none may outlive the browser.
  ::killpg(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  if (done == pid_) exitStatus_ = WaitStatusText(status);
  return exitStatus_;
}

void BrowserProcess::Close(milliseconds grace) {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    // From here on the browser's exit is expected: nobody is told.
    std::lock_guard lock(listenerMu_);
    exitListener_ = nullptr;
  }
  if (connection_ && !connection_->closedReason()) {
    // The reply may or may not come before the pipe closes; either is fine.
    [[maybe_unused]] auto ignored = root().Send("Browser.close", Json::object(), grace);
  }
  // A closed pipe is the browser's cue to finish quitting; it exits sooner
  // than after Browser.close alone.
  if (connection_) connection_->Close("browser closed");
  Reap(grace);
  if (!workDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
    if (ec) Log("cannot remove " + workDir_ + ": " + ec.message());
  }
}

std::string BrowserProcess::LastLogLines(size_t count) const {
  OwnedFd fd(::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  constexpr off_t kTail = 16 * 1024;
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return "";
  off_t start = size > kTail ? size - kTail : 0;
  std::string text(static_cast<size_t>(size - start), '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), start);
  if (n < 0) return "";
  text.resize(static_cast<size_t>(n));
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!IsNoise(line)) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string joined;
  size_t first = lines.size() > count ? lines.size() - count : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += lines[i];
  }
  return joined;
}

}  // namespace velvane::cdp
