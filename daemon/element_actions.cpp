/*
 * Carries out element actions by running small page functions on a found element and sending real
 * input through the browser session. Each public action first polls WaitForElement until the
 * selector's first match meets an ElementNeed, wraps the object id in an ElementHandle that
 * releases the action's object group when it goes, and then runs its step under a fresh deadline
 * of timeouts.action. Clicking polls until nothing covers the element's content centre before
 * dispatching mouse events; filling picks a path from the element's classified kind; submitting
 * watches the frame's navigation through a NavigationWatch built before the form is submitted.
 */
#include "daemon/element_actions.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cdp/json_util.h"

namespace velvane::daemon {
namespace {

using cdp::Clock;
using cdp::Json;
using std::chrono::milliseconds;

// The gap between polls in WaitForElement and ClickElement; a 5 s wait makes about 50 attempts.
constexpr milliseconds kPollInterval{100};
// Slack for one browser round trip after a wait's own deadline, so that the
// last check can still answer.
constexpr milliseconds kCallSlack{2000};
// How long a submit that started nothing is watched for a navigation: the
// browser schedules a form's navigation after requestSubmit() returns.
constexpr milliseconds kNavigationGrace{500};

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Returns the element when it is ready, else a word for what it lacks.
constexpr const char* kProbeFunction = R"js(function(selector, need) {
  let el;
  try { el = document.querySelector(selector); } catch (e) { return 'invalid:' + e.message; }
  if (!el) return 'missing';
  if (need >= 1) {
    if (!el.isConnected || el.getClientRects().length === 0 ||
        getComputedStyle(el).visibility === 'hidden') return 'hidden';
  }
  if (need >= 2 && el.matches(':disabled')) return 'disabled';
  return el;
})js";

// "" when a click at the centre of the content box reaches the element,
// else a short description of what it would hit instead.
constexpr const char* kHitFunction = R"js(function() {
  const r = this.getBoundingClientRect();
  const cs = getComputedStyle(this);
  const px = (v) => parseFloat(v) || 0;
  const x = (r.left + px(cs.borderLeftWidth) + px(cs.paddingLeft) +
             r.right - px(cs.borderRightWidth) - px(cs.paddingRight)) / 2;
  const y = (r.top + px(cs.borderTopWidth) + px(cs.paddingTop) +
             r.bottom - px(cs.borderBottomWidth) - px(cs.paddingBottom)) / 2;
  const root = this.getRootNode();
  const hit = (root.elementFromPoint ? root : document).elementFromPoint(x, y);
  if (hit && (hit === this || this.contains(hit))) return '';
  if (!hit) return 'nothing (outside the viewport)';
  let d = hit.localName;
  if (hit.id) d += '#' + hit.id;
  else if (hit.classList.length) d += '.' + [...hit.classList].join('.');
  return d;
})js";

// Sorts the element into the kinds FillElement handles: checkbox and radio; select; editable for
// contenteditable; value for inputs whose value has a fixed format; text for other text-like
// inputs and textarea; other for buttons, hidden and file inputs and anything else. blocked is set
// for a disabled element or a read-only text or value field.
constexpr const char* kClassifyFunction = R"js(function() {
  const tag = this.localName;
  let kind = 'other';
  if (tag === 'input') {
    const t = (this.type || 'text').toLowerCase();
    if (t === 'checkbox' || t === 'radio') kind = t;
    else if (['button', 'submit', 'reset', 'image', 'hidden', 'file'].includes(t)) kind = 'other';
    else if (['date', 'time', 'datetime-local', 'month', 'week', 'color', 'range'].includes(t)) kind = 'value';
    else kind = 'text';
  } else if (tag === 'textarea') {
    kind = 'text';
  } else if (tag === 'select') {
    kind = 'select';
  } else if (this.isContentEditable) {
    kind = 'editable';
  }
  const readOnly = (kind === 'text' || kind === 'value') && this.readOnly;
  return {kind, blocked: this.matches(':disabled') || readOnly};
})js";

// Selects the whole content so that inserted text replaces it. An input or textarea must itself be
// the active element; any other element is selected as a DOM range, and only when the focus is on
// it, inside it or around it. false tells FillText the focus is elsewhere.
constexpr const char* kSelectAllFunction = R"js(function() {
  const active = this.getRootNode().activeElement;
  if (this.localName !== 'input' && this.localName !== 'textarea') {
    if (!active || !(active === this || active.contains(this) || this.contains(active))) return false;
    const range = document.createRange();
    range.selectNodeContents(this);
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    return true;
  }
  if (active !== this) return false;
  this.select();
  return true;
})js";

// Calls the value setter of HTMLInputElement.prototype directly, bypassing any setter defined on
// the element itself, then fires input and change. The result is whether the value stuck: a color
// input given "red" is sanitised by the browser to "#000000", so false comes back.
constexpr const char* kSetValueFunction = R"js(function(v) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(this, v);
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return this.value === v;
})js";

// An option is matched by value first and only then by label or trimmed text; in a multiple select
// every other option is deselected, and a missing or disabled option returns false without firing
// events.
constexpr const char* kSelectOptionFunction = R"js(function(v) {
  const options = [...this.options];
  const option = options.find((o) => o.value === v) ||
                 options.find((o) => o.label === v || o.text.trim() === v.trim());
  if (!option || option.disabled) return false;
  if (this.multiple) for (const o of options) o.selected = (o === option);
  else option.selected = true;
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})js";

// A real click for checkboxes and for checking radios, so the page's own
// handlers run; a radio cannot be unchecked by clicking it.
constexpr const char* kCheckFunction = R"js(function(want) {
  if (this.checked !== want) {
    if (want || this.type === 'checkbox') {
      this.click();
    } else {
      this.checked = false;
      this.dispatchEvent(new Event('input', {bubbles: true}));
      this.dispatchEvent(new Event('change', {bubbles: true}));
    }
  }
  return this.checked === want;
})js";

// The element counts as submitter only if it is a submit or image control of this same form, so
// its formNoValidate is honoured. Validity is checked here to report the first invalid field's
// message; requestSubmit still fires the submit event, so page handlers can cancel it.
constexpr const char* kSubmitFunction = R"js(function() {
  const form = this.localName === 'form' ? this : (this.form || this.closest('form'));
  if (!form) return {error: 'noform'};
  const isSubmitter = (this instanceof HTMLButtonElement || this instanceof HTMLInputElement) &&
                      (this.type === 'submit' || this.type === 'image') && this.form === form;
  const submitter = isSubmitter ? this : null;
  const validate = !form.noValidate && !(submitter && submitter.formNoValidate);
  if (validate && !form.checkValidity()) {
    const bad = [...form.elements].find((e) => e.willValidate && !e.checkValidity());
    return {error: 'invalid', message: bad ? bad.validationMessage : 'the form is invalid'};
  }
  if (submitter) form.requestSubmit(submitter); else form.requestSubmit();
  return {};
})js";

// Answers "not", "disabled" or "ok", which SetInputFiles turns into its errors.
constexpr const char* kFileInputFunction = R"js(function() {
  if (this.localName !== 'input' || this.type !== 'file') return 'not';
  return this.matches(':disabled') ? 'disabled' : 'ok';
})js";

constexpr const char* kBlurFunction = "function() { this.blur(); }";

// A session without a connection, or whose connection has a closed reason, can answer no further
// call, so the polling loops stop at once instead of retrying.
bool ConnectionClosed(const FrameContext& context) {
  const auto& connection = context.session.connection();
  return !connection || connection->closedReason().has_value();
}

// An element handle that releases the action's objects when it goes.
class ElementHandle {
 public:
  // Holds a reference to the context, so the handle must not outlive it.
  ElementHandle(const FrameContext& context, std::string objectId)
      : context_(context), objectId_(std::move(objectId)) {}
  // Releases the whole action object group of the context, not just this id, which is why actions
  // on one context must not overlap.
  ~ElementHandle() { ReleaseActionObjects(context_); }
  ElementHandle(const ElementHandle&) = delete;
  ElementHandle& operator=(const ElementHandle&) = delete;

  const std::string& id() const { return objectId_; }
  Result<Json> Call(const std::string& function, const Json& args,
                    Clock::time_point deadline) const {
    return CallOnObject(context_, objectId_, function, args, deadline);
  }
  // Adds this object's id to the params of a DOM method that takes one.
  Result<Json> Send(std::string_view method, Json params, Clock::time_point deadline) const {
    params["objectId"] = objectId_;
    return context_.session.SendUntil(method, std::move(params), deadline);
  }

 private:
  const FrameContext& context_;
  std::string objectId_;
};

Result<std::unique_ptr<ElementHandle>> Wait(const FrameContext& context,
                                            const std::string& selector, ElementNeed need,
                                            std::chrono::seconds timeout) {
  auto objectId = WaitForElement(context, selector, need, timeout);
  if (!objectId) return std::unexpected(objectId.error());
  return std::make_unique<ElementHandle>(context, *objectId);
}

struct Point {
  double x = 0;
  double y = 0;
};

// Scrolling first puts the element in the viewport, so the content quad is in coordinates the
// mouse events can use. The quad's four corners are averaged: 10,20 110,20 110,70 10,70 gives x 60
// and y 45.
Result<Point> ContentCentre(const ElementHandle& element, Clock::time_point deadline) {
  auto scrolled = element.Send("DOM.scrollIntoViewIfNeeded", Json::object(), deadline);
  if (!scrolled) return std::unexpected(scrolled.error());
  auto box = element.Send("DOM.getBoxModel", Json::object(), deadline);
  if (!box) return std::unexpected(box.error());
  const Json* model = cdp::MemberAt(*box, "model");
  const Json* quad = model ? cdp::MemberAt(*model, "content") : nullptr;
  if (!quad || !quad->is_array() || quad->size() != 8) return Fail("element has no box");
  Point centre;
  for (size_t i = 0; i < 8; ++i) {
    if (!(*quad)[i].is_number()) return Fail("element has no box");
    (i % 2 == 0 ? centre.x : centre.y) += (*quad)[i].get<double>() / 4;
  }
  return centre;
}

// Sends move, press and release in that order at one point; buttons is 1 while the left button is
// down and 0 after release, and the first failed event ends the sequence.
Status DispatchClick(const FrameContext& context, Point at, Clock::time_point deadline) {
  const Json base = {{"x", at.x}, {"y", at.y}};
  Json moved = base;
  moved["type"] = "mouseMoved";
  Json pressed = base;
  pressed.update({{"type", "mousePressed"}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  Json released = base;
  released.update(
      {{"type", "mouseReleased"}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
  for (Json* event : {&moved, &pressed, &released}) {
    auto sent = context.session.SendUntil("Input.dispatchMouseEvent", *event, deadline);
    if (!sent) return std::unexpected(sent.error());
  }
  return {};
}

// Clears a field whose content is all selected; 46 is the Windows virtual key code for Delete.
Status PressDelete(const FrameContext& context, Clock::time_point deadline) {
  Json key = {{"key", "Delete"}, {"code", "Delete"}, {"windowsVirtualKeyCode", 46}};
  Json down = key;
  down["type"] = "rawKeyDown";
  Json up = key;
  up["type"] = "keyUp";
  for (Json* event : {&down, &up}) {
    auto sent = context.session.SendUntil("Input.dispatchKeyEvent", *event, deadline);
    if (!sent) return std::unexpected(sent.error());
  }
  return {};
}

// Focus, select all, then the typed text replaces the selection; an empty value deletes the
// selection instead. A failed DOM.focus is reported as not editable.
Status FillText(const FrameContext& context, const ElementHandle& element,
                const std::string& selector, const std::string& value, Clock::time_point deadline) {
  if (!element.Send("DOM.focus", Json::object(), deadline)) {
    return Fail("element is not editable: " + selector);
  }
  // Typing with the focus elsewhere would type into whatever field had it.
  auto selected = element.Call(kSelectAllFunction, Json::array(), deadline);
  if (!selected) return std::unexpected(selected.error());
  if (*selected != true) return Fail("element did not take the focus: " + selector);
  if (value.empty()) {
    if (auto deleted = PressDelete(context, deadline); !deleted) return deleted;
  } else {
    auto typed = context.session.SendUntil("Input.insertText", {{"text", value}}, deadline);
    if (!typed) return std::unexpected(typed.error());
  }
  // Leaving the field is what makes the page see "change".
  auto left = element.Call(kBlurFunction, Json::array(), deadline);
  if (!left) return std::unexpected(left.error());
  return {};
}

// Follows one frame's navigation on its session: whether one started since
// construction, and whether it has finished loading.
class NavigationWatch {
 public:
  // Subscribes three events that mark a start and two that mark a finish; the handlers only set
  // flags under mu_ and wake any waiter.
  NavigationWatch(const cdp::Session& session, std::string frameId) : frameId_(std::move(frameId)) {
    auto started = [this](std::string_view, const Json& p) {
      if (!Ours(p)) return;
      std::lock_guard lock(mu_);
      started_ = true;
      cv_.notify_all();
    };
    auto finished = [this](std::string_view method, const Json& p) {
      if (!Ours(p)) return;
      // A lifecycle event counts only when it is "load"; frameStoppedLoading counts whatever it
      // carries.
      if (method == "Page.lifecycleEvent" && cdp::StringAt(p, "name") != "load") return;
      std::lock_guard lock(mu_);
      // A finish seen before any start is ignored, so a load already running when the watch began
      // does not count as the submit's navigation.
      if (started_) finished_ = true;
      cv_.notify_all();
    };
    subs_.push_back(session.On("Page.frameRequestedNavigation", started));
    subs_.push_back(session.On("Page.frameStartedNavigating", started));
    subs_.push_back(session.On("Page.frameStartedLoading", started));
    subs_.push_back(session.On("Page.lifecycleEvent", finished));
    subs_.push_back(session.On("Page.frameStoppedLoading", finished));
  }

  bool WaitStarted(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return started_; });
  }
  bool WaitFinished(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return finished_; });
  }

 private:
  bool Ours(const Json& p) const {
    // An empty frameId accepts events for every frame.
    return frameId_.empty() || cdp::StringAt(p, "frameId") == frameId_;
  }

  const std::string frameId_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                 // guarded by mu_
  bool finished_ = false;                // guarded by mu_
  std::vector<cdp::Subscription> subs_;  // declared last: dropped first
};

}  // namespace

Result<std::string> WaitForElement(const FrameContext& context, const std::string& selector,
                                   ElementNeed need, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // need travels as its enum value 0, 1 or 2, which the probe compares with >=.
  const Json args = {selector, static_cast<int>(need)};
  std::string lacking = "missing";
  for (;;) {
    auto probe = CallInContext(context, kProbeFunction, args, false, deadline + kCallSlack);
    if (probe) {
      // A found element comes back as a remote object of subtype node; otherwise value holds the
      // probe's word, kept as the last reason for the time-out message.
      if (cdp::StringAt(*probe, "subtype") == "node") {
        std::string objectId = cdp::StringAt(*probe, "objectId");
        if (!objectId.empty()) return objectId;
      }
      lacking = cdp::StringAt(*probe, "value");
      // An invalid selector ends the wait at once instead of polling until the time-out.
      if (lacking.starts_with("invalid:")) return Fail("invalid selector: " + selector);
    } else if (ConnectionClosed(context) || cdp::IsDetached(probe.error())) {
      return std::unexpected(probe.error());
    }
    // Any other failure (a document being replaced) is worth another look.
    if (Clock::now() + kPollInterval > deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // Only the last probe's reason shapes the message: "hidden" adds " to be visible", "disabled"
  // adds " to be enabled", and "missing" adds nothing.
  std::string message = "timed out after " + Seconds(timeout) + " waiting for " + selector;
  if (lacking == "hidden") message += " to be visible";
  if (lacking == "disabled") message += " to be enabled";
  return Fail(std::move(message));
}

Status ClickElement(const FrameContext& context, const std::string& selector,
                    const ActionTimeouts& timeouts) {
  // The element must be visible and enabled before the click loop starts; that wait has its own
  // time-out, separate from timeouts.action.
  auto element = Wait(context, selector, ElementNeed::kVisibleEnabled, timeouts.selection);
  if (!element) return std::unexpected(element.error());
  const auto deadline = Clock::now() + timeouts.action;
  std::string obstacle;
  for (;;) {
    auto centre = ContentCentre(**element, deadline + kCallSlack);
    if (!centre) {
      // Losing the connection or the frame ends the loop at once; any other failure to get a box
      // is retried and named as the obstacle.
      if (ConnectionClosed(context) || cdp::IsDetached(centre.error())) {
        return std::unexpected(centre.error());
      }
      obstacle = "it has no layout box";
    } else {
      auto hit = (*element)->Call(kHitFunction, Json::array(), deadline + kCallSlack);
      // A failed hit test is returned at once, unlike a failed box query.
      if (!hit) return std::unexpected(hit.error());
      obstacle = hit->is_string() ? hit->get<std::string>() : "";
      // The click goes to the centre found in this same round, right after the hit test found
      // nothing covering it.
      if (obstacle.empty()) return DispatchClick(context, *centre, deadline + kCallSlack);
      obstacle = "covered by " + obstacle;
    }
    // A spinner or overlay that goes away by itself is what users expect to
    // be waited out; one that stays is named in the error.
    if (Clock::now() + kPollInterval > deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return Fail("timed out after " + Seconds(timeouts.action) + " waiting for " + selector +
              " to be clickable: " + obstacle);
}

Status FillElement(const FrameContext& context, const std::string& selector,
                   const std::string& value, const ActionTimeouts& timeouts) {
  // Filling needs only a visible element; disabled and read-only are judged by the classify
  // function, which gives the "not editable" error.
  auto element = Wait(context, selector, ElementNeed::kVisible, timeouts.selection);
  if (!element) return std::unexpected(element.error());
  const auto deadline = Clock::now() + timeouts.action;
  auto kind = (*element)->Call(kClassifyFunction, Json::array(), deadline);
  if (!kind) return std::unexpected(kind.error());
  const std::string what = cdp::StringAt(*kind, "kind");
  if (what == "other" || cdp::BoolAt(*kind, "blocked")) {
    return Fail("element is not editable: " + selector);
  }
  if (what == "text" || what == "editable") {
    return FillText(context, **element, selector, value, deadline);
  }
  if (what == "checkbox" || what == "radio") {
    // Only the exact strings "true" and "false" are accepted; "1" or "yes" fails with a message
    // naming the kind.
    if (value != "true" && value != "false") {
      return Fail("a " + what + " takes \"true\" or \"false\", not: " + value);
    }
    auto checked = (*element)->Call(kCheckFunction, Json::array({value == "true"}), deadline);
    if (!checked) return std::unexpected(checked.error());
    // false means the checked state did not end as wanted after the click or the direct change.
    if (*checked != true) return Fail("the page refused to change " + selector);
    return {};
  }
  // Select and the value kind share one call: a select uses the option matcher, a value input the
  // prototype setter.
  const bool isSelect = what == "select";
  auto set = (*element)->Call(isSelect ? kSelectOptionFunction : kSetValueFunction,
                              Json::array({value}), deadline);
  if (!set) return std::unexpected(set.error());
  if (*set != true) {
    return Fail(isSelect ? "no option " + value : "invalid value for " + selector + ": " + value);
  }
  return {};
}

Result<SubmitOutcome> SubmitForm(const FrameContext& context, const std::string& selector,
                                 const ActionTimeouts& timeouts) {
  // Only attachment is required: the element need not be visible or enabled to have its form
  // submitted.
  auto element = Wait(context, selector, ElementNeed::kAttached, timeouts.selection);
  if (!element) return std::unexpected(element.error());
  const auto deadline = Clock::now() + timeouts.action;
  // The watch exists before the submit call, so navigation events fired while that call is still
  // running are not missed.
  NavigationWatch watch(context.session, context.frameId);
  auto submitted = (*element)->Call(kSubmitFunction, Json::array(), deadline);
  if (!submitted) return std::unexpected(submitted.error());
  const std::string error = cdp::StringAt(*submitted, "error");
  if (error == "noform") return Fail("element is not in a form: " + selector);
  if (error == "invalid") return Fail("form is invalid: " + cdp::StringAt(*submitted, "message"));
  // A navigation must start within kNavigationGrace, capped by the action deadline; when none
  // does, the submit still succeeded and navigated is false, as for a page that handles the submit
  // with script and stays put.
  if (!watch.WaitStarted(std::min(deadline, Clock::now() + kNavigationGrace))) {
    return SubmitOutcome{false};
  }
  // The load gets its own timeouts.navigation, counted from when the start was seen rather than
  // from the action deadline.
  if (!watch.WaitFinished(Clock::now() + timeouts.navigation)) {
    return Fail("timed out after " + Seconds(timeouts.navigation) +
                " waiting for the page to load");
  }
  return SubmitOutcome{true};
}

Status SetInputFiles(const FrameContext& context, const std::string& selector,
                     const std::string& hostPath, const ActionTimeouts& timeouts) {
  // kAttached, so a file input that is not visible can still be set.
  auto element = Wait(context, selector, ElementNeed::kAttached, timeouts.selection);
  if (!element) return std::unexpected(element.error());
  const auto deadline = Clock::now() + timeouts.action;
  auto kind = (*element)->Call(kFileInputFunction, Json::array(), deadline);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "not") return Fail("element is not a file input: " + selector);
  if (*kind == "disabled") return Fail("element is not editable: " + selector);
  auto set =
      (*element)->Send("DOM.setFileInputFiles", {{"files", Json::array({hostPath})}}, deadline);
  if (!set) return FailWrap("cannot set the file", set.error());
  return {};
}

}  // namespace velvane::daemon
