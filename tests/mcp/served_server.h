// An mcp::Server serving on a thread of the test, through pipes, with a few
// tools of its own; and a gate that holds a tool call until the test opens it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/protocol/server.h"

namespace velvane::mcp::testing {

using nlohmann::json;
inline constexpr std::chrono::milliseconds kDeadline{10000};

// Holds every call that passes it until Open; counts the calls that arrived.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool AwaitArrivals(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return arrived_ >= count; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

inline json Schema(json properties = json::object(), json required = json::array()) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// echo: answers with its arguments as JSON text. fail: fails with
// "boom: it broke". slow: waits at the gate. big: answers with
// arguments.size copies of arguments.fill.
inline std::vector<Tool> TestTools(const std::shared_ptr<Gate>& gate) {
  std::vector<Tool> tools;
  tools.push_back({"echo", "Echo the arguments", Schema(),
                   [](const json& args) -> Result<std::string> { return args.dump(); }});
  tools.push_back({"fail", "Always fail", Schema(), [](const json&) -> Result<std::string> {
                     return Fail(Error::Wrap("boom", Error("it broke")));
                   }});
  tools.push_back(
      {"slow", "Wait for the gate", Schema(), [gate](const json&) -> Result<std::string> {
         gate->Pass();
         return std::string("Slow call done");
       }});
  tools.push_back({"big", "A long answer", Schema(), [](const json& args) -> Result<std::string> {
                     return std::string(args.at("size").get<size_t>(),
                                        args.at("fill").get<std::string>().at(0));
                   }});
  return tools;
}

class ServedServer {
 public:
  explicit ServedServer(std::vector<Tool> tools) : server_("test-server", "0.1.0") {
    for (Tool& tool : tools) server_.AddTool(std::move(tool));
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { result_ = server_.Serve(in_[0], out_[1]); });
  }

  ~ServedServer() {
    EndInput();
    Join();
    EXPECT_TRUE(server_.AwaitIdle(kDeadline)) << "a tool call was left running";
    for (int* fd : {&in_[0], &in_[1], &out_[0], &out_[1]}) CloseFd(*fd);
  }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0) << "write to the server failed";
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void SendLine(std::string_view line) { SendRaw(std::string(line) + "\n"); }
  void Send(const json& message) { SendLine(message.dump()); }

  // The next answer line as written, or nullopt at the end of the output.
  std::optional<std::string> ReceiveLine() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (out_[0] < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
      pollfd pfd{out_[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  json Receive() {
    std::optional<std::string> line = ReceiveLine();
    if (!line) {
      ADD_FAILURE() << "no answer";
      return json();
    }
    json parsed = json::parse(*line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "answer is no JSON: " << *line;
    return parsed;
  }

  // Closes the server's input; Serve then returns.
  void EndInput() { CloseFd(in_[1]); }
  // Waits for Serve to return and gives its result.
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return result_.value_or(Status{});
  }
  // Closes the server's output after Serve returned, so reading sees its end.
  void EndOutput() { CloseFd(out_[1]); }
  void CloseReadingEnd() { CloseFd(out_[0]); }

  Server& server() { return server_; }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  Server server_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string pending_;
  std::optional<Status> result_;
  std::thread thread_;
};

}  // namespace velvane::mcp::testing
