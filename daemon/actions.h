// The per-tab actions of POST /command, and the parameter conventions they
// share. Each action runs inside its tab's turn and returns the reply's data
// (null: none) or the one-line refusal.
//
// Concurrency: the actions block on the browser; they may run on any thread
// but the connection's reader thread. Actions on different tabs run at once.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "cdp/json_util.h"
#include "common/error.h"
#include "daemon/container.h"
#include "daemon/tab.h"

namespace velvane::daemon {

using Params = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kDefaultSelectionTimeout{5};
// Longer requests are held to this, so that deadlines stay representable.
inline constexpr std::chrono::seconds kMaxTimeout{7 * 24 * 3600};

// The value of `key`, or "missing parameter: <key>".
Result<std::string> RequiredParam(const Params& params, std::string_view key);
// Whole seconds in decimal text; missing, unreadable or not positive gives
// `fallback`.
std::chrono::seconds TimeoutParam(const Params& params, std::string_view key,
                                  std::chrono::seconds fallback);
// True exactly when the value is "true".
bool FlagParam(const Params& params, std::string_view key);
// "timed out after N s <what>".
Error TimedOut(std::chrono::seconds timeout, std::string_view what);

struct ActionEnv {
  Tab& tab;
  const Params& params;
  const Container& container;
};

Result<cdp::Json> LoadUrl(ActionEnv& env);
Result<cdp::Json> GetSource(ActionEnv& env);
Result<cdp::Json> GetElement(ActionEnv& env);
Result<cdp::Json> EvalJs(ActionEnv& env);
Result<cdp::Json> TakeScreenshot(ActionEnv& env);
Result<cdp::Json> ConsoleLogs(ActionEnv& env);
Result<cdp::Json> ConsoleCommand(ActionEnv& env);

// How a script's result travels back: as JSON data (eval-js) or as the text
// the console would print (console-command).
enum class ResultForm { kJsonData, kConsoleText };

// Evaluates `code` in `context` like a console line (statements, top-level
// await, a top-level return run as a function body) and converts the result.
// A script still running at `timeout` is stopped.
Result<cdp::Json> RunScript(const PageContext& context, const std::string& code,
                            bool commandLineApi, ResultForm form, std::chrono::seconds timeout);

}  // namespace velvane::daemon
