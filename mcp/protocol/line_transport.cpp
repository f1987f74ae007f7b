/*
 * LineReader keeps one growing buffer with two offsets. start_ marks the next line to hand out,
 * and scan_ marks how far the buffer is known to hold no newline, so each byte is searched once
 * however many reads a long line takes. Read alternates between taking lines from the buffer,
 * waiting in poll for input or cancellation, and filling the buffer with read(2). LineWriter
 * serializes whole messages under a mutex and loops until every byte is out.
 */
#include "mcp/protocol/line_transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velvane::mcp {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Waits until `fd` accepts more bytes; for outputs left in non-blocking mode.
Status WaitWritable(int fd) {
  pollfd pfd{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&pfd, 1, -1) >= 0) return {};
    if (errno != EINTR) return Fail(SystemError("poll", errno));
  }
}

}  // namespace

LineReader::LineReader(int fd, int cancelFd) : fd_(fd), cancelFd_(cancelFd) {}

Result<LineReader::Next> LineReader::Read() {
  for (;;) {
    std::string_view line;
    if (TakeLine(line)) return Next{Kind::kLine, line};
    if (ended_) return Next{Kind::kEnd, {}};
    Result<bool> ready = WaitForInput();
    if (!ready) return Fail(ready.error());
    if (!*ready) return Next{Kind::kCanceled, {}};
    if (Status filled = Fill(); !filled) return Fail(filled.error());
  }
}

bool LineReader::TakeLine(std::string_view& line) {
  // Searching resumes where the last search stopped: after a 64 KiB chunk with no '\n', scan_ is
  // 65536 and the next search begins there.
  const size_t from = scan_ > start_ ? scan_ : start_;
  const size_t end = buffer_.find('\n', from);
  if (end == std::string::npos) {
    scan_ = buffer_.size();
    return false;
  }
  line = std::string_view(buffer_).substr(start_, end - start_);
  start_ = end + 1;
  scan_ = start_;
  return true;
}

Result<bool> LineReader::WaitForInput() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", errno));
    }
    // Cancellation is checked first, so a stop signal ends the wait even while input keeps
    // arriving.
    if (fds[1].revents != 0) return false;
    // Hang-ups and errors are left for read(2) to report.
    if (fds[0].revents != 0) return true;
  }
}

Status LineReader::Fill() {
  // Lines handed out earlier are no longer referenced: drop them so the
  // buffer holds only the partial line.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  const size_t old = buffer_.size();
  // The buffer grows by one chunk and is resized back to the bytes actually read, so between calls
  // its size equals the data it holds.
  buffer_.resize(old + kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + old, kReadChunk);
    if (n >= 0) {
      buffer_.resize(old + static_cast<size_t>(n));
      if (n == 0) ended_ = true;
      return {};
    }
    if (errno == EINTR) continue;
    buffer_.resize(old);
    // A non-blocking input that poll called ready too early: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return Fail(SystemError("read", errno));
  }
}

LineWriter::LineWriter(int fd) : fd_(fd) {}

Status LineWriter::WriteLine(std::string message) {
  message.push_back('\n');
  std::lock_guard lock(mu_);
  if (closed_) return {};
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    // A write of zero bytes would make no progress, so it is reported as EIO.
    if (n == 0) return Fail(SystemError("write", EIO));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status ready = WaitWritable(fd_); !ready) return ready;
      continue;
    }
    return Fail(SystemError("write", errno));
  }
  return {};
}

void LineWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace velvane::mcp
