// The daemon client: the HTTP channel to velvane-daemon and one typed
// operation per daemon action.
//
// Concurrency: a Client holds only its base URL (and an optional bearer
// token, both fixed after construction) plus an internally synchronised pool
// of HTTP connections, so every operation is safe to call from any number of
// threads at once. Each operation makes exactly one HTTP request and never
// retries; there is no overall time-out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velvane {

// The body of POST /command.
struct Command {
  std::string Action;
  std::map<std::string, std::string> Params;  // written in byte order of keys
};

// The daemon's reply on /command, /status and /upload.
struct Response {
  bool Success = false;
  nlohmann::json Data;  // null means absent
  std::string Error;
};

// One tab of the daemon's tab listing.
struct TabInfo {
  std::string ID;
  std::string URL;
  bool IsCurrent = false;
  int64_t HistoryIndex = -1;
};

// Reads one JSON value from `body` into a Response with the daemon's reading
// rules (exact key first, then case-insensitive; later duplicates win; data
// after the first value ignored).
[[nodiscard]] Result<Response> DecodeResponse(std::string_view body);

// The Command as it travels on the wire: {"action":...,"params":{...}}.
[[nodiscard]] Result<std::string> EncodeCommand(const Command& command);

// The text form of a JSON value used for JavaScript results that are not
// strings: shortest round-trip numbers, "map[k:v ...]", "<nil>", bare strings
// inside containers.
std::string RenderJSONValue(const nlohmann::json& value);

class HttpPool;  // libcurl handles, reused across calls

class Client {
 public:
  explicit Client(std::string serverURL);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& serverURL() const noexcept { return serverURL_; }

  // Sends "Authorization: Bearer <token>" with every request when not empty.
  // Call before the Client is shared between threads.
  void SetBearerToken(std::string token);

  // Command channel.
  [[nodiscard]] Result<Response> SendCommand(
      std::string_view action, const std::map<std::string, std::string>& params) const;

  // Browser commands.
  [[nodiscard]] Result<std::string> OpenTab(int64_t timeout) const;
  [[nodiscard]] Status LoadURL(const std::string& tabID, const std::string& url,
                               int64_t timeout) const;
  [[nodiscard]] Status CloseTab(const std::string& tabID, int64_t timeout) const;
  [[nodiscard]] Status ClickElement(const std::string& tabID, const std::string& selector,
                                    int64_t selectionTimeout, int64_t actionTimeout) const;
  [[nodiscard]] Status FillFormField(const std::string& tabID, const std::string& selector,
                                     const std::string& value, int64_t selectionTimeout,
                                     int64_t actionTimeout) const;
  [[nodiscard]] Status UploadFile(const std::string& tabID, const std::string& selector,
                                  const std::string& filePath, int64_t selectionTimeout,
                                  int64_t actionTimeout) const;
  [[nodiscard]] Status SubmitForm(const std::string& tabID, const std::string& selector,
                                  int64_t selectionTimeout, int64_t actionTimeout) const;
  [[nodiscard]] Result<std::string> GetPageSource(const std::string& tabID, int64_t timeout) const;
  [[nodiscard]] Result<std::string> GetElementHTML(const std::string& tabID,
                                                   const std::string& selector,
                                                   int64_t selectionTimeout) const;
  [[nodiscard]] Result<std::string> EvalJS(const std::string& tabID, const std::string& jsCode,
                                           int64_t timeout) const;
  [[nodiscard]] Status TakeScreenshot(const std::string& tabID, const std::string& outputPath,
                                      bool fullPage, int64_t timeout) const;
  [[nodiscard]] Status SwitchToIframe(const std::string& tabID, const std::string& selector) const;
  [[nodiscard]] Status SwitchToMain(const std::string& tabID) const;
  [[nodiscard]] Result<std::vector<nlohmann::json>> GetConsoleLogs(const std::string& tabID,
                                                                   bool clear) const;
  [[nodiscard]] Result<std::string> ExecuteConsoleCommand(const std::string& tabID,
                                                          const std::string& command,
                                                          int64_t timeout) const;

  // Tab listing (GET /status). The order of the list is unspecified.
  [[nodiscard]] Result<std::vector<TabInfo>> ListTabs() const;

  // Container file transfer. Uploads stream the file from disk; downloads
  // stream into a temporary file beside `localPath` and rename it into place,
  // so a failed download never harms an existing file.
  [[nodiscard]] Result<std::string> UploadFileToContainer(const std::string& localPath,
                                                          const std::string& containerPath) const;
  [[nodiscard]] Status DownloadFileFromContainer(const std::string& containerPath,
                                                 const std::string& localPath) const;

 private:
  std::string serverURL_;
  std::string bearerToken_;
  std::unique_ptr<HttpPool> pool_;
};

// A Client for "http://<host>:<port>"; nothing is validated or looked up.
std::unique_ptr<Client> NewClient(const std::string& host, int64_t port);

}  // namespace velvane
