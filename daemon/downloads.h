// Browser downloads into the container. The browser saves each download
// under its guid in a staging directory inside the container root (so that
// the final move is a rename on one file system); a completed download is
// moved to /downloads/<suggested name> without replacing anything (a clash
// gets " (1)", " (2)", ...), a cancelled one leaves no partial file.
//
// Concurrency: events are handled on the connection's reader thread;
// `announce` is called there and must not block. The object may be dropped
// from any thread but the reader thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cdp/session.h"
#include "common/error.h"
#include "daemon/container.h"

namespace velvane::daemon {

// Tells the tab whose frame `frameId` started a download (or, when no tab
// owns it, the current tab) a console line: "info" for a saved download,
// "warning" for one that could not be kept.
using DownloadAnnounce = std::function<void(const std::string& frameId, const std::string& level,
                                            const std::string& message)>;

class Downloads {
 public:
  static constexpr const char* kStagingDir = "/.downloads-staging";
  static constexpr const char* kDownloadsDir = "/downloads";

  // Prepares the staging directory (clearing what a previous run left) and
  // points the browser's downloads at it.
  static Result<std::unique_ptr<Downloads>> Start(const cdp::Session& root,
                                                  const Container& container,
                                                  DownloadAnnounce announce,
                                                  cdp::Clock::time_point deadline);
  // Removes the staged files of downloads still in progress.
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

 private:
  struct Pending {
    std::string frameId;
    std::string name;  // the suggested name, made safe
  };

  Downloads(const Container& container, std::string stagingDir, DownloadAnnounce announce)
      : container_(container), stagingDir_(std::move(stagingDir)), announce_(std::move(announce)) {}
  void OnWillBegin(const cdp::Json& params);
  void OnProgress(const cdp::Json& params);
  void RemoveStaged(const std::string& guid) const;

  const Container& container_;
  const std::string stagingDir_;  // host path
  const DownloadAnnounce announce_;
  std::mutex mu_;
  std::map<std::string, Pending> pending_;  // guarded by mu_; by guid
  cdp::Subscription willBegin_;
  cdp::Subscription progress_;
};

// The last element of a suggested file name with control characters removed;
// "download" when nothing usable is left.
std::string SafeDownloadName(const std::string& suggested);

}  // namespace velvane::daemon
