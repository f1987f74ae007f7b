#include "common/error.h"

#include <cstring>

namespace velvane {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("unknown error");
}

Error SystemError(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += ErrnoText(err);
  return Error(std::move(message));
}

}  // namespace velvane
