/*
 * Moves NUL-terminated frames over two non-blocking pipes. Start creates a wake pipe and launches
 * a reader thread. That thread polls the browser's pipe and the wake pipe, splits the byte stream
 * on NUL and passes each frame to the message handler. Stop sets the shared stopping flag and
 * writes to the wake pipe so that poll returns. Send holds writeMu_ while writing a frame and its
 * terminator, polling for room until the deadline; any failure is recorded in broken_, which fails
 * every later Send.
 */
#include "cdp/pipe_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

namespace velvane::cdp {
namespace {

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(SystemError("fcntl", errno));
  }
  return {};
}

// A peer that died between our check and our write must give EPIPE, not
// end the whole process with SIGPIPE. Process-wide, as a signal disposition
// can only be.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Milliseconds left until `deadline`, clamped to what poll(2) accepts.
int PollTimeout(Clock::time_point deadline) {
  // Rounded up, so a deadline 0.3 ms away waits 1 ms rather than 0, which would make poll return
  // at once.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// The read end goes into the shared reader state, which the reader thread keeps alive through its
// own reference.
PipeTransport::PipeTransport(OwnedFd toPeer, OwnedFd fromPeer)
    : toPeer_(std::move(toPeer)), readerState_(std::make_shared<ReaderState>()) {
  readerState_->fromPeer = std::move(fromPeer);
}

PipeTransport::~PipeTransport() { Stop(); }

Status PipeTransport::Start(MessageHandler onMessage, CloseHandler onClose) {
  // Refused while a reader thread is attached, so the handlers are never replaced under a running
  // loop.
  if (reader_.joinable()) return Fail("transport already started");
  IgnoreSigpipeOnce();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(SystemError("pipe2", errno));
  readerState_->wakeRead.reset(wake[0]);
  wakeWrite_.reset(wake[1]);
  if (auto s = SetNonBlocking(toPeer_.get()); !s) return s;
  if (auto s = SetNonBlocking(readerState_->fromPeer.get()); !s) return s;
  readerState_->onMessage = std::move(onMessage);
  readerState_->onClose = std::move(onClose);
  // The lambda captures its own copy of the shared_ptr, so the state outlives this transport if
  // the transport is destroyed first.
  reader_ = std::thread([state = readerState_] { ReadLoop(state); });
  return {};
}

void PipeTransport::Stop() {
  // The flag is set before the wake byte, so once poll returns the reader sees it and exits
  // without calling onClose.
  readerState_->stopping.store(true);
  if (wakeWrite_) {
    char byte = 1;
    // A full wake pipe already holds a wake-up, so a failed write is fine.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
  }
  if (reader_.joinable()) {
    // From inside a handler the thread cannot be joined; it returns on its
    // own through the state it shares.
    if (OnReaderThread()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  std::lock_guard lock(writeMu_);
  toPeer_.reset();
  // Marks the stream closed under the write lock, so a Send that starts after this fails instead
  // of writing to the reset descriptor.
  if (broken_.empty()) broken_ = "connection closed";
}

void PipeTransport::ReadLoop(const std::shared_ptr<ReaderState>& state) {
  std::string buffer;
  size_t scanned = 0;
  char chunk[64 * 1024];
  std::string reason;
  state->threadId.store(std::this_thread::get_id());
  while (!state->stopping.load()) {
    pollfd fds[2] = {{state->fromPeer.get(), POLLIN, 0}, {state->wakeRead.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      reason = SystemError("poll", errno).message();
      break;
    }
    // Checked right after poll, so no message is delivered once Stop has begun.
    if (state->stopping.load()) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(state->fromPeer.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      reason = SystemError("read from browser pipe", errno).message();
      break;
    }
    if (n == 0) {
      reason = "pipe closed";
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    // A large message usually ends a read on its own: handed over whole,
    // without a copy (screenshots run to megabytes).
    if (buffer.back() == '\0' && buffer.find('\0', scanned) == buffer.size() - 1) {
      buffer.pop_back();
      state->onMessage(std::exchange(buffer, std::string()));
      if (state->stopping.load()) return;
      scanned = 0;
      continue;
    }
    size_t start = 0;
    // Each NUL ends a frame: for example, buffer "a\0bc\0d" yields "a" and "bc", leaving "d" to
    // wait for more bytes.
    for (size_t nul; (nul = buffer.find('\0', scanned)) != std::string::npos;) {
      state->onMessage(buffer.substr(start, nul - start));
      if (state->stopping.load()) return;
      start = nul + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    // The remainder holds no NUL, so the next search starts at the newly appended bytes only.
    scanned = buffer.size();
    if (buffer.size() > kMaxFrameBytes) {
      reason = "message from browser too large";
      break;
    }
  }
  // onClose runs only when the loop ended on its own, never after Stop.
  if (!state->stopping.load() && state->onClose) state->onClose(reason);
}

Status PipeTransport::Send(std::string_view message, Clock::time_point deadline) {
  std::lock_guard lock(writeMu_);
  if (!broken_.empty()) return Fail(broken_);
  static constexpr char kTerminator[1] = {'\0'};
  auto status = WriteAll(message, deadline);
  // The terminator is written only after the whole message, so a frame cut short never ends in a
  // NUL.
  if (status) status = WriteAll(std::string_view(kTerminator, 1), deadline);
  if (!status) broken_ = status.error().message();
  return status;
}

Status PipeTransport::WriteAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::write(toPeer_.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Fail("pipe closed");
    if (errno != EAGAIN) return std::unexpected(SystemError("write to browser pipe", errno));
    // EAGAIN means the pipe is full: wait for room until the deadline, then retry the write. An
    // EINTR from poll also just retries.
    pollfd pfd{toPeer_.get(), POLLOUT, 0};
    int ready = ::poll(&pfd, 1, PollTimeout(deadline));
    if (ready == 0) return Fail("timed out writing to the browser");
    if (ready < 0 && errno != EINTR) return std::unexpected(SystemError("poll", errno));
  }
  return {};
}

}  // namespace velvane::cdp
