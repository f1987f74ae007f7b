// One browser tab: its page target and session, the order of its commands,
// what its page reports (loads, crashes, console, dialogs) and whether it is
// still there.
//
// Concurrency: all methods are safe from any thread. The page's events are
// handled on the connection's reader thread and only update state under the
// tab's own lock (taken after the service's lock, never before it). Commands
// on a tab run one at a time, in arrival order: each takes a Turn first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cdp/session.h"
#include "common/error.h"
#include "daemon/browser_service.h"
#include "daemon/console_log.h"
#include "daemon/file_urls.h"
#include "daemon/frame_context.h"

namespace velvane::daemon {

using Clock = cdp::Clock;

// Where a command's scripts run: a session and, for a frame that shares its
// page's process, that frame's execution context (nullopt: the main world
// of the session's top frame).
struct PageContext {
  cdp::Session session;
  std::optional<int64_t> executionContextId;
};

// The failure of a tab whose renderer died, until it is navigated again.
inline constexpr std::string_view kPageCrashed = "page crashed";

struct TabSettings {
  int viewportWidth = 1280;
  int viewportHeight = 800;
  DialogPolicy dialogs = DialogPolicy::kAccept;
  // Confines the tab's file: requests to the container (shared per browser).
  std::shared_ptr<FileUrlGuard> fileUrls;
};

// A first-come, first-served turn at a tab. Taking one never blocks; Wait
// blocks until every earlier turn has ended. A turn ends when destroyed
// (waiting for its place first if it never waited, so the line never stalls).
class TabTurn;

class Tab {
 public:
  Tab(std::string id, std::string targetId, TabSettings settings);
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  // Attaches to the page target through `root`, subscribes to its events,
  // enables the domains once (enabling again would replay the console) and
  // sets the exact viewport.
  Status Attach(const cdp::Session& root, Clock::time_point deadline);

  const std::string& id() const { return id_; }
  const std::string& targetId() const { return targetId_; }
  cdp::Session session() const;
  // The context commands act in: the entered iframe's, else the top
  // document's. An entered frame whose document does not appear in time
  // gives a context that no longer exists, so the command fails rather than
  // act on the wrong document.
  PageContext Context() const;
  // The tab's iframe stack; null until attached.
  FrameStack* frames() const {
    std::lock_guard lock(mu_);
    return frames_.get();
  }
  // Adds a console entry of the daemon's own (downloads, dialogs).
  void AddNote(std::string level, std::string message) {
    Note(std::move(level), std::move(message));
  }

  TabTurn TakeTurn();

  std::string url() const;
  void SetUrl(std::string url);
  // The browser window holding the page (0 when unknown).
  int64_t windowId() const;

  // Why commands on this tab fail now: the reason it went away, or
  // "page crashed"; nullopt while it is usable.
  std::optional<std::string> Failure() const;
  bool crashed() const;
  // The page renders again (after a successful navigation).
  void ClearCrashed();
  // The renderer died: pending calls and waits fail at once.
  void MarkCrashed();
  // The tab is closed or its browser is gone: pending calls and waits fail
  // at once with `reason`, and so does every later command.
  void MarkGone(const std::string& reason);

  // Waits until the main frame fired its load event for the navigation
  // `loaderId`, the tab fails, or `deadline` passes (an error saying so).
  Status WaitForLoad(const std::string& loaderId, Clock::time_point deadline);

  ConsoleLog& console() { return console_; }

 private:
  friend class TabTurn;
  void OnPageEvent(std::string_view method, const cdp::Json& params);
  void OnLifecycle(const cdp::Json& params);
  void OnFrameNavigated(const cdp::Json& params);
  void OnDialog(const cdp::Json& params);
  // Console, dialogs and file: interception for an out-of-process iframe.
  void FollowFrameSession(const cdp::Session& frameSession);
  void Note(std::string level, std::string message);

  // The command line.
  uint64_t NextTicket();
  void WaitForTicket(uint64_t ticket);
  void EndTicket();

  const std::string id_;
  const std::string targetId_;
  const TabSettings settings_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  cdp::Session session_;                   // guarded by mu_
  std::string url_ = "about:blank";        // guarded by mu_
  int64_t windowId_ = 0;                   // guarded by mu_
  bool crashed_ = false;                   // guarded by mu_
  std::optional<std::string> gone_;        // guarded by mu_
  std::deque<std::string> loadedLoaders_;  // guarded by mu_; the latest few
  // Main-frame documents as they commit, oldest first; guarded by mu_.
  std::deque<std::string> committedLoaders_;

  std::mutex lineMu_;
  std::condition_variable lineChanged_;
  uint64_t nextTicket_ = 0;  // guarded by lineMu_
  uint64_t serving_ = 0;     // guarded by lineMu_

  ConsoleLog console_;
  std::unique_ptr<FrameStack> frames_;  // guarded by mu_; set once by Attach
  std::mutex frameSubsMu_;
  std::vector<cdp::Subscription> frameSubs_;  // guarded by frameSubsMu_
  // Last, so that it is dropped first: no handler runs on a half-destroyed tab.
  cdp::Subscription events_;
};

class TabTurn {
 public:
  TabTurn(TabTurn&& other) noexcept
      : tab_(std::exchange(other.tab_, nullptr)), ticket_(other.ticket_), waited_(other.waited_) {}
  TabTurn& operator=(TabTurn&&) = delete;
  TabTurn(const TabTurn&) = delete;
  ~TabTurn();
  void Wait();

 private:
  friend class Tab;
  TabTurn(Tab* tab, uint64_t ticket) : tab_(tab), ticket_(ticket) {}
  Tab* tab_;
  uint64_t ticket_;
  bool waited_ = false;
};

}  // namespace velvane::daemon
