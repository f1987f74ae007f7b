#include "daemon/file_urls.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "cdp/base64.h"
#include "cdp/json_util.h"

namespace velvane::daemon {
namespace {

using cdp::Json;

// -1 marks a character that is not a hex digit, so the caller keeps the '%' as written.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads to end of file, retrying a read cut short by a signal; the limit is checked before each
// append, so a file of exactly limit bytes is accepted and anything larger fails.
Result<std::string> ReadAll(int fd, size_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", errno));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > limit) return Fail("file too large");
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> FileUrlPath(std::string_view url) {
  // The scheme matches in any case, so "FILE:" is taken too; query and fragment are dropped before
  // decoding.
  if (Lower(url.substr(0, 5)) != "file:") return Fail("not a file: URL");
  std::string_view rest = url.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string host = Lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return Fail("file: URL names another host");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A '%' needs two following characters, both hex: "/a%20b" becomes "/a b", while "%zz" or a
    // trailing "%4" stays as written.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = HexValue(rest[i + 1]);
      int lo = HexValue(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    path += rest[i];
  }
  // A decoded NUL would cut the path short in the system calls below.
  if (path.find('\0') != std::string::npos) return Fail("file: URL holds a NUL");
  return CleanContainerPath(path);
}

Status CheckFileUrl(std::string_view url, const Container& container) {
  // Any other scheme passes unchecked; only a file: URL must name a container file.
  if (Lower(url.substr(0, 5)) != "file:") return {};
  auto path = FileUrlPath(url);
  if (!path) return Fail("invalid URL: " + std::string(url));
  auto host = container.HostPath(*path);
  if (!host) return Fail("file not found in container: " + *path);
  return {};
}

std::string ContentTypeFor(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".xhtml", "application/xhtml+xml"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  // Matched by suffix, case-insensitively, first entry winning; "" for an unknown extension.
  std::string lower = Lower(path);
  for (const auto& [ext, type] : kTypes) {
    if (lower.ends_with(ext)) return type;
  }
  return "";
}

FileUrlGuard::FileUrlGuard(const Container& container) : container_(container) {
  // The worker starts in the constructor body, after every member Run uses is initialised.
  worker_ = std::thread([this] { Run(); });
}

// The join waits for an Answer in progress; requests still queued are never answered.
FileUrlGuard::~FileUrlGuard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

cdp::Subscription FileUrlGuard::Guard(const cdp::Session& session) {
  // The session is captured by value so the worker can post the answer later; after stopping, new
  // requests are dropped.
  auto sub = session.On("Fetch.requestPaused", [this, session](auto, const Json& p) {
    const Json* request = cdp::MemberAt(p, "request");
    Request paused{session, cdp::StringAt(p, "requestId"),
                   request ? cdp::StringAt(*request, "url") : ""};
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(paused));
    }
    cv_.notify_one();
  });
  session.Post(
      "Fetch.enable",
      {{"patterns", Json::array({{{"urlPattern", "file://*"}, {"requestStage", "Request"}}})}});
  return sub;
}

void FileUrlGuard::Run() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // stopping_ is checked before the queue, so the worker exits even with requests waiting.
      if (stopping_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    Answer(request);
  }
}

void FileUrlGuard::Answer(const Request& request) const {
  // A bad URL, a path the container will not open, a read error or a file over kMaxFileBytes all
  // end the request with AccessDenied.
  auto fail = [&] {
    request.session.Post("Fetch.failRequest",
                         {{"requestId", request.requestId}, {"errorReason", "AccessDenied"}});
  };
  auto path = FileUrlPath(request.url);
  if (!path) return fail();
  auto fd = container_.OpenRead(*path);
  if (!fd) return fail();
  auto bytes = ReadAll(fd->get(), kMaxFileBytes);
  if (!bytes) return fail();
  // Without a known type the browser sniffs, as it does for local files.
  Json headers = Json::array();
  if (std::string type = ContentTypeFor(*path); !type.empty()) {
    headers.push_back({{"name", "Content-Type"}, {"value", type}});
  }
  // The body goes base64-encoded, as Fetch.fulfillRequest takes it.
  request.session.Post("Fetch.fulfillRequest", {{"requestId", request.requestId},
                                                {"responseCode", 200},
                                                {"responseHeaders", std::move(headers)},
                                                {"body", cdp::EncodeBase64(*bytes)}});
}

}  // namespace velvane::daemon
