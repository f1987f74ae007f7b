#include "daemon/actions.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "cdp/base64.h"
#include "cdp/connection.h"
#include "daemon/console_log.h"

namespace velvane::daemon {
namespace {

using cdp::Json;
using cdp::MemberAt;
using cdp::StringAt;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Objects a script returns live in this group until converted.
constexpr const char* kScriptObjects = "velvane-script";

// How long the page gets to show it is idle before a timed-out script is
// taken for a runaway and terminated.
constexpr milliseconds kIdleProbe{300};

// Page-side waits end by themselves; the protocol call gets this much more,
// so that the page's own answer (not a dropped call) normally decides.
constexpr milliseconds kPageWaitGrace{2000};

// Resolves with the outerHTML of the first match, or null when `ms` pass
// first. A new match is noticed on DOM changes and, for state that changes
// no markup (:checked, :hover), by polling.
constexpr const char* kWaitForSelector = R"js((selector, ms) => new Promise((resolve, reject) => {
  const find = () => document.querySelector(selector);
  let first;
  try { first = find(); } catch (error) { reject(error); return; }
  if (first) { resolve(first.outerHTML); return; }
  let observer, poll, timer;
  const finish = (value) => {
    observer.disconnect(); clearInterval(poll); clearTimeout(timer); resolve(value);
  };
  const check = () => { const found = find(); if (found) finish(found.outerHTML); };
  observer = new MutationObserver(check);
  observer.observe(document, {childList: true, subtree: true, attributes: true, characterData: true});
  poll = setInterval(check, 100);
  timer = setTimeout(() => finish(null), ms);
}))js";

milliseconds Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

// Errors that mean the document went away under a call, not that it failed.
bool IsDocumentChange(const Error& error) {
  const std::string& m = error.root().message();
  return m.starts_with("Execution context was destroyed") ||
         m.starts_with("Inspected target navigated or closed") ||
         m.starts_with("Cannot find context with specified id");
}

bool IsIllegalReturn(const Json& details) {
  const Json* exception = MemberAt(details, "exception");
  return exception &&
         StringAt(*exception, "description").starts_with("SyntaxError: Illegal return statement");
}

bool IsFileUrl(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= ' ') url.remove_prefix(1);
  auto startsWithNoCase = [](std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithNoCase(url, "view-source:")) url.remove_prefix(12);
  return startsWithNoCase(url, "file:");
}

// A script that has not finished by its deadline is either waiting (a
// promise that never settles, which costs nothing) or looping. Only a page
// too busy to answer a trivial evaluation is terminated: terminating an idle
// page would instead kill whatever script it runs next.
void StopRunawayScript(const PageContext& context) {
  Json probe = {{"expression", "0"}};
  if (context.executionContextId) probe["contextId"] = *context.executionContextId;
  auto answered = context.session.Send("Runtime.evaluate", std::move(probe), kIdleProbe);
  if (!answered && cdp::IsTimeout(answered.error())) {
    context.session.Post("Runtime.terminateExecution");
  }
}

// The JSON value of a JavaScript object, or nullopt when JSON cannot hold it
// (cycles, symbols).
std::optional<Json> ObjectByValue(const PageContext& context, const std::string& objectId,
                                  Clock::time_point deadline) {
  auto reply = context.session.SendUntil("Runtime.callFunctionOn",
                                         {{"objectId", objectId},
                                          {"functionDeclaration", "function () { return this; }"},
                                          {"returnByValue", true}},
                                         deadline);
  if (!reply || MemberAt(*reply, "exceptionDetails")) return std::nullopt;
  const Json* result = MemberAt(*reply, "result");
  const Json* value = result ? MemberAt(*result, "value") : nullptr;
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Plain objects and arrays travel as JSON; DOM nodes, functions, dates,
// maps, errors and the like as their description.
bool TravelsAsJson(const Json& remote) {
  std::string subtype = StringAt(remote, "subtype");
  return StringAt(remote, "type") == "object" &&
         (subtype.empty() || subtype == "array" || subtype == "proxy");
}

Json ConvertResult(const PageContext& context, const Json& remote, ResultForm form,
                   Clock::time_point deadline) {
  std::string type = StringAt(remote, "type");
  bool text = form == ResultForm::kConsoleText;
  if (type == "undefined") return text ? Json("undefined") : Json();
  if (std::string special = StringAt(remote, "unserializableValue"); !special.empty()) {
    return special;
  }
  const Json* value = MemberAt(remote, "value");
  if (type == "string") return value ? *value : Json("");
  if (type == "number" || type == "boolean") {
    if (value == nullptr) return StringAt(remote, "description");
    return text ? Json(cdp::DumpJson(*value)) : *value;
  }
  if (type == "object" && StringAt(remote, "subtype") == "null")
    return text ? Json("null") : Json();
  if (TravelsAsJson(remote)) {
    if (auto byValue = ObjectByValue(context, StringAt(remote, "objectId"), deadline)) {
      return text ? Json(cdp::DumpJson(*byValue)) : *byValue;
    }
  }
  return StringAt(remote, "description");
}

bool MadeObjects(const Json& reply) {
  const Json* result = MemberAt(reply, "result");
  if (result && !StringAt(*result, "objectId").empty()) return true;
  const Json* details = MemberAt(reply, "exceptionDetails");
  const Json* exception = details ? MemberAt(*details, "exception") : nullptr;
  return exception && !StringAt(*exception, "objectId").empty();
}

// Runtime.evaluate in `context` (its frame, when one is entered).
Result<Json> Evaluate(const PageContext& context, Json params, Clock::time_point deadline) {
  if (context.executionContextId) params["contextId"] = *context.executionContextId;
  return context.session.SendUntil("Runtime.evaluate", std::move(params), deadline);
}

}  // namespace

Result<std::string> RequiredParam(const Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return Fail("missing parameter: " + std::string(key));
  return it->second;
}

seconds TimeoutParam(const Params& params, std::string_view key, seconds fallback) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return fallback;
  const std::string& text = it->second;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range && !text.empty() && text.front() != '-') {
    return kMaxTimeout;
  }
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return value > kMaxTimeout.count() ? kMaxTimeout : seconds(value);
}

bool FlagParam(const Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it != params.end() && it->second == "true";
}

Error TimedOut(seconds timeout, std::string_view what) {
  return Error("timed out after " + std::to_string(timeout.count()) + " s " + std::string(what));
}

Result<Json> LoadUrl(ActionEnv& env) {
  auto url = RequiredParam(env.params, "url");
  if (!url) return std::unexpected(url.error());
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  auto deadline = Clock::now() + timeout;
  // file: URLs would reach the host's files; they are for container files
  // only, which this daemon does not serve to the browser yet.
  if (IsFileUrl(*url)) return Fail("file URLs are not supported: " + *url);

  cdp::Session session = env.tab.session();
  auto timedOut = [&] {
    // A navigation still under way is abandoned, not left to load later.
    session.Post("Page.stopLoading");
    return Fail(TimedOut(timeout, "waiting for the page to load"));
  };
  auto navigated = session.SendUntil("Page.navigate", {{"url", *url}}, deadline);
  if (!navigated) {
    if (cdp::IsTimeout(navigated.error())) return timedOut();
    if (navigated.error().message().starts_with("Cannot navigate to invalid URL")) {
      return Fail("invalid URL: " + *url);
    }
    return std::unexpected(navigated.error());
  }
  // The browser's own reason, such as net::ERR_CONNECTION_REFUSED; the error
  // page it shows then fires load events of its own, which are ignored.
  if (std::string reason = StringAt(*navigated, "errorText"); !reason.empty()) {
    return Fail(std::move(reason));
  }
  // The navigation committed: a page that had crashed renders again.
  env.tab.ClearCrashed();
  std::string loaderId = StringAt(*navigated, "loaderId");
  // No loader: a same-document (fragment) navigation, complete already.
  if (loaderId.empty()) return Json();
  auto loaded = env.tab.WaitForLoad(loaderId, deadline);
  if (!loaded) {
    if (cdp::IsTimeout(loaded.error())) return timedOut();
    return std::unexpected(loaded.error());
  }
  return Json();
}

Result<Json> GetSource(ActionEnv& env) {
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  auto deadline = Clock::now() + timeout;
  cdp::Session session = env.tab.session();
  for (int attempt = 0;; ++attempt) {
    auto document = session.SendUntil("DOM.getDocument", {{"depth", 0}}, deadline);
    if (!document) {
      if (cdp::IsTimeout(document.error())) {
        return Fail(TimedOut(timeout, "waiting for the page source"));
      }
      return std::unexpected(document.error());
    }
    const Json* root = MemberAt(*document, "root");
    auto nodeId = root ? cdp::IntegerAt(*root, "nodeId") : std::nullopt;
    if (!nodeId) return Fail("the page has no document");
    auto html = session.SendUntil("DOM.getOuterHTML", {{"nodeId", *nodeId}}, deadline);
    if (html) return StringAt(*html, "outerHTML");
    if (cdp::IsTimeout(html.error())) return Fail(TimedOut(timeout, "waiting for the page source"));
    // The document was replaced between the two calls; ask again.
    bool replaced = html.error().message().starts_with("Could not find node");
    if (!replaced || attempt >= 3) return std::unexpected(html.error());
  }
}

Result<Json> GetElement(ActionEnv& env) {
  auto selector = RequiredParam(env.params, "selector");
  if (!selector) return std::unexpected(selector.error());
  seconds timeout = TimeoutParam(env.params, "selection-timeout", kDefaultSelectionTimeout);
  auto deadline = Clock::now() + timeout;
  PageContext context = env.tab.Context();
  auto timedOut = [&] { return Fail(TimedOut(timeout, "waiting for " + *selector)); };
  for (;;) {
    std::string expression = std::string("(") + kWaitForSelector + ")(" + cdp::DumpJson(*selector) +
                             ", " + std::to_string(Remaining(deadline).count()) + ")";
    auto reply = Evaluate(
        context, {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
        deadline + kPageWaitGrace);
    if (!reply) {
      if (cdp::IsTimeout(reply.error())) return timedOut();
      // A navigation ended the wait; the new document is searched as well.
      if (IsDocumentChange(reply.error()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      return std::unexpected(reply.error());
    }
    if (const Json* details = MemberAt(*reply, "exceptionDetails")) {
      const Json* exception = MemberAt(*details, "exception");
      if (exception && StringAt(*exception, "description").find("is not a valid selector") !=
                           std::string::npos) {
        return Fail("invalid selector: " + *selector);
      }
      return Fail(ExceptionMessage(*details, false));
    }
    const Json* result = MemberAt(*reply, "result");
    const Json* value = result ? MemberAt(*result, "value") : nullptr;
    if (value == nullptr || !value->is_string()) return timedOut();
    return *value;
  }
}

Result<Json> RunScript(const PageContext& context, const std::string& code, bool commandLineApi,
                       ResultForm form, seconds timeout) {
  auto deadline = Clock::now() + timeout;
  // As the console evaluates a line: statements allowed, top-level await,
  // the completion value returned, and run as if the user had acted (so
  // that window.open and the like are not blocked).
  Json params = {{"expression", code},   {"objectGroup", kScriptObjects},
                 {"awaitPromise", true}, {"replMode", true},
                 {"userGesture", true},  {"includeCommandLineAPI", commandLineApi}};
  // Primitive results create no objects: then there is nothing to free.
  bool madeObjects = false;
  auto evaluate = [&] {
    auto reply = Evaluate(context, params, deadline);
    madeObjects = madeObjects || !reply || MadeObjects(*reply);
    return reply;
  };
  auto reply = evaluate();
  if (reply && MemberAt(*reply, "exceptionDetails") &&
      IsIllegalReturn(*MemberAt(*reply, "exceptionDetails"))) {
    // Nothing ran (the script did not parse); as a function body, its
    // top-level return is legal and await still works.
    params["expression"] = "(async function () {\n" + code + "\n})()";
    reply = evaluate();
  }
  // A line whose value is a promise shows that promise in the console; here
  // its outcome is what the caller asked for.
  if (reply && !MemberAt(*reply, "exceptionDetails")) {
    const Json* remote = MemberAt(*reply, "result");
    if (remote && StringAt(*remote, "subtype") == "promise") {
      reply = context.session.SendUntil(
          "Runtime.awaitPromise",
          {{"promiseObjectId", StringAt(*remote, "objectId")}, {"returnByValue", false}}, deadline);
    }
  }
  auto release = [&] {
    if (!madeObjects) return;
    context.session.Post("Runtime.releaseObjectGroup", {{"objectGroup", kScriptObjects}});
  };
  if (!reply) {
    if (cdp::IsTimeout(reply.error())) {
      StopRunawayScript(context);
      release();
      return Fail(TimedOut(timeout, "waiting for the script to finish"));
    }
    return std::unexpected(reply.error());
  }
  if (const Json* details = MemberAt(*reply, "exceptionDetails")) {
    release();
    return Fail(ExceptionMessage(*details, false));
  }
  static const Json kUndefined = {{"type", "undefined"}};
  const Json* remote = MemberAt(*reply, "result");
  Json converted = ConvertResult(context, remote ? *remote : kUndefined, form, deadline);
  release();
  return converted;
}

Result<Json> EvalJs(ActionEnv& env) {
  auto code = RequiredParam(env.params, "code");
  if (!code) return std::unexpected(code.error());
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  return RunScript(env.tab.Context(), *code, false, ResultForm::kJsonData, timeout);
}

Result<Json> ConsoleCommand(ActionEnv& env) {
  auto command = RequiredParam(env.params, "command");
  if (!command) return std::unexpected(command.error());
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  return RunScript(env.tab.Context(), *command, true, ResultForm::kConsoleText, timeout);
}

Result<Json> TakeScreenshot(ActionEnv& env) {
  auto output = RequiredParam(env.params, "output");
  if (!output) return std::unexpected(output.error());
  if (output->empty()) return Fail("missing parameter: output");
  bool fullPage = FlagParam(env.params, "full-page");
  seconds timeout = TimeoutParam(env.params, "timeout", kDefaultTimeout);
  auto deadline = Clock::now() + timeout;
  auto timedOut = [&] { return Fail(TimedOut(timeout, "waiting for the screenshot")); };
  // Always the top-level page: frames appear in its capture, and frame
  // sessions cannot capture at all.
  cdp::Session session = env.tab.session();
  Json params = {{"format", "png"}};
  if (fullPage) {
    auto metrics = session.SendUntil("Page.getLayoutMetrics", Json::object(), deadline);
    if (!metrics) {
      if (cdp::IsTimeout(metrics.error())) return timedOut();
      return std::unexpected(metrics.error());
    }
    const Json* size = MemberAt(*metrics, "cssContentSize");
    if (size == nullptr) size = MemberAt(*metrics, "contentSize");
    auto side = [&](const char* key) {
      double v = size ? cdp::NumberAt(*size, key).value_or(1) : 1;
      return std::isfinite(v) && v >= 1 ? std::ceil(v) : 1.0;
    };
    // The clip is in document coordinates: the whole page from its top,
    // however far it is scrolled.
    params["clip"] = {
        {"x", 0}, {"y", 0}, {"width", side("width")}, {"height", side("height")}, {"scale", 1}};
    params["captureBeyondViewport"] = true;
  }
  auto shot = session.SendUntil("Page.captureScreenshot", std::move(params), deadline);
  if (!shot) {
    if (cdp::IsTimeout(shot.error())) return timedOut();
    return std::unexpected(shot.error());
  }
  const Json* data = MemberAt(*shot, "data");
  if (data == nullptr || !data->is_string()) return Fail("no screenshot from the browser");
  auto png = cdp::DecodeBase64(data->get_ref<const std::string&>());
  if (!png) return FailWrap("unreadable screenshot from the browser", png.error());
  auto saved = env.container.WriteFile(*output, *png);
  if (!saved) return FailWrap("cannot save the screenshot", saved.error());
  return Json();
}

Result<Json> ConsoleLogs(ActionEnv& env) {
  return env.tab.console().Read(FlagParam(env.params, "clear"));
}

}  // namespace velvane::daemon
