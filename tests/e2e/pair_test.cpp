// The real pair: velvane-mcp's tools against velvane-daemon driving
// Chromium, on pages served on 127.0.0.1. One daemon (one browser) for the
// whole binary; each test starts its own velvane-mcp, so sessions are fresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/velvane_processes.h"

namespace velvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The button writes "hi " plus the input's value into #out, and the script logs one message and
// one error while loading; InteractAndConsole checks both.
const char kIndex[] = R"(<!doctype html>
<html><head><title>pair</title></head>
<body>
<p id="first">one</p><p>two</p>
<input id="name"><button id="go" onclick="document.getElementById('out').textContent = 'hi ' + document.getElementById('name').value">go</button>
<div id="out"></div>
<script>console.log("pair page", 42); console.error("bad thing");</script>
</body></html>)";

// The page server and the daemon are created once for the whole suite, while each test gets its
// own velvane-mcp in SetUp.
class PairTest : public ::testing::Test {
 protected:
  // Raw pointers in static members let the shared objects outlive single tests; TearDownTestSuite
  // deletes the daemon before the page server.
  static void SetUpTestSuite() {
    pages_ = new PageServer({{"/", kIndex}, {"/other", "<title>other</title><p>other page</p>"}});
    daemon_ = new DaemonProcess();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete pages_;
    daemon_ = nullptr;
    pages_ = nullptr;
  }
  void SetUp() override {
    // Checking readiness in every SetUp turns a daemon that failed to start into a plain failure
    // of each test rather than calls to a dead daemon.
    ASSERT_TRUE(daemon_->ready());
    mcp_ = std::make_unique<McpProcess>(daemon_->host(), daemon_->port());
  }
  ToolAnswer Call(const std::string& tool, const nlohmann::json& args) {
    return mcp_->Call(tool, args);
  }
  // Navigates in a new tab and returns the tab ID.
  std::string Open(const std::string& path) {
    // The empty tab asks for a new tab, as this helper's comment says.
    ToolAnswer a = Call("web_navigate", {{"url", pages_->url(path)}, {"tab", ""}});
    EXPECT_TRUE(a.ok) << a.error;
    std::smatch m;
    // The capture is the run of non-blank characters after " in tab " at the very end, so "... in
    // tab abc" yields "abc".
    std::regex re(" in tab (\\S+)$");
    // An empty result means the answer held no tab ID; callers assert on it.
    if (!std::regex_search(a.text, m, re)) return "";
    return m[1];
  }

  static PageServer* pages_;
  static DaemonProcess* daemon_;
  std::unique_ptr<McpProcess> mcp_;
};

PageServer* PairTest::pages_ = nullptr;
DaemonProcess* PairTest::daemon_ = nullptr;

TEST_F(PairTest, NavigateOpensATabAndExtractReadsThePage) {
  ToolAnswer nav = Call("web_navigate", {{"url", pages_->url("/")}});
  ASSERT_TRUE(nav.ok) << nav.error;
  EXPECT_THAT(nav.text, MatchesRegex("Successfully navigated to http://127\\.0\\.0\\.1:[0-9]+/ in tab .+"));

  // No tab is named, so this relies on the tab that the navigation above left current.
  ToolAnswer source = Call("web_extract", {{"type", "source"}});
  ASSERT_TRUE(source.ok) << source.error;
  // The upper-case DOCTYPE, where kIndex has lower case, shows that the text is the browser's
  // serialised document and not the bytes served.
  EXPECT_THAT(source.text, StartsWith("Extracted source data: <!DOCTYPE html><html>"));
  EXPECT_THAT(source.text, HasSubstr("<title>pair</title>"));

  ToolAnswer element = Call("web_extract", {{"type", "element"}, {"selector", "#first"}});
  ASSERT_TRUE(element.ok) << element.error;
  EXPECT_EQ(element.text, "Extracted element data: <p id=\"first\">one</p>");

  // In the object row the keys come out with a before b although the object lists b first, null
  // prints as <nil>, 1e6 prints as 1e+06 and undefined prints as nothing.
  struct Row {
    const char* name;
    const char* code;
    const char* text;
  } rows[] = {
      {"number", "1+1", "Extracted javascript data: 2"},
      {"string", "document.title", "Extracted javascript data: pair"},
      {"object", "({b:[1,'x',null],a:true})", "Extracted javascript data: map[a:true b:[1 x <nil>]]"},
      {"big number", "1e6", "Extracted javascript data: 1e+06"},
      {"undefined", "undefined", "Extracted javascript data: "},
      {"statements", "let x = 20; x + 1", "Extracted javascript data: 21"},
      {"await", "await new Promise(r => setTimeout(() => r('late'), 50))",
       "Extracted javascript data: late"},
  };
  for (const Row& row : rows) {
    // The trace labels any failure in this loop with the row's name.
    SCOPED_TRACE(row.name);
    ToolAnswer js = Call("web_extract", {{"type", "javascript"}, {"code", row.code}});
    ASSERT_TRUE(js.ok) << js.error;
    EXPECT_EQ(js.text, row.text);
  }
}

TEST_F(PairTest, InteractAndConsole) {
  ASSERT_FALSE(Open("/").empty());
  ToolAnswer fill = Call("web_interact", {{"action", "fill"}, {"selector", "#name"}, {"value", "Ada"}});
  EXPECT_EQ(fill.text, "Filled element #name with value") << fill.error;
  ToolAnswer click = Call("web_interact", {{"action", "click"}, {"selector", "#go"}});
  EXPECT_EQ(click.text, "Clicked element #go") << click.error;
  ToolAnswer out = Call("web_extract", {{"type", "javascript"}, {"code", "document.getElementById('out').textContent"}});
  EXPECT_EQ(out.text, "Extracted javascript data: hi Ada") << out.error;

  // Clearing here is why the next call, made without clear, finds no logs.
  ToolAnswer logs = Call("console_logs", {{"clear", true}});
  ASSERT_TRUE(logs.ok) << logs.error;
  EXPECT_THAT(logs.text, StartsWith("Found "));
  // The first entry must carry index [1], an ISO timestamp ending in Z, level log, and the logged
  // values joined by a space.
  EXPECT_TRUE(std::regex_search(
      logs.text, std::regex("\\[1\\] [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z \\[log\\]: pair page 42\n")))
      << logs.text;
  EXPECT_THAT(logs.text, HasSubstr(" [error]: bad thing\n"));
  ToolAnswer empty = Call("console_logs", nlohmann::json::object());
  EXPECT_EQ(empty.text, "No console logs found.") << empty.error;

  // $$('p') counts the page's two paragraphs, #first and the one reading "two".
  ToolAnswer cmd = Call("console_command", {{"command", "$$('p').length"}});
  EXPECT_EQ(cmd.text, "Console command executed successfully.\nCommand: $$('p').length\nResult: 2")
      << cmd.error;
}

TEST_F(PairTest, ScreenshotsLandInTheContainer) {
  ASSERT_FALSE(Open("/").empty());
  ToolAnswer shot = Call("web_screenshot", {{"output", "/shots/view.png"}});
  ASSERT_EQ(shot.text, "Screenshot saved to /shots/view.png") << shot.error;
  std::string png = ReadFileOrDie(daemon_->ContainerFile("/shots/view.png"));
  // More than 24 bytes means the file holds more than the PNG signature and the start of its
  // header.
  ASSERT_GT(png.size(), 24u);
  // These are the eight bytes of the PNG signature.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  ToolAnswer nav = Call("web_navigate", {{"url", pages_->url("/other")}, {"screenshot", true}});
  ASSERT_TRUE(nav.ok) << nav.error;
  std::smatch m;
  // With screenshot set and no output given, the shot lands at /tmp/navigate-<digits>.png, and the
  // path is read back from the end of the answer.
  ASSERT_TRUE(std::regex_search(nav.text, m, std::regex(" \\(screenshot saved to (/tmp/navigate-[0-9]+\\.png)\\)$")))
      << nav.text;
  EXPECT_EQ(ReadFileOrDie(daemon_->ContainerFile(m[1])).substr(0, 4), "\x89PNG");
}

TEST_F(PairTest, TabsOpenListSwitchClose) {
  ToolAnswer opened = Call("web_manage_tabs", {{"action", "open"}});
  ASSERT_TRUE(opened.ok) << opened.error;
  // The tab ID is whatever follows the fixed prefix in the answer.
  const std::string tab = opened.text.substr(std::string("Opened new tab: ").size());
  ToolAnswer list = Call("web_manage_tabs", {{"action", "list"}});
  ASSERT_TRUE(list.ok) << list.error;
  // The new tab's list entry opens with a brace, its ID, about:blank and true.
  EXPECT_THAT(list.text, HasSubstr("{" + tab + " about:blank true "));
  EXPECT_EQ(Call("web_manage_tabs", {{"action", "switch"}, {"tab", tab}}).text, "Switched to tab: " + tab);
  EXPECT_EQ(Call("web_manage_tabs", {{"action", "close"}, {"tab", tab}}).text, "Closed tab: " + tab);
  // Closing the same tab a second time must fail, and the error repeats its prefix.
  ToolAnswer again = Call("web_manage_tabs", {{"action", "close"}, {"tab", tab}});
  EXPECT_FALSE(again.ok);
  EXPECT_THAT(again.error, StartsWith("failed to close tab: failed to close tab: "));
}

TEST_F(PairTest, FilesRoundTripThroughTheContainer) {
  TempDir dir;
  std::string bytes(300000, '\0');
  // Since 7 is odd, i * 7 + 3 taken modulo 256 runs through all 256 byte values (i = 0 gives 3, i
  // = 36 gives 255, i = 37 gives 6), so any text conversion or stop at a zero byte would change
  // the data.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  WriteFileOrDie(dir / "blob.bin", bytes);
  // With no container_path, the upload lands at /tmp under the local file's name.
  ToolAnswer up = Call("file_upload", {{"local_path", dir / "blob.bin"}});
  ASSERT_EQ(up.text, "File uploaded successfully to container at: /tmp/blob.bin") << up.error;
  EXPECT_EQ(ReadFileOrDie(daemon_->ContainerFile("/tmp/blob.bin")), bytes);

  ToolAnswer down = Call("file_download", {{"container_path", "/tmp/blob.bin"}, {"local_path", dir / "back.bin"}});
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(ReadFileOrDie(dir / "back.bin"), bytes);

  ToolAnswer missing = Call("file_download", {{"container_path", "/tmp/none"}, {"local_path", dir / "x"}});
  // A missing file shows up as status 404 with the daemon's own message inside the client's.
  EXPECT_EQ(missing.error, "failed to download file: download failed with status 404: file not found: /tmp/none");
}

TEST_F(PairTest, DaemonRefusalsReachTheClientWithBothLayers) {
  ASSERT_FALSE(Open("/").empty());
  // Chromium refuses port 1 outright (ERR_UNSAFE_PORT), no network needed.
  ToolAnswer load = Call("web_navigate", {{"url", "http://127.0.0.1:1/"}});
  // The repeated "failed to load URL" prefix shows the client's error wrapping the daemon's.
  EXPECT_THAT(load.error, StartsWith("failed to load URL: failed to load URL: net::ERR_"));
  // A one-second timeout keeps the wait for an element that never appears short.
  ToolAnswer missing = Call("web_extract", {{"type", "element"}, {"selector", "#nope"}, {"timeout", 1}});
  EXPECT_THAT(missing.error, StartsWith("failed to extract element: failed to get element HTML: "));
  EXPECT_THAT(missing.error, HasSubstr("#nope"));
  ToolAnswer thrown = Call("web_extract", {{"type", "javascript"}, {"code", "throw new Error('boom')"}});
  EXPECT_THAT(thrown.error, StartsWith("failed to extract javascript: failed to execute JavaScript: "));
  EXPECT_THAT(thrown.error, HasSubstr("boom"));
}

}  // namespace
}  // namespace velvane::testing
