#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velvane {

std::string LogPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // Sized for any int fields, so the formatter never truncates.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void LogTo(int fd, std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Log(std::string_view message) { LogTo(STDERR_FILENO, message); }

}  // namespace velvane
