// The daemon's HTTP surface: POST /command, GET /status, POST /upload and
// GET /download, each request checked first (Origin, bearer token or Host).
// Requests are served concurrently, each connection on a worker of its own,
// so a slow command never holds up another tab or /status.
//
// Concurrency: Bind and Serve are called once, from one thread; Stop is safe
// from any thread (not from a signal handler) and makes Serve return once
// the requests in progress have finished.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/container.h"
#include "daemon/service.h"

namespace velvane::daemon {

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // without brackets for IPv6
  int port = 0;                    // 0: any free port
  std::string token;               // empty: no bearer token, the Host check instead
  std::vector<std::string> allowHosts;
  uint64_t maxUploadBytes = uint64_t{1} << 30;
};

class HttpServer {
 public:
  // `container` must outlive the server.
  HttpServer(HttpServerOptions options, const Container& container);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket and returns the port it got. Connections
  // wait in the backlog until Serve.
  Result<int> Bind();
  // Serves until Stop, carrying commands out with `service`, which must
  // stay alive until Serve returns.
  Status Serve(CommandService& service);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "http://127.0.0.1:8989", brackets around an IPv6 address.
std::string ListenUrl(const std::string& host, int port);

}  // namespace velvane::daemon
