/*
 * Drives HttpServer through real loopback sockets. RawConnection writes bytes built by Render from
 * a RequestShape and parses replies itself, so every header is exactly what a test sets. The
 * fixture binds a server to a free port, runs Serve on a background thread with a
 * FakeCommandService and a real container, and stops and joins it in TearDown. Tests cover command
 * parsing and replies, method and path errors, Host, Origin and bearer token checks, concurrency,
 * uploads with size limits, downloads, and binding.
 */
#include "daemon/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace velvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeCommandService;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

struct HttpReply {
  // Status 0 means no complete reply arrived: the peer closed or went silent.
  int status = 0;
  // Duplicate header names keep only the last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One client connection speaking raw HTTP/1.1, so that every header (Host,
// Origin, none at all) is exactly what the test says.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded but the object stays usable; later reads then return status 0.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd_); }

  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. On an
      // error Send just stops, and the following Read reports status 0.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads one response framed by Content-Length; status 0 when the
  // connection closed or stalled first.
  HttpReply Read() {
    // buffer_ keeps any bytes beyond this reply, so a second Read on the same connection starts
    // where this one ended.
    HttpReply reply;
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return reply;
    }
    std::string head = buffer_.substr(0, headerEnd);
    buffer_.erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // Takes the three characters after "HTTP/1.1 ", which is nine characters long: "HTTP/1.1 404
    // Not Found" gives 404.
    reply.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Leading spaces after the colon are skipped; trailing ones are kept.
      size_t valueStart = line.find_first_not_of(' ', colon + 1);
      reply.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
      pos = end + 2;
    }
    // No Content-Length means an empty body, which suits replies without one.
    size_t length = std::stoul(
        reply.headers.count("content-length") ? reply.headers["content-length"] : std::string("0"));
    while (buffer_.size() < length) {
      if (!Fill()) return HttpReply{};
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  HttpReply Request(const std::string& bytes) {
    Send(bytes);
    return Read();
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most ten seconds for data, so a server that stalls fails the test instead of
    // hanging it.
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

struct RequestShape {
  std::string method = "GET";
  // A default RequestShape is a plain GET /status, so Send({}) asks for the status.
  std::string target = "/status";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool host = true;  // send "Host: 127.0.0.1:PORT" unless the headers name one
};

std::string Render(const RequestShape& shape, int port) {
  std::string out = shape.method + " " + shape.target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : shape.headers) {
    // The check is case-sensitive: only a header spelled "Host" suppresses the default one.
    if (name == "Host") hasHost = true;
    out += name + ": " + value + "\r\n";
  }
  if (shape.host && !hasHost) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Every non-GET request gets a Content-Length, "0" when the body is empty; a GET without a body
  // gets none.
  if (!shape.body.empty() || shape.method != "GET") {
    out += "Content-Length: " + std::to_string(shape.body.size()) + "\r\n";
  }
  return out + "\r\n" + shape.body;
}

std::string EncodeQueryValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // Unreserved characters and '/' are kept; every other byte becomes %XY from its two hex
    // digits. A space (0x20) becomes "%20" and '+' becomes "%2B", so the server cannot take it for
    // a space.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct FormPart {
  std::string name;
  // nullopt leaves out both the filename attribute and the part's Content-Type.
  std::optional<std::string> fileName;  // raw, as it goes between the quotes
  std::string content;
};

const std::string kBoundary = "velvaneTestBoundary7MA4YWxkTrZu0gW";

// Each part is a boundary line, its headers, a blank line, the content and CRLF; the closing
// boundary ends in "--".
std::string MultipartBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.fileName) body += "; filename=\"" + *part.fileName + "\"";
    body += "\r\n";
    if (part.fileName) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

RequestShape Upload(const std::vector<FormPart>& parts) {
  RequestShape shape;
  shape.method = "POST";
  shape.target = "/upload";
  shape.headers = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
  shape.body = MultipartBody(parts);
  return shape;
}

RequestShape Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                bool host = true) {
  RequestShape shape;
  shape.target = std::move(target);
  shape.headers = std::move(headers);
  shape.host = host;
  return shape;
}

RequestShape Command(const std::string& body, const std::string& type = "application/json") {
  RequestShape shape;
  shape.method = "POST";
  shape.target = "/command";
  // An empty type sends no Content-Type header at all.
  if (!type.empty()) shape.headers = {{"Content-Type", type}};
  shape.body = body;
  return shape;
}

std::string RandomBytes(size_t size) {
  // A fixed seed gives the same bytes on every run; each char keeps the low byte of a 32-bit draw.
  std::mt19937 random(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A server on a free loopback port, backed by a fake service and a real
// container in a temporary directory.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { StopServer(); }

  void Start(HttpServerOptions options) {
    // Stopping first lets a test call Start again with new options. The old server is destroyed
    // before the container it was built with is replaced.
    StopServer();
    auto opened = OpenContainer((tmp_.path() / "container").string());
    ASSERT_TRUE(opened) << opened.error().message();
    container_ = std::move(*opened);
    server_ = std::make_unique<HttpServer>(std::move(options), *container_);
    auto port = server_->Bind();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    // Serve blocks until Stop, so it runs on its own thread; it must return success once stopped.
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve(service_)); });
  }

  void StopServer() {
    if (!server_) return;
    // Stop has to come before join, because join waits for Serve to return.
    server_->Stop();
    serving_.join();
    server_.reset();
  }

  HttpReply Send(const RequestShape& shape) {
    // Each request gets a fresh connection that closes once the reply has been read.
    return RawConnection(port_).Request(Render(shape, port_));
  }

  std::string Root() const { return container_->root(); }

  TempDir tmp_;
  FakeCommandService service_;
  std::unique_ptr<Container> container_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(HttpServerTest, CommandReplies) {
  struct Row {
    const char* name;
    RequestShape request;
    int status;
    std::string body;
  };
  // Command outcomes, including refusals and service exceptions, come back as 200 with JSON. Only
  // bad requests get 415 or 400 in plain text. The media type matches case-insensitively and
  // ignores parameters such as charset. Data keys come out sorted ("a" before "b"), and invalid
  // UTF-8 is replaced by U+FFFD, bytes EF BF BD.
  const Row rows[] = {
      {"data", Command(R"({"action":"echo","params":{"b":"2","a":"x y"}})"), 200,
       R"({"success":true,"data":{"a":"x y","b":"2"}})"},
      {"no data", Command(R"({"action":"none","params":{}})"), 200, R"({"success":true})"},
      {"refused", Command(R"({"action":"fail","params":{"error":"no tab is open"}})"), 200,
       R"({"success":false,"error":"no tab is open"})"},
      {"refused without reason", Command(R"({"action":"fail","params":{}})"), 200,
       R"({"success":false})"},
      {"unknown action", Command(R"({"action":"fly","params":{}})"), 200,
       R"({"success":false,"error":"unknown action: fly"})"},
      {"service throws", Command(R"({"action":"throw","params":{}})"), 200,
       R"({"success":false,"error":"internal error: scripted failure"})"},
      {"invalid UTF-8 in data is replaced", Command(R"({"action":"bad-utf8","params":{}})"), 200,
       "{\"success\":true,\"data\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}"},
      {"charset parameter",
       Command(R"({"action":"none","params":{}})", "Application/JSON; charset=utf-8"), 200,
       R"({"success":true})"},
      {"other content type", Command(R"({"action":"none","params":{}})", "text/plain"), 415,
       R"(unsupported content type "text/plain": send application/json)"},
      {"no content type", Command(R"({"action":"none","params":{}})", ""), 415,
       R"(unsupported content type "": send application/json)"},
      {"not JSON", Command("{action"), 400, "invalid command: the body is not JSON"},
      {"trailing garbage", Command(R"({"action":"none","params":{}} x)"), 400,
       "invalid command: the body is not JSON"},
      {"array", Command(R"([1,2])"), 400, "invalid command: the body must be a JSON object"},
      {"action missing", Command(R"({"params":{}})"), 400,
       R"(invalid command: "action" must be a string)"},
      {"action not a string", Command(R"({"action":5,"params":{}})"), 400,
       R"(invalid command: "action" must be a string)"},
      {"params missing", Command(R"({"action":"none"})"), 400,
       R"(invalid command: "params" must be an object of strings)"},
      {"params null", Command(R"({"action":"none","params":null})"), 400,
       R"(invalid command: "params" must be an object of strings)"},
      {"params an array", Command(R"({"action":"none","params":["a"]})"), 400,
       R"(invalid command: "params" must be an object of strings)"},
      {"param value a number", Command(R"({"action":"none","params":{"timeout":5}})"), 400,
       R"(invalid command: param "timeout" must be a string)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpReply reply = Send(row.request);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    const char* type = row.status == 200 ? "application/json" : "text/plain; charset=utf-8";
    EXPECT_EQ(reply.headers["content-type"], type);
  }
}

TEST_F(HttpServerTest, CommandParamsReachTheServiceExactly) {
  Send(Command(R"({"action":"echo","params":{"code":"a\"b\n\u00e9","tab":"t1"}})"));
  auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "echo");
  EXPECT_EQ(calls[0].second,
            (std::map<std::string, std::string>{{"code", "a\"b\n\xC3\xA9"}, {"tab", "t1"}}));
}

TEST_F(HttpServerTest, StatusReturnsServiceData) {
  service_.SetStatus(
      {{"tabs", {{"t1", "about:blank"}}}, {"current_tab", "t1"}, {"tab_history", {"t1"}}});
  HttpReply reply = Send({});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(
      reply.body,
      R"({"success":true,"data":{"current_tab":"t1","tab_history":["t1"],"tabs":{"t1":"about:blank"}}})");
}

TEST_F(HttpServerTest, OtherRequests) {
  struct Row {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string allow;
  };
  // A known path with the wrong method gets 405 with an Allow header naming the one method it
  // takes; an unknown path gets 404. A POST to /upload with no body and no Content-Type is refused
  // as not multipart.
  const Row rows[] = {
      {"GET /command", "GET", "/command", 405, "method not allowed: GET /command", "POST"},
      {"POST /status", "POST", "/status", 405, "method not allowed: POST /status", "GET"},
      {"PUT /upload", "PUT", "/upload", 405, "method not allowed: PUT /upload", "POST"},
      {"DELETE /download", "DELETE", "/download", 405, "method not allowed: DELETE /download",
       "GET"},
      {"unknown path", "GET", "/nope", 404, "not found: /nope", ""},
      {"unknown path, POST", "POST", "/command/x", 404, "not found: /command/x", ""},
      {"root", "GET", "/", 404, "not found: /", ""},
      {"POST /upload without a body", "POST", "/upload", 415,
       "an upload must be multipart/form-data", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestShape shape;
    shape.method = row.method;
    shape.target = row.target;
    HttpReply reply = Send(shape);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    if (!row.allow.empty()) {
      EXPECT_EQ(reply.headers["allow"], row.allow);
    }
  }
}

struct CheckRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool host;  // add the default Host header
  int status;
};

void RunChecks(const std::vector<CheckRow>& rows,
               const std::function<HttpReply(const RequestShape&)>& send) {
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    RequestShape shape;
    shape.headers = row.headers;
    shape.host = row.host;
    HttpReply reply = send(shape);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.status == 200) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(reply.body.rfind(R"({"success":true)", 0), 0u) << reply.body;
    }
    if (row.status == 401) {
      EXPECT_EQ(reply.body, "unauthorized: missing or wrong bearer token");
      EXPECT_EQ(reply.headers["www-authenticate"], R"(Bearer realm="velvane-daemon")");
    }
  }
}

TEST_F(HttpServerTest, HostAndOriginChecksWithoutToken) {
  HttpServerOptions options;
  // The allowed name is given in mixed case; the "allowed host" row sends it in lower case with a
  // port, so the match is expected to ignore case.
  options.allowHosts = {"Dev.Internal"};
  Start(options);
  std::string port = std::to_string(port_);
  // Without a token, Host must name a loopback address or an allowed host, with an optional
  // numeric port, and match whole names only. Any Origin header is refused, even the daemon's own,
  // and an Authorization header is ignored.
  std::vector<CheckRow> rows = {
      {"listening address with port", {}, true, 200},
      {"localhost with port", {{"Host", "localhost:" + port}}, false, 200},
      {"localhost without port", {{"Host", "localhost"}}, false, 200},
      {"localhost in capitals", {{"Host", "LocalHost:" + port}}, false, 200},
      {"127.0.0.1 without port", {{"Host", "127.0.0.1"}}, false, 200},
      {"IPv6 loopback with port", {{"Host", "[::1]:" + port}}, false, 200},
      {"IPv6 loopback without port", {{"Host", "[::1]"}}, false, 200},
      {"allowed host", {{"Host", "dev.internal:" + port}}, false, 200},
      {"foreign host", {{"Host", "evil.example"}}, false, 403},
      {"foreign host with port", {{"Host", "evil.example:" + port}}, false, 403},
      {"loopback name as prefix", {{"Host", "127.0.0.1.evil.example"}}, false, 403},
      {"localhost as suffix", {{"Host", "evil.localhost"}}, false, 403},
      {"bad port", {{"Host", "localhost:80x"}}, false, 403},
      {"unclosed bracket", {{"Host", "[::1"}}, false, 403},
      {"no Host", {}, false, 403},
      {"Origin from a page", {{"Origin", "http://evil.example"}}, true, 403},
      {"Origin null", {{"Origin", "null"}}, true, 403},
      {"Origin of the daemon itself", {{"Origin", "http://127.0.0.1:" + port}}, true, 403},
      {"a token is ignored without one configured", {{"Authorization", "Bearer x"}}, true, 200},
  };
  RunChecks(rows, [this](const RequestShape& shape) { return Send(shape); });
  HttpReply reply = Send(Get("/status", {{"Host", "evil.example"}}, false));
  EXPECT_EQ(
      reply.body,
      R"(forbidden: host "evil.example" is not accepted (start the daemon with --allow-host NAME to accept it))");
  reply = Send(Get("/status", {{"Origin", "http://x"}}));
  EXPECT_EQ(reply.body, "forbidden: requests from web pages (with an Origin header) are refused");
}

TEST_F(HttpServerTest, BearerTokenChecks) {
  HttpServerOptions options;
  options.token = "s3cret-token";
  Start(options);
  // With a token configured, Host is no longer checked but the token must match exactly. The
  // scheme ignores case, and two Authorization headers are refused. Origin is checked before the
  // token, so it yields 403, not 401.
  std::vector<CheckRow> rows = {
      {"right token", {{"Authorization", "Bearer s3cret-token"}}, true, 200},
      {"scheme in lower case", {{"Authorization", "bearer s3cret-token"}}, true, 200},
      {"any Host with the token",
       {{"Authorization", "Bearer s3cret-token"}, {"Host", "box.lan"}},
       false,
       200},
      {"missing", {}, true, 401},
      {"wrong", {{"Authorization", "Bearer wrong"}}, true, 401},
      {"prefix of the token", {{"Authorization", "Bearer s3cret"}}, true, 401},
      {"token and more", {{"Authorization", "Bearer s3cret-tokenX"}}, true, 401},
      {"other scheme", {{"Authorization", "Basic s3cret-token"}}, true, 401},
      {"token alone", {{"Authorization", "s3cret-token"}}, true, 401},
      {"empty", {{"Authorization", ""}}, true, 401},
      {"twice",
       {{"Authorization", "Bearer s3cret-token"}, {"Authorization", "Bearer s3cret-token"}},
       true,
       401},
      {"Origin beats the token",
       {{"Authorization", "Bearer s3cret-token"}, {"Origin", "http://evil.example"}},
       true,
       403},
  };
  RunChecks(rows, [this](const RequestShape& shape) { return Send(shape); });
}

TEST_F(HttpServerTest, RefusedRequestsKeepTheConnectionInStep) {
  RawConnection connection(port_);
  std::string port = std::to_string(port_);
  // All requests here share one connection. The refused ones carry large bodies, 200000 and 300000
  // bytes, which the server must get past so that the final command is read as a request of its
  // own.
  RequestShape refused =
      Command(R"({"action":"echo","params":{"pad":")" + std::string(200000, 'x') + R"("}})");
  refused.headers.push_back({"Origin", "http://evil.example"});
  EXPECT_EQ(connection.Request(Render(refused, port_)).status, 403);
  RequestShape refusedUpload = Upload({{"file", "a.bin", std::string(300000, 'y')}});
  refusedUpload.headers.push_back({"Host", "evil.example"});
  EXPECT_EQ(connection.Request(Render(refusedUpload, port_)).status, 403);
  RequestShape wrongType = refusedUpload;
  // The copy keeps the upload body but drops the foreign Host, so only the content type is wrong.
  wrongType.headers = {{"Content-Type", "application/octet-stream"}};
  EXPECT_EQ(connection.Request(Render(wrongType, port_)).status, 415);
  HttpReply next = connection.Request(Render(Command(R"({"action":"none","params":{}})"), port_));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"success":true})");
}

TEST_F(HttpServerTest, SlowCommandBlocksNeitherStatusNorOtherCommands) {
  constexpr int kSlow = 12;
  std::vector<std::thread> slow;
  std::vector<HttpReply> slowReplies(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([this, i, &slowReplies] {
      slowReplies[i] =
          Send(Command(R"({"action":"slow","params":{"tab":"t)" + std::to_string(i) + R"("}})"));
    });
  }
  // Continues only once all twelve slow commands are inside the service. The status request and
  // the other command below must then be answered while those are still held.
  ASSERT_TRUE(service_.WaitForSlow(kSlow));
  EXPECT_EQ(Send({}).status, 200);
  HttpReply other = Send(Command(R"({"action":"echo","params":{"tab":"t99"}})"));
  EXPECT_EQ(other.body, R"({"success":true,"data":{"tab":"t99"}})");
  service_.ReleaseSlow();
  for (auto& thread : slow) thread.join();
  for (const HttpReply& reply : slowReplies) {
    EXPECT_EQ(reply.body, R"({"success":true,"data":"slow done"})");
  }
}

TEST_F(HttpServerTest, UploadStoresFiles) {
  struct Row {
    const char* name;
    std::vector<FormPart> parts;
    std::string targetPath;
  };
  // 3 << 20 is 3145728 bytes.
  const std::string big = RandomBytes(3 << 20);
  // The first "file" part is stored and later ones ignored. A "path" field names the destination,
  // in either order, and one ending in '/' names a directory. Without a path the file goes to /tmp
  // under the sent name, stripped of directories, with backslash escapes undone but percent signs
  // left as written.
  const Row rows[] = {
      {"no path goes to /tmp", {{"file", "report.pdf", "%PDF-1.4"}}, "/tmp/report.pdf"},
      {"explicit path",
       {{"file", "a.bin", "abc"}, {"path", std::nullopt, "/docs/x.bin"}},
       "/docs/x.bin"},
      {"relative path is cleaned",
       {{"file", "a.bin", "abc"}, {"path", std::nullopt, "in/../y.bin"}},
       "/y.bin"},
      {"path ending in a slash names a directory",
       {{"file", "b.txt", "b"}, {"path", std::nullopt, "/docs/"}},
       "/docs/b.txt"},
      {"path before file",
       {{"path", std::nullopt, "/first.txt"}, {"file", "x", "data"}},
       "/first.txt"},
      {"directories in the name are dropped", {{"file", "../../etc/passwd", "p"}}, "/tmp/passwd"},
      {"escaped quote and backslash", {{"file", R"(a\\b\"c.txt)", "q"}}, R"(/tmp/a\b"c.txt)"},
      {"unusable name with a path",
       {{"file", "..", "n"}, {"path", std::nullopt, "/named.bin"}},
       "/named.bin"},
      {"empty file", {{"file", "empty.txt", ""}}, "/tmp/empty.txt"},
      {"separators in the name", {{"file", "a; b=c,d.txt", "s"}}, "/tmp/a; b=c,d.txt"},
      {"encoded line break stays as written", {{"file", "a%0Ab.txt", "e"}}, "/tmp/a%0Ab.txt"},
      {"utf-8 name", {{"file", "r\xC3\xA9sum\xC3\xA9.txt", "r"}}, "/tmp/r\xC3\xA9sum\xC3\xA9.txt"},
      {"other parts ignored",
       {{"note", std::nullopt, "hi"}, {"file", "k.txt", "k"}, {"file", "second.txt", "2"}},
       "/tmp/k.txt"},
      {"large file streamed", {{"file", "big.bin", big}}, "/tmp/big.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpReply reply = Send(Upload(row.parts));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The target path goes through nlohmann::json, so the quote and backslash in the escaped-name
    // row appear escaped in the expected body.
    EXPECT_EQ(reply.body, R"({"success":true,"data":{"target_path":)" +
                              nlohmann::json(row.targetPath).dump() + "}}");
    const FormPart* file = nullptr;
    for (const FormPart& part : row.parts) {
      if (part.name == "file" && file == nullptr) file = &part;
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadFileOrDie(Root() + row.targetPath), file->content);
  }
  // The second "file" part was not stored, and nothing was written beside the container.
  EXPECT_FALSE(fs::exists(Root() + "/tmp/second.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "etc"));
}

TEST_F(HttpServerTest, UploadRefusals) {
  struct Row {
    const char* name;
    RequestShape request;
    int status;
    std::string body;
  };
  // A valid multipart body sent under a wrong Content-Type.
  RequestShape notMultipart = Upload({{"file", "a", "b"}});
  notMultipart.headers = {{"Content-Type", "application/octet-stream"}};
  RequestShape badBody = Upload({});
  badBody.body = "--" + kBoundary + "\r\ngarbage without headers end";
  // Each refusal names its cause, and none of them may leave anything in the root, not even the
  // /tmp directory.
  const Row rows[] = {
      {"no file part", Upload({{"path", std::nullopt, "/x"}}), 400, R"(missing file part "file")"},
      {"empty form", Upload({}), 400, "malformed multipart/form-data body"},
      {"empty name", Upload({{"file", "", "x"}}), 400, R"(unusable file name: "")"},
      {"dot", Upload({{"file", ".", "x"}}), 400, R"(unusable file name: ".")"},
      {"dot dot", Upload({{"file", "..", "x"}}), 400, R"(unusable file name: "..")"},
      {"name reduced to nothing", Upload({{"file", "dir/", "x"}}), 400,
       R"(unusable file name: "dir/")"},
      {"file part without a name", Upload({{"file", std::nullopt, "x"}}), 400,
       R"(unusable file name: "")"},
      {"path too long",
       Upload({{"file", "a", "b"}, {"path", std::nullopt, std::string(20000, 'p')}}), 400,
       R"(the "path" field is too long)"},
      {"not multipart", notMultipart, 415, "an upload must be multipart/form-data"},
      {"malformed multipart", badBody, 400, "malformed multipart/form-data body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpReply reply = Send(row.request);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
  EXPECT_TRUE(fs::is_empty(Root()));
}

TEST_F(HttpServerTest, UploadOverTheLimitLeavesNothing) {
  HttpServerOptions options;
  options.maxUploadBytes = 1000;
  Start(options);
  // The limit is inclusive: exactly 1000 bytes is accepted.
  HttpReply atLimit = Send(Upload({{"file", "ok.bin", std::string(1000, 'a')}}));
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
  // Under the request limit (which allows for the framing) but over the file
  // limit, with the destination named first.
  HttpReply over =
      Send(Upload({{"path", {}, "/x/big"}, {"file", "big.bin", std::string(5000, 'b')}}));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "upload larger than the limit of 1000 bytes (--max-upload-bytes)");
  // Over the whole request limit: refused from the Content-Length.
  RawConnection connection(port_);
  // A 3 MiB file, well over any request limit this option gives.
  HttpReply huge =
      connection.Request(Render(Upload({{"file", "huge.bin", std::string(3 << 20, 'c')}}), port_));
  EXPECT_EQ(huge.status, 413);
  // The same connection is still in step after the 413.
  HttpReply next = connection.Request(Render(RequestShape{}, port_));
  EXPECT_EQ(next.status, 200);
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    stored.push_back(fs::relative(entry.path(), Root()).string());
  }
  // Neither the over-limit file nor its named directory /x may remain; only the first upload is
  // stored.
  EXPECT_EQ(stored, (std::vector<std::string>{"tmp", "tmp/ok.bin"}));
}

TEST_F(HttpServerTest, DownloadStreamsExactBytes) {
  // (5 << 20) + 7 is 5242887 bytes.
  const std::string big = RandomBytes((5 << 20) + 7);
  fs::create_directories(Root() + "/downloads");
  WriteFileOrDie(Root() + "/downloads/big.bin", big);
  WriteFileOrDie(Root() + "/empty", "");
  HttpReply reply = Send(Get("/download?path=/downloads/big.bin"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/octet-stream");
  // Compared with EXPECT_TRUE, so a failure reports only the comparison and not the multi-megabyte
  // bodies.
  EXPECT_TRUE(reply.body == big);
  // A relative path with no leading slash, naming an empty file.
  HttpReply empty = Send(Get("/download?path=empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(HttpServerTest, DownloadPathsArePercentDecoded) {
  // Each name holds a character that would end, split or change a raw query value; sent
  // percent-encoded, it must decode back to the same name. "/q/100%.txt" is sent as
  // "/q/100%25.txt".
  const char* names[] = {
      "/dir with space/a b.txt",
      "/q/a&b=c.txt",
      "/q/hash#x.txt",
      "/q/what?.txt",
      "/q/100%.txt",
      "/q/plus+sign",
      "/q/caf\xC3\xA9.txt",
      "/q/semi;colon,comma",
  };
  int i = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::create_directories(fs::path(Root() + name).parent_path());
    std::string content = "content " + std::to_string(i++);
    WriteFileOrDie(Root() + name, content);
    HttpReply reply = Send(Get("/download?path=" + EncodeQueryValue(name)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
  }
}

TEST_F(HttpServerTest, DownloadRefusals) {
  fs::create_directories(Root() + "/dir");
  WriteFileOrDie((tmp_.path() / "outside.txt").string(), "secret");
  struct Row {
    const char* name;
    std::string target;
    int status;
    std::string body;
  };
  // The error text repeats the decoded path. "../outside.txt" is clamped to /outside.txt in the
  // root, where no such file exists, so it is a plain 404.
  const Row rows[] = {
      {"no path", "/download", 400, "missing path parameter"},
      {"empty path", "/download?path=", 400, "missing path parameter"},
      {"other parameter", "/download?file=/x", 400, "missing path parameter"},
      {"missing file", "/download?path=/nope.txt", 404, "file not found: /nope.txt"},
      {"missing, encoded", "/download?path=" + EncodeQueryValue("/a b#c"), 404,
       "file not found: /a b#c"},
      {"directory", "/download?path=/dir", 404, "file not found: /dir"},
      {"outside the root", "/download?path=../outside.txt", 404, "file not found: ../outside.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpReply reply = Send(Get(row.target));
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
}

TEST_F(HttpServerTest, SecondServerOnTheSamePortIsRefused) {
  HttpServerOptions options;
  options.port = port_;
  HttpServer second(options, *container_);
  // The fixture's server already holds this port.
  auto bound = second.Bind();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "cannot listen on http://127.0.0.1:" + std::to_string(port_) +
                                         ": Address already in use");
}

TEST_F(HttpServerTest, StopBeforeServeEndsServe) {
  HttpServer other({}, *container_);
  ASSERT_TRUE(other.Bind());
  // Stop called before Serve makes Serve return true at once instead of blocking.
  other.Stop();
  EXPECT_TRUE(other.Serve(service_));
}

TEST(ListenUrlTest, BracketsIpv6) {
  EXPECT_EQ(ListenUrl("127.0.0.1", 8989), "http://127.0.0.1:8989");
  // An IPv6 host gets brackets, as a URL requires; names and IPv4 addresses do not.
  EXPECT_EQ(ListenUrl("::1", 80), "http://[::1]:80");
  EXPECT_EQ(ListenUrl("localhost", 1), "http://localhost:1");
}

}  // namespace
}  // namespace velvane::daemon
