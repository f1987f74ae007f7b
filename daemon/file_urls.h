// file: URLs name container files. Every file: request a page makes (the
// page itself, sub-resources, frames, fetch()) is intercepted with the Fetch
// domain and answered with the container file's bytes, or failed when the
// path is missing or would leave the container; nothing outside the root is
// ever read.
//
// Concurrency: the guard answers requests on a worker thread of its own so
// that file reads never hold up the connection's reader thread. It is safe
// from any thread; every Subscription from Guard must be dropped before the
// guard itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cdp/session.h"
#include "common/error.h"
#include "daemon/container.h"

namespace velvane::daemon {

class FileUrlGuard {
 public:
  // Files above this size are refused rather than sent through the pipe.
  static constexpr size_t kMaxFileBytes = size_t{256} << 20;

  explicit FileUrlGuard(const Container& container);
  ~FileUrlGuard();
  FileUrlGuard(const FileUrlGuard&) = delete;
  FileUrlGuard& operator=(const FileUrlGuard&) = delete;

  // Intercepts `session`'s file: requests (posts Fetch.enable; use it on the
  // page session and on every iframe session before the frame runs).
  cdp::Subscription Guard(const cdp::Session& session);

 private:
  struct Request {
    cdp::Session session;
    std::string requestId;
    std::string url;
  };
  void Run();
  void Answer(const Request& request) const;

  const Container& container_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;  // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  std::thread worker_;
};

// The container path a file: URL names, percent-decoded, without query and
// fragment ("file:///pages/a%20b.html?x" -> "/pages/a b.html"). Fails for
// other schemes and for hosts other than "" and "localhost".
Result<std::string> FileUrlPath(std::string_view url);

// For load-url: nothing for other schemes; for a file: URL whose file is not
// in the container, "file not found in container: <path>".
Status CheckFileUrl(std::string_view url, const Container& container);

// The Content-Type served for a container file, from its extension; empty
// when unknown (the browser then sniffs).
std::string ContentTypeFor(std::string_view path);

}  // namespace velvane::daemon
