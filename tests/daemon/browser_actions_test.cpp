// The per-tab actions of the browser service against real Chromium and
// pages served on 127.0.0.1: one table of (page, params) -> (data or error)
// per action, plus the console and dialogs.
#include <gtest/gtest.h>

#include <regex>

#include "tests/daemon/browser_fixture.h"

namespace velvane::daemon::browser_testing {
namespace {

using nlohmann::json;
using Params = std::map<std::string, std::string>;

// Has a title for document.title, an element with an id, and two paragraphs matching p.x, so the
// first of several matches can be checked.
constexpr const char* kHome =
    "<!doctype html><html><head><title>Home</title></head><body>"
    "<h1 id=\"title\">Hello</h1><p class=\"x\">one</p><p class=\"x\">two</p></body></html>";

// Adds #late about 300 ms after load, so get-element has to wait for a match instead of querying
// once.
constexpr const char* kLate =
    "<!doctype html><body><script>setTimeout(() => { const d = document.createElement('div');"
    " d.id = 'late'; d.textContent = 'arrived'; document.body.appendChild(d); }, 300);"
    "</script></body>";

// Yields seven entries once loaded: the image 404, five console calls of different levels, and an
// exception thrown from a timer. ConsoleEntries(7) waits for all of them.
constexpr const char* kConsole =
    "<!doctype html><body><img src=\"/missing.png\"><script>"
    "console.log('hello', 1, {a: 1}, [1, 'x']);"
    "console.warn('careful');"
    "console.error(new Error('bad'));"
    "console.info('%s is %d years', 'Bob', 42.7);"
    "console.debug('dbg');"
    "setTimeout(() => { throw new Error('late boom'); }, 0);"
    "</script></body>";

// The page is 3000 px tall, taller than the viewport, so a viewport shot and a full-page shot
// differ in height.
constexpr const char* kTall =
    "<!doctype html><body style=\"margin:0\">"
    "<div style=\"height:3000px;width:100px;background:#c00\"></div></body>";

class BrowserActionsTest : public ::testing::Test {
 protected:
  // One site serves the whole suite; every page and handler is registered before Start.
  static void SetUpTestSuite() {
    site_ = new Site();
    site_->Page("/", kHome);
    site_->Page("/late", kLate);
    site_->Page("/console", kConsole);
    site_->Page("/tall", kTall);
    site_->Page("/moves-on", "<!doctype html><script>location.replace('/')</script><p>moving</p>");
    // The image request from /hang blocks in /gate, so the page's load does not complete until the
    // gate opens.
    site_->Page("/hang", "<!doctype html><body><img src=\"/gate\"></body>");
    site_->Handle("/nothing-here", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<!doctype html><p>no such page</p>", "text/html");
    });
    site_->Handle("/gate", [](const httplib::Request&, httplib::Response& res) {
      // Holds this request open; LoadUrl opens the gate after its rows so the held request can
      // finish.
      site_->WaitAtGate();
      res.set_content("", "image/png");
    });
    site_->Start();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Each test gets its own tab and closes it afterwards, so page state and console entries do not
  // carry between tests, though the service is shared.
  void SetUp() override { tab_ = OpenTab(service()); }
  void TearDown() override { Exec(service(), "close-tab", {{"tab", tab_}}); }

  static CommandService& service() { return SharedService(); }

  // Every action targets this test's tab; a "tab" already in params is overwritten.
  CommandResult Do(const std::string& action, Params params = {}) {
    params["tab"] = tab_;
    return service().Execute(action, params);
  }

  // ASSERT_TRUE in a void helper ends only this helper on failure, not the calling test.
  void Load(const std::string& path) {
    CommandResult loaded = Do("load-url", {{"url", site_->Url(path)}});
    ASSERT_TRUE(loaded.success) << loaded.error;
  }

  // The console entries, once at least `count` have arrived.
  json ConsoleEntries(size_t count) {
    json entries;
    // Polls up to 100 times, 50 ms apart (about five seconds), because entries arrive
    // asynchronously. It returns the last read even if fewer than count arrived, leaving the
    // caller's checks to fail.
    for (int i = 0; i < 100; ++i) {
      entries = Do("console-logs").data;
      if (entries.is_array() && entries.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return entries;
  }

  static Site* site_;
  std::string tab_;
};

Site* BrowserActionsTest::site_ = nullptr;

// Expected outcome of one action; rows fill the member that is not compared with null or empty
// text.
struct Expect {
  bool success;
  json data;          // compared when success
  std::string error;  // compared when !success
};

void Check(const CommandResult& result, const Expect& expect) {
  EXPECT_EQ(result.success, expect.success) << result.error;
  if (expect.success) {
    EXPECT_EQ(result.data, expect.data);
  } else {
    EXPECT_EQ(result.error, expect.error);
  }
}

TEST_F(BrowserActionsTest, LoadUrl) {
  // A port with nothing listening, so the load fails with connection refused.
  std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  struct Row {
    const char* name;
    Params params;
    Expect expect;
  };
  // Rows run in order on the same tab. The /hang row leaves a request held at the gate until after
  // the loop.
  const Row rows[] = {
      {"a page", {{"url", site_->Url("/")}}, {true, nullptr, ""}},
      {"a fragment of it", {{"url", site_->Url("/#part")}}, {true, nullptr, ""}},
      // Its own document never finishes loading; the one it moved on to does.
      {"a page that moves on by script", {{"url", site_->Url("/moves-on")}}, {true, nullptr, ""}},
      {"an HTTP 404 still loads", {{"url", site_->Url("/nothing-here")}}, {true, nullptr, ""}},
      {"nothing listening", {{"url", refused}}, {false, nullptr, "net::ERR_CONNECTION_REFUSED"}},
      {"not a URL", {{"url", "not a url"}}, {false, nullptr, "invalid URL: not a url"}},
      {"empty", {{"url", ""}}, {false, nullptr, "invalid URL: "}},
      {"no url", {}, {false, nullptr, "missing parameter: url"}},
      // file: URLs name container files, so a host path is simply not there.
      {"host file",
       {{"url", "file:///etc/passwd"}},
       {false, nullptr, "file not found in container: /etc/passwd"}},
      {"a resource never answers",
       {{"url", site_->Url("/hang")}, {"timeout", "1"}},
       {false, nullptr, "timed out after 1 s waiting for the page to load"}},
      {"unreadable timeout takes the default",
       {{"url", site_->Url("/")}, {"timeout", "soon"}},
       {true, nullptr, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Check(Do("load-url", row.params), row.expect);
  }
  // Releases the image /hang was waiting on, so the held request completes before the next load.
  site_->OpenGate();
  // The status shows where the tab is now.
  Load("/");
  // Status lists each tab's current URL under "tabs", keyed by tab id.
  json status = service().Status();
  EXPECT_EQ(status["tabs"][tab_], site_->Url("/"));
}

// The served page writes its doctype in lowercase, while the result must start with <!DOCTYPE
// html>, so the result is not a copy of the served bytes.
TEST_F(BrowserActionsTest, GetSourceIncludesTheDoctype) {
  Load("/");
  CommandResult source = Do("get-source");
  ASSERT_TRUE(source.success) << source.error;
  std::string html = source.data.get<std::string>();
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html><html><head><title>Home</title>")) << html;
  EXPECT_NE(html.find("<h1 id=\"title\">Hello</h1>"), std::string::npos);
}

TEST_F(BrowserActionsTest, GetElement) {
  struct Row {
    const char* name;
    const char* page;
    Params params;
    Expect expect;
  };
  // A match returns the element's outer HTML. A selector with quotes and a parenthesis is treated
  // as data: it matches nothing, times out, and the message repeats it unchanged.
  const Row rows[] = {
      {"by id", "/", {{"selector", "#title"}}, {true, "<h1 id=\"title\">Hello</h1>", ""}},
      {"first of several", "/", {{"selector", "p.x"}}, {true, "<p class=\"x\">one</p>", ""}},
      {"appears later",
       "/late",
       {{"selector", "#late"}},
       {true, "<div id=\"late\">arrived</div>", ""}},
      {"never appears",
       "/",
       {{"selector", "#missing"}, {"selection-timeout", "1"}},
       {false, nullptr, "timed out after 1 s waiting for #missing"}},
      {"not CSS", "/", {{"selector", "div["}}, {false, nullptr, "invalid selector: div["}},
      {"quotes stay data",
       "/",
       {{"selector", "p[title=\"')\"]"}, {"selection-timeout", "1"}},
       {false, nullptr, "timed out after 1 s waiting for p[title=\"')\"]"}},
      {"no selector", "/", {}, {false, nullptr, "missing parameter: selector"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row loads its page first, so an earlier row's page cannot affect the match.
    Load(row.page);
    Check(Do("get-element", row.params), row.expect);
  }
}

TEST_F(BrowserActionsTest, EvalJsValues) {
  Load("/");
  struct Row {
    const char* code;
    Expect expect;
  };
  // Values with a JSON form come back as JSON; NaN, -0, infinities and BigInt come back as
  // strings. Functions, nodes, symbols, maps and cyclic objects come back as their description
  // text. Promises are awaited, top-level await and return work, and repeated let declarations in
  // separate calls do not collide. Errors become one "Uncaught ..." line, with newlines turned
  // into spaces.
  const Row rows[] = {
      {"1 + 1", {true, 2, ""}},
      {"'text'", {true, "text", ""}},
      {"({a: 1, b: [true, null, 'x']})", {true, json{{"a", 1}, {"b", {true, nullptr, "x"}}}, ""}},
      {"[1, 'two']", {true, json{1, "two"}, ""}},
      {"undefined", {true, nullptr, ""}},
      {"null", {true, nullptr, ""}},
      {"NaN", {true, "NaN", ""}},
      {"-0", {true, "-0", ""}},
      {"-Infinity", {true, "-Infinity", ""}},
      {"10n ** 20n", {true, "100000000000000000000n", ""}},
      {"document.title", {true, "Home", ""}},
      {"let x = 5; x * 2", {true, 10, ""}},
      {"let x = 6; x * 2", {true, 12, ""}},
      {"await new Promise(r => setTimeout(() => r('later'), 50))", {true, "later", ""}},
      {"Promise.resolve(7)", {true, 7, ""}},
      {"return 6 * 7", {true, 42, ""}},
      {"const a = 2;\nreturn a + await Promise.resolve(1);", {true, 3, ""}},
      {"document.querySelector('h1')", {true, "h1#title", ""}},
      {"(() => 1)", {true, "() => 1", ""}},
      {"const o = {}; o.self = o; o", {true, "Object", ""}},
      {"Symbol('s')", {true, "Symbol(s)", ""}},
      {"new Map([[1, 2]])", {true, "Map(1)", ""}},
      {"throw new Error('boom')", {false, nullptr, "Uncaught Error: boom"}},
      {"throw 'plain'", {false, nullptr, "Uncaught plain"}},
      {"await Promise.reject(new Error('nope'))", {false, nullptr, "Uncaught Error: nope"}},
      {"nosuchvar", {false, nullptr, "Uncaught ReferenceError: nosuchvar is not defined"}},
      {"(", {false, nullptr, "Uncaught SyntaxError: Unexpected end of input"}},
      {"throw new Error('two\\nlines')", {false, nullptr, "Uncaught Error: two lines"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Check(Do("eval-js", {{"code", row.code}}), row.expect);
  }
  Check(Do("eval-js"), {false, nullptr, "missing parameter: code"});
}

TEST_F(BrowserActionsTest, EvalJsStopsAtItsTimeoutAndThePageStaysUsable) {
  Load("/");
  // Busy loops before and after an await, and a promise that never settles, must all stop at the 1
  // s timeout.
  const char* runaways[] = {
      "while (true) {}",
      "await 0; while (true) {}",
      "await new Promise(() => {})",
  };
  for (const char* code : runaways) {
    SCOPED_TRACE(code);
    Check(Do("eval-js", {{"code", code}, {"timeout", "1"}}),
          {false, nullptr, "timed out after 1 s waiting for the script to finish"});
    // After each timeout the same tab must still evaluate normally, so a stopped script leaves the
    // page usable.
    Check(Do("eval-js", {{"code", "document.title"}}), {true, "Home", ""});
  }
}

TEST_F(BrowserActionsTest, ConsoleCommandGivesText) {
  Load("/");
  struct Row {
    const char* command;
    Expect expect;
  };
  // Results are text: numbers, undefined and null as their text, objects as JSON text, nodes as
  // their description; $ and $$ are available to the command.
  const Row rows[] = {
      {"'str'", {true, "str", ""}},
      {"1 + 1", {true, "2", ""}},
      {"undefined", {true, "undefined", ""}},
      {"null", {true, "null", ""}},
      {"({a: 1, b: 'x'})", {true, "{\"a\":1,\"b\":\"x\"}", ""}},
      {"$$('p.x').length", {true, "2", ""}},
      {"$('h1').textContent", {true, "Hello", ""}},
      {"document.body", {true, "body", ""}},
      {"NaN", {true, "NaN", ""}},
      {"throw new Error('x')", {false, nullptr, "Uncaught Error: x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Check(Do("console-command", {{"command", row.command}}), row.expect);
  }
}

TEST_F(BrowserActionsTest, ScreenshotWritesAPngIntoTheContainer) {
  struct Row {
    const char* name;
    const char* page;
    Params params;
    const char* file;
    std::pair<uint32_t, uint32_t> size;
  };
  // The output path is inside the container: a leading slash is optional and .. segments resolve,
  // so all three shots land under shots/. Without full-page true, the shot is the 1280x800
  // viewport.
  const Row rows[] = {
      {"viewport",
       "/",
       {{"output", "/shots/view.png"}, {"full-page", "false"}},
       "shots/view.png",
       {1280, 800}},
      {"viewport of a tall page",
       "/tall",
       {{"output", "shots/tall-view.png"}},
       "shots/tall-view.png",
       {1280, 800}},
      {"full page",
       "/tall",
       {{"output", "/shots/../shots/tall.png"}, {"full-page", "true"}},
       "shots/tall.png",
       {1280, 3000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Load(row.page);
    CommandResult shot = Do("screenshot", row.params);
    ASSERT_TRUE(shot.success) << shot.error;
    // Success carries null data; the PNG exists only as the file, whose width and height are
    // compared.
    EXPECT_TRUE(shot.data.is_null());
    std::string png = velvane::testing::ReadFileOrDie(SharedContainerRoot() + "/" + row.file);
    EXPECT_EQ(PngSize(png), row.size);
  }
  Check(Do("screenshot", {{"full-page", "true"}}), {false, nullptr, "missing parameter: output"});
}

TEST_F(BrowserActionsTest, ConsoleCollectsApiCallsExceptionsAndFailedRequests) {
  Load("/console");
  json entries = ConsoleEntries(7);
  ASSERT_TRUE(entries.is_array());
  // Each timestamp must be UTC with exactly three millisecond digits.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const json& entry : entries) {
    EXPECT_TRUE(std::regex_match(entry["timestamp"].get<std::string>(), iso)) << entry;
    seen.emplace_back(entry["level"], entry["message"]);
  }
  // Matching by prefix, because error entries are followed by their stack lines.
  auto has = [&](const std::string& level, const std::string& prefix) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
      return e.first == level && e.second.starts_with(prefix);
    });
  };
  EXPECT_TRUE(has("log", "hello 1 {a: 1} [1, 'x']")) << entries;
  EXPECT_TRUE(has("warning", "careful"));
  EXPECT_TRUE(has("error", "Error: bad\n    at "));
  // %d drops the fraction, so 42.7 shows as 42.
  EXPECT_TRUE(has("info", "Bob is 42 years"));
  EXPECT_TRUE(has("debug", "dbg"));
  EXPECT_TRUE(has("error", "Uncaught Error: late boom"));
  EXPECT_TRUE(has(
      "error", "Failed to load resource: the server responded with a status of 404 (Not Found) (" +
                   site_->Url("/missing.png") + ")"));

  // Cleared after reading, in the same step.
  EXPECT_EQ(Do("console-logs", {{"clear", "true"}}).data.size(), entries.size());
  // A read after clearing gives an empty array, not null.
  EXPECT_EQ(Do("console-logs").data, json::array());
}

TEST_F(BrowserActionsTest, ConsoleKeepsTheLastThousandAndSaysHowManyWereDropped) {
  Load("/");
  Do("console-logs", {{"clear", "true"}});
  // 1005 messages exceed the 1000-entry log by five. The oldest five are dropped and a single
  // notice takes their place at the front, making 1001 entries.
  ASSERT_TRUE(
      Do("eval-js", {{"code", "for (let i = 0; i < 1005; i++) console.log('n' + i)"}}).success);
  json entries = Do("console-logs").data;
  ASSERT_EQ(entries.size(), 1001u);
  EXPECT_EQ(entries[0]["message"], "5 older console entries were dropped");
  EXPECT_EQ(entries[1]["message"], "n5");
  EXPECT_EQ(entries[1000]["message"], "n1004");
}

TEST_F(BrowserActionsTest, DialogsAreAnsweredAndNoted) {
  Load("/");
  // Clears first, so only the three dialog notes remain.
  Do("console-logs", {{"clear", "true"}});
  // Every dialog is accepted: confirm returns true, prompt returns its default text, and alert
  // returns undefined, which arrives as null. Each dialog also adds an info entry.
  Check(Do("eval-js", {{"code", "confirm('Delete item?')"}}), {true, true, ""});
  Check(Do("eval-js", {{"code", "prompt('Name?', 'Bob')"}}), {true, "Bob", ""});
  Check(Do("eval-js", {{"code", "alert('hi')"}}), {true, nullptr, ""});
  json entries = Do("console-logs").data;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["message"], "dialog (confirm) \"Delete item?\" accepted");
  EXPECT_EQ(entries[1]["message"], "dialog (prompt) \"Name?\" accepted");
  EXPECT_EQ(entries[2]["message"], "dialog (alert) \"hi\" accepted");
}

}  // namespace
}  // namespace velvane::daemon::browser_testing
