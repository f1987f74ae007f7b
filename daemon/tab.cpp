/*
 * Attaches to one page target over a flattened session and turns the page's events, which arrive
 * on the reader thread, into state kept under mu_: loaded and committed loader ids, the crash and
 * gone marks, and console entries. WaitForLoad sleeps on changed_, which every one of those
 * updates signals. MarkCrashed and MarkGone also fail the session's pending calls, so blocked
 * commands return at once. Commands on the tab are put in order by a ticket line under lineMu_:
 * TakeTurn hands out tickets, TabTurn::Wait blocks until serving_ reaches its ticket, and ending a
 * turn advances serving_. Out-of-process iframes get their own subscriptions through
 * FollowFrameSession.
 */
#include "daemon/tab.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cdp/json_util.h"
#include "daemon/dialogs.h"

namespace velvane::daemon {
namespace {

using cdp::Json;
using cdp::StringAt;

// Loads older than this many navigations are no longer waited for.
constexpr size_t kRememberedLoads = 16;

// Wall-clock milliseconds since the epoch; stamps console entries whose event carries no
// timestamp, and the daemon's own notes.
double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Sends all `calls` at once and waits for every reply: one round trip
// instead of one per call. The first failure wins.
Status SendAll(const cdp::Session& session, std::vector<std::pair<std::string, Json>> calls,
               Clock::time_point deadline) {
  // Owned through shared_ptr so that every reply callback keeps it alive, whichever of them or
  // this function finishes last.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
    std::optional<Error> error;
  };
  auto state = std::make_shared<State>();
  // Counts the replies still outstanding; with no calls it starts at zero and the wait below
  // returns at once.
  state->left = calls.size();
  for (auto& [method, params] : calls) {
    // Each call gets whatever is left of the one shared deadline, so later posts get shorter
    // timeouts.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The method name is copied into the callback, which needs it to label an error.
    session.Post(method, std::move(params), timeout, [state, method = method](Result<Json> reply) {
      std::lock_guard lock(state->mu);
      // Only the first failure is kept, prefixed with its method; later replies, failed or not,
      // still count down.
      if (!reply && !state->error) state->error = Error::Wrap(method, reply.error());
      if (--state->left == 0) state->cv.notify_all();
    });
  }
  // Every Post completes by its deadline, so this wait ends.
  std::unique_lock lock(state->mu);
  // The predicate also covers replies that all arrived before this thread began waiting.
  state->cv.wait(lock, [&] { return state->left == 0; });
  if (state->error) return std::unexpected(*state->error);
  return {};
}

}  // namespace

// Only stores the names and settings; the tab has no session or frame stack until Attach.
Tab::Tab(std::string id, std::string targetId, TabSettings settings)
    : id_(std::move(id)), targetId_(std::move(targetId)), settings_(settings) {}

// The page-event subscription goes first, so no handler runs while the rest is torn down.
Tab::~Tab() {
  events_.Reset();
  std::unique_ptr<FrameStack> frames;
  {
    std::lock_guard lock(mu_);
    // Moved out under mu_ and destroyed after the lock is released, so frames() returns null from
    // here on and mu_ is not held while the stack is torn down.
    frames.swap(frames_);
  }
  frames.reset();
  // The frame sessions' subscriptions are moved out the same way and are dropped when this local
  // vector leaves scope, outside frameSubsMu_.
  std::vector<cdp::Subscription> frameSubs;
  {
    std::lock_guard lock(frameSubsMu_);
    frameSubs.swap(frameSubs_);
  }
}

// Without a frame stack (not attached yet) scripts run in the main world of the top session;
// otherwise the stack's current frame gives both the session and the context id, Current waiting
// up to five seconds for it.
PageContext Tab::Context() const {
  FrameStack* stack = frames();
  if (!stack) return PageContext{session(), std::nullopt};
  auto current = stack->Current(std::chrono::seconds(5));
  // Context ids start at 1: 0 names none, and the browser says so.
  if (!current) return PageContext{session(), 0};
  return PageContext{current->session, current->executionContextId};
}

// The empty method name subscribes to every event of the frame session; only console and log
// events are passed on to the tab.
void Tab::FollowFrameSession(const cdp::Session& frameSession) {
  std::vector<cdp::Subscription> subs;
  subs.push_back(frameSession.On("", [this](std::string_view method, const Json& params) {
    // Only what the frame says; its lifecycle and crashes are not the tab's.
    if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown" ||
        method == "Log.entryAdded") {
      OnPageEvent(method, params);
    }
  }));
  // Dialogs in the frame are answered by the tab's policy, and their notes go to this tab's
  // console.
  subs.push_back(AnswerDialogs(
      frameSession,
      settings_.dialogs == DialogPolicy::kAccept ? DialogAnswer::kAccept : DialogAnswer::kDismiss,
      [this](const std::string& level, const std::string& message) { Note(level, message); }));
  if (settings_.fileUrls) subs.push_back(settings_.fileUrls->Guard(frameSession));
  // Posted without waiting; the log entries it enables arrive through the catch-all handler above.
  frameSession.Post("Log.enable");
  // The subscriptions are built first and appended under the lock in one step, so frameSubsMu_ is
  // held only for the moves.
  std::lock_guard lock(frameSubsMu_);
  for (auto& sub : subs) frameSubs_.push_back(std::move(sub));
}

// Steps in order: attach, store the session, subscribe, build the frame stack, install the file:
// guard, enable the domains in one batch, start following iframes, then look up the window. Any
// failure before the window lookup ends Attach with an error.
Status Tab::Attach(const cdp::Session& root, Clock::time_point deadline) {
  auto attached = root.SendUntil("Target.attachToTarget",
                                 {{"targetId", targetId_}, {"flatten", true}}, deadline);
  if (!attached) return FailWrap("cannot attach to the tab", attached.error());
  // The attach reply's sessionId names a session on the same connection as root.
  cdp::Session session(root.connection(), StringAt(*attached, "sessionId"));
  {
    std::lock_guard lock(mu_);
    session_ = session;
  }
  // Subscribed before the domains are enabled: enabling reports the page's
  // contexts and its earlier console messages once, right away.
  events_ = session.On(
      "", [this](std::string_view method, const Json& params) { OnPageEvent(method, params); });
  // Before Runtime.enable, which reports the frames' contexts once; and
  // before the page loads anything, for the file: interception.
  auto frames = std::make_unique<FrameStack>(
      session, [this](const cdp::Session& frameSession) { FollowFrameSession(frameSession); });
  // A raw pointer is kept to call Start once ownership has moved into frames_; the destructor is
  // the only place that releases frames_.
  FrameStack* stack = frames.get();
  {
    std::lock_guard lock(mu_);
    frames_ = std::move(frames);
  }
  if (settings_.fileUrls) {
    std::lock_guard lock(frameSubsMu_);
    // The top session's file: guard is installed before Page.enable is sent.
    frameSubs_.push_back(settings_.fileUrls->Guard(session));
  }
  // The five calls go out together; the viewport is fixed at the configured size with a scale
  // factor of 1 and no mobile emulation.
  auto enabled = SendAll(session,
                         {
                             {"Page.enable", Json::object()},
                             {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
                             {"Runtime.enable", Json::object()},
                             {"Log.enable", Json::object()},
                             {"Emulation.setDeviceMetricsOverride",
                              {{"width", settings_.viewportWidth},
                               {"height", settings_.viewportHeight},
                               {"deviceScaleFactor", 1},
                               {"mobile", false}}},
                         },
                         deadline);
  if (!enabled) return FailWrap("cannot set up the tab", enabled.error());
  // Out-of-process iframes attach to this session (flattened).
  if (auto followed = stack->Start(deadline); !followed) {
    return FailWrap("cannot set up the tab", followed.error());
  }
  // A failed window lookup does not fail Attach: windowId_ stays 0, as it does when the reply
  // lacks windowId.
  auto window = root.SendUntil("Browser.getWindowForTarget", {{"targetId", targetId_}}, deadline);
  if (window) {
    std::lock_guard lock(mu_);
    windowId_ = cdp::IntegerAt(*window, "windowId").value_or(0);
  }
  return {};
}

cdp::Session Tab::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Never blocks: the turn is only a ticket until Wait or the destructor waits for it.
TabTurn Tab::TakeTurn() { return TabTurn(this, NextTicket()); }

// Tickets count up from 0, as serving_ does, so the first turn taken is served at once.
uint64_t Tab::NextTicket() {
  std::lock_guard lock(lineMu_);
  return nextTicket_++;
}

void Tab::WaitForTicket(uint64_t ticket) {
  std::unique_lock lock(lineMu_);
  // Blocks until every earlier ticket has ended, that is until serving_ equals this one.
  lineChanged_.wait(lock, [&] { return serving_ == ticket; });
}

void Tab::EndTicket() {
  std::lock_guard lock(lineMu_);
  ++serving_;
  // notify_all because each waiter waits for a different ticket; only the one equal to serving_
  // proceeds.
  lineChanged_.notify_all();
}

// A moved-from turn has a null tab and does nothing. A turn that never waited waits first: with
// serving_ at 3 and ticket 4 dropped unwaited, bumping now would make serving_ 4 while ticket 3
// still runs, and ticket 3's end would then skip ticket 5.
TabTurn::~TabTurn() {
  if (tab_ == nullptr) return;
  if (!waited_) tab_->WaitForTicket(ticket_);
  tab_->EndTicket();
}

void TabTurn::Wait() {
  // Waiting twice is a no-op, so the destructor never waits again.
  if (waited_ || tab_ == nullptr) return;
  tab_->WaitForTicket(ticket_);
  waited_ = true;
}

std::string Tab::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

void Tab::SetUrl(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

int64_t Tab::windowId() const {
  std::lock_guard lock(mu_);
  return windowId_;
}

std::optional<std::string> Tab::Failure() const {
  std::lock_guard lock(mu_);
  // The reason a tab went away wins over a crash.
  if (gone_) return gone_;
  if (crashed_) return std::string(kPageCrashed);
  return std::nullopt;
}

bool Tab::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

void Tab::ClearCrashed() {
  std::lock_guard lock(mu_);
  crashed_ = false;
}

// Only the first crash acts; the notify under mu_ wakes WaitForLoad, and the session is failed
// after the lock is released, using the copy taken under it.
void Tab::MarkCrashed() {
  cdp::Session session;
  {
    std::lock_guard lock(mu_);
    if (crashed_) return;
    crashed_ = true;
    session = session_;
    changed_.notify_all();
  }
  // A crashed page never answers what was sent to it.
  if (session) session.connection()->FailSession(session.id(), std::string(kPageCrashed));
}

// The first reason is kept and later calls return at once; like MarkCrashed, it wakes waiters and
// fails the session outside mu_.
void Tab::MarkGone(const std::string& reason) {
  cdp::Session session;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    gone_ = reason;
    session = session_;
    changed_.notify_all();
  }
  if (session) session.connection()->FailSession(session.id(), reason);
}

// The wait ends when loaderId loaded, or when a document committed after it loaded. Example:
// committed [A, B], loaded [B], waiting for A: A has no load, but B follows A and did load, so the
// wait ends. An id found in neither deque keeps waiting; each deque holds only the 16 newest ids.
Status Tab::WaitForLoad(const std::string& loaderId, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto loaded = [&](const std::string& loader) {
    return std::find(loadedLoaders_.begin(), loadedLoaders_.end(), loader) != loadedLoaders_.end();
  };
  // A document that replaced ours before it finished loading (a script
  // redirect, say) never fires our load; its own load ends the wait.
  auto loadedSince = [&] {
    if (loaded(loaderId)) return true;
    auto mine = std::find(committedLoaders_.begin(), committedLoaders_.end(), loaderId);
    if (mine == committedLoaders_.end()) return false;
    return std::any_of(std::next(mine), committedLoaders_.end(), loaded);
  };
  bool done =
      changed_.wait_until(lock, deadline, [&] { return gone_ || crashed_ || loadedSince(); });
  // The tab's failure is checked before the load, so a tab that went away reports that even if its
  // load also arrived.
  if (gone_) return Fail(*gone_);
  if (crashed_) return Fail(std::string(kPageCrashed));
  if (!done) return Fail(std::string(cdp::kTimedOutMessage));
  return {};
}

// Runs on the connection's reader thread; methods not listed here are ignored.
void Tab::OnPageEvent(std::string_view method, const Json& params) {
  if (method == "Page.lifecycleEvent") {
    OnLifecycle(params);
  } else if (method == "Page.frameNavigated") {
    OnFrameNavigated(params);
  } else if (method == "Runtime.consoleAPICalled") {
    std::string type = StringAt(params, "type");
    // Stands in for an absent args array, so ConsoleApiMessage always gets an array.
    static const Json kNoArgs = Json::array();
    const Json* args = cdp::MemberAt(params, "args");
    std::string message = ConsoleApiMessage(type, args ? *args : kNoArgs);
    // endGroup closes a console group and adds no entry of its own.
    if (type == "endGroup") return;
    console_.Add({cdp::NumberAt(params, "timestamp").value_or(NowMs()), ConsoleApiLevel(type),
                  std::move(message)});
  } else if (method == "Runtime.exceptionThrown") {
    const Json* details = cdp::MemberAt(params, "exceptionDetails");
    // An exception without details is still logged as an error entry.
    console_.Add({cdp::NumberAt(params, "timestamp").value_or(NowMs()), "error",
                  details ? ExceptionMessage(*details, true) : "Uncaught exception"});
  } else if (method == "Log.entryAdded") {
    const Json* entry = cdp::MemberAt(params, "entry");
    // A log event without an entry adds nothing.
    if (entry == nullptr) return;
    std::string text = StringAt(*entry, "text");
    // The console shows the failing resource beside "Failed to load resource".
    if (std::string url = StringAt(*entry, "url");
        !url.empty() && text.find(url) == std::string::npos) {
      // The url is appended only when it is non-empty and not already in the text.
      text += " (" + url + ")";
    }
    console_.Add({cdp::NumberAt(*entry, "timestamp").value_or(NowMs()),
                  LogEntryLevel(StringAt(*entry, "level")), std::move(text)});
  } else if (method == "Page.javascriptDialogOpening") {
    OnDialog(params);
  } else if (method == "Inspector.targetCrashed") {
    MarkCrashed();
  }
}

void Tab::OnLifecycle(const Json& params) {
  // Frames of the page emit lifecycle events too; only the main frame's
  // load (its frame id is the target id) ends a navigation.
  if (StringAt(params, "name") != "load" || StringAt(params, "frameId") != targetId_) return;
  std::lock_guard lock(mu_);
  // A load fired after the deque is full pushes out its oldest id.
  loadedLoaders_.push_back(StringAt(params, "loaderId"));
  if (loadedLoaders_.size() > kRememberedLoads) loadedLoaders_.pop_front();
  changed_.notify_all();
}

void Tab::OnFrameNavigated(const Json& params) {
  const Json* frame = cdp::MemberAt(params, "frame");
  // Only the main frame's commits count, its frame id being the target id; iframe navigations are
  // ignored.
  if (frame == nullptr || StringAt(*frame, "id") != targetId_) return;
  std::lock_guard lock(mu_);
  committedLoaders_.push_back(StringAt(*frame, "loaderId"));
  if (committedLoaders_.size() > kRememberedLoads) committedLoaders_.pop_front();
  changed_.notify_all();
}

void Tab::OnDialog(const Json& params) {
  bool accept = settings_.dialogs == DialogPolicy::kAccept;
  std::string type = StringAt(params, "type");
  Json answer = {{"accept", accept}};
  // An accepted prompt is answered with its default text; a dismissed dialog sends only accept
  // false.
  if (accept && type == "prompt") answer["promptText"] = StringAt(params, "defaultPrompt");
  // Posted, not awaited: this runs on the reader thread, which must deliver
  // the reply. An open dialog blocks the page until answered.
  session().Post("Page.handleJavaScriptDialog", std::move(answer));
  Note("info", DialogNote(type, StringAt(params, "message"), accept));
}

void Tab::Note(std::string level, std::string message) {
  // Daemon notes are stamped with the current time, not a page timestamp.
  console_.Add({NowMs(), std::move(level), std::move(message)});
}

}  // namespace velvane::daemon
