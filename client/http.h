// The HTTP/1.1 exchange under the daemon client: one request, one reply, on
// a libcurl easy handle borrowed from a pool so that connections to the
// daemon are reused across calls.
//
// Concurrency: HttpPool is safe to use from any number of threads at once;
// each Perform borrows a handle of its own for the length of the call and
// gives it back afterwards (a mutex guards only the idle list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "common/error.h"

namespace velvane {

namespace http {

// A request body produced while it is sent, of a length fixed in advance.
struct BodySource {
  uint64_t length = 0;
  // Fills `out` with the bytes at `offset` (never more than remain) and
  // returns how many; nullopt aborts the request.
  std::function<std::optional<size_t>(uint64_t offset, char* out, size_t size)> read;
};

struct Request {
  bool post = false;  // GET otherwise
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // a POST body held in memory (unless `source` is set)
  const BodySource* source = nullptr;
  // When set, the body of a 200 reply goes here as it arrives instead of into
  // Reply::body; false stops the transfer.
  std::function<bool(const char* data, size_t size)> okSink;
};

struct Reply {
  long status = 0;   // 0 when no reply arrived
  std::string body;  // the body as received (a 200 body only without okSink)
  // Why the exchange failed, naming the request: `Post "<url>": <reason>`.
  std::optional<Error> failure;
};

// Whether `url` can be used for a request at all.
Status CheckURL(const std::string& url);

}  // namespace http

class HttpPool {
 public:
  // Reads the proxy exclusions from the environment once.
  HttpPool();
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  http::Reply Perform(const http::Request& request);

 private:
  CURL* Acquire();
  void Release(CURL* handle);

  std::string noProxy_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace velvane
