/*
 * Spawns a child with piped stdin, stdout and stderr and lets a test write to it, read its output
 * by line or whole, signal it and reap it within deadlines. Pump is the single reader: it polls
 * both output pipes and appends to each Stream's buffer, so reading one stream also buffers the
 * other. ReadLine, ReadAll and Wait all drive Pump. The exit status is cached once reaped, after
 * which Kill does nothing; the destructor kills and reaps a child not yet reaped.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace velvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a child that has closed its stdin would otherwise kill the test with SIGPIPE; with
// the signal ignored, write fails with EPIPE and Write returns false.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Starts from this process's environment: changes {FOO="1", HOME unset} give the parent's
// variables plus FOO=1 and minus HOME, sorted by name. Entries without '=' are dropped.
std::vector<std::string> ChildEnvironment(const std::vector<EnvChange>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const EnvChange& change : changes) {
    if (change.value) {
      vars[change.name] = *change.value;
    } else {
      vars.erase(change.name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into `strings`, which must stay alive and unchanged while they are used; the
// trailing nullptr ends the argv or envp list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Process::Process(const std::string& path, std::vector<std::string> args,
                 const std::vector<EnvChange>& env) {
  IgnoreSigpipeOnce();
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of any exec'd child; dup2 onto 0, 1 and 2 clears the flag
  // on those copies, so the child keeps only its standard streams.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The test binary may ignore or block signals that the child must see as
  // a fresh process would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStrings{path};
  for (std::string& a : args) argvStrings.push_back(std::move(a));
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<char*> envp = Pointers(envStrings);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed above, so EOF on out_ and err_ arrives once the child side closes
  // them, and closing stdin_ gives the child EOF.
  stdin_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(rc);
    CloseFd(stdin_);
    CloseFd(out_.fd);
    CloseFd(err_.fd);
    return;
  }
  pid_ = pid;
}

// Reaping after SIGKILL keeps the child from lingering as a zombie; waitpid is retried on EINTR.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(stdin_);
  CloseFd(out_.fd);
  CloseFd(err_.fd);
}

// Loops over partial writes; returns false once stdin is closed or a write fails.
bool Process::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdin_ < 0) return false;
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::CloseStdin() { CloseFd(stdin_); }

void Process::CloseStdout() {
  CloseFd(out_.fd);
  out_.ended = true;
}

bool Process::Pump(std::chrono::milliseconds wait) {
  Stream* streams[2] = {&out_, &err_};
  pollfd fds[2];
  int count = 0;
  Stream* polled[2];
  for (Stream* s : streams) {
    if (s->fd < 0 || s->ended) continue;
    fds[count] = {s->fd, POLLIN, 0};
    polled[count++] = s;
  }
  // Returns false only when no open stream is left to wait on; a timeout still returns true.
  if (count == 0) return false;
  const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
  if (ready <= 0) return true;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    // One read per ready stream per call; a hang-up shows as a read of 0 and ends the stream.
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      polled[i]->buffer.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      polled[i]->ended = true;
    }
  }
  return true;
}

std::optional<std::string> Process::ReadLineFrom(Stream& stream,
                                                 std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    const size_t nl = stream.buffer.find('\n');
    // The newline is removed: a buffer of "a\nb" returns "a" and keeps "b". A last line without a
    // newline stays buffered and only ReadAll returns it.
    if (nl != std::string::npos) {
      std::string line = stream.buffer.substr(0, nl);
      stream.buffer.erase(0, nl + 1);
      return line;
    }
    if (stream.ended || stream.fd < 0 || Clock::now() >= end) return std::nullopt;
    Pump(std::chrono::milliseconds(RemainingMs(end)));
  }
}

std::string Process::ReadAllFrom(Stream& stream, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!stream.ended && stream.fd >= 0 && Clock::now() < end) {
    Pump(std::chrono::milliseconds(RemainingMs(end)));
  }
  // Includes whatever was buffered earlier, and leaves the buffer empty.
  return std::exchange(stream.buffer, std::string());
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds deadline) {
  return ReadLineFrom(out_, deadline);
}

std::optional<std::string> Process::ReadErrLine(std::chrono::milliseconds deadline) {
  return ReadLineFrom(err_, deadline);
}

std::string Process::ReadAllOut(std::chrono::milliseconds deadline) {
  return ReadAllFrom(out_, deadline);
}

std::string Process::ReadAllErr(std::chrono::milliseconds deadline) {
  return ReadAllFrom(err_, deadline);
}

void Process::Kill(int signal) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Process::TryReap() {
  int raw = 0;
  // WNOHANG returns 0 while the child runs; code is set only for a normal exit, and signal only
  // for death by signal.
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r != pid_) return false;
  ExitStatus status;
  status.exited = WIFEXITED(raw);
  status.code = status.exited ? WEXITSTATUS(raw) : 0;
  status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  status_ = status;
  return true;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds deadline) {
  // With no child (pid_ ≤ 0), status_ is returned at once, unchanged.
  if (status_ || pid_ <= 0) return status_;
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (TryReap()) return status_;
    if (Clock::now() >= end) return std::nullopt;
    // Short waits: the child's end shows only through waitpid.
    if (!Pump(std::chrono::milliseconds(std::min(RemainingMs(end), 5)))) {
      ::usleep(1000);
    }
  }
}

}  // namespace velvane::testing
