// The element actions of a tab: waiting for a selector, clicking with real
// mouse events, filling fields, submitting forms and setting files, each in
// a FrameContext (top document or an entered iframe).
//
// Concurrency: the functions block on the browser and may run on any thread
// but an event handler. Actions on one context are not meant to overlap
// (the tab runs its commands one at a time).
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "daemon/frame_context.h"

namespace velvane::daemon {

struct ActionTimeouts {
  std::chrono::seconds selection{5};    // waiting for the element
  std::chrono::seconds action{5};       // the action itself
  std::chrono::seconds navigation{30};  // a load started by a submit
};

// What an element has to be before an action may touch it.
enum class ElementNeed { kAttached, kVisible, kVisibleEnabled };

// Waits for the first element matching `selector` to be as `need` says and
// returns its object id (in kActionObjectGroup). An invalid selector fails at
// once; running out of time fails with
// "timed out after N s waiting for <selector>[ to be visible|enabled]".
Result<std::string> WaitForElement(const FrameContext& context, const std::string& selector,
                                   ElementNeed need, std::chrono::seconds timeout);

// Scrolls the element into view and clicks the centre of its content box
// with mouse events. An element covered by another one is waited for until
// the action time-out and then reported with what covers it.
Status ClickElement(const FrameContext& context, const std::string& selector,
                    const ActionTimeouts& timeouts);

// Replaces a text field's or contenteditable's content as typed text, chooses
// a select's option by value or label, or sets a checkbox/radio from
// "true"/"false".
Status FillElement(const FrameContext& context, const std::string& selector,
                   const std::string& value, const ActionTimeouts& timeouts);

struct SubmitOutcome {
  bool navigated = false;  // a navigation started and its load was awaited
};
// Submits the selector's form (or the form of the selected element) as a
// user would, with requestSubmit(); a navigation it starts is awaited.
Result<SubmitOutcome> SubmitForm(const FrameContext& context, const std::string& selector,
                                 const ActionTimeouts& timeouts);

// Sets the host file `hostPath` (already checked to lie in the container) on
// the file input matching `selector`.
Status SetInputFiles(const FrameContext& context, const std::string& selector,
                     const std::string& hostPath, const ActionTimeouts& timeouts);

}  // namespace velvane::daemon
