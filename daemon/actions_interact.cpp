/*
 * Runs the interaction commands by joining request parameters to the frame-aware element helpers.
 * Each action reads its required parameters first, so a missing one is refused before the tab is
 * touched. It then asks the tab's frame stack for the current frame context and runs the element
 * operation under separate selection, action and navigation timeouts. The resulting status becomes
 * null data or a refusal. load-url sends file: URLs through the container check and its own
 * navigation, and get-source serializes an entered frame's document rather than the top page.
 */
#include "daemon/actions_interact.h"

#include "cdp/json_util.h"
#include "daemon/element_actions.h"
#include "daemon/file_urls.h"
#include "daemon/frame_context.h"

namespace velvane::daemon {
namespace {

using cdp::Json;
using std::chrono::seconds;

// The action timeout falls back to the 5 s selection default, not the 30 s default; only
// navigation reads "timeout". Example: {"timeout":"60"} gives selection 5 s, action 5 s,
// navigation 60 s.
ActionTimeouts Timeouts(const Params& params) {
  ActionTimeouts timeouts;
  timeouts.selection = TimeoutParam(params, "selection-timeout", kDefaultSelectionTimeout);
  timeouts.action = TimeoutParam(params, "action-timeout", kDefaultSelectionTimeout);
  timeouts.navigation = TimeoutParam(params, "timeout", kDefaultTimeout);
  return timeouts;
}

// A tab with no frame stack yet is refused; otherwise Current waits up to `wait` for the current
// frame's context.
Result<FrameContext> Here(ActionEnv& env, seconds wait) {
  FrameStack* frames = env.tab.frames();
  if (frames == nullptr) return Fail("the tab is not ready");
  return frames->Current(wait);
}

// The document as get-source gives it for the top: doctype, then the root.
constexpr const char* kSourceFunction = R"js(function() {
  const d = document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '';
  return d + (document.documentElement ? document.documentElement.outerHTML : '');
})js";

bool IsFileUrl(const std::string& url) {
  // OR-ing 0x20 lowercases ASCII letters, so "FILE:" and "File:" match as well as "file:"; the
  // colon must be exact and at least five characters are needed.
  return url.size() >= 5 && (url[0] | 0x20) == 'f' && (url[1] | 0x20) == 'i' &&
         (url[2] | 0x20) == 'l' && (url[3] | 0x20) == 'e' && url[4] == ':';
}

// A file: URL is loaded once it names a container file; the tab's Fetch
// interception then serves it (and everything it loads) from the container.
Result<Json> LoadContainerFile(ActionEnv& env, const std::string& url) {
  // The container check comes before any browser call, so a refused URL never starts a navigation.
  if (auto inside = CheckFileUrl(url, env.container); !inside) {
    return std::unexpected(inside.error());
  }
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  // Navigation and the load wait share one deadline, so the whole load is held to one timeout, not
  // two.
  auto deadline = Clock::now() + timeout;
  cdp::Session session = env.tab.session();
  auto timedOut = [&] {
    // Loading is stopped without waiting for a reply, so the refused page does not keep loading.
    session.Post("Page.stopLoading");
    return Fail(TimedOut(timeout, "waiting for the page to load"));
  };
  auto navigated = session.SendUntil("Page.navigate", {{"url", url}}, deadline);
  if (!navigated) {
    if (cdp::IsTimeout(navigated.error())) return timedOut();
    return std::unexpected(navigated.error());
  }
  // A non-empty errorText means the browser refused the navigation; that text becomes the reply.
  if (std::string reason = cdp::StringAt(*navigated, "errorText"); !reason.empty()) {
    return Fail(std::move(reason));
  }
  // The crash mark is cleared only after the browser accepted the navigation, which revives a
  // crashed page.
  env.tab.ClearCrashed();
  std::string loaderId = cdp::StringAt(*navigated, "loaderId");
  // Without a loader ID there is no load to wait for, so the action succeeds at once.
  if (loaderId.empty()) return Json();
  auto loaded = env.tab.WaitForLoad(loaderId, deadline);
  if (!loaded) {
    if (cdp::IsTimeout(loaded.error())) return timedOut();
    return std::unexpected(loaded.error());
  }
  return Json();
}

Result<Json> Done(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return Json();
}

}  // namespace

Result<Json> LoadUrlAction(ActionEnv& env) {
  auto url = RequiredParam(env.params, "url");
  if (!url) return std::unexpected(url.error());
  // Other URLs keep the plain load-url behaviour.
  if (IsFileUrl(*url)) return LoadContainerFile(env, *url);
  return LoadUrl(env);
}

Result<Json> GetSourceAction(ActionEnv& env) {
  FrameStack* frames = env.tab.frames();
  // At the top level the plain get-source answers; only an entered frame runs kSourceFunction.
  if (frames == nullptr || frames->Depth() == 0) return GetSource(env);
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  auto context = frames->Current(timeout);
  if (!context) return std::unexpected(context.error());
  auto source =
      CallInContext(*context, kSourceFunction, Json::array(), true, Clock::now() + timeout);
  if (!source) {
    if (cdp::IsTimeout(source.error())) {
      return Fail(TimedOut(timeout, "waiting for the page source"));
    }
    return std::unexpected(source.error());
  }
  return *source;
}

Result<Json> ClickElementAction(ActionEnv& env) {
  auto selector = RequiredParam(env.params, "selector");
  if (!selector) return std::unexpected(selector.error());
  ActionTimeouts timeouts = Timeouts(env.params);
  auto context = Here(env, timeouts.selection);
  if (!context) return std::unexpected(context.error());
  return Done(ClickElement(*context, *selector, timeouts));
}

Result<Json> FillFormAction(ActionEnv& env) {
  auto selector = RequiredParam(env.params, "selector");
  if (!selector) return std::unexpected(selector.error());
  auto value = RequiredParam(env.params, "value");
  if (!value) return std::unexpected(value.error());
  ActionTimeouts timeouts = Timeouts(env.params);
  auto context = Here(env, timeouts.selection);
  if (!context) return std::unexpected(context.error());
  return Done(FillElement(*context, *selector, *value, timeouts));
}

Result<Json> SubmitFormAction(ActionEnv& env) {
  auto selector = RequiredParam(env.params, "selector");
  if (!selector) return std::unexpected(selector.error());
  ActionTimeouts timeouts = Timeouts(env.params);
  auto context = Here(env, timeouts.selection);
  if (!context) return std::unexpected(context.error());
  auto submitted = SubmitForm(*context, *selector, timeouts);
  if (!submitted) return std::unexpected(submitted.error());
  // Only a submit that navigated clears the crash mark, as a navigation revives the page.
  if (submitted->navigated) env.tab.ClearCrashed();
  return Json();
}

Result<Json> UploadFileAction(ActionEnv& env) {
  auto selector = RequiredParam(env.params, "selector");
  if (!selector) return std::unexpected(selector.error());
  auto file = RequiredParam(env.params, "file");
  if (!file) return std::unexpected(file.error());
  // The browser reads the file itself, so it gets the host path that the
  // container resolved (inside the root, symbolic links included).
  auto hostPath = env.container.HostPath(*file);
  // A file the container cannot resolve is refused before any wait on the page.
  if (!hostPath) return Fail("file not found in container: " + *file);
  ActionTimeouts timeouts = Timeouts(env.params);
  auto context = Here(env, timeouts.selection);
  if (!context) return std::unexpected(context.error());
  return Done(SetInputFiles(*context, *selector, *hostPath, timeouts));
}

Result<Json> SwitchIframeAction(ActionEnv& env) {
  auto selector = RequiredParam(env.params, "selector");
  if (!selector) return std::unexpected(selector.error());
  FrameStack* frames = env.tab.frames();
  if (frames == nullptr) return Fail("the tab is not ready");
  // Entering a frame uses only the selection timeout.
  seconds wait = TimeoutParam(env.params, "selection-timeout", kDefaultSelectionTimeout);
  return Done(frames->Enter(*selector, wait));
}

Result<Json> SwitchMainAction(ActionEnv& env) {
  FrameStack* frames = env.tab.frames();
  if (frames == nullptr) return Fail("the tab is not ready");
  // Leaving to the main document needs no browser call and never fails.
  frames->Exit();
  return Json();
}

}  // namespace velvane::daemon
