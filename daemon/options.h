// velvane-daemon's command line: flags, defaults and the checks that refuse
// a configuration before anything is started.
//
// Concurrency: plain functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/browser_service.h"

namespace velvane::daemon {

inline constexpr std::string_view kDaemonVersionText = "velvane-daemon 1.0.0";
inline constexpr uint64_t kDefaultMaxUploadBytes = uint64_t{1} << 30;

struct DaemonOptions {
  std::string host = "127.0.0.1";  // brackets of an IPv6 address removed
  int port = 8989;                 // 0: any free port
  std::string containerDir;
  // browserPath stays empty unless --browser is given; main asks FindBrowser.
  BrowserOptions browser;
  std::string token;                    // empty: no token; a secret, never logged
  std::vector<std::string> allowHosts;  // lower case
  uint64_t maxUploadBytes = kDefaultMaxUploadBytes;
  bool help = false;
  bool version = false;
};

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, with HOME falling back to the password database.
EnvLookup ProcessEnv();

// Parses the arguments after the program name. --help and --version end
// the parsing and are reported through the flags of the same name. Reads the
// token file when one is given.
Result<DaemonOptions> ParseOptions(const std::vector<std::string>& args, const EnvLookup& env);

// The --help text.
std::string UsageText();

// Whether listening on `host` only admits this machine: localhost and
// loopback addresses.
bool IsLoopbackHost(std::string_view host);

}  // namespace velvane::daemon
