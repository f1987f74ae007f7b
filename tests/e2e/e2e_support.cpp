/*
 * Runs a loopback page server on a background thread, and reads /proc for parent pids, liveness
 * and resident memory. The process helpers build on ParentOf, so an unreadable or zombie entry
 * counts as gone.
 */
#include "tests/e2e/e2e_support.h"

#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velvane::testing {

PageServer::PageServer(std::map<std::string, std::string> pages)
    : server_(std::make_unique<httplib::Server>()) {
  // The handler co-owns the pages through this shared_ptr.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(pages));
  server_->Get(R"(/.*)", [shared](const httplib::Request& req, httplib::Response& res) {
    auto it = shared->find(req.path);
    if (it == shared->end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(it->second, "text/html; charset=utf-8");
  });
  // Binding happens before the thread starts, so url() works as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Bound already, so connections queue until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stop() makes listen_after_bind return, so the join cannot hang.
PageServer::~PageServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

// The parent pid from /proc/<pid>/stat; -1 when the process is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The command name may hold blanks and parentheses: parse after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = -1;
  // After the ')' come the state letter and then the parent pid.
  rest >> state >> ppid;
  if (state == 'Z') return -1;  // a zombie is as good as gone for our checks
  return ppid;
}

}  // namespace

// An unreadable /proc leaves ec set and yields an empty list.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ParentOf(pid) == parent) out.push_back(pid);
  }
  return out;
}

// Depth-first walk with an explicit stack; each child is both recorded and expanded.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    pid_t next = frontier.back();
    frontier.pop_back();
    for (pid_t child : ChildrenOf(next)) {
      out.push_back(child);
      frontier.push_back(child);
    }
  }
  return out;
}

bool Alive(pid_t pid) { return ParentOf(pid) != -1; }

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Only a line starting with "VmRSS:" matches; stol skips the blanks after it and stops at "
    // kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace velvane::testing
