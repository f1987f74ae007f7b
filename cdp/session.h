// A DevTools session: the browser itself (empty id) or one attached target
// (flattened mode, addressed by sessionId on the shared connection).
//
// Concurrency: a Session is a small value; copies may be used from any
// thread at once. The blocking Send must not be called from an event handler
// or reply callback (it would wait for the thread that has to deliver it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cdp/connection.h"

namespace velvane::cdp {

class Session {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  Session() = default;
  Session(std::shared_ptr<Connection> connection, std::string id)
      : connection_(std::move(connection)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }

  // Sends `method` and waits for its result object, at most `timeout`.
  Result<Json> Send(std::string_view method, Json params = Json::object(),
                    std::chrono::milliseconds timeout = kDefaultTimeout) const;
  Result<Json> SendUntil(std::string_view method, Json params, Clock::time_point deadline) const;

  // Sends without waiting; `done` (optional) runs once with the outcome, on
  // whichever thread completes it. Safe from event handlers.
  void Post(std::string_view method, Json params = Json::object(),
            std::chrono::milliseconds timeout = kDefaultTimeout,
            Connection::Reply done = nullptr) const;

  // Subscribes to `method` events of this session ("" for all of them).
  Subscription On(std::string method, EventHandler handler) const;

 private:
  std::shared_ptr<Connection> connection_;
  std::string id_;
};

}  // namespace velvane::cdp
