// A child process for tests: an executable started with pipes on its
// standard input, output and error, driven line by line.
//
// Every wait takes a deadline (generous by default) so a broken child fails
// the test instead of hanging it; deadlines are never meant as timing
// assertions. The destructor kills (SIGKILL) and reaps a child that is still
// running, and closes every pipe.
//
// Writing to a child that has gone away must fail rather than kill the test
// binary, so the first Process sets SIGPIPE to be ignored process-wide.
//
// Concurrency: one Process is driven from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velvane::testing {

inline constexpr std::chrono::milliseconds kProcessDeadline{10000};

// One change to the child's environment, applied on top of the test's own,
// in order: a later change to the same name wins.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // nullopt removes the variable
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by `signal`
  int code = 0;         // exit code when `exited`
  int signal = 0;       // terminating signal when !exited
};

class Process {
 public:
  // Starts `path` with argv[0] = path followed by `args`. A child that cannot
  // be started fails the current test; `started()` is then false.
  explicit Process(const std::string& path, std::vector<std::string> args = {},
                   const std::vector<EnvChange>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `bytes` whole to the child's standard input; false when the
  // child's input is closed (EPIPE) or was closed by CloseStdin.
  bool Write(std::string_view bytes);
  // Writes `line` and a '\n'.
  bool WriteLine(std::string_view line) { return Write(std::string(line) + '\n'); }
  void CloseStdin();
  // Closes the reading end of the child's standard output, so the child's
  // next write to it fails with EPIPE.
  void CloseStdout();

  // The next line of standard output (without '\n'), or nullopt when the
  // output ended or `deadline` passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = kProcessDeadline);
  // The same for standard error.
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds deadline = kProcessDeadline);
  // Everything the child writes to standard output until it closes it (or
  // the deadline passes), partial lines included, after what was already
  // read line by line.
  std::string ReadAllOut(std::chrono::milliseconds deadline = kProcessDeadline);
  std::string ReadAllErr(std::chrono::milliseconds deadline = kProcessDeadline);

  // Sends `signal` to the child (ignored once it has been reaped).
  void Kill(int signal);

  // Waits for the child to end and reaps it, reading its output meanwhile so
  // it never blocks on a full pipe; nullopt when `deadline` passed first.
  // Once reaped, later calls return the same status at once.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds deadline = kProcessDeadline);

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool ended = false;
  };

  // Reads what is available on the open output streams, waiting at most
  // `wait`; false when no stream is open any more.
  bool Pump(std::chrono::milliseconds wait);
  std::optional<std::string> ReadLineFrom(Stream& stream, std::chrono::milliseconds deadline);
  std::string ReadAllFrom(Stream& stream, std::chrono::milliseconds deadline);
  bool TryReap();

  pid_t pid_ = -1;
  int stdin_ = -1;
  Stream out_;
  Stream err_;
  std::optional<ExitStatus> status_;
};

}  // namespace velvane::testing
