// Container file transfer: uploads stream the local file into a multipart
// body of known length; downloads stream into a temporary file that replaces
// the target only once the whole body has arrived.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/http.h"

namespace velvane {
namespace {

constexpr size_t kProbeSize = 64 * 1024;
constexpr size_t kBoundaryBytes = 30;
// Room left in a file name for the temporary file's decorations.
constexpr size_t kMaxTempStem = 200;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the outcome, for callers that must know.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void Reset() { static_cast<void>(Close()); }

 private:
  int fd_;
};

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// ---- Upload ----

std::string EscapeFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> RandomBoundary() {
  unsigned char bytes[kBoundaryBytes];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SystemError("getrandom", errno));
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (unsigned char b : bytes) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 0x0F];
  }
  return boundary;
}

// The multipart text before and after the file's bytes.
struct Envelope {
  std::string head;
  std::string tail;
};

Envelope BuildEnvelope(const std::string& boundary, const std::string& fileName,
                       const std::string& containerPath) {
  Envelope e;
  e.head = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
           EscapeFileName(fileName) + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  e.tail = "\r\n";
  if (!containerPath.empty()) {
    e.tail += "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"path\"\r\n\r\n" +
              containerPath + "\r\n";
  }
  e.tail += "--" + boundary + "--\r\n";
  return e;
}

Status ReadFully(int fd, const std::string& path, std::string& out, size_t limit) {
  char buffer[kProbeSize];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read " + path, errno));
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return {};
}

// The file's bytes as the body needs them. A regular file of known size is
// read while sending, with its first block read up front so that a file
// that cannot be read fails before any request; anything else (a directory,
// a pipe, a file that claims size 0 such as those under /proc) is read whole
// first, since the body's length must be known before sending.
class FileContent {
 public:
  FileContent(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Status Load(const struct stat& info) {
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
      size_ = static_cast<uint64_t>(info.st_size);
      streamed_ = true;
      return ReadFully(fd_, path_, start_,
                       static_cast<size_t>(std::min<uint64_t>(size_, kProbeSize)));
    }
    streamed_ = false;
    Status read = ReadFully(fd_, path_, start_, std::numeric_limits<size_t>::max());
    size_ = start_.size();
    return read;
  }

  uint64_t size() const { return size_; }

  // Up to `size` bytes at `offset` (below size()); nothing on failure, with
  // the reason kept in failure().
  std::optional<size_t> Read(uint64_t offset, char* out, size_t size) {
    if (offset < start_.size()) {
      size_t n = std::min<size_t>(size, start_.size() - static_cast<size_t>(offset));
      std::memcpy(out, start_.data() + offset, n);
      return AfterRead(offset, n);
    }
    while (true) {
      ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failed(SystemError("read " + path_, errno));
      if (n == 0) return Failed(ChangedSize());
      return AfterRead(offset, static_cast<size_t>(n));
    }
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  // Once the last byte is out, the file must still have the length promised
  // in the request; otherwise the daemon would store a different file.
  std::optional<size_t> AfterRead(uint64_t offset, size_t n) {
    if (!streamed_ || offset + n < size_) return n;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return Failed(SystemError("stat " + path_, errno));
    if (static_cast<uint64_t>(info.st_size) != size_) return Failed(ChangedSize());
    return n;
  }

  Error ChangedSize() const {
    return Error("read " + path_ + ": file changed size during upload (expected " +
                 std::to_string(size_) + " bytes)");
  }

  std::optional<size_t> Failed(Error error) {
    if (!failure_) failure_ = std::move(error);
    return std::nullopt;
  }

  int fd_;
  std::string path_;
  bool streamed_ = false;
  uint64_t size_ = 0;
  std::string start_;
  std::optional<Error> failure_;
};

// ---- Download ----

std::string PercentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// The process's file-creation mask, read without changing it: umask(2)
// both reads and writes it, which would race with other threads.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
    return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

// Where a download lands. A regular file (or a new one) is written as a
// temporary file beside it and renamed over it at the end, so that a failed
// download leaves what was there untouched. Devices and pipes, and files
// in a directory we may not create files in, are written in place.
class LocalTarget {
 public:
  explicit LocalTarget(std::string path) : path_(std::move(path)) {}
  ~LocalTarget() {
    fd_.Reset();
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
  }
  LocalTarget(const LocalTarget&) = delete;
  LocalTarget& operator=(const LocalTarget&) = delete;

  bool opened() const { return static_cast<bool>(fd_); }

  Status Open() {
    if (!path_.empty() && path_.back() == '/') return Fail(SystemError("open " + path_, EISDIR));
    std::string destination = Resolve();
    struct stat info {};
    bool exists = ::stat(destination.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return Fail(SystemError("open " + path_, EISDIR));
    if (exists && !S_ISREG(info.st_mode)) return OpenInPlace(destination);

    std::string stem = BaseName(destination).substr(0, kMaxTempStem);
    std::string temp = DirName(destination) + "/." + stem + ".download-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (exists && (err == EACCES || err == EPERM)) return OpenInPlace(destination);
      return Fail(SystemError("open " + path_, err));
    }
    fd_ = UniqueFd(fd);
    temp_ = std::move(temp);
    destination_ = std::move(destination);
    // Permission bits only: set-id bits are not carried over to new content.
    mode_t mode = exists ? (info.st_mode & 0777) : (0666 & ~CurrentUmask());
    if (::fchmod(fd, mode) != 0) return Fail(SystemError("chmod " + path_, errno));
    if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
      // Best effort: keeps the owner when we may (as root); otherwise the
      // replacement belongs to us, as any newly written file would.
      static_cast<void>(::fchown(fd, info.st_uid, info.st_gid));
    }
    return {};
  }

  Status Write(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SystemError("write " + path_, errno));
      data += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  Status Commit() {
    if (fd_.Close() != 0) return Fail(SystemError("close " + path_, errno));
    if (temp_.empty()) return {};
    if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
      return Fail(SystemError("rename " + path_, errno));
    }
    committed_ = true;
    return {};
  }

 private:
  // Writing through a symbolic link updates the file it points to; renaming
  // over the link would replace the link itself.
  std::string Resolve() const {
    struct stat link {};
    if (::lstat(path_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path_;
    char* real = ::realpath(path_.c_str(), nullptr);
    if (real == nullptr) return path_;
    std::string resolved(real);
    std::free(real);
    return resolved;
  }

  Status OpenInPlace(const std::string& destination) {
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(SystemError("open " + path_, errno));
    fd_ = UniqueFd(fd);
    return {};
  }

  std::string path_;
  std::string destination_;
  std::string temp_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

Result<std::string> Client::UploadFileToContainer(const std::string& localPath,
                                                  const std::string& containerPath) const {
  UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailWrap("failed to open local file", SystemError("open " + localPath, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return FailWrap("failed to get file info", SystemError("stat " + localPath, errno));
  }
  Result<std::string> boundary = RandomBoundary();
  if (!boundary) return FailWrap("failed to create form file", boundary.error());
  Envelope envelope = BuildEnvelope(*boundary, BaseName(localPath), containerPath);
  FileContent content(fd.get(), localPath);
  if (Status loaded = content.Load(info); !loaded) {
    return FailWrap("failed to copy file data", loaded.error());
  }
  uint64_t overhead = envelope.head.size() + envelope.tail.size();
  if (content.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - overhead) {
    return FailWrap("failed to copy file data", Error("read " + localPath + ": file too large"));
  }

  http::Request request;
  request.post = true;
  request.url = serverURL_ + "/upload";
  if (Status usable = http::CheckURL(request.url); !usable) {
    return FailWrap("failed to create request", usable.error());
  }
  request.headers.push_back("Content-Type: multipart/form-data; boundary=" + *boundary);
  if (!bearerToken_.empty()) request.headers.push_back("Authorization: Bearer " + bearerToken_);
  http::BodySource source;
  uint64_t headEnd = envelope.head.size();
  uint64_t fileEnd = headEnd + content.size();
  source.length = fileEnd + envelope.tail.size();
  source.read = [&](uint64_t offset, char* out, size_t size) -> std::optional<size_t> {
    const std::string* text = nullptr;
    uint64_t at = 0;
    if (offset < headEnd) {
      text = &envelope.head;
      at = offset;
    } else if (offset < fileEnd) {
      uint64_t left = fileEnd - offset;
      return content.Read(offset - headEnd, out,
                          static_cast<size_t>(std::min<uint64_t>(size, left)));
    } else {
      text = &envelope.tail;
      at = offset - fileEnd;
    }
    size_t n = std::min<size_t>(size, text->size() - static_cast<size_t>(at));
    std::memcpy(out, text->data() + at, n);
    return n;
  };
  request.source = &source;
  http::Reply reply = pool_->Perform(request);

  if (content.failure()) return FailWrap("failed to copy file data", *content.failure());
  if (reply.status == 0) return FailWrap("failed to send request", *reply.failure);
  if (reply.status != 200) {
    return Fail("upload failed with status " + std::to_string(reply.status) + ": " + reply.body);
  }
  if (reply.failure) return FailWrap("failed to decode response", *reply.failure);
  Result<Response> response = DecodeResponse(reply.body);
  if (!response) return FailWrap("failed to decode response", response.error());
  if (!response->Success) return Fail("upload failed: " + response->Error);
  const nlohmann::json& data = response->Data;
  if (!data.is_object()) return Fail("invalid response data format");
  auto target = data.find("target_path");
  if (target == data.end() || !target->is_string()) {
    return Fail("target_path not found in response");
  }
  return target->get<std::string>();
}

Status Client::DownloadFileFromContainer(const std::string& containerPath,
                                         const std::string& localPath) const {
  http::Request request;
  request.url = serverURL_ + "/download?path=" + PercentEncodePath(containerPath);
  if (!bearerToken_.empty()) request.headers.push_back("Authorization: Bearer " + bearerToken_);
  LocalTarget target(localPath);
  std::optional<Error> createFailure;
  std::optional<Error> saveFailure;
  request.okSink = [&](const char* data, size_t size) {
    if (!target.opened()) {
      if (Status opened = target.Open(); !opened) {
        createFailure = opened.error();
        return false;
      }
    }
    if (Status written = target.Write(data, size); !written) {
      saveFailure = written.error();
      return false;
    }
    return true;
  };
  http::Reply reply = pool_->Perform(request);

  if (createFailure) return FailWrap("failed to create local file", *createFailure);
  if (saveFailure) return FailWrap("failed to save file", *saveFailure);
  if (reply.status == 0) return FailWrap("failed to send download request", *reply.failure);
  if (reply.status != 200) {
    return Fail("download failed with status " + std::to_string(reply.status) + ": " + reply.body);
  }
  if (reply.failure) return FailWrap("failed to save file", *reply.failure);
  if (!target.opened()) {
    if (Status opened = target.Open(); !opened) {
      return FailWrap("failed to create local file", opened.error());
    }
  }
  if (Status committed = target.Commit(); !committed) {
    return FailWrap("failed to save file", committed.error());
  }
  return {};
}

}  // namespace velvane
