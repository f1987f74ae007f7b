// Line framing over file descriptors: the lowest layer of the MCP server. It
// knows lines and bytes, nothing of JSON.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velvane::mcp {

// Reads '\n'-terminated lines from `fd`, with no limit on a line's length.
// While waiting for input it also watches `cancelFd` (a self-pipe, or -1 for
// none): once that becomes readable the wait is abandoned.
//
// Concurrency: one thread at a time. The fds are borrowed, not closed.
class LineReader {
 public:
  enum class Kind { kLine, kEnd, kCanceled };
  struct Next {
    Kind kind;
    // The line without its '\n'; valid until the next call of Read.
    std::string_view line;
  };

  LineReader(int fd, int cancelFd);

  // The next whole line, kEnd at the end of input (a last line without '\n'
  // is dropped), kCanceled when `cancelFd` became readable while waiting, or
  // the read failure.
  Result<Next> Read();

 private:
  // A complete line from the buffer, if one is there.
  bool TakeLine(std::string_view& line);
  // Waits for input; false when the wait was cancelled.
  Result<bool> WaitForInput();
  Status Fill();

  int fd_;
  int cancelFd_;
  bool ended_ = false;
  std::string buffer_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t scan_ = 0;   // bytes before this are known to hold no '\n'
};

// Writes whole messages to `fd`, one at a time, each followed by '\n'.
//
// Concurrency: safe to call from any thread. Each message is written by one
// call under one lock, with a full write loop, so messages never interleave.
// The fd is borrowed, not closed.
class LineWriter {
 public:
  explicit LineWriter(int fd);

  // Writes `message` and a '\n'; fails with the cause when writing fails.
  Status WriteLine(std::string message);

  // From now on every WriteLine drops its message and reports success: the
  // fd's owner may close it (and the number may be reused) while abandoned
  // writers still run.
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
};

}  // namespace velvane::mcp
