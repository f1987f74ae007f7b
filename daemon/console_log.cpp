/*
 * Keeps each tab's console as a bounded queue under a mutex, and turns DevTools RemoteObjects into
 * the text the console would print. ConsoleApiMessage and ExceptionMessage build message text, and
 * ConsoleApiLevel and LogEntryLevel give levels, for the ConsoleEntry values that Add stores.
 * RenderConsoleArgs applies a leading format string through ApplyFormat, and RenderRemoteObject
 * uses RenderPreview for objects that have a preview. Read turns the stored entries into JSON,
 * with FormatTimestamp supplying the times.
 */
#include "daemon/console_log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cdp/json_util.h"

namespace velvane::daemon {
namespace {

using cdp::Json;
using cdp::MemberAt;
using cdp::StringAt;

// 9999-12-31T23:59:59.999Z, the last instant the format can show.
constexpr double kMaxTimestampMs = 253402300799999.0;

// Wall-clock milliseconds since the Unix epoch; used only as the fallback for a time stamp that
// cannot be shown.
double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// One property inside an object preview: strings are quoted, functions show as ƒ, and other types
// show the value text the protocol gives, such as 1 or true.
std::string RenderPreviewValue(const Json& property) {
  std::string type = StringAt(property, "type");
  std::string value = StringAt(property, "value");
  if (type == "string") return "'" + value + "'";
  if (type == "function") return "ƒ";
  if (type == "undefined") return "undefined";
  if (type == "object" && StringAt(property, "subtype") == "null") return "null";
  return value;
}

// Example: properties x=1 and s='a' with description Point render as "Point {x: 1, s: 'a'}", and
// an array 1, 2 with overflow set renders as "[1, 2, …]". With no properties array, or for a map
// or set, only the description is returned.
std::string RenderPreview(const Json& preview) {
  const Json* properties = MemberAt(preview, "properties");
  std::string subtype = StringAt(preview, "subtype");
  std::string description = StringAt(preview, "description");
  if (properties == nullptr || !properties->is_array()) return description;
  bool isArray = subtype == "array" || subtype == "typedarray";
  std::string body;
  for (const Json& property : *properties) {
    if (!body.empty()) body += ", ";
    if (!isArray) body += StringAt(property, "name") + ": ";
    body += RenderPreviewValue(property);
  }
  if (cdp::BoolAt(preview, "overflow")) body += body.empty() ? "…" : ", …";
  if (isArray) return "[" + body + "]";
  if (subtype == "map" || subtype == "set") return description;
  std::string braced = "{" + body + "}";
  // Class instances are named as the console names them: "Point {x: 1}".
  return description.empty() || description == "Object" ? braced : description + " " + braced;
}

// For %d and %i, a BigInt such as "12n" loses its n. Any other unserializableValue, or a missing
// value, gives NaN. A finite number is truncated, so 3.7 prints 3; the 512-byte buffer holds the
// widest %.0f output of a double, which is 309 digits.
std::string NumberText(const Json& object, bool integer) {
  if (std::string special = StringAt(object, "unserializableValue"); !special.empty()) {
    return integer && special.ends_with("n") ? special.substr(0, special.size() - 1) : "NaN";
  }
  auto value = cdp::NumberAt(object, "value");
  if (!value) return "NaN";
  char buf[512];
  if (integer) {
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(*value));
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", *value);
    // Shortest form that reads back the same, as JavaScript prints numbers.
    for (int precision = 1; precision <= 17; ++precision) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*g", precision, *value);
      // Stops at the first precision that reads back equal: 0.1 matches at precision 1, while 1/3
      // needs 16 digits.
      if (std::strtod(shorter, nullptr) == *value) {
        std::snprintf(buf, sizeof buf, "%s", shorter);
        break;
      }
    }
  }
  return buf;
}

// Applies the specifiers of `format` to args[1...]; returns how many
// arguments were consumed after the format itself.
size_t ApplyFormat(const std::string& format, const Json& args, std::string& out) {
  // args[0] is the format itself, so the first argument a specifier consumes is args[1].
  size_t next = 1;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char conversion = format[i + 1];
    if (conversion == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool known = conversion == 's' || conversion == 'd' || conversion == 'i' || conversion == 'f' || conversion == 'o' ||
                 conversion == 'O' || conversion == 'c';
    // An unknown conversion, or one with no argument left, keeps its % as text, and the next
    // character is copied on the following pass. So "%q" and a surplus "%s" appear unchanged.
    if (!known || next >= args.size()) {
      out.push_back(c);
      continue;
    }
    const Json& arg = args[next++];
    ++i;
    if (conversion == 'd' || conversion == 'i') {
      out += NumberText(arg, true);
    } else if (conversion == 'f') {
      out += NumberText(arg, false);
    } else if (conversion != 'c') {
      // %c styles the text; the style itself is never shown.
      out += RenderRemoteObject(arg);
    }
  }
  // Example: "%d apples" with args [format, 3] writes "3 apples" and returns 1.
  return next - 1;
}

}  // namespace

// Keeps at most kCapacity entries. The 1001st Add drops the oldest entry, counts it and remembers
// its time; that time dates the summary entry that Read puts first.
void ConsoleLog::Add(ConsoleEntry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kCapacity) {
    lastDroppedMs_ = entries_.front().timestampMs;
    entries_.pop_front();
    ++dropped_;
  }
}

nlohmann::json ConsoleLog::Read(bool clear) {
  auto toJson = [](double ts, const std::string& level, const std::string& message) {
    return Json{{"timestamp", FormatTimestamp(ts)}, {"level", level}, {"message", message}};
  };
  std::lock_guard lock(mu_);
  Json out = Json::array();
  if (dropped_ > 0) {
    out.push_back(toJson(lastDroppedMs_, "info",
                         std::to_string(dropped_) + " older console entries were dropped"));
  }
  for (const ConsoleEntry& e : entries_) out.push_back(toJson(e.timestampMs, e.level, e.message));
  // Clearing under the same lock as the read means an Add from the reader thread lands either
  // wholly before the read or wholly after it.
  if (clear) {
    entries_.clear();
    dropped_ = 0;
  }
  return out;
}

std::string FormatTimestamp(double msSinceEpoch) {
  // Example: 1500 passes the check and gives seconds 1 and ms 500, so the result is
  // "1970-01-01T00:00:01.500Z". NaN, a negative time or a time past the year 9999 is replaced by
  // the current time.
  if (!std::isfinite(msSinceEpoch) || msSinceEpoch < 0 || msSinceEpoch > kMaxTimestampMs) {
    msSinceEpoch = NowMs();
  }
  // In range by the check above, so the cast is defined.
  auto ms = static_cast<int64_t>(msSinceEpoch);
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// assert counts as an error; any type not listed here, such as table or trace, becomes log.
std::string ConsoleApiLevel(std::string_view type) {
  if (type == "debug") return "debug";
  if (type == "info") return "info";
  if (type == "warning") return "warning";
  if (type == "error" || type == "assert") return "error";
  return "log";
}

std::string LogEntryLevel(std::string_view level) {
  if (level == "verbose") return "debug";
  if (level == "warning") return "warning";
  if (level == "error") return "error";
  return "info";
}

// Top-level strings are shown without quotes, unlike strings inside previews. Errors and DOM nodes
// use their description even when a preview exists. For a value that is not an object, the
// description is used first, then the raw value as JSON, then the bare type name.
std::string RenderRemoteObject(const Json& object) {
  std::string type = StringAt(object, "type");
  if (type == "string") return StringAt(object, "value");
  if (type == "undefined") return "undefined";
  if (std::string special = StringAt(object, "unserializableValue"); !special.empty()) {
    return special;
  }
  std::string description = StringAt(object, "description");
  if (type == "object") {
    std::string subtype = StringAt(object, "subtype");
    if (subtype == "null") return "null";
    const Json* preview = MemberAt(object, "preview");
    if (subtype != "error" && subtype != "node" && preview != nullptr) {
      return RenderPreview(*preview);
    }
    return description;
  }
  if (!description.empty()) return description;
  if (const Json* value = MemberAt(object, "value")) return cdp::DumpJson(*value);
  return type;
}

std::string RenderConsoleArgs(const Json& args) {
  if (!args.is_array() || args.empty()) return "";
  std::string out;
  size_t first = 0;
  // Only a leading string acts as a format; the loop below skips the arguments it consumed.
  if (StringAt(args[0], "type") == "string") {
    first = 1 + ApplyFormat(StringAt(args[0], "value"), args, out);
  }
  for (size_t i = first; i < args.size(); ++i) {
    // A space goes before every argument except one printed first, with no format before it.
    if (!out.empty() || i > 0) out.push_back(' ');
    out += RenderRemoteObject(args[i]);
  }
  return out;
}

std::string ConsoleApiMessage(std::string_view type, const Json& args) {
  // groupEnd shows nothing, clear shows a fixed line, and an assert puts "Assertion failed" before
  // the rendered arguments.
  if (type == "endGroup") return "";
  if (type == "clear") return "Console was cleared";
  std::string text = RenderConsoleArgs(args);
  if (type == "assert") return text.empty() ? "Assertion failed" : "Assertion failed: " + text;
  return text;
}

// Example: text "Uncaught" with an exception described as "Error: boom\n    at f" gives "Uncaught
// Error: boom" when stack is false. When the text already ends with "Error: boom", only the stack
// lines are appended to it.
std::string ExceptionMessage(const Json& exceptionDetails, bool stack) {
  std::string text = StringAt(exceptionDetails, "text");
  const Json* exception = MemberAt(exceptionDetails, "exception");
  std::string shown;
  if (exception != nullptr) {
    shown = StringAt(*exception, "description");
    if (shown.empty()) shown = RenderRemoteObject(*exception);
    if (!stack) {
      // The description of an Error ends with its stack, one "    at" per line.
      if (size_t at = shown.find("\n    at "); at != std::string::npos) shown.resize(at);
    }
  }
  if (text.empty()) return shown.empty() ? "Uncaught exception" : "Uncaught " + shown;
  if (shown.empty()) return text;
  // Some texts already end with the exception's own line; the stack follows.
  std::string firstLine = shown.substr(0, shown.find('\n'));
  if (text.ends_with(firstLine)) return text + shown.substr(firstLine.size());
  return text + " " + shown;
}

}  // namespace velvane::daemon
