// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time.
// Safe to call from any thread; each line is written with a single write(2)
// so lines from concurrent threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velvane {

// "2026/12/16 23:21:45 " for the given time, in local time.
std::string LogPrefix(std::time_t when);
void Log(std::string_view message);
// Writes the line to `fd` instead of standard error (for tests).
void LogTo(int fd, std::string_view message);

}  // namespace velvane
