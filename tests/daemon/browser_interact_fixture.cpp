/*
 * Provides the interaction-test fixtures: one Chromium driven over CDP and launched on first use,
 * a TestTab that creates and attaches to its own page target, a loopback PageServer and a polling
 * WaitFor. SharedBrowser attempts the launch once under the slot mutex and keeps either the
 * process or the error text, so every later call returns the same pointer, or nullptr with
 * LaunchError giving the reason. TestTab creates and attaches its target through the root session,
 * then configures the flattened page session; session_ is assigned only after every step succeeds,
 * which is what ok() reports. A global environment closes the browser after the last test.
 */
#include "tests/daemon/browser_interact_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "cdp/json_util.h"

namespace velvane::daemon::testing {
namespace {

using cdp::Json;

// `tried` makes the launch one-shot: after a failure, later calls do not relaunch and `error`
// keeps the reason. All fields are read and written under `mu`.
struct BrowserSlot {
  std::mutex mu;
  bool tried = false;
  std::unique_ptr<cdp::BrowserProcess> browser;
  std::string error;
};

// A function-local static is built on first call, and C++ makes that initialisation thread-safe.
BrowserSlot& Slot() {
  static BrowserSlot slot;
  return slot;
}

class BrowserEnvironment : public ::testing::Environment {
 public:
  // Closes the browser explicitly, then drops it; `tried` stays true, so SharedBrowser returns
  // nullptr from then on.
  void TearDown() override {
    BrowserSlot& slot = Slot();
    std::lock_guard lock(slot.mu);
    if (slot.browser) slot.browser->Close();
    slot.browser.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const kBrowserEnvironment =
    ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);

}  // namespace

// Every caller gets the same process, or nullptr for as long as the one launch attempt has failed.
cdp::BrowserProcess* SharedBrowser() {
  BrowserSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  if (!slot.tried) {
    slot.tried = true;
    cdp::BrowserConfig config;
    config.executable = "/usr/lib/chromium/chromium";
    auto launched = cdp::BrowserProcess::Launch(config);
    if (launched) {
      slot.browser = std::move(*launched);
    } else {
      slot.error = launched.error().message();
    }
  }
  return slot.browser.get();
}

std::string LaunchError() {
  BrowserSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.error;
}

// Each early return leaves session_ empty, so ok() is false. targetId_ is set as soon as the
// target exists, so the destructor still closes it when a later step fails. flatten lets the new
// Session address the target by sessionId over the browser's one connection. The viewport is fixed
// at 1280×800 at scale 1.
TestTab::TestTab() {
  cdp::BrowserProcess* browser = SharedBrowser();
  if (!browser) return;
  cdp::Session root = browser->root();
  auto created = root.Send("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
  if (!created) return;
  targetId_ = cdp::StringAt(*created, "targetId");
  auto attached = root.Send("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}});
  if (!attached) return;
  cdp::Session session(browser->connection(), cdp::StringAt(*attached, "sessionId"));
  if (!session.Send("Page.enable")) return;
  if (!session.Send("Page.setLifecycleEventsEnabled", {{"enabled", true}})) return;
  if (!session.Send(
          "Emulation.setDeviceMetricsOverride",
          {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}))
    return;
  session_ = session;
}

// An empty targetId_ means no target was created. The close reply is ignored.
TestTab::~TestTab() {
  if (targetId_.empty()) return;
  cdp::BrowserProcess* browser = SharedBrowser();
  if (browser) (void)browser->root().Send("Target.closeTarget", {{"targetId", targetId_}});
}

// Builds the root session afresh on each call; an empty Session when no browser is running.
cdp::Session TestTab::root() const {
  cdp::BrowserProcess* browser = SharedBrowser();
  return browser ? browser->root() : cdp::Session();
}

// The load listener is subscribed before Page.navigate is sent, so a load event arriving before
// the reply is still seen. Its state is captured as shared pointers, so the handler never touches
// locals of this frame. The subscription ends when `sub` goes out of scope on return.
Status TestTab::Navigate(const std::string& url, std::chrono::milliseconds timeout) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto loaded = std::make_shared<bool>(false);
  cdp::Subscription sub = session_.On("Page.loadEventFired", [state, loaded](auto, const Json&) {
    std::lock_guard lock(state->first);
    *loaded = true;
    state->second.notify_all();
  });
  auto reply = session_.Send("Page.navigate", {{"url", url}}, timeout);
  if (!reply) return std::unexpected(reply.error());
  std::string errorText = cdp::StringAt(*reply, "errorText");
  // A non-empty errorText means the browser refused or failed the navigation, and that text
  // becomes the error.
  if (!errorText.empty()) return Fail(errorText);
  // CDP omits loaderId for a same-document navigation, which fires no load event, so there is
  // nothing to wait for.
  if (cdp::StringAt(*reply, "loaderId").empty()) return {};
  std::unique_lock lock(state->first);
  // The same timeout is used again here, so the call can take up to about twice `timeout` in all.
  if (!state->second.wait_for(lock, timeout, [&] { return *loaded; }))
    return Fail("no load event for " + url);
  return {};
}

// returnByValue makes the result plain JSON, and awaitPromise resolves a promise before replying.
// A thrown exception becomes a failure carrying the dumped details. A result without `value`, e.g.
// undefined, gives a null Json.
Result<Json> TestTab::Eval(const std::string& expression) {
  auto reply =
      session_.Send("Runtime.evaluate",
                    {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!reply) return std::unexpected(reply.error());
  if (const Json* details = cdp::MemberAt(*reply, "exceptionDetails")) {
    return Fail("exception: " + cdp::DumpJson(*details));
  }
  const Json* result = cdp::MemberAt(*reply, "result");
  if (!result) return Json();
  const Json* value = cdp::MemberAt(*result, "value");
  return value ? *value : Json();
}

// Unlike Site, this server is already listening when the constructor returns; routes can be added
// afterwards. hostName_ only shapes Origin and Url, and the socket is always on 127.0.0.1.
PageServer::PageServer(std::string hostName) : hostName_(std::move(hostName)) {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

// Stops the server, then joins the listen thread.
PageServer::~PageServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Every request gets the same copy of `html`, with a UTF-8 HTML content type by default.
void PageServer::Page(const std::string& path, std::string html, std::string contentType) {
  server_.Get(path, [html = std::move(html), contentType = std::move(contentType)](
                        const httplib::Request&, httplib::Response& res) {
    res.set_content(html, contentType.c_str());
  });
}

// The handler is registered for both GET and POST, so form posts reach the same code; the POST
// wrapper keeps its own copy of the handler.
void PageServer::Handle(const std::string& path,
                        std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  server_.Get(path, handler);
  server_.Post(
      path, [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res); });
}

std::string PageServer::Origin() const {
  return "http://" + hostName_ + ":" + std::to_string(port_);
}

std::string PageServer::Url(const std::string& path) const { return Origin() + path; }

// Checks once more after the deadline, so a condition that became true during the last sleep still
// counts; a zero timeout gives exactly one check.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace velvane::daemon::testing
