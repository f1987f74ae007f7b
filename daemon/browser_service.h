// The production CommandService: one Chromium driven over the DevTools
// protocol, its tabs, and the actions of POST /command.
#pragma once

#include <memory>
#include <string>

#include "daemon/container.h"
#include "daemon/service.h"

namespace velvane::daemon {

enum class DialogPolicy { kAccept, kDismiss };

struct BrowserOptions {
  std::string browserPath;   // executable to launch
  int viewportWidth = 1280;
  int viewportHeight = 800;
  DialogPolicy dialogs = DialogPolicy::kAccept;
  bool headful = false;
  std::string userDataDir;   // empty: a fresh private profile, removed at Shutdown
};

// The browser is launched at once; when it cannot be started the service
// still answers, failing commands with "browser unavailable: <reason>" and
// trying again on the next command. `container` must outlive the service.
std::unique_ptr<CommandService> NewBrowserService(const BrowserOptions& options,
                                                  const Container& container);

// The default browser: $VELVANE_BROWSER, else /usr/lib/chromium/chromium,
// else the first of chromium, chromium-browser, google-chrome on PATH.
// Empty when none is found.
std::string FindBrowser();

}  // namespace velvane::daemon
