// A scripted stand-in for velvane-daemon on 127.0.0.1, for tests and
// benchmarks of everything that talks to the daemon over HTTP.
//
// Concurrency: the fake serves every connection on a worker thread of its own
// (a pool of 64), so slow handlers never hold up other requests. Scripting
// (On*, ClearRequests) and reading the record (Requests, Commands) are safe
// from any thread at any time; handlers run concurrently with each other and
// must synchronise whatever they share themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velvane::testing {

// Orders header names as HTTP compares them: ASCII case-insensitively.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct RecordedRequest {
  std::string method;    // "GET", "POST"
  std::string path;      // "/command"
  std::string rawQuery;  // the query string as received, without '?', not decoded
  std::map<std::string, std::string> query;                         // decoded query parameters
  std::multimap<std::string, std::string, HeaderNameLess> headers;  // as received
  std::string
      body;  // raw body bytes (for multipart: the whole raw body); empty for streamed bodies

  nlohmann::json json() const;  // the body parsed as JSON, or a discarded value when it is not JSON
  std::string action() const;   // json()["action"] when that is a string, else ""
  std::map<std::string, std::string> params() const;  // json()["params"] as a string map
  // The first value of header `name` (any case), or "" when it is absent.
  std::string header(const std::string& name) const;
};

// Produces bytes [offset, offset + size) of a streamed reply body into `out`;
// false aborts the reply (the connection is cut).
using BodyGenerator = std::function<bool(uint64_t offset, char* out, size_t size)>;

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool breakOff = false;  // send headers promising `body`'s length (or more), then close midway

  // When `generator` is set the reply body is `streamLength` bytes taken from
  // it in chunks instead of `body`, so large replies never sit in memory.
  uint64_t streamLength = 0;
  BodyGenerator generator;
};

ScriptedReply Json(const nlohmann::json& body, int status = 200);
ScriptedReply Ok(
    const nlohmann::json& data = nullptr);       // {"success":true} plus "data" when not null
ScriptedReply Refuse(const std::string& error);  // {"success":false,"error":error}
ScriptedReply Text(const std::string& body, int status);  // a text/plain reply
// A reply streaming the bytes of the file at `path`, opened now and read in
// chunks as the reply is sent.
ScriptedReply StreamFile(const std::string& path, int status = 200);

class FakeDaemon {
 public:
  FakeDaemon();   // listens on 127.0.0.1, port 0 (a free port), serves on background threads; ready
                  // on return
  ~FakeDaemon();  // stops and joins
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const;
  std::string host() const { return "127.0.0.1"; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;
  void OnCommand(const std::string& action, Handler handler);  // POST /command with that "action"
  void OnCommand(const std::string& action, ScriptedReply reply);
  void On(const std::string& method, const std::string& path,
          Handler handler);  // any other endpoint
  void On(const std::string& method, const std::string& path, ScriptedReply reply);

  // Feeds the request body to `sink` chunk by chunk as it arrives; returns
  // false when reading failed or `sink` returned false.
  using BodySink = std::function<bool(const char* data, size_t size)>;
  using BodyReader = std::function<bool(const BodySink& sink)>;
  // A handler that reads the body itself, streamed (for large uploads). The
  // request it gets, and the one recorded, has an empty `body`. A handler that
  // does not read the body gets the rest of it discarded.
  using StreamingHandler =
      std::function<ScriptedReply(const RecordedRequest&, const BodyReader& readBody)>;
  void OnStreamedBody(const std::string& method, const std::string& path, StreamingHandler handler);

  std::vector<RecordedRequest> Requests() const;  // all requests so far, in arrival order
  std::vector<RecordedRequest> Commands() const;  // the POST /command ones
  void ClearRequests();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velvane::testing
