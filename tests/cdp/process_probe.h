// /proc probes for browser tests: which live processes belong to a process
// group, which children a process has, what a process's command line says.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velvane::testing {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

inline bool ReadProcStat(pid_t pid, ProcStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; fields resume after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  out.pid = pid;
  return static_cast<bool>(rest >> out.state >> out.ppid >> out.pgrp);
}

inline std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat stat;
    if (ReadProcStat(static_cast<pid_t>(std::stol(name)), stat)) all.push_back(stat);
  }
  return all;
}

// Processes of group `pgrp` that still run (zombies awaiting their reaper
// are dead and do not count).
inline std::vector<pid_t> LiveGroupMembers(pid_t pgrp) {
  std::vector<pid_t> members;
  for (const ProcStat& p : AllProcesses()) {
    if (p.pgrp == pgrp && p.state != 'Z') members.push_back(p.pid);
  }
  return members;
}

// Waits (up to `patience`) until group `pgrp` has no live process: SIGKILL
// is delivered at once, but the kernel takes a moment to tear processes down.
inline bool GroupGone(pid_t pgrp, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!LiveGroupMembers(pgrp).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Children of `parent` whose executable path ends in `suffix`.
inline std::vector<pid_t> ChildrenRunning(pid_t parent, const std::string& suffix) {
  std::vector<pid_t> found;
  for (const ProcStat& p : AllProcesses()) {
    if (p.ppid != parent || p.state == 'Z') continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec);
    if (!ec && exe.string().ends_with(suffix)) found.push_back(p.pid);
  }
  return found;
}

// The NUL-separated command line of `pid`, split.
inline std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

}  // namespace velvane::testing
