// Shared pieces of the end-to-end suites: a loopback page server and
// /proc helpers for finding a daemon's browser processes and memory.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velvane::testing {

// Serves fixed pages (path -> HTML) on 127.0.0.1, port 0.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  std::string url(const std::string& path) const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Live processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);
// Every live process in the tree below `root` (not `root` itself).
std::vector<pid_t> Descendants(pid_t root);
bool Alive(pid_t pid);
// Resident memory of `pid` in KiB (VmRSS), 0 when unknown.
long RssKiB(pid_t pid);

// Sanitizer runtimes hold freed memory back (ASan's quarantine) and add
// shadow memory, so resident-memory figures say nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

}  // namespace velvane::testing
