/*
 * Answers each JavaScript dialog a page opens by accepting or dismissing it, per one fixed choice,
 * and can report it as an info note. AnswerDialogs replies through the same session it listens on;
 * DialogNote formats the report.
 */
#include "daemon/dialogs.h"

#include "cdp/json_util.h"

namespace velvane::daemon {

// For example, type "alert", message a"b, accepted gives: dialog (alert) "a\"b" accepted.
std::string DialogNote(const std::string& type, const std::string& message, bool accepted) {
  // The message as a JSON string: quotes and line breaks in it cannot make
  // the line ambiguous.
  return "dialog (" + type + ") " + cdp::DumpJson(cdp::Json(message)) +
         (accepted ? " accepted" : " dismissed");
}

cdp::Subscription AnswerDialogs(const cdp::Session& session, DialogAnswer answer,
                                ConsoleNote note) {
  return session.On("Page.javascriptDialogOpening", [session, answer, note = std::move(note)](
                                                        std::string_view, const cdp::Json& p) {
    const bool accept = answer == DialogAnswer::kAccept;
    const std::string type = cdp::StringAt(p, "type");
    cdp::Json reply = {{"accept", accept}};
    // An accepted prompt is answered with the page's own default text.
    if (accept && type == "prompt") reply["promptText"] = cdp::StringAt(p, "defaultPrompt");
    session.Post("Page.handleJavaScriptDialog", std::move(reply));
    // The note callback is optional; when it is empty, dialogs are still answered.
    if (note) note("info", DialogNote(type, cdp::StringAt(p, "message"), accept));
  });
}

}  // namespace velvane::daemon
