/*
 * Turns SIGINT and SIGTERM into bytes on one process-wide, non-blocking self-pipe, so a poll loop
 * can wait on its read end. The pipe is made lazily on first use, and its write end is published
 * in gWakeFd before any handler is installed. The handler only loads that atomic and writes one
 * byte. WatchStopSignals sets up the pipe and the handlers, and ConsumeStopSignals empties the
 * pipe between waits.
 */
#include "mcp/protocol/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace velvane::mcp {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");
// Stays -1 until the pipe exists, and while it does the handler writes nothing.
std::atomic<int> gWakeFd{-1};

void OnStopSignal(int) {
  const int saved = errno;
  const int fd = gWakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing else can be done here.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  // The interrupted code may be inspecting errno, so the handler's write must not change what it
  // sees.
  errno = saved;
}

struct WakePipe {
  int readFd = -1;
  int error = 0;
};

// Created once and deliberately never closed: a handler may run at any time
// until the process exits.
const WakePipe& ProcessWakePipe() {
  static const WakePipe pipe = [] {
    WakePipe p;
    int fds[2];
    // O_NONBLOCK lets the handler's write fail on a full pipe instead of blocking inside a signal,
    // and lets Drain's read loop stop at EAGAIN.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.error = errno;
      return p;
    }
    p.readFd = fds[0];
    gWakeFd.store(fds[1]);
    return p;
  }();
  return pipe;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

Status Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, nullptr) != 0) return Fail(SystemError("sigaction", errno));
  return {};
}

}  // namespace

Result<int> WatchStopSignals() {
  const WakePipe& pipe = ProcessWakePipe();
  if (pipe.readFd < 0) return Fail(SystemError("pipe", pipe.error));
  static std::mutex mu;
  std::lock_guard lock(mu);
  for (int signal : {SIGINT, SIGTERM}) {
    if (Status s = Install(signal, OnStopSignal); !s) return Fail(s.error());
  }
  if (Status s = Install(SIGPIPE, SIG_IGN); !s) return Fail(s.error());
  return pipe.readFd;
}

void ConsumeStopSignals() {
  const WakePipe& pipe = ProcessWakePipe();
  if (pipe.readFd >= 0) Drain(pipe.readFd);
}

}  // namespace velvane::mcp
