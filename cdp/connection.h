// A DevTools protocol connection: message ids, pending calls with their
// deadlines, and routing of replies (by id) and events (by sessionId alone).
//
// Concurrency: every method is safe to call from any thread. Replies and
// events are handled on the transport's reader thread, in arrival order; a
// call that runs out of time is failed by the connection's one deadline
// sweeper thread. Reply callbacks and event handlers must not block: they run
// on those threads and hold up everything behind them. CallSync refuses to
// run on the reader thread, where it could only wait for itself.
//
// A connection whose peer goes away is closed for good: every pending call
// fails at once with the close reason, and later calls fail immediately.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/json_util.h"
#include "cdp/pipe_transport.h"
#include "common/error.h"

namespace velvane::cdp {

// The message every call fails with when its deadline passes; test with
// IsTimeout rather than comparing texts.
inline constexpr std::string_view kTimedOutMessage = "timed out waiting for the browser";
bool IsTimeout(const Error& error);

// The message of pending calls on a session whose target went away.
inline constexpr std::string_view kDetachedMessage = "target detached";
bool IsDetached(const Error& error);

// Receives one event: its method and its params (an object, possibly empty).
using EventHandler = std::function<void(std::string_view method, const Json& params)>;

class Subscription;

class Connection {
 public:
  using Reply = std::function<void(Result<Json> reply)>;
  using CloseListener = std::function<void(const std::string& reason)>;

  // Starts reading from `transport`. When the peer closes, pending and later
  // calls fail with `unexpectedCloseReason`.
  static Result<std::shared_ptr<Connection>> Open(
      std::unique_ptr<PipeTransport> transport,
      std::string unexpectedCloseReason = "browser closed unexpectedly");
  // Closes the connection. May run on any thread, callbacks included.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command. `done` runs exactly once: with the result object,
  // with the browser's error message, with a time-out at `deadline`, or with
  // the close reason. An empty `sessionId` addresses the browser itself.
  void Call(const std::string& sessionId, std::string_view method, Json params,
            Clock::time_point deadline, Reply done);
  Result<Json> CallSync(const std::string& sessionId, std::string_view method, Json params,
                        Clock::time_point deadline);

  // Subscribes to `method` events of `sessionId` ("" for the browser's own);
  // an empty `method` receives every event of the session.
  Subscription Subscribe(std::string sessionId, std::string method, EventHandler handler);

  // Fails every pending call of `sessionId` at once with `reason`.
  void FailSession(const std::string& sessionId, const std::string& reason);

  // Called once, on the thread that noticed, when the connection closes for
  // any reason but Close.
  void SetCloseListener(CloseListener listener);

  // Closes the connection: pending calls fail with `reason`, the reader and
  // sweeper threads end. Idempotent.
  void Close(const std::string& reason);

  // The reason the connection closed, or nullopt while it is open.
  std::optional<std::string> closedReason() const;

  // The state shared with the reader and sweeper threads; each holds a
  // reference, so the connection may be dropped from inside a callback.
  class Core;

 private:
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// An event subscription. Dropping it unsubscribes; once Reset or the
// destructor returns, the handler is not running and will not run again
// (it may be dropped from inside the handler itself). Never drop one while
// holding a lock that the handler takes.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  ~Subscription() { Reset(); }
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Reset();
      core_ = std::move(other.core_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void Reset();

  struct Slot;

 private:
  friend class Connection;
  Subscription(std::weak_ptr<Connection::Core> core, std::shared_ptr<Slot> slot)
      : core_(std::move(core)), slot_(std::move(slot)) {}

  std::weak_ptr<Connection::Core> core_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace velvane::cdp
