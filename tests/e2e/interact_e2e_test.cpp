// Interaction through the real pair: velvane-mcp's tools against
// velvane-daemon driving Chromium. A form inside a cross-site iframe is
// filled, given a file uploaded from this machine and submitted; a browser
// download is fetched back and compared byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/velvane_processes.h"

namespace velvane::testing {
namespace {

using ::testing::HasSubstr;

// The outer page (reached as 127.0.0.1) embeds the form page under the name
// "localhost", a different site, so the frame runs out of process.
const char kOuter[] = R"(<!doctype html><html><body>
<h1>outer</h1>
<a id="save" download="report.txt">save</a>
<script>
const bytes = 'line one\nline two\n\u00e9t\u00e9\n';
document.getElementById('save').href = URL.createObjectURL(new Blob([bytes]));
const frame = document.createElement('iframe');
frame.id = 'pay';
frame.src = 'http://localhost:' + location.port + '/form';
document.body.appendChild(frame);
</script></body></html>)";

const char kForm[] = R"(<!doctype html><html><body>
<form action="/done" method="get">
  <input id="name" name="name" required>
  <input id="doc" type="file">
  <input id="size" name="size" type="hidden">
  <button id="go">Send</button>
</form>
<script>
document.getElementById('doc').addEventListener('change', (e) => {
  const f = e.target.files[0];
  document.getElementById('size').value = f.name + '-' + f.size;
});
</script></body></html>)";

const char kDone[] = "<!doctype html><p id=done>done</p>";

class InteractE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new PageServer({{"/outer", kOuter}, {"/form", kForm}, {"/done", kDone}});
    daemon_ = new DaemonProcess();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete pages_;
    daemon_ = nullptr;
    pages_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(daemon_->ready());
    mcp_ = std::make_unique<McpProcess>(daemon_->host(), daemon_->port());
  }

  // Calls a tool that must succeed and returns its text.
  std::string Must(const std::string& tool, const nlohmann::json& args) {
    ToolAnswer answer = mcp_->Call(tool, args);
    EXPECT_TRUE(answer.ok) << tool << " " << args.dump() << ": " << answer.error;
    return answer.text;
  }
  std::string Eval(const std::string& code) {
    std::string text = Must("web_extract", {{"type", "javascript"}, {"code", code}});
    const std::string prefix = "Extracted javascript data: ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }

  static PageServer* pages_;
  static DaemonProcess* daemon_;
  std::unique_ptr<McpProcess> mcp_;
  TempDir local_;
};

PageServer* InteractE2eTest::pages_ = nullptr;
DaemonProcess* InteractE2eTest::daemon_ = nullptr;

TEST_F(InteractE2eTest, CrossSiteFormUploadAndDownloadRoundTrip) {
  Must("web_navigate", {{"url", pages_->url("/outer")}});

  // A file from this machine, through the container, onto the frame's input.
  const std::string localUpload = local_ / "cv.txt";
  WriteFileOrDie(localUpload, "my curriculum vitae\n");
  std::string uploaded = Must("file_upload", {{"local_path", localUpload}});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(uploaded, match, std::regex("(/tmp/cv\\.txt)"))) << uploaded;
  const std::string containerPath = match[1];

  EXPECT_EQ(Must("web_iframe", {{"action", "enter"}, {"selector", "#pay"}}),
            "Entered iframe: #pay");
  EXPECT_EQ(Eval("location.host"), "localhost:" + std::to_string(pages_->port()));

  ToolAnswer early = mcp_->Call("web_interact", {{"action", "submit"}, {"selector", "#go"}});
  ASSERT_FALSE(early.ok);
  EXPECT_THAT(early.error, HasSubstr("form is invalid: "));

  Must("web_interact", {{"action", "upload"}, {"selector", "#doc"}, {"value", containerPath}});
  Must("web_interact", {{"action", "fill"}, {"selector", "#name"}, {"value", "Grace Hopper"}});
  EXPECT_EQ(Must("web_interact", {{"action", "submit"}, {"selector", "#go"}}),
            "Submitted form #go");
  EXPECT_EQ(Eval("location.pathname + location.search"), "/done?name=Grace+Hopper&size=cv.txt-20");

  ToolAnswer missing = mcp_->Call(
      "web_interact", {{"action", "upload"}, {"selector", "#doc"}, {"value", "/tmp/nothing.txt"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr("file not found in container: /tmp/nothing.txt"));

  EXPECT_EQ(Must("web_iframe", {{"action", "exit"}}), "Exited iframe context");
  EXPECT_EQ(Eval("document.querySelector('h1').textContent"), "outer");

  // A browser download, announced in the console, fetched back whole.
  Must("web_interact", {{"action", "click"}, {"selector", "#save"}});
  std::string logs;
  for (int i = 0; i < 100 && logs.find("download saved to") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    logs = Must("console_logs", nlohmann::json::object());
  }
  EXPECT_THAT(logs, HasSubstr("download saved to /downloads/report.txt (24 bytes)"));
  const std::string localCopy = local_ / "report.txt";
  Must("file_download", {{"container_path", "/downloads/report.txt"}, {"local_path", localCopy}});
  EXPECT_EQ(ReadFileOrDie(localCopy), "line one\nline two\n\xc3\xa9t\xc3\xa9\n");
}

}  // namespace
}  // namespace velvane::testing
