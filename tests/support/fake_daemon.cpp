#include "tests/support/fake_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velvane::testing {
namespace {

// Number of httplib pool threads; each connection being served occupies one, so this many can be
// handled at the same time.
constexpr size_t kWorkerThreads = 64;
// Upper bound on the bytes asked of a BodyGenerator per call, so a streamed reply holds at most
// one 64 KiB buffer at a time.
constexpr size_t kChunkSize = 64 * 1024;

// Folds only A–Z and leaves every other byte untouched, so header ordering never depends on the
// locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// httplib files the peer's and our own address under these names among the
// request headers; they never travelled on the wire.
bool IsAddressPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// httplib insists on parsing multipart bodies itself, which would hide the
// raw bytes that tests check; so the type is set aside before routing and
// restored when the request is recorded.
constexpr const char* kSetAsideType = "X-Velvane-Fake-Content-Type";

// True for any type that starts with multipart/form-data, with or without parameters such as a
// boundary.
bool IsMultipart(const std::string& type) { return type.rfind("multipart/form-data", 0) == 0; }

// Swaps a multipart Content-Type for application/octet-stream so httplib hands the body over raw,
// and keeps the original under kSetAsideType for Record to put back; other requests pass
// unchanged.
void SetAsideMultipartType(httplib::Request& req) {
  auto it = req.headers.find("Content-Type");
  if (it == req.headers.end() || !IsMultipart(it->second)) return;
  std::string original = it->second;
  req.headers.erase(it);
  req.headers.emplace("Content-Type", "application/octet-stream");
  req.headers.emplace(kSetAsideType, original);
}

// Copies what tests inspect from httplib's request but leaves body empty; Serve fills it in once
// it has chosen how the body is read.
RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  // rawQuery is everything after the first '?' of the target, e.g. "/x?a=1&b=%20" gives
  // "a=1&b=%20".
  if (auto mark = req.target.find('?'); mark != std::string::npos) {
    r.rawQuery = req.target.substr(mark + 1);
  }
  // emplace keeps the first value of a repeated parameter, so "a=1&a=2" records a as "1".
  for (const auto& [key, value] : req.params) r.query.emplace(key, value);
  auto setAside = req.headers.find(kSetAsideType);
  for (const auto& [name, value] : req.headers) {
    if (IsAddressPseudoHeader(name) || name == kSetAsideType) continue;
    // True only for Content-Type in any case, when neither name orders before the other, and only
    // if a type was set aside.
    bool restore = setAside != req.headers.end() &&
                   HeaderNameLess{}(name, "Content-Type") == HeaderNameLess{}("Content-Type", name);
    // A multipart request is thus recorded with its original type, boundary included, and the
    // octet-stream substitute never shows.
    r.headers.emplace(name, restore ? setAside->second : value);
  }
  return r;
}

// Sends `promised` bytes in the headers but only `body`'s first half, then
// makes httplib drop the connection.
void ScriptBreakOff(const ScriptedReply& reply, httplib::Response& res) {
  // The provider runs after this function returns, so the lambda holds the bytes through a shared
  // pointer.
  auto body = std::make_shared<std::string>(reply.body);
  // At least one byte is promised, so even an empty body leaves the reply short: a 10-byte body
  // promises 10 and sends 5, and an empty one promises 1 and sends 0.
  size_t promised = std::max<size_t>(body->size(), 1);
  size_t sent = body->size() / 2;
  res.set_content_provider(promised, reply.contentType,
                           [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                             // Writes what remains of the first half; returning false makes
                             // httplib abandon the reply, so the client gets fewer bytes than
                             // Content-Length.
                             if (offset < sent) sink.write(body->data() + offset, sent - offset);
                             return false;
                           });
}

void ScriptStream(const ScriptedReply& reply, httplib::Response& res) {
  BodyGenerator generator = reply.generator;
  res.set_content_provider(reply.streamLength, reply.contentType,
                           [generator](size_t offset, size_t length, httplib::DataSink& sink) {
                             // At most one chunk per call, and never more than httplib asks for.
                             std::vector<char> buffer(std::min(length, kChunkSize));
                             // A generator failure returns false and cuts the connection mid-body.
                             if (!generator(offset, buffer.data(), buffer.size())) return false;
                             return sink.write(buffer.data(), buffer.size());
                           });
}

void WriteReply(const ScriptedReply& reply, httplib::Response& res) {
  res.status = reply.status;
  // breakOff takes precedence over generator, and both take precedence over a plain body.
  if (reply.breakOff) return ScriptBreakOff(reply, res);
  if (reply.generator) return ScriptStream(reply, res);
  res.set_content(reply.body, reply.contentType);
}

}  // namespace

// Case-insensitive strict ordering: "content-type" and "Content-Type" are equivalent, and "Accept"
// orders before "content-length".
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

nlohmann::json RecordedRequest::json() const {
  // Without exceptions, a body that is not JSON, including an empty one, yields a discarded value,
  // which action and params treat as not an object.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string RecordedRequest::action() const {
  nlohmann::json j = json();
  if (!j.is_object()) return "";
  auto it = j.find("action");
  // A non-string "action", such as 3, also gives "".
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : "";
}

std::map<std::string, std::string> RecordedRequest::params() const {
  std::map<std::string, std::string> out;
  nlohmann::json j = json();
  if (!j.is_object()) return out;
  auto it = j.find("params");
  if (it == j.end() || !it->is_object()) return out;
  // Only string values are kept: {"params":{"a":"x","n":1}} gives {a: "x"}.
  for (const auto& [key, value] : it->items()) {
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  // headers is ordered by HeaderNameLess, so find matches the name in any case.
  return it == headers.end() ? "" : it->second;
}

ScriptedReply Json(const nlohmann::json& body, int status) {
  ScriptedReply reply;
  reply.status = status;
  // dump() without indent gives compact JSON; contentType keeps its application/json default.
  reply.body = body.dump();
  return reply;
}

ScriptedReply Ok(const nlohmann::json& data) {
  nlohmann::json body = {{"success", true}};
  // A defaulted or an explicit null leaves "data" out, so Ok() sends {"success":true}.
  if (!data.is_null()) body["data"] = data;
  return Json(body);
}

ScriptedReply Refuse(const std::string& error) {
  return Json({{"success", false}, {"error", error}});
}

ScriptedReply Text(const std::string& body, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = body;
  reply.contentType = "text/plain";
  return reply;
}

ScriptedReply StreamFile(const std::string& path, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.contentType = "application/octet-stream";
  // Opened here, once, so a missing file is reported when the script is built rather than when a
  // reply is sent.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "StreamFile: cannot open " << path;
    return reply;
  }
  // One descriptor for every chunk of every reply made from this script,
  // closed with the last copy of the script.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // The length is fixed when scripting; the generator later reads whatever the file holds at each
  // offset.
  reply.streamLength = static_cast<uint64_t>(info.st_size);
  reply.generator = [file](uint64_t offset, char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      // pread takes an explicit offset and leaves the shared descriptor's position alone, so
      // concurrent replies from copies of this script do not interfere.
      ssize_t n = ::pread(*file, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // End of file before `size` bytes (n == 0) or a read error returns false, which cuts the
      // reply.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  return reply;
}

// Owns the httplib server, its accept thread and the scripting state; ready to serve once
// constructed, and destroyed only after the server has stopped.
class FakeDaemon::Impl {
 public:
  Impl() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // Short idle keep-alive so that stopping never waits long on a
    // connection a client left open.
    server_.set_keep_alive_timeout(1);
    // Lets a single client connection carry many requests before the server closes it.
    server_.set_keep_alive_max_count(100000);
    // Replies go out as headers and body in two writes; without this the
    // body waits for the client's delayed acknowledgement of the headers.
    server_.set_tcp_nodelay(true);
    // Runs before route matching on every request; returning Unhandled lets normal routing go on
    // with the adjusted headers.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // The request object httplib routes is its own, not a const one.
      SetAsideMultipartType(const_cast<httplib::Request&>(req));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // GET and OPTIONS go through plain; the other methods get a ContentReader so that Serve can
    // stream or collect the body.
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      Serve(req, res, nullptr);
    };
    auto withReader = [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { Serve(req, res, &reader); };
    server_.Get(".*", plain);
    server_.Options(".*", plain);
    server_.Post(".*", withReader);
    server_.Put(".*", withReader);
    server_.Patch(".*", withReader);
    server_.Delete(".*", withReader);
    // Set by the socket-options callback, which httplib calls while creating the listening socket
    // in bind_to_any_port.
    std::atomic<int> listener{-1};
    server_.set_socket_options([&listener](socket_t sock) {
      httplib::default_socket_options(sock);
      listener = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake daemon: cannot bind 127.0.0.1");
    // httplib listens with a backlog of 5: a burst of concurrent connects
    // would overflow it and the kernel's SYN retry costs each one a second.
    // Listening again on the same socket only widens the queue.
    if (::listen(listener, SOMAXCONN) != 0) {
      throw std::runtime_error("fake daemon: cannot widen the listen backlog");
    }
    // The accept loop runs on its own thread and hands connections to the pool.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // stopping_ is set and delays are woken before stop(), so handlers sleeping in Answer return
  // promptly; join waits for the accept loop to exit.
  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // A later script replaces an earlier one for the same key; the same path under another method is
  // a separate key.
  void SetCommand(const std::string& action, Handler handler) {
    std::lock_guard lock(mutex_);
    commands_[action] = std::move(handler);
  }
  void SetRoute(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
  }
  void SetStreamingRoute(const std::string& method, const std::string& path,
                         StreamingHandler handler) {
    std::lock_guard lock(mutex_);
    streaming_[{method, path}] = std::move(handler);
  }

  // Returns a copy, so callers read it without holding the mutex while requests keep arriving.
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  using Route = std::pair<std::string, std::string>;

  // With a reader, a streamed-body route takes precedence over an On route for the same method and
  // path; otherwise the whole body is read into memory. Without a reader, httplib has already
  // filled req.body.
  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    RecordedRequest recorded = Record(req);
    if (reader != nullptr) {
      if (StreamingHandler streaming = FindStreaming(recorded)) {
        return ServeStreamed(recorded, *reader, streaming, res);
      }
      (*reader)([&recorded](const char* data, size_t size) {
        recorded.body.append(data, size);
        return true;
      });
    } else {
      recorded.body = req.body;
    }
    // Recorded before the handler runs, so a test sees the request even while its handler is
    // delayed or blocked.
    Remember(recorded);
    // The handler is copied out under the mutex and called without it, so handlers run
    // concurrently and may script the daemon or read Requests without deadlocking.
    Handler handler = FindHandler(recorded);
    ScriptedReply reply = handler ? handler(recorded) : NotScripted(recorded);
    Answer(reply, res);
  }

  void ServeStreamed(const RecordedRequest& recorded, const httplib::ContentReader& reader,
                     const StreamingHandler& handler, httplib::Response& res) {
    // Recorded with an empty body, since a streamed body is never buffered here.
    Remember(recorded);
    bool consumed = false;
    // Usable once: a second call returns false without reading. It refers to locals, so it is
    // valid only during the handler call.
    BodyReader readBody = [&reader, &consumed](const BodySink& sink) {
      if (consumed) return false;
      consumed = true;
      return reader([&sink](const char* data, size_t size) { return sink(data, size); });
    };
    ScriptedReply reply = handler(recorded, readBody);
    // An unread body would be taken for the next request on this connection.
    if (!consumed) readBody([](const char*, size_t) { return true; });
    Answer(reply, res);
  }

  void Answer(const ScriptedReply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waits up to the delay but returns at once when the destructor sets stopping_; the reply is
      // written either way.
      wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    WriteReply(reply, res);
  }

  // Unscripted requests get a 404 naming method, path and action, e.g. "not scripted: POST
  // /command open"; the action part is empty for non-JSON bodies.
  static ScriptedReply NotScripted(const RecordedRequest& r) {
    ScriptedReply reply;
    reply.status = 404;
    reply.contentType = "text/plain";
    reply.body = "not scripted: " + r.method + " " + r.path + " " + r.action();
    return reply;
  }

  void Remember(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  }

  Handler FindHandler(const RecordedRequest& r) const {
    std::lock_guard lock(mutex_);
    // A POST /command whose action has no command script falls back to a route for POST /command,
    // then to none.
    if (r.method == "POST" && r.path == "/command") {
      if (auto it = commands_.find(r.action()); it != commands_.end()) return it->second;
    }
    auto it = routes_.find({r.method, r.path});
    // Exact, case-sensitive match on method and path; the query string plays no part.
    return it == routes_.end() ? Handler() : it->second;
  }

  StreamingHandler FindStreaming(const RecordedRequest& r) const {
    std::lock_guard lock(mutex_);
    auto it = streaming_.find({r.method, r.path});
    return it == streaming_.end() ? StreamingHandler() : it->second;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  // Guards the fields below it; server_, port_ and thread_ are set only in the constructor.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Handler> commands_;
  std::map<Route, Handler> routes_;
  std::map<Route, StreamingHandler> streaming_;
  std::vector<RecordedRequest> requests_;
};

// Impl's constructor throws if binding or widening the backlog fails, so a constructed FakeDaemon
// is always listening.
FakeDaemon::FakeDaemon() : impl_(std::make_unique<Impl>()) {}
FakeDaemon::~FakeDaemon() = default;

int FakeDaemon::port() const { return impl_->port(); }
std::string FakeDaemon::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeDaemon::OnCommand(const std::string& action, Handler handler) {
  impl_->SetCommand(action, std::move(handler));
}
void FakeDaemon::OnCommand(const std::string& action, ScriptedReply reply) {
  // The reply is held by the handler and each request gets a copy of it; copies of a StreamFile
  // reply share its one open file.
  impl_->SetCommand(action, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}
void FakeDaemon::On(const std::string& method, const std::string& path, Handler handler) {
  impl_->SetRoute(method, path, std::move(handler));
}
void FakeDaemon::On(const std::string& method, const std::string& path, ScriptedReply reply) {
  impl_->SetRoute(method, path,
                  [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}
void FakeDaemon::OnStreamedBody(const std::string& method, const std::string& path,
                                StreamingHandler handler) {
  impl_->SetStreamingRoute(method, path, std::move(handler));
}

std::vector<RecordedRequest> FakeDaemon::Requests() const { return impl_->Requests(); }

// Filters one snapshot, so requests recorded after the call are not included.
std::vector<RecordedRequest> FakeDaemon::Commands() const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->Requests()) {
    if (r.method == "POST" && r.path == "/command") out.push_back(std::move(r));
  }
  return out;
}

void FakeDaemon::ClearRequests() { impl_->ClearRequests(); }

}  // namespace velvane::testing
