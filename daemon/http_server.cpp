#include "daemon/http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "common/log.h"
#include "daemon/command.h"

namespace velvane::daemon {
namespace {

// Each connection holds a worker for its whole life (keep-alive included),
// so the pool grows with the connections instead of queueing them.
constexpr size_t kMaxWorkers = 256;
constexpr size_t kKeepAliveMaxCount = 100;
// Room for the multipart framing and the "path" field beside the file.
constexpr uint64_t kMultipartSlack = uint64_t{1} << 20;
// How much of a refused body is read and thrown away so that the client
// sees the answer rather than a reset; beyond that the connection is dropped.
constexpr uint64_t kDrainLimit = uint64_t{64} << 20;
constexpr size_t kMaxPathField = 16384;
constexpr size_t kCopyBuffer = size_t{1} << 16;
constexpr size_t kWriteChunk = size_t{1} << 18;
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr const char* kBinaryType = "application/octet-stream";
// Where an upload waits until its destination is known; the data is an
// unnamed temporary file, so nothing appears under this name.
constexpr std::string_view kUploadStaging = "/.velvane-upload";

void ReplyText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower case, parameters dropped.
std::string MediaType(std::string_view contentType) {
  return Lower(TrimSpaces(contentType.substr(0, contentType.find(';'))));
}

// Compares in time that depends on the lengths only, never on where the
// first difference is.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The host name of a Host header, lower case, an IPv6 literal in brackets;
// nullopt when the value is malformed.
std::optional<std::string> HostName(std::string_view header) {
  header = TrimSpaces(header);
  std::string_view name = header;
  std::string_view port;
  if (header.starts_with('[')) {
    size_t close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = header.substr(0, close + 1);
    std::string_view rest = header.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!AllDigits(port)) return std::nullopt;
    }
  } else if (size_t colon = header.find(':'); colon != std::string_view::npos) {
    name = header.substr(0, colon);
    port = header.substr(colon + 1);
    if (!AllDigits(port)) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return Lower(name);
}

std::string HostForm(std::string_view host) {
  std::string lower = Lower(host);
  if (lower.find(':') != std::string::npos && !lower.starts_with('[')) return "[" + lower + "]";
  return lower;
}

// The checks every request passes before it is served.
class RequestGate {
 public:
  explicit RequestGate(const HttpServerOptions& options) : token_(options.token) {
    hosts_ = {"localhost", "127.0.0.1", "[::1]", HostForm(options.host)};
    for (const std::string& host : options.allowHosts) hosts_.push_back(HostForm(host));
  }

  // Fills in the refusal and returns false when the request may not be served.
  bool Admit(const httplib::Request& req, httplib::Response& res) const {
    // Pages shown in the browser must never drive the daemon, and a browser
    // marks every cross-origin request, and every POST, with an Origin.
    if (req.has_header("Origin")) {
      ReplyText(res, 403, "forbidden: requests from web pages (with an Origin header) are refused");
      return false;
    }
    if (!token_.empty()) return CheckToken(req, res);
    return CheckHost(req, res);
  }

 private:
  bool CheckToken(const httplib::Request& req, httplib::Response& res) const {
    std::string_view value;
    std::string header;
    if (req.get_header_value_count("Authorization") == 1) {
      header = req.get_header_value("Authorization");
      value = TrimSpaces(header);
    }
    size_t space = value.find(' ');
    bool ok = space != std::string_view::npos && Lower(value.substr(0, space)) == "bearer" &&
              ConstantTimeEquals(TrimSpaces(value.substr(space + 1)), token_);
    if (ok) return true;
    res.set_header("WWW-Authenticate", R"(Bearer realm="velvane-daemon")");
    ReplyText(res, 401, "unauthorized: missing or wrong bearer token");
    return false;
  }

  // Without a token, a page on a rebinding DNS name could reach us through
  // the browser; such a request names that foreign host.
  bool CheckHost(const httplib::Request& req, httplib::Response& res) const {
    std::string header = req.get_header_value("Host");
    auto name = HostName(header);
    if (name && req.get_header_value_count("Host") == 1) {
      for (const std::string& host : hosts_) {
        if (*name == host) return true;
      }
    }
    ReplyText(res, 403,
              "forbidden: host \"" + header +
                  "\" is not accepted (start the daemon with --allow-host NAME to accept it)");
    return false;
  }

  std::string token_;
  std::vector<std::string> hosts_;
};

// Grows by one thread whenever work arrives and no worker is idle, up to
// kMaxWorkers; beyond that connections wait for a free worker.
class ElasticTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a running worker.
      }
    }
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Reads and throws away the rest of a request body, so that the connection
// stays in step for the client's next request.
void DrainBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  uint64_t seen = 0;
  auto discard = [&seen](const char*, size_t n) {
    seen += n;
    return seen <= kDrainLimit;
  };
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, discard);
  } else {
    reader(discard);
  }
}

// The last element of an uploaded file's name; empty when it cannot name a
// file in the container.
std::string UsableFileName(const std::string& fileName) {
  std::string name = fileName.substr(fileName.rfind('/') + 1);
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
  return name;
}

// The client escapes '\' and '"' in the quoted file name with a backslash.
std::string UnescapeQuoted(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

struct HttpFailure {
  int status;
  std::string text;
};

// The receiving end of one POST /upload: the "file" part is streamed into
// the container as it arrives, the "path" field is collected, and the file
// is committed once the body has been read whole.
class UploadSink {
 public:
  UploadSink(const Container& container, uint64_t maxBytes)
      : container_(container), maxBytes_(maxBytes) {}

  bool OnPart(const httplib::MultipartFormData& part) {
    current_ = Part::kIgnored;
    if (part.name == "file" && !haveFile_) {
      haveFile_ = true;
      fileName_ = UnescapeQuoted(part.filename);
      current_ = Part::kFile;
      StartWriter();
    } else if (part.name == "path" && !havePath_) {
      havePath_ = true;
      current_ = Part::kPath;
    }
    return true;
  }

  bool OnData(const char* data, size_t size) {
    switch (current_) {
      case Part::kFile:
        return OnFileData(data, size);
      case Part::kPath:
        if (path_.size() + size > kMaxPathField) {
          if (!failure_) failure_ = HttpFailure{400, "the \"path\" field is too long"};
          return true;
        }
        path_.append(data, size);
        return true;
      case Part::kIgnored:
        return true;
    }
    return true;
  }

  // The reply once the body has been read (`complete`) or has broken off.
  std::variant<std::string, HttpFailure> Finish(bool complete, int readStatus) {
    if (tooLarge_ || readStatus == 413) {
      writer_.reset();
      return HttpFailure{413, "upload larger than the limit of " + std::to_string(maxBytes_) +
                                  " bytes (--max-upload-bytes)"};
    }
    if (!complete) {
      writer_.reset();
      return HttpFailure{400, "malformed multipart/form-data body"};
    }
    Flush();
    if (failure_) {
      writer_.reset();
      return *failure_;
    }
    if (!haveFile_) return HttpFailure{400, "missing file part \"file\""};
    if (!writer_) return HttpFailure{500, "the upload was not stored"};
    auto target = Target();
    if (!target) return HttpFailure{400, target.error().message()};
    auto stored = writer_->CommitAs(*target);
    writer_.reset();
    if (!stored) return HttpFailure{400, "cannot store the upload: " + stored.error().message()};
    return *stored;
  }

 private:
  enum class Part { kIgnored, kFile, kPath };

  // The data waits in the root until the body has been read whole, so a
  // refused upload leaves nothing behind, not even a directory.
  void StartWriter() {
    auto writer = container_.CreateAtomic(kUploadStaging);
    if (!writer) {
      failure_ = HttpFailure{500, "cannot store the upload: " + writer.error().message()};
      return;
    }
    writer_ = std::move(*writer);
  }

  bool OnFileData(const char* data, size_t size) {
    fileBytes_ += size;
    if (fileBytes_ > maxBytes_) {
      tooLarge_ = true;
      writer_.reset();
    }
    if (tooLarge_ || failure_ || !writer_) {
      discarded_ += size;
      return discarded_ <= kDrainLimit;
    }
    // The parser hands the data over in small pieces; write in large ones.
    pending_.append(data, size);
    if (pending_.size() >= kWriteChunk) Flush();
    return true;
  }

  void Flush() {
    if (pending_.empty() || !writer_ || failure_) return;
    if (auto written = writer_->Write(pending_); !written) {
      failure_ = HttpFailure{500, "cannot store the upload: " + written.error().message()};
      writer_.reset();
    }
    pending_.clear();
  }

  // The container path the upload goes to: the "path" field, a directory
  // when it ends in "/", else /tmp/<file name>.
  Result<std::string> Target() const {
    if (path_.find('\0') != std::string::npos) return Fail("the \"path\" field holds a NUL byte");
    bool intoDirectory = path_.empty() || path_.back() == '/';
    if (!intoDirectory) return CleanContainerPath(path_);
    std::string name = UsableFileName(fileName_);
    if (name.empty()) return Fail("unusable file name: \"" + fileName_ + "\"");
    return CleanContainerPath((path_.empty() ? "/tmp/" : path_) + name);
  }

  const Container& container_;
  uint64_t maxBytes_;
  Part current_ = Part::kIgnored;
  bool haveFile_ = false;
  bool havePath_ = false;
  std::string fileName_;
  std::string path_;
  std::unique_ptr<AtomicWriter> writer_;
  std::string pending_;
  uint64_t fileBytes_ = 0;
  uint64_t discarded_ = 0;
  bool tooLarge_ = false;
  std::optional<HttpFailure> failure_;
};

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    case 416:
      return "range not satisfiable";
    default:
      return "HTTP error " + std::to_string(status);
  }
}

struct Route {
  const char* path;
  const char* method;
};
constexpr Route kRoutes[] = {
    {"/command", "POST"},
    {"/status", "GET"},
    {"/upload", "POST"},
    {"/download", "GET"},
};

}  // namespace

struct HttpServer::Impl {
  Impl(HttpServerOptions opts, const Container& box)
      : options(std::move(opts)), container(box), gate(options) {}

  void Install();
  void HandleCommand(const httplib::Request& req, httplib::Response& res);
  void HandleStatus(const httplib::Request& req, httplib::Response& res);
  void HandleUpload(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
  void HandleDownload(const httplib::Request& req, httplib::Response& res);
  void HandleOther(const httplib::Request& req, httplib::Response& res);

  HttpServerOptions options;
  // Set by Serve before the first request is read.
  CommandService* service = nullptr;
  const Container& container;
  RequestGate gate;
  httplib::Server server;
  bool bound = false;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};
};

void HttpServer::Impl::Install() {
  server.new_task_queue = [] { return new ElasticTaskQueue(); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(kKeepAliveMaxCount);
  // The library's default adds SO_REUSEPORT, which would let a second
  // daemon bind the same port and silently share the requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  uint64_t limit = options.maxUploadBytes;
  uint64_t payload = limit > std::numeric_limits<uint64_t>::max() - kMultipartSlack
                         ? std::numeric_limits<uint64_t>::max()
                         : limit + kMultipartSlack;
  server.set_payload_max_length(
      static_cast<size_t>(std::min<uint64_t>(payload, std::numeric_limits<size_t>::max())));

  server.Post("/command", [this](const auto& req, auto& res) { HandleCommand(req, res); });
  server.Get("/status", [this](const auto& req, auto& res) { HandleStatus(req, res); });
  server.Post("/upload",
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { HandleUpload(req, res, reader); });
  server.Get("/download", [this](const auto& req, auto& res) { HandleDownload(req, res); });
  auto other = [this](const httplib::Request& req, httplib::Response& res) {
    HandleOther(req, res);
  };
  server.Get(".*", other);
  server.Post(".*", other);
  server.Put(".*", other);
  server.Patch(".*", other);
  server.Delete(".*", other);
  server.Options(".*", other);

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        ReplyText(res, 500, "internal error: " + what);
      });
  // Server-side failures are worth a line; refusals of bad requests are
  // explained to the client and not logged.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (res.status < 500) return;
    std::string body = res.body.substr(0, res.body.find('\n'));
    Log("velvane-daemon: " + req.method + " " + req.path + " failed with " +
        std::to_string(res.status) + ": " + body);
  });
  // Errors the library answers itself (a malformed request line, a body
  // over the limit) get a text body too.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        ReplyText(res, res.status, StatusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void HttpServer::Impl::HandleCommand(const httplib::Request& req, httplib::Response& res) {
  if (!gate.Admit(req, res)) return;
  std::string contentType = req.get_header_value("Content-Type");
  if (MediaType(contentType) != "application/json") {
    ReplyText(res, 415, "unsupported content type \"" + contentType + "\": send application/json");
    return;
  }
  Result<Command> command = ParseCommand(req.body);
  if (!command) return ReplyText(res, 400, command.error().message());
  CommandResult result;
  try {
    result = service->Execute(command->action, command->params);
  } catch (const std::exception& e) {
    result = CommandResult{false, nullptr, std::string("internal error: ") + e.what()};
  }
  res.status = 200;
  res.set_content(result.success ? SuccessBody(result.data) : FailureBody(result.error), kJsonType);
}

void HttpServer::Impl::HandleStatus(const httplib::Request& req, httplib::Response& res) {
  if (!gate.Admit(req, res)) return;
  nlohmann::json data;
  try {
    data = service->Status();
  } catch (const std::exception& e) {
    return ReplyText(res, 500, std::string("internal error: ") + e.what());
  }
  res.status = 200;
  res.set_content(SuccessBody(data), kJsonType);
}

void HttpServer::Impl::HandleUpload(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
  if (!gate.Admit(req, res)) {
    DrainBody(req, reader);
    return;
  }
  if (!req.is_multipart_form_data()) {
    DrainBody(req, reader);
    return ReplyText(res, 415, "an upload must be multipart/form-data");
  }
  UploadSink sink(container, options.maxUploadBytes);
  bool complete =
      reader([&sink](const httplib::MultipartFormData& part) { return sink.OnPart(part); },
             [&sink](const char* data, size_t size) { return sink.OnData(data, size); });
  auto outcome = sink.Finish(complete, res.status);
  if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
    return ReplyText(res, failure->status, failure->text);
  }
  nlohmann::json data = {{"target_path", std::get<std::string>(outcome)}};
  res.status = 200;
  res.set_content(SuccessBody(data), kJsonType);
}

void HttpServer::Impl::HandleDownload(const httplib::Request& req, httplib::Response& res) {
  if (!gate.Admit(req, res)) return;
  std::string path = req.has_param("path") ? req.get_param_value("path") : "";
  if (path.empty()) return ReplyText(res, 400, "missing path parameter");
  auto opened = container.OpenRead(path);
  if (!opened) {
    const std::string& message = opened.error().message();
    return ReplyText(res, message.starts_with("file not found: ") ? 404 : 500, message);
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || st.st_size < 0) {
    return ReplyText(res, 500, "cannot read " + path);
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    res.status = 200;
    res.set_content("", kBinaryType);
    return;
  }
  if (size > std::numeric_limits<size_t>::max()) return ReplyText(res, 500, "file too large");
  auto file = std::make_shared<UniqueFd>(std::move(*opened));
  res.status = 200;
  res.set_content_provider(static_cast<size_t>(size), kBinaryType,
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min(length, kCopyBuffer));
                             for (;;) {
                               ssize_t n = ::pread(file->get(), buf.data(), buf.size(),
                                                   static_cast<off_t>(offset));
                               if (n < 0 && errno == EINTR) continue;
                               // A file that shrank since the headers went out cannot be
                               // completed: break the connection rather than send short.
                               if (n <= 0) return false;
                               return sink.write(buf.data(), static_cast<size_t>(n));
                             }
                           });
}

void HttpServer::Impl::HandleOther(const httplib::Request& req, httplib::Response& res) {
  if (!gate.Admit(req, res)) return;
  for (const Route& route : kRoutes) {
    if (req.path != route.path) continue;
    // A POST /upload without any body skips the streaming handler.
    if (req.method == "POST" && req.path == "/upload") {
      return req.is_multipart_form_data()
                 ? ReplyText(res, 400, "missing file part \"file\"")
                 : ReplyText(res, 415, "an upload must be multipart/form-data");
    }
    res.set_header("Allow", route.method);
    return ReplyText(res, 405, "method not allowed: " + req.method + " " + req.path);
  }
  ReplyText(res, 404, "not found: " + req.path);
}

HttpServer::HttpServer(HttpServerOptions options, const Container& container)
    : impl_(std::make_unique<Impl>(std::move(options), container)) {
  impl_->Install();
}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::Bind() {
  if (impl_->bound) return Fail("already bound");
  const HttpServerOptions& options = impl_->options;
  errno = 0;
  int port = options.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(options.host);
  } else if (!impl_->server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    int err = errno;
    std::string reason = err != 0 ? ErrnoText(err) : "the address cannot be used";
    return Fail("cannot listen on " + ListenUrl(options.host, options.port) + ": " + reason);
  }
  impl_->bound = true;
  return port;
}

Status HttpServer::Serve(CommandService& service) {
  if (!impl_->bound) return Fail("the server is not bound");
  impl_->service = &service;
  impl_->serving = true;
  if (impl_->stopRequested) {
    impl_->serving = false;
    return {};
  }
  bool ok = impl_->server.listen_after_bind();
  impl_->serving = false;
  if (!ok && !impl_->stopRequested) return Fail("the listening socket failed");
  return {};
}

void HttpServer::Stop() {
  impl_->stopRequested = true;
  // Serve may be between its check and the library's start of listening.
  while (impl_->serving && !impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

std::string ListenUrl(const std::string& host, int port) {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(port);
}

}  // namespace velvane::daemon
