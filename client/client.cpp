/*
 * Implements the daemon client's command operations. Each one fills a key-sorted string map of
 * parameters and passes it to SendCommand. SendCommand encodes the map as a Command, POSTs it to
 * /command through the pooled HTTP layer and decodes the daemon's Response. Judge then turns
 * transport failures and daemon refusals into a Status with an action-specific prefix. ListTabs
 * instead GETs /status and builds TabInfo entries from the tabs object, the current tab and the
 * tab history.
 */
#include "client/client.h"

#include <unordered_map>
#include <utility>

#include "client/http.h"

namespace velvane {
namespace {

using json = nlohmann::json;
using Params = std::map<std::string, std::string>;

// An empty tab id leaves out the "tab" key entirely rather than sending an empty value.
void PutTab(Params& params, const std::string& tabID) {
  if (!tabID.empty()) params["tab"] = tabID;
}

// Time-outs travel only when positive, as bare decimal digits.
void PutTimeout(Params& params, const char* key, int64_t seconds) {
  // Zero or negative leaves the key out, so 0 and -5 send nothing, while 30 sends "30".
  if (seconds > 0) params[key] = std::to_string(seconds);
}

std::string StatusText(long status) { return std::to_string(status); }

// A transport or decoding error passes through unchanged. A reply with Success false becomes
// "<refusal>: <daemon error>". An empty Status means success.
Status Judge(const Result<Response>& response, std::string_view refusal) {
  if (!response) return Fail(response.error());
  if (!response->Success) return Fail(std::string(refusal) + ": " + response->Error);
  return {};
}

// Any non-string Data, including null when the daemon sent none, fails here rather than yielding
// an empty string.
Result<std::string> TextData(const Response& response) {
  if (!response.Data.is_string()) return Fail("unexpected response data type");
  return response.Data.get<std::string>();
}

}  // namespace

Client::Client(std::string serverURL)
    : serverURL_(std::move(serverURL)), pool_(std::make_unique<HttpPool>()) {}

Client::~Client() = default;

void Client::SetBearerToken(std::string token) { bearerToken_ = std::move(token); }

// The order of checks matters: missing reply, then non-200 status, then a broken body, and only
// then decoding.
Result<Response> Client::SendCommand(std::string_view action, const Params& params) const {
  Command command{std::string(action), params};
  Result<std::string> body = EncodeCommand(command);
  if (!body) return Fail(body.error());

  http::Request request;
  request.post = true;
  request.url = serverURL_ + "/command";
  request.headers.push_back("Content-Type: application/json");
  if (!bearerToken_.empty()) request.headers.push_back("Authorization: Bearer " + bearerToken_);
  request.body = *body;
  http::Reply reply = pool_->Perform(request);
  // Status 0 means no HTTP reply arrived, so the reason is taken from reply.failure.
  if (reply.status == 0) return Fail(*reply.failure);
  // A non-200 reply puts its raw body into the message, e.g. "unexpected status code: 500, body:
  // ...".
  if (reply.status != 200) {
    return Fail("unexpected status code: " + StatusText(reply.status) + ", body: " + reply.body);
  }
  // A 200 whose body broke off is no reply to decode.
  if (reply.failure) return Fail(*reply.failure);
  return DecodeResponse(reply.body);
}

Result<std::string> Client::OpenTab(int64_t timeout) const {
  Params params;
  PutTimeout(params, "timeout", timeout);
  Result<Response> response = SendCommand("open-tab", params);
  // Judge fails before *response is read, so the dereference happens only on a decoded reply with
  // Success true.
  if (Status s = Judge(response, "failed to open tab"); !s) return Fail(s.error());
  return TextData(*response);
}

Status Client::LoadURL(const std::string& tabID, const std::string& url, int64_t timeout) const {
  Params params{{"url", url}};
  PutTab(params, tabID);
  PutTimeout(params, "timeout", timeout);
  return Judge(SendCommand("load-url", params), "failed to load URL");
}

Status Client::CloseTab(const std::string& tabID, int64_t timeout) const {
  Params params;
  PutTab(params, tabID);
  PutTimeout(params, "timeout", timeout);
  return Judge(SendCommand("close-tab", params), "failed to close tab");
}

namespace {
// Used by the element actions. The two timeouts travel under separate keys and each is dropped
// when not positive: selection 5 and action 0 send only selector, tab and selection-timeout "5".
Params ElementParams(const std::string& tabID, const std::string& selector,
                     int64_t selectionTimeout, int64_t actionTimeout) {
  Params params{{"selector", selector}};
  PutTab(params, tabID);
  PutTimeout(params, "selection-timeout", selectionTimeout);
  PutTimeout(params, "action-timeout", actionTimeout);
  return params;
}
}  // namespace

Status Client::ClickElement(const std::string& tabID, const std::string& selector,
                            int64_t selectionTimeout, int64_t actionTimeout) const {
  Params params = ElementParams(tabID, selector, selectionTimeout, actionTimeout);
  return Judge(SendCommand("click-element", params), "failed to click element");
}

Status Client::FillFormField(const std::string& tabID, const std::string& selector,
                             const std::string& value, int64_t selectionTimeout,
                             int64_t actionTimeout) const {
  Params params = ElementParams(tabID, selector, selectionTimeout, actionTimeout);
  // The value is always sent, even when empty, unlike the tab and timeout keys.
  params["value"] = value;
  return Judge(SendCommand("fill-form", params), "failed to fill form field");
}

Status Client::UploadFile(const std::string& tabID, const std::string& selector,
                          const std::string& filePath, int64_t selectionTimeout,
                          int64_t actionTimeout) const {
  Params params = ElementParams(tabID, selector, selectionTimeout, actionTimeout);
  params["file"] = filePath;
  return Judge(SendCommand("upload-file", params), "failed to upload file");
}

Status Client::SubmitForm(const std::string& tabID, const std::string& selector,
                          int64_t selectionTimeout, int64_t actionTimeout) const {
  Params params = ElementParams(tabID, selector, selectionTimeout, actionTimeout);
  return Judge(SendCommand("submit-form", params), "failed to submit form");
}

Result<std::string> Client::GetPageSource(const std::string& tabID, int64_t timeout) const {
  Params params;
  PutTab(params, tabID);
  PutTimeout(params, "timeout", timeout);
  Result<Response> response = SendCommand("get-source", params);
  if (Status s = Judge(response, "failed to get page source"); !s) return Fail(s.error());
  return TextData(*response);
}

Result<std::string> Client::GetElementHTML(const std::string& tabID, const std::string& selector,
                                           int64_t selectionTimeout) const {
  Params params{{"selector", selector}};
  PutTab(params, tabID);
  PutTimeout(params, "selection-timeout", selectionTimeout);
  Result<Response> response = SendCommand("get-element", params);
  if (Status s = Judge(response, "failed to get element HTML"); !s) return Fail(s.error());
  return TextData(*response);
}

Result<std::string> Client::EvalJS(const std::string& tabID, const std::string& jsCode,
                                   int64_t timeout) const {
  Params params{{"code", jsCode}};
  PutTab(params, tabID);
  PutTimeout(params, "timeout", timeout);
  Result<Response> response = SendCommand("eval-js", params);
  if (Status s = Judge(response, "failed to execute JavaScript"); !s) return Fail(s.error());
  const json& data = response->Data;
  // Null Data becomes an empty string and strings are returned bare. Every other JSON value is
  // rendered as text by RenderJSONValue.
  if (data.is_null()) return std::string();
  if (data.is_string()) return data.get<std::string>();
  return RenderJSONValue(data);
}

Status Client::TakeScreenshot(const std::string& tabID, const std::string& outputPath,
                              bool fullPage, int64_t timeout) const {
  // full-page is always sent as "true" or "false", whereas clear in GetConsoleLogs is sent only
  // when true.
  Params params{{"output", outputPath}, {"full-page", fullPage ? "true" : "false"}};
  PutTab(params, tabID);
  PutTimeout(params, "timeout", timeout);
  return Judge(SendCommand("screenshot", params), "failed to take screenshot");
}

Status Client::SwitchToIframe(const std::string& tabID, const std::string& selector) const {
  Params params{{"selector", selector}};
  PutTab(params, tabID);
  return Judge(SendCommand("switch-iframe", params), "failed to switch to iframe");
}

Status Client::SwitchToMain(const std::string& tabID) const {
  Params params;
  PutTab(params, tabID);
  return Judge(SendCommand("switch-main", params), "failed to switch to main context");
}

Result<std::vector<json>> Client::GetConsoleLogs(const std::string& tabID, bool clear) const {
  Params params;
  PutTab(params, tabID);
  if (clear) params["clear"] = "true";
  Result<Response> response = SendCommand("console-logs", params);
  if (Status s = Judge(response, "failed to get console logs"); !s) return Fail(s.error());
  const json& data = response->Data;
  // A single non-object entry fails the whole call; no partial list is returned.
  if (!data.is_array()) return Fail("unexpected response data type");
  std::vector<json> entries;
  entries.reserve(data.size());
  for (const json& entry : data) {
    if (!entry.is_object()) return Fail("unexpected log entry format");
    entries.push_back(entry);
  }
  return entries;
}

Result<std::string> Client::ExecuteConsoleCommand(const std::string& tabID,
                                                  const std::string& command,
                                                  int64_t timeout) const {
  Params params{{"command", command}};
  PutTab(params, tabID);
  PutTimeout(params, "timeout", timeout);
  Result<Response> response = SendCommand("console-command", params);
  if (Status s = Judge(response, "failed to execute console command"); !s) return Fail(s.error());
  return TextData(*response);
}

// Sends a GET with no body or Content-Type, but with the same bearer token as commands.
Result<std::vector<TabInfo>> Client::ListTabs() const {
  http::Request request;
  request.url = serverURL_ + "/status";
  if (!bearerToken_.empty()) request.headers.push_back("Authorization: Bearer " + bearerToken_);
  http::Reply reply = pool_->Perform(request);
  if (reply.status == 0) return Fail(*reply.failure);
  // Unlike SendCommand, the reply body is left out of this message.
  if (reply.status != 200) return Fail("unexpected status code: " + StatusText(reply.status));
  if (reply.failure) return Fail(*reply.failure);

  Result<Response> response = DecodeResponse(reply.body);
  if (!response) return FailWrap("failed to parse response", response.error());
  if (!response->Success) return Fail("daemon returned error: " + response->Error);
  const json& data = response->Data;
  if (!data.is_object()) return Fail("unexpected response format");
  auto tabs = data.find("tabs");
  if (tabs == data.end() || !tabs->is_object()) return Fail("unexpected tabs format");

  std::string current;
  if (auto it = data.find("current_tab"); it != data.end() && it->is_string()) {
    current = it->get<std::string>();
  }
  // The position counts every tab_history element, including non-string ones, so indices match the
  // array. A repeated id keeps its last position: ["a", 7, "b", "a"] gives a→3, b→2.
  std::unordered_map<std::string, int64_t> positions;
  if (auto it = data.find("tab_history"); it != data.end() && it->is_array()) {
    int64_t position = 0;
    for (const json& id : *it) {
      if (id.is_string()) positions[id.get<std::string>()] = position;
      ++position;
    }
  }
  std::vector<TabInfo> list;
  list.reserve(tabs->size());
  // A tab missing from the history gets -1, and a non-string URL becomes "<unknown>".
  for (const auto& [id, url] : tabs->items()) {
    TabInfo tab;
    tab.ID = id;
    tab.URL = url.is_string() ? url.get<std::string>() : "<unknown>";
    tab.IsCurrent = id == current;
    auto found = positions.find(id);
    tab.HistoryIndex = found == positions.end() ? -1 : found->second;
    list.push_back(std::move(tab));
  }
  return list;
}

std::unique_ptr<Client> NewClient(const std::string& host, int64_t port) {
  return std::make_unique<Client>("http://" + host + ":" + std::to_string(port));
}

}  // namespace velvane
