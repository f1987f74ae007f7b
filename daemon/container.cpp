/*
 * Keeps every file operation inside one host directory. A container path is first cleaned
 * lexically, then opened below a root descriptor, either by openat2 with RESOLVE_IN_ROOT or by
 * WalkResolver's walk, one component at a time. Both resolve ".." and absolute symbolic links as
 * if the root were /. Writes go through AtomicWriterImpl, which stages data in an unnamed or
 * randomly named file and renames it over the target only at Commit; when the target is on another
 * file system it copies instead. MoveInNoReplace brings a host file in under the first free
 * numbered name. OpenContainer creates the root, holds its descriptor and picks the resolver.
 */
#include "daemon/container.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

namespace velvane::daemon {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-check stops a self-move from closing the descriptor it is about to take back. The other
// object gives up ownership through release.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Purely lexical, with no file system access. A ".." at the top stays at the top, and the result
// always starts with "/" and never ends with one unless it is the root. Example: "a/../../b/./c/"
// pops a, ignores the second "..", skips "." and the empty tail, and gives "/b/c". An empty input
// gives "/".
std::string CleanContainerPath(std::string_view containerPath) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= containerPath.size()) {
    size_t end = containerPath.find('/', start);
    if (end == std::string_view::npos) end = containerPath.size();
    std::string_view part = containerPath.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string clean;
  for (std::string_view part : parts) {
    clean += '/';
    clean += part;
  }
  return clean;
}

namespace {

// The number of symbolic links WalkResolver expands for one lookup before it fails with ELOOP, and
// the number of numbered names tried before a move gives up.
constexpr int kMaxSymlinks = 40;
constexpr int kMaxNumberedNames = 10000;
// Modes passed to creation calls; the process umask can still remove bits.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// A cleaned container path split into the components below the root.
std::vector<std::string> Components(const std::string& clean) {
  // Starting at 1 skips the leading slash: "/a/b" gives {"a","b"}, and "/" gives no components.
  // This relies on the cleaned path having no empty parts.
  std::vector<std::string> parts;
  size_t start = 1;
  while (start < clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    parts.emplace_back(clean.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The path relative to the root that the kernel is given: "." for the root.
std::string Relative(const std::string& clean) { return clean == "/" ? "." : clean.substr(1); }

// Examples: "" or "/" joined with "x" both give "/x", and "/d" joined with "x" gives "/d/x".
std::string JoinContainerPath(const std::string& dir, std::string_view name) {
  std::string joined = dir;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Embedded NULs would silently cut the path short at the system call.
Status CheckNoNul(std::string_view containerPath) {
  if (containerPath.find('\0') != std::string_view::npos) {
    return Fail("invalid container path: contains a NUL byte");
  }
  return {};
}

// Errors that mean the path cannot be reached below the root. ELOOP also comes from too many
// links, from a final link opened with O_NOFOLLOW, and from a magic link refused by
// RESOLVE_NO_MAGICLINKS.
bool IsNotFound(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV || err == ENAMETOOLONG;
}

// Eight random bytes give sixteen hex characters; a short read is retried, and EINTR is retried as
// well.
std::string RandomHex() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // getrandom cannot fail on a kernel that has openat2; this only keeps
    // the name unpredictable enough for a temporary file.
    uint64_t mix = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&got);
    // Fills only the bytes getrandom did not deliver, from the pid mixed with a stack address.
    for (size_t i = got; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The leading dot hides the staging file from plain directory listings.
std::string TempName() { return ".velvane-" + RandomHex() + ".tmp"; }

// The /proc link of an open descriptor. It serves both to read the host path and to give an
// O_TMPFILE a name through linkat.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// readlink does not add a NUL and silently truncates, so a result that fills the whole buffer is
// treated as too long rather than trusted. The text is the kernel's view of the descriptor's path,
// with links resolved.
Result<std::string> ReadFdLink(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(FdPath(fd).c_str(), buf, sizeof buf);
  if (n < 0) return Fail(SystemError("cannot read the host path", errno));
  if (static_cast<size_t>(n) >= sizeof buf) return Fail("host path too long");
  return std::string(buf, static_cast<size_t>(n));
}

// write may store only part of the bytes, so the loop keeps going until all are written, retrying
// EINTR.
Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write failed", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies the whole of `from` (read from offset 0) to `to`.
Status CopyFd(int from, int to) {
  // pread with its own offset ignores the descriptor's file position. A writer whose position sits
  // at the end after its writes is therefore still copied from byte 0.
  char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read failed", errno));
    }
    if (n == 0) return {};
    if (auto written = WriteAll(to, std::string_view(buf, static_cast<size_t>(n))); !written) {
      return written;
    }
    offset += n;
  }
}

// ---------------------------------------------------------------------------
// Resolution of a relative path below the root fd, like a chroot.

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Opens `relative` (no leading slash; "." for the root) with `flags`.
  // Returns -1 with errno set on failure.
  virtual int Open(int rootFd, const std::string& relative, int flags) const = 0;
};

class Openat2Resolver final : public Resolver {
 public:
  // RESOLVE_IN_ROOT makes rootFd act as / for ".." and absolute links, and RESOLVE_NO_MAGICLINKS
  // refuses /proc-style descriptor links. EINTR and EAGAIN are retried up to 16 times, after which
  // the call returns -1 with errno kept.
  int Open(int rootFd, const std::string& relative, int flags) const override {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
      if ((errno == EINTR || errno == EAGAIN) && attempt < 16) continue;
      return -1;
    }
  }

  // Probes by opening the root itself. Any failure, such as ENOSYS on a kernel without openat2,
  // selects the walking resolver instead.
  static bool Supported(int rootFd) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    long fd = ::syscall(SYS_openat2, rootFd, ".", &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }
};

// For kernels without openat2: every component is opened with O_NOFOLLOW,
// ".." is taken from our own stack of opened directories (never above the
// root) and symbolic links are read and expanded here, absolute ones from the
// root.
class WalkResolver final : public Resolver {
 public:
  // Example: "a/l/c" where l links to "/x": a is pushed, l is read, the stack is cleared and x, c
  // are queued in front, so x/c is opened from the root. A relative target such as "../y" is
  // queued in front too, and its ".." pops the stack.
  int Open(int rootFd, const std::string& relative, int flags) const override {
    std::deque<std::string> pending;
    Split(relative, pending, false);
    std::vector<UniqueFd> stack;
    int links = 0;
    auto current = [&] { return stack.empty() ? rootFd : stack.back().get(); };
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      // Empty parts come from doubled or trailing slashes, in the path or in link text.
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // With an empty stack the current directory is already the root, so ".." stays there.
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      // Decided by the meaningful parts left: for "a/." the trailing "." does not count, so a is
      // opened as the last component with the caller's flags.
      bool last = RemainingIsEmpty(pending);
      // Look before opening for real: O_PATH|O_NOFOLLOW opens a link itself.
      UniqueFd entry(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!entry) return -1;
      struct stat st {};
      if (::fstat(entry.get(), &st) != 0) return -1;
      if (!S_ISLNK(st.st_mode)) {
        if (last) {
          // O_NOFOLLOW again: an entry swapped for a link since is refused.
          return ::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        }
        // An intermediate component must be a directory; otherwise the walk fails with ENOTDIR.
        if (!S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;
          return -1;
        }
        // The O_PATH descriptor becomes the base for the next component and for ".." later on.
        stack.push_back(std::move(entry));
        continue;
      }
      if (++links > kMaxSymlinks) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      // The link is read from the same directory it was found in.
      ssize_t n = ::readlinkat(current(), part.c_str(), target, sizeof target);
      if (n < 0) return -1;
      if (static_cast<size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
      }
      std::string link(target, static_cast<size_t>(n));
      // For an absolute target, clearing the stack restarts from the root; the target's leading
      // "/" becomes an empty part, which is skipped.
      if (!link.empty() && link.front() == '/') stack.clear();
      Split(link, pending, true);
    }
    // Reached when nothing is left to open by name, as for "", ".", "a/.." or a link to "/". The
    // directory the walk ended in is opened.
    return ::openat(current(), ".", flags | O_CLOEXEC);
  }

 private:
  static bool RemainingIsEmpty(const std::deque<std::string>& pending) {
    for (const std::string& part : pending) {
      if (!part.empty() && part != ".") return false;
    }
    return true;
  }

  // Adds the components of `path` to the queue, in front when a link expands.
  static void Split(const std::string& path, std::deque<std::string>& pending, bool inFront) {
    // "a//b" splits into "a", "", "b", and a trailing slash adds an empty part; inserting in front
    // keeps the target's order ahead of the remaining parts.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      parts.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    if (inFront) {
      pending.insert(pending.begin(), parts.begin(), parts.end());
    } else {
      pending.insert(pending.end(), parts.begin(), parts.end());
    }
  }
};

// ---------------------------------------------------------------------------

class ContainerImpl;

// A write into an unnamed O_TMPFILE when the file system has them, else into
// a randomly named file beside the target that is removed unless committed.
class AtomicWriterImpl final : public AtomicWriter {
 public:
  AtomicWriterImpl(const ContainerImpl& container, UniqueFd dir, std::string name,
                   std::string cleanPath, UniqueFd file, std::string tempName)
      : container_(container),
        dir_(std::move(dir)),
        name_(std::move(name)),
        cleanPath_(std::move(cleanPath)),
        file_(std::move(file)),
        tempName_(std::move(tempName)) {}

  // An uncommitted writer removes its staged data, so an abandoned write never appears at the
  // target.
  ~AtomicWriterImpl() override { Discard(); }

  static Result<std::unique_ptr<AtomicWriterImpl>> Start(const ContainerImpl& container,
                                                         UniqueFd dir, std::string name,
                                                         std::string cleanPath);

  // After one failed write, every later Write and any commit are refused, so partial data is never
  // committed.
  Status Write(std::string_view bytes) override {
    if (!file_) return Fail("write after commit");
    if (failed_) return Fail("an earlier write failed");
    auto written = WriteAll(file_.get(), bytes);
    if (!written) failed_ = true;
    return written;
  }

  // Commits to the path given when the writer was created.
  Result<std::string> Commit() override { return CommitTo(dir_.get(), name_, cleanPath_); }

  Result<std::string> CommitAs(std::string_view containerPath) override;

 private:
  Result<std::string> CommitTo(int dir, const std::string& name, const std::string& cleanPath);
  Status LinkInto(int dir, const std::string& name, const std::string& cleanPath);
  Status CopyInto(int dir, const std::string& name, const std::string& cleanPath);

  // An O_TMPFILE disappears when its descriptor closes; a named temporary file is unlinked.
  // LinkInto clears tempName_ after a successful rename, so the Discard that runs after a commit
  // only closes the file.
  void Discard() {
    if (!tempName_.empty()) ::unlinkat(dir_.get(), tempName_.c_str(), 0);
    tempName_.clear();
    file_ = UniqueFd();
  }

  // The reference must outlive the writer; CommitAs uses it to open another target and CopyInto
  // uses it to start a second writer.
  const ContainerImpl& container_;
  UniqueFd dir_;
  std::string name_;
  std::string cleanPath_;
  UniqueFd file_;
  std::string tempName_;  // empty for an O_TMPFILE
  bool failed_ = false;
};

class ContainerImpl final : public Container {
 public:
  ContainerImpl(std::string root, UniqueFd rootFd, std::unique_ptr<Resolver> resolver)
      : root_(std::move(root)), rootFd_(std::move(rootFd)), resolver_(std::move(resolver)) {}

  const std::string& root() const override { return root_; }

  // Directories, FIFOs, devices and other files that are not regular, paths with a NUL byte, and
  // ENXIO are all reported as "file not found".
  Result<UniqueFd> OpenRead(std::string_view containerPath) const override {
    auto notFound = [&] { return Fail("file not found: " + std::string(containerPath)); };
    if (!CheckNoNul(containerPath)) return notFound();
    std::string clean = CleanContainerPath(containerPath);
    // O_NONBLOCK so that a FIFO planted in the container cannot stall us.
    UniqueFd fd(resolver_->Open(rootFd_.get(), Relative(clean), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
      if (IsNotFound(errno) || errno == ENXIO) return notFound();
      return Fail(SystemError("cannot open " + std::string(containerPath), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("cannot open " + clean, errno));
    if (!S_ISREG(st.st_mode)) return notFound();
    // O_NONBLOCK is cleared only once the file is known to be regular, so later reads block
    // normally; a failure here is ignored.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }

  // Creates the target's missing parent directories at once, but the file itself appears only when
  // Commit or CommitAs succeeds.
  Result<std::unique_ptr<AtomicWriter>> CreateAtomic(
      std::string_view containerPath) const override {
    auto target = OpenTargetDir(containerPath);
    if (!target) return Fail(target.error());
    auto writer = AtomicWriterImpl::Start(*this, std::move(target->dir), std::move(target->name),
                                          std::move(target->clean));
    if (!writer) return Fail(writer.error());
    return std::unique_ptr<AtomicWriter>(std::move(*writer));
  }

  // Returns the cleaned container path; when the write fails, the writer's destructor removes the
  // staged data.
  Result<std::string> WriteFile(std::string_view containerPath,
                                std::string_view bytes) const override {
    auto writer = CreateAtomic(containerPath);
    if (!writer) return Fail(writer.error());
    if (auto written = (*writer)->Write(bytes); !written) {
      return FailWrap("cannot write " + CleanContainerPath(containerPath), written.error());
    }
    return (*writer)->Commit();
  }

  // Opens with O_PATH only to check that the file is regular, then reports the host path the
  // kernel gives for it.
  Result<std::string> HostPath(std::string_view containerPath) const override {
    auto notFound = [&] {
      return Fail("file not found in container: " + std::string(containerPath));
    };
    if (!CheckNoNul(containerPath)) return notFound();
    std::string clean = CleanContainerPath(containerPath);
    UniqueFd fd(resolver_->Open(rootFd_.get(), Relative(clean), O_PATH));
    if (!fd) {
      if (IsNotFound(errno)) return notFound();
      return Fail(SystemError("cannot open " + std::string(containerPath), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
    return ReadFdLink(fd.get());
  }

  // Creates the directory and its missing parents, and returns its host path.
  Result<std::string> EnsureDir(std::string_view containerPath) const override {
    if (auto ok = CheckNoNul(containerPath); !ok) return Fail(ok.error());
    auto dir = OpenDir(CleanContainerPath(containerPath));
    if (!dir) return Fail(dir.error());
    return ReadFdLink(dir->get());
  }

  Result<std::string> MoveInNoReplace(const std::string& hostFile,
                                      std::string_view dirContainerPath,
                                      std::string_view name) const override;

  // Opens the directory `clean` (a cleaned container path), creating it and
  // its parents when missing. Each level is resolved from the root, so a
  // symbolic link met on the way stays inside it.
  Result<UniqueFd> OpenDir(const std::string& clean) const {
    // Fast path for an existing directory. Any error other than ENOENT, for example ENOTDIR when a
    // file is in the way, fails at once.
    UniqueFd fd(resolver_->Open(rootFd_.get(), Relative(clean), O_PATH | O_DIRECTORY));
    if (fd) return fd;
    if (errno != ENOENT) return Fail(SystemError("cannot open directory " + clean, errno));
    UniqueFd parent(resolver_->Open(rootFd_.get(), ".", O_PATH | O_DIRECTORY));
    if (!parent) return Fail(SystemError("cannot open the container root", errno));
    std::string prefix;
    for (const std::string& part : Components(clean)) {
      // The prefix grows one level per pass: "/a", then "/a/b".
      prefix = JoinContainerPath(prefix, part);
      UniqueFd level(resolver_->Open(rootFd_.get(), Relative(prefix), O_PATH | O_DIRECTORY));
      // mkdirat works relative to the previous level. EEXIST is accepted when someone else created
      // the level in between, and the level is then reopened through the resolver from the root.
      if (!level && errno == ENOENT) {
        if (::mkdirat(parent.get(), part.c_str(), kDirMode) != 0 && errno != EEXIST) {
          return Fail(SystemError("cannot create directory " + prefix, errno));
        }
        level = UniqueFd(resolver_->Open(rootFd_.get(), Relative(prefix), O_PATH | O_DIRECTORY));
      }
      if (!level) return Fail(SystemError("cannot create directory " + prefix, errno));
      // The level just opened becomes the parent for the next mkdirat.
      parent = std::move(level);
    }
    return parent;
  }

  struct TargetDir {
    UniqueFd dir;
    std::string name;
    std::string clean;
  };

  // The opened (created) parent directory of a file about to be written.
  Result<TargetDir> OpenTargetDir(std::string_view containerPath) const {
    // Example: "/d/e/f.txt" gives parent "/d/e" and name "f.txt", while "/f.txt" has its slash at
    // 0 and gives parent "/". A cleaned path other than the root never ends in a slash, so the
    // name is never empty.
    if (auto ok = CheckNoNul(containerPath); !ok) return Fail(ok.error());
    std::string clean = CleanContainerPath(containerPath);
    if (clean == "/") return Fail("cannot write the container root as a file");
    size_t slash = clean.rfind('/');
    std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
    auto dir = OpenDir(parent);
    if (!dir) return Fail(dir.error());
    return TargetDir{std::move(*dir), clean.substr(slash + 1), std::move(clean)};
  }

 private:
  std::string root_;
  UniqueFd rootFd_;
  std::unique_ptr<Resolver> resolver_;
};

Result<std::unique_ptr<AtomicWriterImpl>> AtomicWriterImpl::Start(const ContainerImpl& container,
                                                                  UniqueFd dir, std::string name,
                                                                  std::string cleanPath) {
  // O_RDWR rather than O_WRONLY: a commit into another file system copies
  // the data back out of this file.
  UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode));
  std::string tempName;
  if (!file) {
    // These are the errors by which a kernel or file system without O_TMPFILE refuses it. The
    // fallback name is created with O_EXCL and O_NOFOLLOW, so an existing file or link is never
    // reused.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(SystemError("cannot create a file for " + cleanPath, errno));
    }
    tempName = TempName();
    file = UniqueFd(::openat(dir.get(), tempName.c_str(),
                             O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file) return Fail(SystemError("cannot create a file for " + cleanPath, errno));
  }
  return std::make_unique<AtomicWriterImpl>(container, std::move(dir), std::move(name),
                                            std::move(cleanPath), std::move(file),
                                            std::move(tempName));
}

// The staged data stays in its original directory; when the new target is on another file system,
// LinkInto falls back to a copy.
Result<std::string> AtomicWriterImpl::CommitAs(std::string_view containerPath) {
  if (!file_) return Fail("already committed");
  auto target = container_.OpenTargetDir(containerPath);
  if (!target) return Fail(target.error());
  return CommitTo(target->dir.get(), target->name, target->clean);
}

// fdatasync runs before the data gets its name, so the target never names unflushed data. When
// linking fails the file stays open, and it can be committed again or is removed by Discard.
Result<std::string> AtomicWriterImpl::CommitTo(int dir, const std::string& name,
                                               const std::string& cleanPath) {
  if (!file_) return Fail("already committed");
  if (failed_) return Fail("cannot commit " + cleanPath + ": an earlier write failed");
  if (::fdatasync(file_.get()) != 0) return Fail(SystemError("cannot flush " + cleanPath, errno));
  auto linked = LinkInto(dir, name, cleanPath);
  if (!linked) return Fail(linked.error());
  Discard();
  return cleanPath;
}

// Gives the data the name `name` in `dir`, replacing what was there.
Status AtomicWriterImpl::LinkInto(int dir, const std::string& name, const std::string& cleanPath) {
  // A named temporary file is renamed from dir_ directly. An O_TMPFILE is first linked under a
  // fresh name in the target directory.
  std::string staged = tempName_;
  int stagedDir = dir_.get();
  if (tempName_.empty()) {
    // An O_TMPFILE gets a name through its /proc link (AT_EMPTY_PATH would
    // need CAP_DAC_READ_SEARCH); a rename then replaces the target atomically.
    staged = TempName();
    stagedDir = dir;
    if (::linkat(AT_FDCWD, FdPath(file_.get()).c_str(), dir, staged.c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
      // The unnamed file cannot be linked across file systems, so its data is copied instead.
      if (errno == EXDEV) return CopyInto(dir, name, cleanPath);
      return Fail(SystemError("cannot store " + cleanPath, errno));
    }
  }
  // renameat replaces the target in one step: readers see either the old file or the new one.
  if (::renameat(stagedDir, staged.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    if (err == EXDEV) return CopyInto(dir, name, cleanPath);
    // Removes only a name created here for the O_TMPFILE; a named temporary file is left for
    // Discard.
    if (staged != tempName_) ::unlinkat(stagedDir, staged.c_str(), 0);
    return Fail(SystemError("cannot store " + cleanPath, err));
  }
  // Clearing the name keeps the later Discard from unlinking the file just committed.
  if (staged == tempName_) tempName_.clear();
  return {};
}

// The target lies on another file system (a mount inside the container).
Status AtomicWriterImpl::CopyInto(int dir, const std::string& name, const std::string& cleanPath) {
  // The directory is duplicated because Start takes ownership, while the caller keeps its own
  // descriptor.
  UniqueFd dirCopy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dirCopy) return Fail(SystemError("cannot store " + cleanPath, errno));
  // The second writer stages its copy inside the target directory itself, so its Commit renames
  // within one file system.
  auto copy = Start(container_, std::move(dirCopy), name, cleanPath);
  if (!copy) return Fail(copy.error());
  if (auto copied = CopyFd(file_.get(), (*copy)->file_.get()); !copied) {
    return FailWrap("cannot store " + cleanPath, copied.error());
  }
  auto committed = (*copy)->Commit();
  if (!committed) return Fail(committed.error());
  return {};
}

// ---------------------------------------------------------------------------
// MoveInNoReplace

// A browser-suggested name comes from the web: keep only its last element
// and never let it name the directory itself or its parent.
std::string SafeFileName(std::string_view name) {
  // Examples: "a/b/report.pdf" gives "report.pdf"; "dir/", "." and ".." give "download".
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return "download";
  }
  return std::string(name);
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string TruncateUtf8(const std::string& s, size_t max) {
  // Backs up over continuation bytes (10xxxxxx) so that the cut lands before a lead byte. Example:
  // "ab" followed by é (C3 A9) with max 3 has a continuation byte at index 3, so the result is
  // "ab".
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// "report.pdf", 2 -> "report (2).pdf"; names stay within NAME_MAX.
std::string NumberedName(const std::string& name, int number) {
  // A name with no dot, or only a leading dot as in ".bashrc", has no extension. Number 0 adds no
  // suffix. When the extension and suffix together pass NAME_MAX/2 the extension is dropped, and
  // the stem is cut to the room that is left.
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string stem = name.substr(0, dot);
  std::string extension = name.substr(dot);
  std::string suffix = number == 0 ? "" : " (" + std::to_string(number) + ")";
  if (extension.size() + suffix.size() > NAME_MAX / 2) extension.clear();
  size_t room = NAME_MAX - suffix.size() - extension.size();
  return TruncateUtf8(stem, room) + suffix + extension;
}

enum class LinkOutcome { kDone, kExists, kFailed };

// Returns the outcome and leaves the errno in err. A renameat2 without RENAME_NOREPLACE support
// fails with EINVAL or ENOSYS; then linkat, which also refuses an existing name, places the file
// and the source is unlinked.
LinkOutcome TryMove(const std::string& hostFile, int dir, const std::string& candidate, int& err) {
  if (::renameat2(AT_FDCWD, hostFile.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) {
    return LinkOutcome::kDone;
  }
  err = errno;
  if (err == EEXIST) return LinkOutcome::kExists;
  if (err != EINVAL && err != ENOSYS) return LinkOutcome::kFailed;
  // The file system lacks RENAME_NOREPLACE: a hard link never replaces.
  if (::linkat(AT_FDCWD, hostFile.c_str(), dir, candidate.c_str(), 0) != 0) {
    err = errno;
    return err == EEXIST ? LinkOutcome::kExists : LinkOutcome::kFailed;
  }
  ::unlink(hostFile.c_str());
  return LinkOutcome::kDone;
}

// The host file lies on another file system: copy it into a temporary file
// in `dir`, then hard-link that under the first free name.
Result<std::string> CopyInNoReplace(const std::string& hostFile, int dir, const std::string& name) {
  // The data is copied and flushed once under a temporary name; each numbered name is then tried
  // with linkat, which fails with EEXIST instead of replacing. The temporary name is removed on
  // every path, and the host file is removed only after a link succeeds.
  UniqueFd source(::open(hostFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!source) return Fail(SystemError("cannot open " + hostFile, errno));
  std::string tempName = TempName();
  UniqueFd copy(::openat(dir, tempName.c_str(),
                         O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!copy) return Fail(SystemError("cannot create a file for " + name, errno));
  auto removeTemp = [&] { ::unlinkat(dir, tempName.c_str(), 0); };
  if (auto copied = CopyFd(source.get(), copy.get()); !copied) {
    removeTemp();
    return Fail(copied.error());
  }
  if (::fdatasync(copy.get()) != 0) {
    int err = errno;
    removeTemp();
    return Fail(SystemError("cannot flush " + name, err));
  }
  for (int number = 0; number < kMaxNumberedNames; ++number) {
    std::string candidate = NumberedName(name, number);
    if (::linkat(dir, tempName.c_str(), dir, candidate.c_str(), 0) == 0) {
      removeTemp();
      ::unlink(hostFile.c_str());
      return candidate;
    }
    if (errno != EEXIST) {
      int err = errno;
      removeTemp();
      return Fail(SystemError("cannot store " + candidate, err));
    }
  }
  removeTemp();
  return Fail("no free name for " + name);
}

// Example: when "report.pdf" exists, the file lands as "report (1).pdf" and the cleaned container
// path is returned. On EXDEV, CopyInNoReplace takes over and counts from 0 again itself.
Result<std::string> ContainerImpl::MoveInNoReplace(const std::string& hostFile,
                                                   std::string_view dirContainerPath,
                                                   std::string_view name) const {
  if (auto ok = CheckNoNul(dirContainerPath); !ok) return Fail(ok.error());
  std::string dirClean = CleanContainerPath(dirContainerPath);
  auto dir = OpenDir(dirClean);
  if (!dir) return Fail(dir.error());
  std::string safeName = SafeFileName(name);
  for (int number = 0; number < kMaxNumberedNames; ++number) {
    std::string candidate = NumberedName(safeName, number);
    int err = 0;
    switch (TryMove(hostFile, dir->get(), candidate, err)) {
      case LinkOutcome::kDone:
        return JoinContainerPath(dirClean, candidate);
      case LinkOutcome::kExists:
        continue;
      case LinkOutcome::kFailed:
        break;
    }
    // break leaves only the switch: any error other than EXDEV ends the move here.
    if (err != EXDEV)
      return Fail(SystemError("cannot move " + hostFile + " into the container", err));
    auto stored = CopyInNoReplace(hostFile, dir->get(), safeName);
    if (!stored) return Fail(stored.error());
    return JoinContainerPath(dirClean, *stored);
  }
  return Fail("no free name for " + safeName + " in " + dirClean);
}

// ---------------------------------------------------------------------------

// mkdir -p, every missing level with mode 0700: the container holds whatever
// the browser downloads and is nobody else's business.
Status MakeRootDirs(std::string absolute) {
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  // Starting at 1 skips the leading slash; "/a/b/" is trimmed to "/a/b" and creates "/a", then
  // "/a/b". Levels that already exist keep their modes, and chmod runs only on a final level
  // created here.
  size_t pos = 1;
  while (pos <= absolute.size()) {
    size_t end = absolute.find('/', pos);
    if (end == std::string::npos) end = absolute.size();
    std::string prefix = absolute.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno != EEXIST) return Fail(SystemError("cannot create " + prefix, errno));
    } else if (end == absolute.size()) {
      // The umask may have taken bits away; the root is always 0700.
      ::chmod(prefix.c_str(), 0700);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Container>> OpenContainer(const std::string& root) {
  return OpenContainer(root, PathResolver::kAuto);
}

// A relative root is taken from the current directory. The stored root is the real path read back
// from the opened descriptor, with links resolved. kOpenat2 fails when the probe fails, kWalk
// always walks, and kAuto uses openat2 whenever the probe succeeds.
Result<std::unique_ptr<Container>> OpenContainer(const std::string& root, PathResolver resolver) {
  if (root.empty()) return Fail("the container directory is empty");
  if (root.find('\0') != std::string::npos)
    return Fail("the container directory contains a NUL byte");
  std::string absolute = root;
  if (absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(SystemError("cannot resolve " + root, errno));
    }
    absolute = std::string(cwd) + "/" + root;
  }
  if (auto made = MakeRootDirs(absolute); !made) {
    return FailWrap("cannot create the container", made.error());
  }
  // Every later lookup is relative to this descriptor, which the container keeps, so renaming or
  // replacing the root path afterwards does not redirect them.
  UniqueFd rootFd(::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return Fail(SystemError("cannot open the container " + absolute, errno));
  auto real = ReadFdLink(rootFd.get());
  if (!real) return Fail(real.error());

  bool haveOpenat2 = Openat2Resolver::Supported(rootFd.get());
  if (resolver == PathResolver::kOpenat2 && !haveOpenat2) {
    return Fail("openat2 with RESOLVE_IN_ROOT is not available on this kernel");
  }
  std::unique_ptr<Resolver> chosen;
  if (resolver == PathResolver::kWalk || !haveOpenat2) {
    chosen = std::make_unique<WalkResolver>();
  } else {
    chosen = std::make_unique<Openat2Resolver>();
  }
  return std::unique_ptr<Container>(
      std::make_unique<ContainerImpl>(std::move(*real), std::move(rootFd), std::move(chosen)));
}

}  // namespace velvane::daemon
