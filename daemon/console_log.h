// A tab's console: the last entries from the console API, uncaught
// exceptions and the browser's own log, and the rendering of the DevTools
// protocol's values into the text the console would show.
//
// Concurrency: ConsoleLog is safe from any thread (entries arrive on the
// connection's reader thread while commands read them). The free functions
// are pure.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velvane::daemon {

struct ConsoleEntry {
  double timestampMs = 0;  // since the Unix epoch
  std::string level;       // debug, log, info, warning or error
  std::string message;
};

class ConsoleLog {
 public:
  static constexpr size_t kCapacity = 1000;

  void Add(ConsoleEntry entry);

  // The entries, oldest first, as {"timestamp","level","message"} objects;
  // when older entries were dropped, a first entry says how many. `clear`
  // empties the log after reading, in the same step, so nothing added in
  // between is lost.
  nlohmann::json Read(bool clear);

 private:
  std::mutex mu_;
  std::deque<ConsoleEntry> entries_;
  uint64_t dropped_ = 0;
  double lastDroppedMs_ = 0;
};

// "2026-12-16T23:21:45.123Z"; a time stamp outside years 1970..9999 (or not
// a number) is replaced by the current time.
std::string FormatTimestamp(double msSinceEpoch);

// The level of a Runtime.consoleAPICalled type and of a Log.entryAdded level.
std::string ConsoleApiLevel(std::string_view type);
std::string LogEntryLevel(std::string_view level);

// One RemoteObject as the console prints it ('x' inside previews, x alone).
std::string RenderRemoteObject(const nlohmann::json& object);

// The arguments of a console call joined by single spaces, with format
// specifiers (%s %d %i %f %o %O %c %%) of a leading string applied.
std::string RenderConsoleArgs(const nlohmann::json& args);

// The console line of a Runtime.consoleAPICalled event; empty when the call
// shows nothing (console.groupEnd and the like).
std::string ConsoleApiMessage(std::string_view type, const nlohmann::json& args);

// "Uncaught Error: boom", from exceptionDetails. With `stack` the exception's
// stack trace lines follow, as the console shows them.
std::string ExceptionMessage(const nlohmann::json& exceptionDetails, bool stack);

}  // namespace velvane::daemon
