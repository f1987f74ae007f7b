// The interaction actions as POST /command carries them out: the service's
// per-tab frame stack behind every command, file: URLs from the container,
// and downloads announced in the console of the tab that started them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/daemon/browser_fixture.h"

namespace velvane::daemon::browser_testing {
namespace {

using Params = std::map<std::string, std::string>;

// One Site serves every test in the suite and is created once in SetUpTestSuite; each test gets
// its own tab on the shared service, closed again in TearDown.
class InteractServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    // The iframe #f loads /inner from the same site, and the link #dl leads to the attachment at
    // /file.
    site_->Page("/outer",
                "<!doctype html><h1>outer</h1><iframe id=\"f\" src=\"/inner\"></iframe>"
                "<a id=\"dl\" href=\"/file\">get</a>");
    // The click sets the title to "clicked " plus the input's value, so one title check shows that
    // both the fill and the click reached the frame.
    site_->Page("/inner",
                "<!doctype html><html><body><input id=\"q\"><button id=\"b\" "
                "onclick=\"document.title = 'clicked ' + q.value\">b</button></body></html>");
    site_->Handle("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"data.bin\"");
      // The length is given as 6 because the body starts with a NUL byte, at which the plain char*
      // constructor would stop.
      res.set_content(std::string("\x00\x01\x02xyz", 6), "application/octet-stream");
    });
    site_->Start();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // tab_ is empty if the tab could not be opened; OpenTab has then already recorded a failure.
  void SetUp() override { tab_ = OpenTab(SharedService()); }
  void TearDown() override { Exec(SharedService(), "close-tab", {{"tab", tab_}}); }

  // Adds the test's tab to `params`, replacing any "tab" the caller passed.
  CommandResult Do(const std::string& action, Params params = {}) {
    params["tab"] = tab_;
    return SharedService().Execute(action, params);
  }
  // Records a fatal failure naming the action and its error.
  void MustDo(const std::string& action, Params params = {}) {
    CommandResult r = Do(action, std::move(params));
    ASSERT_TRUE(r.success) << action << ": " << r.error;
  }

  static Site* site_;
  std::string tab_;
};

Site* InteractServiceTest::site_ = nullptr;

TEST_F(InteractServiceTest, CommandsActInTheEnteredFrame) {
  MustDo("load-url", {{"url", site_->Url("/outer")}});
  MustDo("switch-iframe", {{"selector", "#f"}});
  CommandResult source = Do("get-source");
  ASSERT_TRUE(source.success) << source.error;
  // rfind(prefix, 0) == 0 is a prefix test. The expected source is the inner document, so
  // get-source read the entered frame and not the top page.
  EXPECT_EQ(
      source.data.get<std::string>().rfind("<!DOCTYPE html><html><head></head><body><input", 0), 0u)
      << source.data;
  CommandResult element = Do("get-element", {{"selector", "#q"}});
  ASSERT_TRUE(element.success) << element.error;
  MustDo("fill-form", {{"selector", "#q"}, {"value", "abc"}});
  MustDo("click-element", {{"selector", "#b"}});
  CommandResult title = Do("eval-js", {{"code", "document.title"}});
  ASSERT_TRUE(title.success) << title.error;
  EXPECT_EQ(title.data, "clicked abc");
  MustDo("switch-main");
  title = Do("eval-js", {{"code", "document.querySelector('h1').textContent"}});
  EXPECT_EQ(title.data, "outer");

  // h1 exists on the outer page, so the error is about its kind, not a missing element.
  CommandResult wrong = Do("switch-iframe", {{"selector", "h1"}});
  EXPECT_FALSE(wrong.success);
  EXPECT_EQ(wrong.error, "element is not an iframe: h1");
}

TEST_F(InteractServiceTest, FileUrlsLoadContainerFiles) {
  std::filesystem::create_directories(SharedContainerRoot() + "/pages");
  // The file is written directly under the container's host directory, and load-url names it by
  // its container path.
  std::ofstream(SharedContainerRoot() + "/pages/x.html")
      << "<!doctype html><p id=p>from the container</p>";
  MustDo("load-url", {{"url", "file:///pages/x.html"}});
  CommandResult text = Do("eval-js", {{"code", "document.getElementById('p').textContent"}});
  EXPECT_EQ(text.data, "from the container");
  CommandResult missing = Do("load-url", {{"url", "file:///pages/missing.html"}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "file not found in container: /pages/missing.html");
}

TEST_F(InteractServiceTest, DownloadsAreAnnouncedToTheirTab) {
  MustDo("load-url", {{"url", site_->Url("/outer")}});
  MustDo("click-element", {{"selector", "#dl"}});
  std::string saved;
  // Polls console-logs up to 100 times, 50 ms apart, about 5 s in all.
  for (int i = 0; i < 100 && saved.empty(); ++i) {
    CommandResult logs = Do("console-logs");
    ASSERT_TRUE(logs.success) << logs.error;
    for (const auto& entry : logs.data) {
      std::string message = entry.value("message", "");
      if (message.starts_with("download saved to /downloads/data")) saved = message;
    }
    if (saved.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(saved.empty());
  // The name may carry a " (n)" when an earlier run of this test left one.
  std::string path = saved.substr(std::string("download saved to ").size());
  // E.g. "download saved to /downloads/data.bin (6 bytes)" leaves "/downloads/data.bin (6 bytes)",
  // and cutting at the last " (" gives "/downloads/data.bin"; with "data (1).bin" the last " (" is
  // still the size, so the suffix survives.
  path = path.substr(0, path.rfind(" ("));
  EXPECT_TRUE(saved.ends_with("(6 bytes)")) << saved;
  std::ifstream in(SharedContainerRoot() + path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string("\x00\x01\x02xyz", 6));
}

}  // namespace
}  // namespace velvane::daemon::browser_testing
