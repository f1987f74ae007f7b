// Where a tab's commands run: the top document, a same-process iframe (its
// default execution context on the page session) or an out-of-process iframe
// (its own auto-attached session). A FrameStack follows one page target and
// keeps the tab's stack of entered iframes.
//
// Concurrency: a FrameStack is safe to use from any thread. It is fed by
// DevTools events on the connection's reader thread; Current, Enter and Exit
// block and must not be called from an event handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/session.h"
#include "common/error.h"

namespace velvane::daemon {

struct FrameContext {
  cdp::Session session;
  // The frame's default context; nullopt means the session's main world.
  std::optional<int64_t> executionContextId;
  std::string frameId;
};

// Called on the reader thread for every iframe session that attaches, before
// the frame is let run, so that callers can subscribe to its events and turn
// on what they need there (Fetch interception, dialogs, console). Must not
// block: use Session::Post.
using SessionSetup = std::function<void(const cdp::Session& session)>;

class FrameStack {
 public:
  // Follows `page`. Create it before Runtime.enable is sent on `page`, so
  // that the contexts the browser reports then are seen here.
  FrameStack(cdp::Session page, SessionSetup setup);
  ~FrameStack();
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  // Learns the main frame and turns on auto-attach (flattened, frames held
  // until set up) for out-of-process iframes.
  Status Start(cdp::Clock::time_point deadline);

  // The context the tab's commands act in now. When an entered frame has no
  // document yet it is waited for, up to `timeout`; when it is gone the tab
  // is back at its top document.
  Result<FrameContext> Current(std::chrono::seconds timeout = std::chrono::seconds(5));
  // The top document, whatever is entered.
  FrameContext Top() const;

  // Enters the frame of the first element matching `selector` in the current
  // context ("element is not an iframe: X" when it is something else).
  Status Enter(const std::string& selector, std::chrono::seconds selectionTimeout);
  // Back to the top document.
  void Exit();
  size_t Depth() const;

  // Whether `sessionId` is the page's session or one of its iframe sessions,
  // and whether `frameId` is one of its frames (for telling which tab an
  // event belongs to).
  bool HasSession(const std::string& sessionId) const;
  bool HasFrame(const std::string& frameId) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The stable name of the objects an action creates; released when it ends.
inline constexpr const char* kActionObjectGroup = "velvane-action";

// Evaluates `function` (JavaScript source of a function) called with `args`
// (a JSON array, passed as literals, never as code) in `context`. By value:
// the JSON result; otherwise the RemoteObject.
Result<cdp::Json> CallInContext(const FrameContext& context, const std::string& function,
                                const cdp::Json& args, bool byValue,
                                cdp::Clock::time_point deadline);
// Calls `function` with `this` bound to the object `objectId`.
Result<cdp::Json> CallOnObject(const FrameContext& context, const std::string& objectId,
                               const std::string& function, const cdp::Json& args,
                               cdp::Clock::time_point deadline);
// The text of a reply's exceptionDetails, as the console would show it.
std::string ExceptionText(const cdp::Json& details);
// Drops the objects of kActionObjectGroup (without waiting).
void ReleaseActionObjects(const FrameContext& context);

}  // namespace velvane::daemon
