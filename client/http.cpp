#include "client/http.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace velvane {
namespace {

constexpr size_t kMaxIdleHandles = 16;
// Larger than curl's defaults so that big transfers take fewer trips
// through the callbacks; both stay within curl's allowed ranges.
constexpr long kReceiveBufferSize = 512L * 1024;
constexpr long kSendBufferSize = 512L * 1024;
// With no overall time-out, TCP keep-alive is what notices a daemon host
// that vanished without closing the connection.
constexpr long kKeepAliveSeconds = 30;

// Loopback never goes through a proxy: the daemon is normally local, and a
// proxy there would see every command (and the bearer token).
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.1,127.0.0.0/8,::1";

void InitCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(code);
}

// curl's own no-proxy setting replaces the environment's, so the
// environment's list (read as curl reads it) is carried over.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list(kLoopbackHosts);
  if (env == nullptr || *env == '\0') return list;
  // "*" only means "every host" when it stands alone.
  if (std::string_view(env) == "*") return "*";
  list += ',';
  list += env;
  return list;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

struct Transfer {
  CURL* handle = nullptr;
  const http::Request* request = nullptr;
  http::Reply* reply = nullptr;
  uint64_t sent = 0;
};

long ResponseCode(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Callbacks run inside libcurl's C frames: nothing may throw through them.
size_t OnReceive(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    if (t->request->okSink && ResponseCode(t->handle) == 200) {
      return t->request->okSink(data, n) ? n : CURL_WRITEFUNC_ERROR;
    }
    t->reply->body.append(data, n);
    return n;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t OnSend(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const http::BodySource& source = *t->request->source;
  uint64_t remaining = source.length - t->sent;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, remaining));
  if (want == 0) return 0;
  try {
    std::optional<size_t> got = source.read(t->sent, buffer, want);
    // A source that runs dry early would leave the body short of its length.
    if (!got || *got == 0 || *got > want) return CURL_READFUNC_ABORT;
    t->sent += *got;
    return *got;
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// curl rewinds when it has to send the body again on a fresh connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (static_cast<uint64_t>(offset) > t->request->source->length) return CURL_SEEKFUNC_FAIL;
  t->sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

Error Describe(const http::Request& request, CURLcode code, const char* errorBuffer) {
  std::string reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  std::string message = request.post ? "Post \"" : "Get \"";
  message += request.url;
  message += "\": ";
  message += reason;
  return Error(std::move(message));
}

}  // namespace

Status http::CheckURL(const std::string& url) {
  InitCurlOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Fail("cannot parse URL " + url);
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return Fail("parse \"" + url + "\": " + curl_url_strerror(code));
  return {};
}

HttpPool::HttpPool() : noProxy_(NoProxyList()) { InitCurlOnce(); }

HttpPool::~HttpPool() {
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CURL* HttpPool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpPool::Release(CURL* handle) {
  // Forget the pointers into the finished call; the connection cache stays.
  curl_easy_reset(handle);
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

http::Reply HttpPool::Perform(const http::Request& request) {
  http::Reply reply;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(headers.release());
    headers.reset(grown);
    return true;
  };
  bool headersOk = std::all_of(request.headers.begin(), request.headers.end(), add);
  // curl would otherwise hold large bodies back for a "100 Continue" that
  // some servers never send.
  headersOk = headersOk && add("Expect:");
  if (!headersOk) {
    reply.failure = Describe(request, CURLE_OUT_OF_MEMORY, "");
    return reply;
  }

  CURL* handle = Acquire();
  if (handle == nullptr) {
    reply.failure = Describe(request, CURLE_FAILED_INIT, "");
    return reply;
  }
  struct Lease {
    HttpPool* pool;
    CURL* handle;
    ~Lease() { pool->Release(handle); }
  } lease{this, handle};

  Transfer transfer{handle, &request, &reply, 0};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnReceive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (!request.post) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.source != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, OnSend);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.source->length));
  } else {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // Never a null pointer: with none, curl would read the body from stdin.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  CURLcode code = curl_easy_perform(handle);
  reply.status = ResponseCode(handle);
  if (code != CURLE_OK) reply.failure = Describe(request, code, errorBuffer);
  return reply;
}

}  // namespace velvane
