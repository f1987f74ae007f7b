/*
 * Turns the daemon's command-line arguments and environment into DaemonOptions. ParseOptions walks
 * the arguments once. --help and --version return at once and --headful is a bare switch. Each
 * other known flag takes its value after "=" or from the next argument and hands it to
 * Parser::Apply, which checks and stores it. After the loop it fills in the default container
 * directory, takes the token from --token-file or else VELVANE_TOKEN, and refuses a non-loopback
 * host without a token. All environment reads go through the EnvLookup passed in; ProcessEnv
 * supplies the real one.
 */
#include "daemon/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "daemon/container.h"

namespace velvane::daemon {
namespace {

// Upper bound for each side of --viewport; accepted sides run from 1 to this.
constexpr int kMaxViewport = 16384;
// Checked after each appended chunk, so reading stops early and at most this plus one buffer is
// ever held.
constexpr size_t kMaxTokenFileBytes = 4096;

// ASCII-only lowercasing; bytes outside A to Z pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole text must be one number. "12x" fails because end stops short, "" fails, and
// out-of-range text fails through ec. from_chars rejects a leading '+' or space; "-5" parses for
// int and is left to the caller's range check.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Strips space, tab, CR and LF from both ends, so a token file ending in a newline yields the bare
// token.
std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A token travels in a header line: visible ASCII only.
Status CheckToken(std::string_view token, std::string_view source) {
  // `source` only names where the token came from in the message. Bytes of 0x80 and up fail
  // whether char is signed (negative, below 0x21) or unsigned (above 0x7e).
  if (token.empty()) return Fail(std::string(source) + " holds no token");
  for (char c : token) {
    if (c < 0x21 || c > 0x7e) {
      return Fail(std::string(source) + " holds characters a token cannot have");
    }
  }
  return {};
}

// Reads in 1 KiB chunks and retries on EINTR. The content is trimmed before checking, so a file of
// only whitespace is reported as holding no token.
Result<std::string> ReadTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(SystemError("cannot read token file " + path, errno));
  UniqueFd owned(fd);
  std::string bytes;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("cannot read token file " + path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxTokenFileBytes) return Fail("token file " + path + " is too large");
  }
  std::string token(Trim(bytes));
  if (auto ok = CheckToken(token, "token file " + path); !ok) return Fail(ok.error());
  return token;
}

// With XDG_STATE_HOME=/s this gives /s/velvane/container. An empty or relative value falls through
// to HOME: HOME=/h gives /h/.local/state/velvane/container.
Result<std::string> DefaultContainerDir(const EnvLookup& env) {
  // The XDG base directory rules ignore a relative XDG_STATE_HOME.
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty() && state->front() == '/') {
    return *state + "/velvane/container";
  }
  auto home = env("HOME");
  if (!home || home->empty()) {
    return Fail("cannot find the home directory for the default container; give --container DIR");
  }
  return *home + "/.local/state/velvane/container";
}

// Splits at the first 'x': "1280x800" gives 1280 and 800. Without an 'x' the width parses from ""
// and fails. "1x2x3" fails because "2x3" is not a number. Both fields are written only on success.
Status ParseViewport(std::string_view text, BrowserOptions& browser) {
  size_t x = text.find('x');
  auto width = ParseNumber<int>(text.substr(0, x == std::string_view::npos ? 0 : x));
  auto height = x == std::string_view::npos ? std::nullopt : ParseNumber<int>(text.substr(x + 1));
  if (!width || !height || *width < 1 || *height < 1 || *width > kMaxViewport ||
      *height > kMaxViewport) {
    return Fail("--viewport wants WIDTHxHEIGHT, each 1 to " + std::to_string(kMaxViewport) +
                ", got \"" + std::string(text) + "\"");
  }
  browser.viewportWidth = *width;
  browser.viewportHeight = *height;
  return {};
}

// Later flags overwrite earlier ones, except --allow-host, which accumulates. The token file path
// is only noted here and read once after all flags are applied.
struct Parser {
  DaemonOptions options;
  std::optional<std::string> tokenFile;

  Status Apply(std::string_view flag, const std::string& value) {
    if (flag == "--host") {
      std::string host = value;
      // "[::1]" becomes "::1", the bracketless form HttpServerOptions::host expects. The size test
      // leaves at least one character inside the brackets.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      if (host.empty()) return Fail("--host wants an address");
      options.host = host;
    } else if (flag == "--port") {
      auto port = ParseNumber<int>(value);
      if (!port || *port < 0 || *port > 65535) {
        return Fail("--port wants a number from 0 to 65535, got \"" + value + "\"");
      }
      options.port = *port;
    } else if (flag == "--container") {
      if (value.empty()) return Fail("--container wants a directory");
      options.containerDir = value;
    } else if (flag == "--browser") {
      if (value.empty()) return Fail("--browser wants a path");
      options.browser.browserPath = value;
    } else if (flag == "--viewport") {
      return ParseViewport(value, options.browser);
    } else if (flag == "--dialogs") {
      if (value == "accept") {
        options.browser.dialogs = DialogPolicy::kAccept;
      } else if (value == "dismiss") {
        options.browser.dialogs = DialogPolicy::kDismiss;
      } else {
        return Fail("--dialogs wants accept or dismiss, got \"" + value + "\"");
      }
    } else if (flag == "--user-data-dir") {
      if (value.empty()) return Fail("--user-data-dir wants a directory");
      options.browser.userDataDir = value;
    } else if (flag == "--token-file") {
      if (value.empty()) return Fail("--token-file wants a file");
      tokenFile = value;
    } else if (flag == "--allow-host") {
      // Stored lowercased, so a repeated name differing only in case is stored twice with the same
      // spelling.
      if (value.empty() || value.find_first_of(" \t/") != std::string::npos) {
        return Fail("--allow-host wants a host name, got \"" + value + "\"");
      }
      options.allowHosts.push_back(Lower(value));
    } else if (flag == "--max-upload-bytes") {
      auto bytes = ParseNumber<uint64_t>(value);
      // Zero is refused, and from_chars refuses "-1" for an unsigned type.
      if (!bytes || *bytes == 0) {
        return Fail("--max-upload-bytes wants a positive number of bytes, got \"" + value + "\"");
      }
      options.maxUploadBytes = *bytes;
    } else {
      return Fail("unknown flag: " + std::string(flag));
    }
    return {};
  }
};

// Must name every flag Apply handles. A flag missing here is reported unknown before Apply ever
// sees it.
constexpr std::string_view kValueFlags[] = {
    "--host",    "--port",          "--container",  "--browser",    "--viewport",
    "--dialogs", "--user-data-dir", "--token-file", "--allow-host", "--max-upload-bytes",
};

bool TakesValue(std::string_view flag) {
  for (std::string_view known : kValueFlags) {
    if (flag == known) return true;
  }
  return false;
}

}  // namespace

// getenv wins for every name. Only HOME, when unset, falls back to the password entry for the real
// uid. If that entry does not fit in buf, getpwuid_r fails and HOME is treated as absent.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    if (name != "HOME") return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  };
}

Result<DaemonOptions> ParseOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  Parser parser;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Returns at once, so any later arguments are never checked, even invalid ones, and no
    // defaults or token rules are applied.
    if (arg == "--help" || arg == "-h") {
      parser.options.help = true;
      return parser.options;
    }
    if (arg == "--version") {
      parser.options.version = true;
      return parser.options;
    }
    if (!arg.starts_with("--")) return Fail("unexpected argument: " + std::string(arg));
    // "--port=8080" splits into "--port" and "8080". An explicit empty value such as "--host="
    // reaches Apply, which rejects it.
    size_t equals = arg.find('=');
    std::string_view flag = arg.substr(0, equals);
    if (flag == "--headful") {
      if (equals != std::string_view::npos) return Fail("--headful takes no value");
      parser.options.browser.headful = true;
      continue;
    }
    // Catches forms like "--help=x", which the exact matches above let through.
    if (flag == "--help" || flag == "--version") return Fail(std::string(flag) + " takes no value");
    if (!TakesValue(flag)) return Fail("unknown flag: " + std::string(flag));
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken even if it starts with "--": "--host --port" sets the host to
      // "--port".
      value = args[++i];
    } else {
      return Fail(std::string(flag) + " wants a value");
    }
    if (auto applied = parser.Apply(flag, value); !applied) return Fail(applied.error());
  }

  DaemonOptions& options = parser.options;
  if (options.containerDir.empty()) {
    auto dir = DefaultContainerDir(env);
    if (!dir) return Fail(dir.error());
    options.containerDir = *dir;
  }
  // --token-file takes precedence over VELVANE_TOKEN, and an empty VELVANE_TOKEN counts as unset.
  if (parser.tokenFile) {
    auto token = ReadTokenFile(*parser.tokenFile);
    if (!token) return Fail(token.error());
    options.token = std::move(*token);
  } else if (auto token = env("VELVANE_TOKEN"); token && !token->empty()) {
    if (auto ok = CheckToken(*token, "VELVANE_TOKEN"); !ok) return Fail(ok.error());
    options.token = *token;
  }
  // Runs after both token sources are tried, so either one lets a non-loopback host through.
  if (options.token.empty() && !IsLoopbackHost(options.host)) {
    return Fail("refusing to listen on " + options.host +
                " without a token: whoever reaches the daemon can run JavaScript in the browser "
                "and move files; set VELVANE_TOKEN or --token-file, or listen on 127.0.0.1");
  }
  return options;
}

bool IsLoopbackHost(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Printed to stdout by main when --help is given.
std::string UsageText() {
  return R"(Usage: velvane-daemon [flags]

Owns one Chromium browser and one file area (the container) and serves the
HTTP protocol that velvane-mcp speaks.

Flags:
  --host ADDR              address to listen on (default 127.0.0.1); another
                           than loopback needs a token
  --port N                 port (default 8989); 0 picks a free port
  --container DIR          container root (default
                           $XDG_STATE_HOME/velvane/container, else
                           ~/.local/state/velvane/container); created 0700
  --browser PATH           browser executable (default $VELVANE_BROWSER, else
                           /usr/lib/chromium/chromium, else chromium,
                           chromium-browser or google-chrome on PATH)
  --viewport WxH           page viewport of every tab (default 1280x800)
  --dialogs accept|dismiss how JavaScript dialogs are answered (default accept)
  --headful                show a window instead of running headless
  --user-data-dir DIR      keep this browser profile (default: a fresh
                           temporary profile, removed at exit)
  --token-file FILE        require "Authorization: Bearer <token>" with the
                           token read from FILE (also VELVANE_TOKEN)
  --allow-host NAME        a further host name accepted in the Host header
                           (repeatable)
  --max-upload-bytes N     larger uploads are refused with 413 (default
                           1073741824)
  --help                   this text
  --version                the version
)";
}

}  // namespace velvane::daemon
