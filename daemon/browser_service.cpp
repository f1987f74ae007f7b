#include "daemon/browser_service.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cdp/browser_process.h"
#include "cdp/json_util.h"
#include "common/log.h"
#include "daemon/actions.h"
#include "daemon/actions_interact.h"
#include "daemon/downloads.h"
#include "daemon/file_urls.h"
#include "daemon/tab.h"

namespace velvane::daemon {
namespace {

using cdp::Json;
using cdp::StringAt;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kDebianChromium = "/usr/lib/chromium/chromium";
constexpr seconds kSetupTimeout{30};
// A browser with a profile to keep gets longer to save it than a throwaway.
constexpr milliseconds kCloseGraceTemporary{2000};
constexpr milliseconds kCloseGraceKept{5000};
constexpr milliseconds kActivateTimeout{5000};

using TabAction = Result<Json> (*)(ActionEnv&);

const std::map<std::string, TabAction, std::less<>>& TabActions() {
  static const std::map<std::string, TabAction, std::less<>> actions = {
      {"load-url", &LoadUrlAction},
      {"get-source", &GetSourceAction},
      {"get-element", &GetElement},
      {"eval-js", &EvalJs},
      {"screenshot", &TakeScreenshot},
      {"console-logs", &ConsoleLogs},
      {"console-command", &ConsoleCommand},
      {"click-element", &ClickElementAction},
      {"fill-form", &FillFormAction},
      {"submit-form", &SubmitFormAction},
      {"upload-file", &UploadFileAction},
      {"switch-iframe", &SwitchIframeAction},
      {"switch-main", &SwitchMainAction},
  };
  return actions;
}

// What a crashed page can still do: be navigated (which revives it), be
// closed, and show what it logged before it died.
bool WorksOnCrashedPage(std::string_view action) {
  return action == "load-url" || action == "close-tab" || action == "console-logs";
}

// Replies carry one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool IsExecutable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Runs posted tasks one after another on a thread of its own: work that
// event handlers start but must not wait for.
class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::move_only_function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }

  // Runs what is queued, then ends the thread. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::thread thread_;
};

// One launched browser and the browser-level events the service follows.
struct BrowserInstance {
  uint64_t generation = 0;
  std::unique_ptr<cdp::BrowserProcess> process;
  std::vector<cdp::Subscription> subscriptions;
  milliseconds closeGrace{kCloseGraceTemporary};
  std::shared_ptr<FileUrlGuard> fileUrls;
  std::unique_ptr<Downloads> downloads;

  ~BrowserInstance() {
    subscriptions.clear();
    downloads.reset();
    if (process) process->Close(closeGrace);
  }
  cdp::Session root() const { return process->root(); }
};

class BrowserService final : public CommandService {
 public:
  BrowserService(BrowserOptions options, const Container& container)
      : options_(std::move(options)), container_(container) {
    if (options_.browserPath.empty()) options_.browserPath = FindBrowser();
    // Started at once, off the caller's thread: the daemon answers while the
    // browser comes up, and commands wait for it.
    initialLaunch_ = std::thread([this] {
      if (auto browser = EnsureBrowser(); !browser) Log(browser.error().message());
    });
  }

  ~BrowserService() override { Shutdown(); }

  CommandResult Execute(const std::string& action, const Params& params) override {
    try {
      auto result = Run(action, params);
      if (!result) return {false, nullptr, OneLine(result.error().message())};
      return {true, std::move(*result), ""};
    } catch (const std::exception& e) {
      // Nothing below is meant to throw; if it does, the daemon still answers.
      return {false, nullptr, OneLine(std::string("internal error: ") + e.what())};
    }
  }

  Json Status() override {
    std::lock_guard lock(mu_);
    Json tabs = Json::object();
    for (const auto& [id, tab] : tabs_) tabs[id] = tab->url();
    return {{"tabs", std::move(tabs)}, {"current_tab", current_}, {"tab_history", history_}};
  }

  void Shutdown() override {
    if (initialLaunch_.joinable() && initialLaunch_.get_id() != std::this_thread::get_id()) {
      initialLaunch_.join();
    }
    // Waits for a launch in progress, and keeps any other from starting.
    std::lock_guard launch(launchMu_);
    std::shared_ptr<BrowserInstance> browser;
    std::shared_ptr<BrowserInstance> dead;
    std::vector<std::shared_ptr<Tab>> tabs;
    {
      std::lock_guard lock(mu_);
      if (shutDown_) return;
      shutDown_ = true;
      browser = std::move(browser_);
      dead = std::move(dead_);
      tabs = ForgetAllLocked();
    }
    for (auto& tab : tabs) tab->MarkGone("the browser service is shut down");
    // Closed now, whoever else still holds the instance: nothing may outlive
    // Shutdown.
    if (browser) browser->process->Close(browser->closeGrace);
    browser.reset();
    dead.reset();
    worker_.Stop();
  }

 private:
  Result<Json> Run(const std::string& action, const Params& params) {
    const auto& actions = TabActions();
    auto known = actions.find(action);
    if (known == actions.end() && action != "open-tab" && action != "close-tab") {
      return Fail("unknown action: " + action);
    }
    auto browser = EnsureBrowser();
    if (!browser) return std::unexpected(browser.error());
    if (action == "open-tab") return OpenTab(*browser, params);

    auto tab = ResolveTab(params);
    if (!tab) return std::unexpected(tab.error());
    TabTurn turn = (*tab)->TakeTurn();
    turn.Wait();
    if (auto failure = (*tab)->Failure()) {
      if (*failure != kPageCrashed || !WorksOnCrashedPage(action)) return Fail(*failure);
    }
    BringToFront(**tab, **browser);
    Result<Json> result;
    if (action == "close-tab") {
      result = CloseTab(**browser, **tab, params);
    } else {
      ActionEnv env{**tab, params, container_};
      result = known->second(env);
    }
    if (!result && cdp::IsDetached(result.error()))
      return Fail("tab " + (*tab)->id() + " was closed");
    return result;
  }

  // The running browser, launching one when there is none (the first
  // command after a crash or a failed launch gets a new one).
  Result<std::shared_ptr<BrowserInstance>> EnsureBrowser() {
    std::unique_lock launch(launchMu_);
    std::shared_ptr<BrowserInstance> dead;
    std::vector<std::shared_ptr<Tab>> lost;
    {
      std::lock_guard lock(mu_);
      if (shutDown_) return Fail("the browser service is shut down");
      if (browser_ && !browser_->process->connection()->closedReason()) return browser_;
      // Lost before its loss was handled: treat it as dead now.
      if (browser_) {
        dead_ = std::move(browser_);
        lost = ForgetAllLocked();
      }
      dead = std::move(dead_);
    }
    for (auto& tab : lost) tab->MarkGone("browser closed unexpectedly");
    // The lost browser is already reaped; this removes its profile.
    dead.reset();
    auto launched = Launch();
    if (!launched) return FailWrap("browser unavailable", launched.error());
    std::lock_guard lock(mu_);
    if (shutDown_) return Fail("the browser service is shut down");
    browser_ = *launched;
    return browser_;
  }

  Result<std::shared_ptr<BrowserInstance>> Launch() {
    cdp::BrowserConfig config;
    config.executable = options_.browserPath;
    config.windowWidth = options_.viewportWidth;
    config.windowHeight = options_.viewportHeight;
    config.headful = options_.headful;
    config.userDataDir = options_.userDataDir;
    auto process = cdp::BrowserProcess::Launch(config);
    if (!process) return std::unexpected(process.error());

    auto instance = std::make_shared<BrowserInstance>();
    instance->process = std::move(*process);
    instance->closeGrace = options_.userDataDir.empty() ? kCloseGraceTemporary : kCloseGraceKept;
    uint64_t generation = ++generations_;
    instance->generation = generation;
    cdp::Session root = instance->root();
    auto on = [&](const char* method, void (BrowserService::*handler)(uint64_t, const Json&)) {
      instance->subscriptions.push_back(
          root.On(method, [this, generation, handler](std::string_view, const Json& params) {
            (this->*handler)(generation, params);
          }));
    };
    on("Target.targetCreated", &BrowserService::OnTargetCreated);
    on("Target.targetInfoChanged", &BrowserService::OnTargetInfoChanged);
    on("Target.targetDestroyed", &BrowserService::OnTargetDestroyed);
    on("Target.targetCrashed", &BrowserService::OnTargetCrashed);
    instance->process->SetExitListener(
        [this, generation](const std::string& reason) { OnBrowserLost(generation, reason); });

    auto deadline = cdp::Clock::now() + kSetupTimeout;
    // Followed from here on: tabs that pages open themselves, URLs, crashes.
    auto discover = root.SendUntil("Target.setDiscoverTargets", {{"discover", true}}, deadline);
    if (!discover) return FailWrap("cannot follow the browser's targets", discover.error());
    instance->fileUrls = std::make_shared<FileUrlGuard>(container_);
    // Downloads are kept in the container only; when that cannot be set up
    // they stay off rather than land anywhere else.
    auto downloads = Downloads::Start(
        root, container_,
        [this, generation](const std::string& frameId, const std::string& level,
                           const std::string& message) {
          OnDownloadNote(generation, frameId, level, message);
        },
        deadline);
    if (downloads) {
      instance->downloads = std::move(*downloads);
    } else {
      Log("downloads are off: " + downloads.error().message());
      [[maybe_unused]] auto off =
          root.SendUntil("Browser.setDownloadBehavior", {{"behavior", "deny"}}, deadline);
    }
    if (!options_.headful) CloseStartupPages(root, deadline);
    return instance;
  }

  // The window the browser opens at start-up is nobody's tab. A headful
  // browser keeps it, as closing its last window could end it.
  static void CloseStartupPages(const cdp::Session& root, cdp::Clock::time_point deadline) {
    auto targets = root.SendUntil("Target.getTargets", Json::object(), deadline);
    if (!targets) return;
    const Json* infos = cdp::MemberAt(*targets, "targetInfos");
    if (infos == nullptr || !infos->is_array()) return;
    for (const Json& info : *infos) {
      if (StringAt(info, "type") != "page") continue;
      root.Post("Target.closeTarget", {{"targetId", StringAt(info, "targetId")}});
    }
  }

  TabSettings Settings(const BrowserInstance& browser) const {
    return TabSettings{options_.viewportWidth, options_.viewportHeight, options_.dialogs,
                       browser.fileUrls};
  }

  // On the reader thread: the tab whose frame started the download hears of
  // it, else the current tab.
  void OnDownloadNote(uint64_t generation, const std::string& frameId, const std::string& level,
                      const std::string& message) {
    std::shared_ptr<Tab> owner;
    {
      std::lock_guard lock(mu_);
      if (!IsCurrentBrowserLocked(generation)) return;
      for (const auto& [id, tab] : tabs_) {
        if (tab->frames() && tab->frames()->HasFrame(frameId)) owner = tab;
      }
      if (!owner && !current_.empty()) owner = tabs_.at(current_);
    }
    if (owner) owner->AddNote(level, message);
  }

  std::string NextTabIdLocked() { return "t" + std::to_string(nextTab_++); }

  Result<Json> OpenTab(const std::shared_ptr<BrowserInstance>& browser, const Params& params) {
    seconds timeout = TimeoutParam(params, "timeout", kDefaultTimeout);
    auto deadline = cdp::Clock::now() + timeout;
    cdp::Session root = browser->root();
    // A window of its own: tabs sharing a window are hidden behind the
    // active one, where pages do not render.
    auto created = root.SendUntil("Target.createTarget",
                                  {{"url", "about:blank"}, {"newWindow", true}}, deadline);
    if (!created) {
      if (cdp::IsTimeout(created.error())) {
        return Fail(TimedOut(timeout, "waiting for the tab to open"));
      }
      return FailWrap("cannot open a tab", created.error());
    }
    std::string targetId = StringAt(*created, "targetId");
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = NextTabIdLocked();
    }
    auto tab = std::make_shared<Tab>(id, targetId, Settings(*browser));
    if (auto attached = tab->Attach(root, deadline); !attached) {
      root.Post("Target.closeTarget", {{"targetId", targetId}});
      if (cdp::IsTimeout(attached.error())) {
        return Fail(TimedOut(timeout, "waiting for the tab to open"));
      }
      return std::unexpected(attached.error());
    }
    std::lock_guard lock(mu_);
    if (browser_ != browser) return Fail("browser closed unexpectedly");
    tabs_[id] = tab;
    tabByTarget_[targetId] = id;
    current_ = id;
    history_.push_back(id);
    frontTab_[tab->windowId()] = id;
    return id;
  }

  Result<Json> CloseTab(BrowserInstance& browser, Tab& tab, const Params& params) {
    seconds timeout = TimeoutParam(params, "timeout", kDefaultTimeout);
    auto closed = browser.root().SendUntil("Target.closeTarget", {{"targetId", tab.targetId()}},
                                           cdp::Clock::now() + timeout);
    // A target that is already gone is as closed as it gets.
    if (!closed && !closed.error().message().starts_with("No target with given id")) {
      if (cdp::IsTimeout(closed.error())) {
        return Fail(TimedOut(timeout, "waiting for the tab to close"));
      }
      return std::unexpected(closed.error());
    }
    Forget(tab.id());
    return Json();
  }

  Result<std::shared_ptr<Tab>> ResolveTab(const Params& params) {
    std::lock_guard lock(mu_);
    auto named = params.find("tab");
    if (named != params.end() && !named->second.empty()) {
      auto it = tabs_.find(named->second);
      if (it == tabs_.end()) return Fail("no such tab: " + named->second);
      return it->second;
    }
    if (current_.empty()) return Fail("no tab is open");
    return tabs_.at(current_);
  }

  // A tab sharing its window with others (a page opened it) is hidden
  // unless it is the window's active tab; hidden pages do not render.
  void BringToFront(Tab& tab, BrowserInstance& browser) {
    int64_t window = tab.windowId();
    if (window == 0) return;
    {
      std::lock_guard lock(mu_);
      auto front = frontTab_.find(window);
      if (front != frontTab_.end() && front->second == tab.id()) return;
      bool shared = false;
      for (const auto& [id, other] : tabs_) {
        if (id != tab.id() && other->windowId() == window) shared = true;
      }
      if (!shared) return;
    }
    auto activated = browser.root().Send("Target.activateTarget", {{"targetId", tab.targetId()}},
                                         kActivateTimeout);
    if (!activated) return;
    std::lock_guard lock(mu_);
    frontTab_[window] = tab.id();
  }

  // Removes a closed tab; the last tab of the history becomes current when
  // it was.
  void Forget(const std::string& id) {
    std::shared_ptr<Tab> tab;
    {
      std::lock_guard lock(mu_);
      auto it = tabs_.find(id);
      if (it == tabs_.end()) return;
      tab = it->second;
      tabs_.erase(it);
      tabByTarget_.erase(tab->targetId());
      std::erase(history_, id);
      if (current_ == id) current_ = history_.empty() ? "" : history_.back();
      std::erase_if(frontTab_, [&](const auto& entry) { return entry.second == id; });
    }
    tab->MarkGone("no such tab: " + id);
  }

  std::vector<std::shared_ptr<Tab>> ForgetAllLocked() {
    std::vector<std::shared_ptr<Tab>> tabs;
    for (auto& [id, tab] : tabs_) tabs.push_back(tab);
    tabs_.clear();
    tabByTarget_.clear();
    history_.clear();
    current_.clear();
    frontTab_.clear();
    return tabs;
  }

  bool IsCurrentBrowserLocked(uint64_t generation) const {
    return browser_ && browser_->generation == generation;
  }

  // Tabs that our pages open (window.open, target=_blank) become tabs of
  // ours, with the next ID, at once; attaching to them happens on the
  // worker, and commands on them wait their turn behind it.
  void OnTargetCreated(uint64_t generation, const Json& params) {
    const Json* info = cdp::MemberAt(params, "targetInfo");
    if (info == nullptr || StringAt(*info, "type") != "page") return;
    std::string targetId = StringAt(*info, "targetId");
    std::string opener = StringAt(*info, "openerId");
    std::shared_ptr<Tab> tab;
    // The session, not the instance: the instance must never be dropped on
    // this (the reader) thread.
    cdp::Session root;
    {
      std::lock_guard lock(mu_);
      if (!IsCurrentBrowserLocked(generation) || shutDown_ || opener.empty()) return;
      if (!tabByTarget_.contains(opener) || tabByTarget_.contains(targetId)) return;
      std::string id = NextTabIdLocked();
      tab = std::make_shared<Tab>(id, targetId, Settings(*browser_));
      std::string url = StringAt(*info, "url");
      tab->SetUrl(url.empty() ? "about:blank" : url);
      tabs_[id] = tab;
      tabByTarget_[targetId] = id;
      history_.push_back(id);
      root = browser_->root();
    }
    auto turn = std::make_shared<TabTurn>(tab->TakeTurn());
    worker_.Post([this, tab, root, turn] {
      turn->Wait();
      auto attached = tab->Attach(root, cdp::Clock::now() + kSetupTimeout);
      if (!attached) {
        Log("cannot take over tab " + tab->id() + ": " + attached.error().message());
        Forget(tab->id());
        return;
      }
      std::lock_guard lock(mu_);
      // The new tab is the active one of its window now.
      if (tabs_.contains(tab->id())) frontTab_[tab->windowId()] = tab->id();
    });
  }

  void OnTargetInfoChanged(uint64_t generation, const Json& params) {
    const Json* info = cdp::MemberAt(params, "targetInfo");
    if (info == nullptr || StringAt(*info, "type") != "page") return;
    std::lock_guard lock(mu_);
    if (!IsCurrentBrowserLocked(generation)) return;
    auto id = tabByTarget_.find(StringAt(*info, "targetId"));
    if (id == tabByTarget_.end()) return;
    tabs_.at(id->second)->SetUrl(StringAt(*info, "url"));
  }

  // A page that closed itself (window.close()) is closed as close-tab would.
  void OnTargetDestroyed(uint64_t generation, const Json& params) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (!IsCurrentBrowserLocked(generation)) return;
      auto found = tabByTarget_.find(StringAt(params, "targetId"));
      if (found == tabByTarget_.end()) return;
      id = found->second;
    }
    Forget(id);
  }

  void OnTargetCrashed(uint64_t generation, const Json& params) {
    std::shared_ptr<Tab> tab;
    {
      std::lock_guard lock(mu_);
      if (!IsCurrentBrowserLocked(generation)) return;
      auto found = tabByTarget_.find(StringAt(params, "targetId"));
      if (found == tabByTarget_.end()) return;
      tab = tabs_.at(found->second);
    }
    tab->MarkCrashed();
  }

  // On the reader thread of the lost browser: every tab is forgotten and
  // every command still waiting on one fails now; the next command starts a
  // new browser.
  void OnBrowserLost(uint64_t generation, const std::string& reason) {
    std::vector<std::shared_ptr<Tab>> tabs;
    {
      std::lock_guard lock(mu_);
      if (!IsCurrentBrowserLocked(generation)) return;
      dead_ = std::move(browser_);
      tabs = ForgetAllLocked();
    }
    Log(reason + "; the next command starts a new browser");
    for (auto& tab : tabs) tab->MarkGone(reason);
  }

  BrowserOptions options_;
  const Container& container_;

  // Held while a browser is being launched; Status never takes it.
  std::mutex launchMu_;
  uint64_t generations_ = 0;  // guarded by launchMu_

  mutable std::mutex mu_;                     // taken before any tab's own lock, never after
  std::shared_ptr<BrowserInstance> browser_;  // guarded by mu_; null when none runs
  std::shared_ptr<BrowserInstance> dead_;     // guarded by mu_; lost, to be cleaned up
  std::map<std::string, std::shared_ptr<Tab>> tabs_;  // guarded by mu_; by tab ID
  std::map<std::string, std::string> tabByTarget_;    // guarded by mu_
  std::string current_;                               // guarded by mu_
  std::vector<std::string> history_;                  // guarded by mu_
  std::map<int64_t, std::string> frontTab_;           // guarded by mu_; window -> tab ID
  uint64_t nextTab_ = 1;                              // guarded by mu_
  bool shutDown_ = false;                             // guarded by mu_

  Worker worker_;
  std::thread initialLaunch_;
};

}  // namespace

std::unique_ptr<CommandService> NewBrowserService(const BrowserOptions& options,
                                                  const Container& container) {
  return std::make_unique<BrowserService>(options, container);
}

std::string FindBrowser() {
  if (const char* fromEnv = std::getenv("VELVANE_BROWSER"); fromEnv && *fromEnv) return fromEnv;
  if (IsExecutable(kDebianChromium)) return kDebianChromium;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view dirs(path);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutable(candidate)) return candidate;
    }
  }
  return "";
}

}  // namespace velvane::daemon
