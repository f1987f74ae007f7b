#include "client/client.h"

#include <utility>

namespace velvane {

class HttpPool {};

Result<Response> DecodeResponse(std::string_view) { return Fail("not implemented"); }
Result<std::string> EncodeCommand(const Command&) { return Fail("not implemented"); }
std::string RenderJSONValue(const nlohmann::json& value) { return value.dump(); }

Client::Client(std::string serverURL)
    : serverURL_(std::move(serverURL)), pool_(std::make_unique<HttpPool>()) {}
Client::~Client() = default;

void Client::SetBearerToken(std::string token) { bearerToken_ = std::move(token); }

Result<Response> Client::SendCommand(std::string_view,
                                     const std::map<std::string, std::string>&) const {
  return Fail("not implemented");
}
Result<std::string> Client::OpenTab(int64_t) const { return Fail("not implemented"); }
Status Client::LoadURL(const std::string&, const std::string&, int64_t) const {
  return Fail("not implemented");
}
Status Client::CloseTab(const std::string&, int64_t) const { return Fail("not implemented"); }
Status Client::ClickElement(const std::string&, const std::string&, int64_t, int64_t) const {
  return Fail("not implemented");
}
Status Client::FillFormField(const std::string&, const std::string&, const std::string&, int64_t,
                             int64_t) const {
  return Fail("not implemented");
}
Status Client::UploadFile(const std::string&, const std::string&, const std::string&, int64_t,
                          int64_t) const {
  return Fail("not implemented");
}
Status Client::SubmitForm(const std::string&, const std::string&, int64_t, int64_t) const {
  return Fail("not implemented");
}
Result<std::string> Client::GetPageSource(const std::string&, int64_t) const {
  return Fail("not implemented");
}
Result<std::string> Client::GetElementHTML(const std::string&, const std::string&, int64_t) const {
  return Fail("not implemented");
}
Result<std::string> Client::EvalJS(const std::string&, const std::string&, int64_t) const {
  return Fail("not implemented");
}
Status Client::TakeScreenshot(const std::string&, const std::string&, bool, int64_t) const {
  return Fail("not implemented");
}
Status Client::SwitchToIframe(const std::string&, const std::string&) const {
  return Fail("not implemented");
}
Status Client::SwitchToMain(const std::string&) const { return Fail("not implemented"); }
Result<std::vector<nlohmann::json>> Client::GetConsoleLogs(const std::string&, bool) const {
  return Fail("not implemented");
}
Result<std::string> Client::ExecuteConsoleCommand(const std::string&, const std::string&,
                                                  int64_t) const {
  return Fail("not implemented");
}
Result<std::vector<TabInfo>> Client::ListTabs() const { return Fail("not implemented"); }
Result<std::string> Client::UploadFileToContainer(const std::string&, const std::string&) const {
  return Fail("not implemented");
}
Status Client::DownloadFileFromContainer(const std::string&, const std::string&) const {
  return Fail("not implemented");
}

std::unique_ptr<Client> NewClient(const std::string& host, int64_t port) {
  return std::make_unique<Client>("http://" + host + ":" + std::to_string(port));
}

}  // namespace velvane
