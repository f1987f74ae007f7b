// Answers a session's JavaScript dialogs (alert, confirm, prompt,
// beforeunload) at once, so that no dialog ever blocks a tab, and tells the
// tab's console what was answered:
//   dialog (confirm) "Delete item?" accepted
//
// Concurrency: the handler runs on the connection's reader thread and only
// posts its answer; `note` is called there and must not block.
#pragma once

#include <functional>
#include <string>

#include "cdp/session.h"

namespace velvane::daemon {

enum class DialogAnswer { kAccept, kDismiss };

// Receives one console line of level "info".
using ConsoleNote = std::function<void(const std::string& level, const std::string& message)>;

// Answers every dialog `session` reports (Page.enable must be on) as
// `answer` says; a prompt is accepted with its default text. Dropping the
// subscription stops it.
cdp::Subscription AnswerDialogs(const cdp::Session& session, DialogAnswer answer, ConsoleNote note);

// The console line for one answered dialog.
std::string DialogNote(const std::string& type, const std::string& message, bool accepted);

}  // namespace velvane::daemon
