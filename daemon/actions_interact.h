// The interaction actions of POST /command: click-element, fill-form,
// submit-form, upload-file, switch-iframe and switch-main (and the
// frame- and container-aware forms of load-url and get-source). Each runs inside
// its tab's turn, in the tab's current frame context, and returns null data
// or the one-line refusal.
//
// Concurrency: as the other actions: blocking, any thread but the
// connection's reader thread.
#pragma once

#include "daemon/actions.h"

namespace velvane::daemon {

// load-url and get-source as the other actions module has them, plus what
// the iframe context and the container add: file: URLs name container
// files, and an entered frame's source is that frame's document.
Result<cdp::Json> LoadUrlAction(ActionEnv& env);
Result<cdp::Json> GetSourceAction(ActionEnv& env);

Result<cdp::Json> ClickElementAction(ActionEnv& env);
Result<cdp::Json> FillFormAction(ActionEnv& env);
Result<cdp::Json> SubmitFormAction(ActionEnv& env);
Result<cdp::Json> UploadFileAction(ActionEnv& env);
Result<cdp::Json> SwitchIframeAction(ActionEnv& env);
Result<cdp::Json> SwitchMainAction(ActionEnv& env);

}  // namespace velvane::daemon
