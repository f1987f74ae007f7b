// The container: the daemon's file area. A container path names a file
// inside the root like a chroot: "/tmp/a.pdf" and "tmp/a.pdf" both mean
// ROOT/tmp/a.pdf; ".." never climbs above the root and symbolic links are
// resolved inside it (openat2 with RESOLVE_IN_ROOT). Files are written whole
// or not at all: a temporary file beside the target, then rename.
//
// Concurrency: all methods are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velvane::daemon {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A file being written into the container. Nothing is visible at the target
// until Commit; destroying an uncommitted writer removes the temporary file.
class AtomicWriter {
 public:
  virtual ~AtomicWriter() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // Flushes, renames over the target and returns its clean container path.
  virtual Result<std::string> Commit() = 0;
  // Like Commit, but to `containerPath` instead of the path the write was
  // started with (an upload learns its destination only after its data).
  virtual Result<std::string> CommitAs(std::string_view containerPath) = 0;
};

class Container {
 public:
  virtual ~Container() = default;

  // The root directory on the host, absolute.
  virtual const std::string& root() const = 0;

  // Opens an existing regular file for reading. Missing or not a regular
  // file: an error whose message is "file not found: <path>".
  virtual Result<UniqueFd> OpenRead(std::string_view containerPath) const = 0;

  // Starts an atomic write of `containerPath`, creating parent directories.
  virtual Result<std::unique_ptr<AtomicWriter>> CreateAtomic(
      std::string_view containerPath) const = 0;

  // Writes `bytes` whole to `containerPath` (atomic).
  virtual Result<std::string> WriteFile(std::string_view containerPath,
                                        std::string_view bytes) const = 0;

  // The host path of an existing regular file, resolved inside the root
  // (for the browser, which needs real paths). Missing: "file not found in
  // container: <path>".
  virtual Result<std::string> HostPath(std::string_view containerPath) const = 0;

  // Creates the directory `containerPath` (and parents) inside the root and
  // returns its host path.
  virtual Result<std::string> EnsureDir(std::string_view containerPath) const = 0;

  // Moves the host file `hostFile` (on the same file system) into the
  // container directory `dirContainerPath` under `name`, never replacing a
  // file: a clash gets " (1)", " (2)", ... before the extension. Returns the
  // container path it was stored under.
  virtual Result<std::string> MoveInNoReplace(const std::string& hostFile,
                                              std::string_view dirContainerPath,
                                              std::string_view name) const = 0;
};

// The lexically cleaned, absolute container path: "tmp/../a//b" -> "/a/b".
std::string CleanContainerPath(std::string_view containerPath);

// Opens (creating with mode 0700 when missing) the container rooted at `root`.
Result<std::unique_ptr<Container>> OpenContainer(const std::string& root);

// How container paths are resolved: kAuto uses openat2 with RESOLVE_IN_ROOT
// when the running kernel has it, else kWalk, a component-by-component walk
// that follows symbolic links itself and keeps them inside the root. Both
// can be chosen explicitly so that both can be tested.
enum class PathResolver { kAuto, kOpenat2, kWalk };
Result<std::unique_ptr<Container>> OpenContainer(const std::string& root, PathResolver resolver);

}  // namespace velvane::daemon
