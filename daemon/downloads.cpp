/*
 * Moves browser downloads out of a staging directory into the container's downloads directory.
 * Start clears the staging directory, subscribes to the browser's download events and then has the
 * browser save each file there under its guid. OnWillBegin records the frame and cleaned name per
 * guid in pending_; OnProgress takes that entry out once the download completes or is cancelled,
 * then moves or deletes the staged file and announces the result. pending_ is shared by the
 * handlers and the destructor under mu_.
 */
#include "daemon/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cdp/json_util.h"

namespace velvane::daemon {
namespace {

using cdp::Json;

// Longest name kept, in bytes, well below the 255 of common file systems so
// that a " (12)" suffix still fits.
constexpr size_t kMaxNameBytes = 200;

// The browser's guids are hex and dashes; anything else is not used as a
// file name.
bool PlausibleGuid(const std::string& guid) {
  // The guid becomes a path component under the staging directory, so only hex digits and dashes,
  // at most 64 of them, are accepted; a "/" or ".." never is.
  if (guid.empty() || guid.size() > 64) return false;
  return guid.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

// Cuts `text` to at most `bytes` without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so the cut lands
  // before a lead byte: "aé" (61 C3 A9) cut to 2 finds A9 at index 2, moves end to 1 and keeps
  // "a".
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string SafeDownloadName(const std::string& suggested) {
  // With no separator find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole string;
  // "a/b\\c.txt" gives "c.txt".
  std::string name = suggested.substr(suggested.find_last_of("/\\") + 1);
  std::erase_if(name, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty() || name == "." || name == "..") return "download";
  // An extension of up to 16 bytes, dot included, is kept whole and only the stem is cut: a
  // 250-byte name ending in ".pdf" keeps a 196-byte stem plus ".pdf", 200 bytes in all. A longer
  // tail after the last dot is cut with the rest.
  if (name.size() > kMaxNameBytes) {
    size_t dot = name.rfind('.');
    std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    name = CutUtf8(name.substr(0, name.size() - ext.size()), kMaxNameBytes - ext.size()) + ext;
  }
  return name;
}

Result<std::unique_ptr<Downloads>> Downloads::Start(const cdp::Session& root,
                                                    const Container& container,
                                                    DownloadAnnounce announce,
                                                    cdp::Clock::time_point deadline) {
  auto staging = container.EnsureDir(kStagingDir);
  if (!staging) return FailWrap("cannot prepare the downloads", staging.error());
  std::error_code ec;
  // Errors are collected in ec and not checked, so a leftover that cannot be removed does not stop
  // the start.
  for (const auto& entry : std::filesystem::directory_iterator(*staging, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  std::unique_ptr<Downloads> downloads(new Downloads(container, *staging, std::move(announce)));
  Downloads* self = downloads.get();
  // Both handlers are subscribed before setDownloadBehavior is sent, so no early event is missed;
  // the raw pointer stays valid because the subscriptions are members reset first in the
  // destructor.
  downloads->willBegin_ =
      root.On("Browser.downloadWillBegin", [self](auto, const Json& p) { self->OnWillBegin(p); });
  downloads->progress_ =
      root.On("Browser.downloadProgress", [self](auto, const Json& p) { self->OnProgress(p); });
  auto set = root.SendUntil(
      "Browser.setDownloadBehavior",
      {{"behavior", "allowAndName"}, {"downloadPath", *staging}, {"eventsEnabled", true}},
      deadline);
  if (!set) return FailWrap("cannot set the download directory", set.error());
  return downloads;
}

Downloads::~Downloads() {
  // Dropping the subscriptions first keeps new events away from this object while the staged files
  // of still-pending downloads are removed.
  willBegin_.Reset();
  progress_.Reset();
  std::lock_guard lock(mu_);
  for (const auto& [guid, pending] : pending_) RemoveStaged(guid);
}

void Downloads::OnWillBegin(const Json& params) {
  std::string guid = cdp::StringAt(params, "guid");
  if (!PlausibleGuid(guid)) return;
  std::lock_guard lock(mu_);
  pending_[guid] = Pending{cdp::StringAt(params, "frameId"),
                           SafeDownloadName(cdp::StringAt(params, "suggestedFilename"))};
}

void Downloads::OnProgress(const Json& params) {
  const std::string state = cdp::StringAt(params, "state");
  if (state != "completed" && state != "canceled") return;
  const std::string guid = cdp::StringAt(params, "guid");
  Pending pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(guid);
    if (it == pending_.end()) return;
    // The entry is taken out under the lock and the file work below runs without it, so each guid
    // is finished at most once.
    pending = std::move(it->second);
    pending_.erase(it);
  }
  if (state == "canceled") {
    RemoveStaged(guid);
    return;
  }
  const std::string staged = stagingDir_ + "/" + guid;
  struct stat info {};
  if (::stat(staged.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    RemoveStaged(guid);
    if (announce_)
      announce_(pending.frameId, "warning",
                "download of " + pending.name + " failed: file missing");
    return;
  }
  auto moved = container_.MoveInNoReplace(staged, kDownloadsDir, pending.name);
  if (!moved) {
    RemoveStaged(guid);
    if (announce_) {
      announce_(pending.frameId, "warning",
                "download of " + pending.name + " failed: " + moved.error().message());
    }
    return;
  }
  if (announce_) {
    announce_(pending.frameId, "info",
              "download saved to " + *moved + " (" +
                  std::to_string(static_cast<long long>(info.st_size)) + " bytes)");
  }
}

void Downloads::RemoveStaged(const std::string& guid) const {
  // Both the finished name and the browser's in-progress ".crdownload" name are unlinked; the
  // result is not checked, so a missing file is no error.
  for (const char* suffix : {"", ".crdownload"}) {
    std::string path = stagingDir_ + "/" + guid + suffix;
    ::unlink(path.c_str());
  }
}

}  // namespace velvane::daemon
