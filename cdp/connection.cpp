/*
 * Runs DevTools calls and events over a PipeTransport through a shared Core that each Connection
 * and Subscription points to. Call gives each command a new id, records it in pending_ under mu_
 * and then writes it. The transport's reader thread hands each message to OnMessage: messages with
 * an id go to OnReply, which completes the matching pending call, and the rest go to OnEvent,
 * which runs subscribed handlers by session id. A sweeper thread fails calls whose deadline has
 * passed. Shut marks the core closed once and fails everything still pending. Every callback runs
 * after mu_ is released.
 */
#include "cdp/connection.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.h"

namespace velvane::cdp {

// One handler. Its recursive mutex is held while the handler runs, so that
// Reset from another thread waits for a running call, while Reset from inside
// the handler itself goes through.
struct Subscription::Slot {
  std::string sessionId;
  std::recursive_mutex mu;
  // Reset clears this flag under mu, and OnEvent tests it under the same lock, so no handler call
  // can begin after Reset has returned.
  bool alive = true;
  EventHandler handler;
};

namespace {

// Tests the message of error.root() rather than the outer error's message.
bool RootStartsWith(const Error& error, std::string_view prefix) {
  return error.root().message().starts_with(prefix);
}

// Example: {"message":"Invalid parameters","data":"x"} becomes "Invalid parameters: x". A missing
// message becomes "browser error".
Error ReplyError(const Json& error) {
  std::string message = StringAt(error, "message");
  if (message.empty()) message = "browser error";
  // "data" carries the specifics of parameter errors, which the bare message lacks.
  if (std::string data = StringAt(error, "data"); !data.empty()) {
    message += ": ";
    message += data;
  }
  return Error(std::move(message));
}

}  // namespace

bool IsTimeout(const Error& error) { return RootStartsWith(error, kTimedOutMessage); }
bool IsDetached(const Error& error) { return RootStartsWith(error, kDetachedMessage); }

// Derives from enable_shared_from_this so the reader callbacks can hold weak references and the
// sweeper a strong one.
class Connection::Core : public std::enable_shared_from_this<Connection::Core> {
 public:
  Core(std::unique_ptr<PipeTransport> transport, std::string unexpectedCloseReason)
      : transport_(std::move(transport)),
        unexpectedCloseReason_(std::move(unexpectedCloseReason)) {}

  Status Start();
  void Call(const std::string& sessionId, std::string_view method, Json params,
            Clock::time_point deadline, Reply done);
  bool OnReaderThread() const { return transport_->OnReaderThread(); }
  std::shared_ptr<Subscription::Slot> Subscribe(std::string sessionId, std::string method,
                                                EventHandler handler);
  void Unsubscribe(const std::shared_ptr<Subscription::Slot>& slot);
  void FailSession(const std::string& sessionId, const std::string& reason);
  void SetCloseListener(CloseListener listener);
  // Closes with `reason`, telling the close listener when `notify`.
  void Shut(const std::string& reason, bool notify);
  // Ends both threads; from one of them, that one is left to finish alone.
  void StopThreads();
  std::optional<std::string> closedReason() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Pending {
    std::string sessionId;
    Clock::time_point deadline;
    Reply done;
  };
  struct Entry {
    std::string method;
    std::shared_ptr<Subscription::Slot> slot;
  };

  void OnMessage(std::string&& text);
  void OnReply(int64_t id, const Json& message);
  void OnEvent(const std::string& sessionId, const std::string& method, const Json& params);
  void SweepLoop();

  const std::unique_ptr<PipeTransport> transport_;
  const std::string unexpectedCloseReason_;

  mutable std::mutex mu_;
  std::condition_variable sweepCv_;
  // Ids start at 1 and only grow, so a late reply can never match a newer call.
  int64_t nextId_ = 1;
  std::map<int64_t, Pending> pending_;
  // Set once, by the first Shut; after that every Call fails at once with this reason.
  std::optional<std::string> closed_;
  bool stopSweeper_ = false;
  CloseListener closeListener_;
  // Keyed by session id, with "" for browser-level events; each list holds method filters and
  // their slots.
  std::unordered_map<std::string, std::vector<Entry>> subscriptions_;
  std::thread sweeper_;
};

// Taking slot mu waits for a handler already running on another thread. The core is only weakly
// held, so a core that is already gone is skipped.
void Subscription::Reset() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->alive = false;
  }
  if (auto core = core_.lock()) core->Unsubscribe(slot_);
  slot_.reset();
  core_.reset();
}

Status Connection::Core::Start() {
  // The reader holds the core only while it handles a message (a strong
  // reference would never let go: the core owns the transport). The sweeper
  // holds it until StopThreads, so the core outlives whichever thread drops
  // the last Connection.
  std::weak_ptr<Core> weak = weak_from_this();
  auto status = transport_->Start(
      [weak](std::string&& text) {
        if (auto self = weak.lock()) self->OnMessage(std::move(text));
      },
      [weak](const std::string& reason) {
        auto self = weak.lock();
        if (!self) return;
        Log("browser connection lost: " + reason);
        self->Shut(self->unexpectedCloseReason_, true);
      });
  if (!status) return status;
  // The sweeper's strong reference keeps the core alive until StopThreads joins or detaches it.
  sweeper_ = std::thread([self = shared_from_this()] { self->SweepLoop(); });
  return {};
}

// Setting the flag under mu_ means the sweeper, which tests it under the same lock, cannot miss
// the wake-up between its test and its wait.
void Connection::Core::StopThreads() {
  {
    std::lock_guard lock(mu_);
    stopSweeper_ = true;
  }
  sweepCv_.notify_all();
  transport_->Stop();
  if (!sweeper_.joinable()) return;
  // A thread cannot join itself, so when the last reference drops on the sweeper thread it is
  // detached instead.
  if (sweeper_.get_id() == std::this_thread::get_id()) {
    sweeper_.detach();
  } else {
    sweeper_.join();
  }
}

Result<std::shared_ptr<Connection>> Connection::Open(std::unique_ptr<PipeTransport> transport,
                                                     std::string unexpectedCloseReason) {
  auto core = std::make_shared<Core>(std::move(transport), std::move(unexpectedCloseReason));
  if (auto status = core->Start(); !status) {
    core->StopThreads();
    return FailWrap("cannot start the browser connection", status.error());
  }
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

// Passing notify as false keeps the close listener from hearing about a deliberate close.
Connection::~Connection() {
  core_->Shut("connection closed", false);
  core_->StopThreads();
}

void Connection::Call(const std::string& sessionId, std::string_view method, Json params,
                      Clock::time_point deadline, Reply done) {
  core_->Call(sessionId, method, std::move(params), deadline, std::move(done));
}

Result<Json> Connection::CallSync(const std::string& sessionId, std::string_view method,
                                  Json params, Clock::time_point deadline) {
  // A blocking call here would wait for a reply that only this same thread could deliver.
  if (core_->OnReaderThread()) {
    return Fail("internal error: synchronous browser call from the event thread");
  }
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Json>> result;
  };
  auto state = std::make_shared<State>();
  core_->Call(sessionId, method, std::move(params), deadline, [state](Result<Json> reply) {
    std::lock_guard lock(state->mu);
    state->result = std::move(reply);
    state->cv.notify_all();
  });
  // No deadline here: the sweeper completes every call by its deadline.
  std::unique_lock lock(state->mu);
  // Waiting here ends because each pending call is completed by its reply, by the sweeper at its
  // deadline, or by Shut or FailSession.
  state->cv.wait(lock, [&] { return state->result.has_value(); });
  return std::move(*state->result);
}

Subscription Connection::Subscribe(std::string sessionId, std::string method,
                                   EventHandler handler) {
  auto slot = core_->Subscribe(std::move(sessionId), std::move(method), std::move(handler));
  return Subscription(core_, std::move(slot));
}

void Connection::FailSession(const std::string& sessionId, const std::string& reason) {
  core_->FailSession(sessionId, reason);
}

void Connection::SetCloseListener(CloseListener listener) {
  core_->SetCloseListener(std::move(listener));
}

void Connection::Close(const std::string& reason) {
  core_->Shut(reason, false);
  core_->StopThreads();
}

std::optional<std::string> Connection::closedReason() const { return core_->closedReason(); }

void Connection::Core::Call(const std::string& sessionId, std::string_view method, Json params,
                            Clock::time_point deadline, Reply done) {
  int64_t id;
  {
    std::unique_lock lock(mu_);
    // The failure is reported after unlocking, so the callback may call back into the connection.
    if (closed_) {
      std::string reason = *closed_;
      lock.unlock();
      done(Fail(std::move(reason)));
      return;
    }
    id = nextId_++;
    // With an empty pending_, all_of is true, so the first call always wakes the sweeper, which
    // otherwise waits with no deadline. A later deadline needs no wake-up, because the sweeper's
    // current wait_until already ends sooner.
    bool earliest = std::all_of(pending_.begin(), pending_.end(),
                                [&](const auto& p) { return deadline < p.second.deadline; });
    // The entry is stored before the frame is sent, so a reply cannot arrive before its id is
    // known.
    pending_.emplace(id, Pending{sessionId, deadline, std::move(done)});
    if (earliest) sweepCv_.notify_all();
  }
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  // Anything other than an object is sent as {}.
  message["params"] = params.is_object() ? std::move(params) : Json::object();
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  if (auto sent = transport_->Send(DumpJson(message), deadline); !sent) {
    // A frame that did not go out whole leaves the stream unusable.
    Log("cannot write to the browser: " + sent.error().message());
    // Shut fails this call too, since it is already in pending_.
    Shut(unexpectedCloseReason_, true);
  }
}

std::shared_ptr<Subscription::Slot> Connection::Core::Subscribe(std::string sessionId,
                                                                std::string method,
                                                                EventHandler handler) {
  auto slot = std::make_shared<Subscription::Slot>();
  slot->sessionId = sessionId;
  slot->handler = std::move(handler);
  std::lock_guard lock(mu_);
  subscriptions_[std::move(sessionId)].push_back(Entry{std::move(method), slot});
  return slot;
}

void Connection::Core::Unsubscribe(const std::shared_ptr<Subscription::Slot>& slot) {
  std::lock_guard lock(mu_);
  auto it = subscriptions_.find(slot->sessionId);
  if (it == subscriptions_.end()) return;
  // A session whose last entry goes is removed, so OnEvent returns early for it.
  std::erase_if(it->second, [&](const Entry& e) { return e.slot == slot; });
  if (it->second.empty()) subscriptions_.erase(it);
}

void Connection::Core::FailSession(const std::string& sessionId, const std::string& reason) {
  std::vector<Reply> failed;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.sessionId == sessionId) {
        failed.push_back(std::move(it->second.done));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Callbacks run outside mu_, so they may issue new calls.
  for (auto& done : failed) done(Fail(reason));
}

void Connection::Core::SetCloseListener(CloseListener listener) {
  std::unique_lock lock(mu_);
  // A listener set after the close is called at once with the stored reason.
  if (closed_) {
    // Closed before anyone listened: tell the listener straight away.
    std::string reason = *closed_;
    lock.unlock();
    listener(reason);
    return;
  }
  closeListener_ = std::move(listener);
}

void Connection::Core::Shut(const std::string& reason, bool notify) {
  std::map<int64_t, Pending> failed;
  CloseListener listener;
  {
    std::lock_guard lock(mu_);
    // Only the first reason is kept. Shut("a") followed by Shut("b") leaves closedReason() as "a",
    // and the second call does nothing.
    if (closed_) return;
    closed_ = reason;
    failed.swap(pending_);
    listener = std::move(closeListener_);
    closeListener_ = nullptr;
  }
  // The sweeper wakes, finds pending_ empty and goes back to waiting until it is stopped.
  sweepCv_.notify_all();
  for (auto& [id, pending] : failed) pending.done(Fail(reason));
  if (notify && listener) listener(reason);
}

void Connection::Core::OnMessage(std::string&& text) {
  Json message = ParseMessage(text);
  size_t size = text.size();
  // The text is not needed once parsed; a large one should not stay twice.
  std::string().swap(text);
  if (!message.is_object()) {
    Log("unreadable message from the browser (" + std::to_string(size) + " bytes)");
    return;
  }
  if (auto id = IntegerAt(message, "id")) {
    OnReply(*id, message);
    return;
  }
  std::string method = StringAt(message, "method");
  if (method.empty()) {
    // Replies to unparseable commands come without an id.
    if (const Json* error = MemberAt(message, "error")) {
      Log("browser refused a message: " + ReplyError(*error).message());
    }
    return;
  }
  static const Json kNoParams = Json::object();
  const Json* params = MemberAt(message, "params");
  if (params == nullptr || !params->is_object()) params = &kNoParams;
  // Pending calls on the detached session fail before its handlers see the event.
  if (method == "Target.detachedFromTarget") {
    if (std::string gone = StringAt(*params, "sessionId"); !gone.empty()) {
      FailSession(gone, std::string(kDetachedMessage));
    }
  }
  // The event is still dispatched by the session it arrived on, so subscribers see the detach as
  // well.
  OnEvent(StringAt(message, "sessionId"), method, *params);
}

void Connection::Core::OnReply(int64_t id, const Json& message) {
  Reply done;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // Replies to calls that already timed out are dropped here.
    if (it == pending_.end()) return;
    done = std::move(it->second.done);
    pending_.erase(it);
  }
  if (const Json* error = MemberAt(message, "error")) {
    done(std::unexpected(ReplyError(*error)));
    return;
  }
  const Json* result = MemberAt(message, "result");
  // A reply with neither an error nor a result completes the call with an empty object.
  done(result ? *result : Json::object());
}

void Connection::Core::OnEvent(const std::string& sessionId, const std::string& method,
                               const Json& params) {
  // The matching slots are copied under mu_ and the handlers run without it, so a handler may
  // subscribe, unsubscribe or call.
  std::vector<std::shared_ptr<Subscription::Slot>> targets;
  {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(sessionId);
    if (it == subscriptions_.end()) return;
    for (const Entry& entry : it->second) {
      // An empty method in an entry matches every event of that session.
      if (entry.method.empty() || entry.method == method) targets.push_back(entry.slot);
    }
  }
  for (const auto& slot : targets) {
    std::lock_guard lock(slot->mu);
    if (slot->alive) slot->handler(method, params);
  }
}

// Holds mu_ except while waiting or while running expired callbacks. After running callbacks it
// rescans from the start, since pending_ may have changed meanwhile. With no pending call it
// sleeps until Call or Shut notifies it; otherwise it sleeps until the earliest deadline.
void Connection::Core::SweepLoop() {
  std::unique_lock lock(mu_);
  while (!stopSweeper_) {
    auto now = Clock::now();
    std::vector<Reply> expired;
    std::optional<Clock::time_point> next;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.done));
        it = pending_.erase(it);
        continue;
      }
      if (!next || it->second.deadline < *next) next = it->second.deadline;
      ++it;
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& done : expired) done(Fail(std::string(kTimedOutMessage)));
      lock.lock();
      continue;
    }
    if (next) {
      // A wake-up by Call, Shut or StopThreads, or a spurious one, simply rescans.
      sweepCv_.wait_until(lock, *next);
    } else {
      sweepCv_.wait(lock);
    }
  }
}

}  // namespace velvane::cdp
