/*
 * Tracks, for one page target, which document a tab's commands run in. DevTools events from the
 * page session and from auto-attached iframe sessions keep a map from frame id to that frame's
 * default execution context. Enter, Exit and navigation or detach events edit a stack of entered
 * frame ids. Current walks the stack through that map, waiting on the condition variable for
 * documents that are missing and dropping the stack when a frame proves gone. CallInContext and
 * CallOnObject then run JavaScript in the chosen context and turn the reply into JSON or an error
 * text.
 */
#include "daemon/frame_context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "cdp/json_util.h"
#include "daemon/element_actions.h"

namespace velvane::daemon {
namespace {

using cdp::Clock;
using cdp::Json;
using std::chrono::milliseconds;

// How long a wait for a frame's document sleeps before it checks again that
// the frame still exists.
constexpr milliseconds kFrameRecheck{200};

// Formats a duration for messages, e.g. 5 s -> "5 s".
std::string SecondsText(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

}  // namespace

// All mutable state sits behind mu_. Event handlers change it on the reader thread, and the public
// methods read or change it on callers' threads.
class FrameStack::Impl {
 public:
  Impl(cdp::Session page, SessionSetup setup) : page_(std::move(page)), setup_(std::move(setup)) {}

  // Every handler captures the session id, so a context is recorded together with the session that
  // reported it.
  void Follow(const cdp::Session& session) {
    std::vector<cdp::Subscription> subs;
    const std::string sid = session.id();
    subs.push_back(session.On("Runtime.executionContextCreated",
                              [this, sid](auto, const Json& p) { OnContextCreated(sid, p); }));
    subs.push_back(session.On("Runtime.executionContextDestroyed",
                              [this, sid](auto, const Json& p) { OnContextDestroyed(sid, p); }));
    subs.push_back(session.On("Runtime.executionContextsCleared",
                              [this, sid](auto, const Json&) { OnContextsCleared(sid); }));
    subs.push_back(session.On("Target.attachedToTarget",
                              [this, sid](auto, const Json& p) { OnAttached(sid, p); }));
    subs.push_back(
        session.On("Target.detachedFromTarget", [this](auto, const Json& p) { OnDetached(p); }));
    subs.push_back(session.On("Page.frameNavigated",
                              [this, sid](auto, const Json& p) { OnFrameNavigated(sid, p); }));
    subs.push_back(
        session.On("Page.frameDetached", [this](auto, const Json& p) { OnFrameDetached(p); }));
    std::lock_guard lock(mu_);
    if (closing_) return;  // dropped outside the lock, on return
    auto& state = sessions_[sid];
    for (auto& sub : subs) state.subs.push_back(std::move(sub));
  }

  // Subscriptions are moved out under the lock and destroyed after it is released, because their
  // handlers take mu_. Setting closing_ stops Follow from registering any session after this.
  void Close() {
    std::map<std::string, SessionState> gone;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      gone.swap(sessions_);
    }
    gone.clear();
  }

  // The main frame id is only filled in when still empty, so a Page.frameNavigated that was
  // handled first keeps precedence over the tree reply.
  Status Start(Clock::time_point deadline) {
    auto tree = page_.SendUntil("Page.getFrameTree", Json::object(), deadline);
    if (!tree) return FailWrap("cannot read the frame tree", tree.error());
    const Json* frameTree = cdp::MemberAt(*tree, "frameTree");
    const Json* frame = frameTree ? cdp::MemberAt(*frameTree, "frame") : nullptr;
    {
      std::lock_guard lock(mu_);
      if (frame && mainFrameId_.empty()) mainFrameId_ = cdp::StringAt(*frame, "id");
    }
    auto attached = page_.SendUntil("Target.setAutoAttach", AutoAttachParams(), deadline);
    if (!attached) return FailWrap("cannot follow iframes", attached.error());
    return {};
  }

  // Walks the stack outermost first and needs a known context for every frame. ownerSession ends
  // up as the session of the last resolved frame, which holds the missing frame's owner element;
  // for the first frame that is the page session.
  Result<FrameContext> Current(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stack_.empty()) return TopLocked();
      std::optional<FrameContext> resolved;
      std::string missing;
      std::string ownerSession = page_.id();
      // Example: stack [A, B]. A resolves in session S1 and B has no context, so S1 is asked
      // whether B still has an owner element.
      for (const std::string& frameId : stack_) {
        auto it = contexts_.find(frameId);
        if (it == contexts_.end()) {
          missing = frameId;
          break;
        }
        resolved = ContextOf(frameId, it->second);
        ownerSession = it->second.sessionId;
      }
      // `resolved` is set here, since the stack is non-empty and every frame resolved.
      if (missing.empty()) return *resolved;
      // The frame has no document right now: gone for good, or between two.
      const uint64_t generation = generation_;
      // Unlocked for the DevTools round trip, so that event handlers, which take mu_, are not held
      // up.
      lock.unlock();
      const bool exists = FrameExists(ownerSession, missing, deadline);
      lock.lock();
      // A stale answer about a stack that has since changed is not acted on. The loop just
      // re-resolves instead.
      if (!exists && generation == generation_) {
        stack_.clear();
        continue;
      }
      if (Clock::now() >= deadline) {
        return Fail("timed out after " + SecondsText(timeout) +
                    " waiting for the iframe's document");
      }
      // Sleeps at most kFrameRecheck, and wakes earlier when a context is created or a session or
      // a stacked frame goes away.
      cv_.wait_until(lock, std::min(deadline, Clock::now() + kFrameRecheck));
    }
  }

  FrameContext Top() const {
    std::lock_guard lock(mu_);
    return TopLocked();
  }

  // Resolves the current context and waits for the element. It checks that the element is an
  // iframe or frame, then reads its frame id through DOM.describeNode and pushes that id. The
  // action object group is released on every path after the element is found.
  Status Enter(const std::string& selector, std::chrono::seconds selectionTimeout) {
    auto context = Current(selectionTimeout);
    if (!context) return std::unexpected(context.error());
    auto objectId = WaitForElement(*context, selector, ElementNeed::kAttached, selectionTimeout);
    if (!objectId) return std::unexpected(objectId.error());
    // The follow-up calls get the full selection timeout plus one second, counted from after the
    // element wait.
    const auto deadline = Clock::now() + selectionTimeout + std::chrono::seconds(1);
    auto tag = CallOnObject(*context, *objectId, "function() { return this.localName; }",
                            Json::array(), deadline);
    if (!tag) {
      ReleaseActionObjects(*context);
      return std::unexpected(tag.error());
    }
    if (*tag != "iframe" && *tag != "frame") {
      ReleaseActionObjects(*context);
      return Fail("element is not an iframe: " + selector);
    }
    auto node = context->session.SendUntil("DOM.describeNode", {{"objectId", *objectId}}, deadline);
    ReleaseActionObjects(*context);
    if (!node) return FailWrap("cannot describe the iframe", node.error());
    const Json* described = cdp::MemberAt(*node, "node");
    std::string frameId = described ? cdp::StringAt(*described, "frameId") : "";
    // An iframe element whose node carries no frameId cannot be entered.
    if (frameId.empty()) return Fail("the iframe has no document: " + selector);
    std::lock_guard lock(mu_);
    stack_.push_back(std::move(frameId));
    ++generation_;
    return {};
  }

  void Exit() {
    std::lock_guard lock(mu_);
    stack_.clear();
    ++generation_;
  }

  size_t Depth() const {
    std::lock_guard lock(mu_);
    return stack_.size();
  }

  bool HasSession(const std::string& sessionId) const {
    std::lock_guard lock(mu_);
    return sessionId == page_.id() || sessions_.contains(sessionId);
  }

  // An out-of-process iframe may have no context yet, but its session's targetId equals its frame
  // id.
  bool HasFrame(const std::string& frameId) const {
    std::lock_guard lock(mu_);
    return frameId == mainFrameId_ || contexts_.contains(frameId) ||
           std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return s.second.targetId == frameId; });
  }

 private:
  // A context id only means something together with the session that reported it.
  struct ContextRef {
    std::string sessionId;
    int64_t contextId = 0;
  };
  struct SessionState {
    std::string targetId;  // for an iframe session: the frame it hosts
    std::vector<cdp::Subscription> subs;
  };

  static Json AutoAttachParams() {
    // Held frames wait until their session is set up, so that interception
    // and handlers are in place before the frame loads anything.
    return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  }

  // With no context id, calls run in the page session's main world.
  FrameContext TopLocked() const { return FrameContext{page_, std::nullopt, mainFrameId_}; }

  FrameContext ContextOf(const std::string& frameId, const ContextRef& ref) const {
    // A same-process iframe gets the page session id here, an out-of-process one its own session
    // id.
    return FrameContext{cdp::Session(page_.connection(), ref.sessionId), ref.contextId, frameId};
  }

  // Asks the session holding the frame's owner element whether it is still
  // there; a browser that does not answer in time counts as "still there".
  bool FrameExists(const std::string& ownerSession, const std::string& frameId,
                   Clock::time_point deadline) {
    // A successful reply means the owner element is still there. Any error other than a timeout
    // counts as gone. The wait is capped at 2 s or the deadline, whichever comes first.
    cdp::Session owner(page_.connection(), ownerSession);
    auto reply = owner.SendUntil("DOM.getFrameOwner", {{"frameId", frameId}},
                                 std::min(deadline, Clock::now() + milliseconds(2000)));
    if (reply) return true;
    return cdp::IsTimeout(reply.error());
  }

  void OnContextCreated(const std::string& sid, const Json& p) {
    const Json* context = cdp::MemberAt(p, "context");
    if (!context) return;
    const Json* aux = cdp::MemberAt(*context, "auxData");
    // Only default contexts are recorded, so isolated worlds never replace a frame's main world.
    // The most recent creation for a frame id wins.
    if (!aux || !cdp::BoolAt(*aux, "isDefault")) return;
    std::string frameId = cdp::StringAt(*aux, "frameId");
    auto id = cdp::IntegerAt(*context, "id");
    if (frameId.empty() || !id) return;
    {
      std::lock_guard lock(mu_);
      contexts_[frameId] = ContextRef{sid, *id};
    }
    cv_.notify_all();
  }

  void OnContextDestroyed(const std::string& sid, const Json& p) {
    auto id = cdp::IntegerAt(p, "executionContextId");
    if (!id) return;
    std::lock_guard lock(mu_);
    // Matched on both session and id, so a destroy event on one session never removes another
    // session's entry with the same number.
    std::erase_if(contexts_, [&](const auto& entry) {
      return entry.second.sessionId == sid && entry.second.contextId == *id;
    });
  }

  void OnContextsCleared(const std::string& sid) {
    std::lock_guard lock(mu_);
    std::erase_if(contexts_, [&](const auto& entry) { return entry.second.sessionId == sid; });
  }

  // Non-iframe targets are resumed and then ignored. For an iframe, Follow runs first so that its
  // context events are captured from the start.
  void OnAttached(const std::string& parentSid, const Json& p) {
    std::string sid = cdp::StringAt(p, "sessionId");
    const Json* info = cdp::MemberAt(p, "targetInfo");
    if (sid.empty() || !info) return;
    cdp::Session child(page_.connection(), sid);
    if (cdp::StringAt(*info, "type") != "iframe") {
      // Workers are held by auto-attach too; they are none of our business.
      child.Post("Runtime.runIfWaitingForDebugger");
      return;
    }
    (void)parentSid;
    Follow(child);
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(sid);
      if (it == sessions_.end()) return;
      it->second.targetId = cdp::StringAt(*info, "targetId");
    }
    // The caller's setup, the domain enables and the nested auto-attach are all posted before the
    // resume, which comes last.
    if (setup_) setup_(child);
    child.Post("Page.enable");
    child.Post("Page.setLifecycleEventsEnabled", {{"enabled", true}});
    child.Post("Runtime.enable");
    child.Post("Target.setAutoAttach", AutoAttachParams());
    child.Post("Runtime.runIfWaitingForDebugger");
  }

  // The session's contexts are dropped even when the session is unknown. Waiters in Current are
  // woken so they re-check the frame.
  void OnDetached(const Json& p) {
    std::string sid = cdp::StringAt(p, "sessionId");
    SessionState gone;
    {
      std::lock_guard lock(mu_);
      std::erase_if(contexts_, [&](const auto& entry) { return entry.second.sessionId == sid; });
      auto it = sessions_.find(sid);
      if (it == sessions_.end()) return;
      gone = std::move(it->second);
      sessions_.erase(it);
    }
    cv_.notify_all();
    // `gone` unsubscribes here, outside the lock its handlers take.
  }

  // Example: stack [A, B, C] and A navigates, so the stack becomes [A]. When the last frame
  // navigates, the stack stays as it is and only its context changes through the context events.
  void OnFrameNavigated(const std::string& sid, const Json& p) {
    const Json* frame = cdp::MemberAt(p, "frame");
    if (!frame) return;
    std::string id = cdp::StringAt(*frame, "id");
    std::lock_guard lock(mu_);
    if (sid == page_.id() && cdp::StringAt(*frame, "parentId").empty()) {
      // A new top document: every frame of the old one is gone.
      mainFrameId_ = id;
      if (!stack_.empty()) {
        stack_.clear();
        ++generation_;
      }
      return;
    }
    // A frame on the stack loaded a new document: the frames entered below
    // it belonged to the old one.
    auto it = std::find(stack_.begin(), stack_.end(), id);
    if (it != stack_.end() && it + 1 != stack_.end()) {
      stack_.erase(it + 1, stack_.end());
      ++generation_;
    }
  }

  // Any stacked frame that detaches sends the tab back to its top document, not just to the level
  // above that frame.
  void OnFrameDetached(const Json& p) {
    // A swap moves the frame to another process; it lives on.
    if (cdp::StringAt(p, "reason") == "swap") return;
    std::string id = cdp::StringAt(p, "frameId");
    {
      std::lock_guard lock(mu_);
      if (std::find(stack_.begin(), stack_.end(), id) == stack_.end()) return;
      stack_.clear();
      ++generation_;
    }
    cv_.notify_all();
  }

  const cdp::Session page_;
  const SessionSetup setup_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;                          // guarded by mu_
  std::string mainFrameId_;                       // guarded by mu_
  std::vector<std::string> stack_;                // guarded by mu_; frame ids, outermost first
  // Enter, Exit, top navigation, a nested navigation and a detach each bump it when they change
  // the stack.
  uint64_t generation_ = 0;                       // guarded by mu_; bumped on every stack change
  std::map<std::string, ContextRef> contexts_;    // guarded by mu_; frame id -> default context
  std::map<std::string, SessionState> sessions_;  // guarded by mu_; page and iframe sessions
};

// Follows the page at construction, so events that arrive before Start are already seen.
FrameStack::FrameStack(cdp::Session page, SessionSetup setup)
    : impl_(std::make_shared<Impl>(page, std::move(setup))) {
  impl_->Follow(page);
}

FrameStack::~FrameStack() { impl_->Close(); }

Status FrameStack::Start(cdp::Clock::time_point deadline) { return impl_->Start(deadline); }
Result<FrameContext> FrameStack::Current(std::chrono::seconds timeout) {
  return impl_->Current(timeout);
}
FrameContext FrameStack::Top() const { return impl_->Top(); }
Status FrameStack::Enter(const std::string& selector, std::chrono::seconds selectionTimeout) {
  return impl_->Enter(selector, selectionTimeout);
}
void FrameStack::Exit() { impl_->Exit(); }
size_t FrameStack::Depth() const { return impl_->Depth(); }
bool FrameStack::HasSession(const std::string& sessionId) const {
  return impl_->HasSession(sessionId);
}
bool FrameStack::HasFrame(const std::string& frameId) const { return impl_->HasFrame(frameId); }

// Prefers the first line of the exception description (the message without the stack lines), then
// a thrown string, then the details text, and "script error" when all of these are empty.
std::string ExceptionText(const Json& details) {
  if (const Json* exception = cdp::MemberAt(details, "exception")) {
    std::string description = cdp::StringAt(*exception, "description");
    if (!description.empty()) return description.substr(0, description.find('\n'));
    if (const Json* value = cdp::MemberAt(*exception, "value"); value && value->is_string()) {
      return value->get<std::string>();
    }
  }
  std::string text = cdp::StringAt(details, "text");
  return text.empty() ? "script error" : text;
}

namespace {

// An exceptionDetails member turns the reply into a failure. A missing result yields null. By
// value, a result without a "value" member also yields null.
Result<Json> UnpackResult(Result<Json> reply, bool byValue) {
  if (!reply) return std::unexpected(reply.error());
  if (const Json* details = cdp::MemberAt(*reply, "exceptionDetails")) {
    return Fail(ExceptionText(*details));
  }
  const Json* result = cdp::MemberAt(*reply, "result");
  if (!result) return Json();
  if (!byValue) return *result;
  const Json* value = cdp::MemberAt(*result, "value");
  return value ? *value : Json();
}

}  // namespace

// Example: function "function(a,b){return a+b}" with args [1,"x"] becomes the expression
// "(function(a,b){return a+b})(1,\"x\")". awaitPromise makes async functions deliver their
// resolved value.
Result<Json> CallInContext(const FrameContext& context, const std::string& function,
                           const Json& args, bool byValue, Clock::time_point deadline) {
  // Arguments go in as JSON literals, so page input never becomes code.
  std::string expression = "(" + function + ")(";
  bool first = true;
  for (const Json& arg : args) {
    if (!first) expression += ',';
    expression += cdp::DumpJson(arg);
    first = false;
  }
  expression += ")";
  Json params = {{"expression", std::move(expression)},
                 {"returnByValue", byValue},
                 {"awaitPromise", true},
                 {"objectGroup", kActionObjectGroup}};
  // Without a context id the expression runs in the session's default context.
  if (context.executionContextId) params["contextId"] = *context.executionContextId;
  return UnpackResult(context.session.SendUntil("Runtime.evaluate", std::move(params), deadline),
                      byValue);
}

// Each argument is sent as a {"value": arg} wrapper, and the result always comes back by value.
Result<Json> CallOnObject(const FrameContext& context, const std::string& objectId,
                          const std::string& function, const Json& args,
                          Clock::time_point deadline) {
  Json arguments = Json::array();
  for (const Json& arg : args) arguments.push_back({{"value", arg}});
  Json params = {{"objectId", objectId},
                 {"functionDeclaration", function},
                 {"arguments", std::move(arguments)},
                 {"returnByValue", true},
                 {"awaitPromise", true}};
  return UnpackResult(
      context.session.SendUntil("Runtime.callFunctionOn", std::move(params), deadline), true);
}

void ReleaseActionObjects(const FrameContext& context) {
  context.session.Post("Runtime.releaseObjectGroup", {{"objectGroup", kActionObjectGroup}});
}

}  // namespace velvane::daemon
