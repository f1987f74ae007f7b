// Element actions, iframe contexts, dialogs, downloads and file: confinement
// against real Chromium and pages served on 127.0.0.1 (and "localhost" for a
// second site, so that cross-site frames run out of process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "cdp/base64.h"
#include "cdp/json_util.h"
#include "daemon/container.h"
#include "daemon/dialogs.h"
#include "daemon/downloads.h"
#include "daemon/element_actions.h"
#include "daemon/file_urls.h"
#include "daemon/frame_context.h"
#include "tests/daemon/browser_interact_fixture.h"
#include "tests/support/temp_dir.h"

namespace velvane::daemon {
namespace {

using cdp::Json;
using std::chrono::seconds;
using testing::PageServer;
using testing::TestTab;
using testing::WaitFor;

// FileUrlsStayInsideTheContainer decodes this and writes the bytes both inside and outside the
// container; only the copy inside is expected to load, with naturalWidth 1.
constexpr const char* kDotPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Holds one field of each kind FillElement handles, plus the refusal cases: disabled #off,
// read-only #ro, required #req and #outside beyond the form. The script records every input and
// change event on the listed fields in window.events as "id:type".
constexpr const char* kFormPage = R"html(<!doctype html><html><body>
<form id="f" action="/done" method="get">
  <input id="name" name="name" value="old">
  <textarea id="bio" name="bio"></textarea>
  <select id="color" name="color"><option value="r">Red</option><option value="g">Green</option></select>
  <input id="agree" name="agree" type="checkbox">
  <input id="file" name="file" type="file">
  <input id="off" disabled>
  <input id="ro" readonly value="fixed">
  <input id="req" name="req" required>
  <button id="go" type="submit">Go</button>
</form>
<div id="ed" contenteditable="true">old text</div>
<p id="outside">outside</p>
<script>
window.events = [];
for (const id of ['name', 'bio', 'color', 'agree', 'file']) {
  const el = document.getElementById(id);
  for (const t of ['input', 'change']) el.addEventListener(t, (e) => events.push(id + ':' + t));
}
</script></body></html>)html";

// Served by both servers in the iframe tests; #btn counts its clicks in window.count.
constexpr const char* kInnerForm = R"html(<!doctype html><html><body>
<form action="/done" method="get"><input id="name" name="name"><button id="go">Go</button></form>
<button id="btn" onclick="window.count = (window.count || 0) + 1">count</button>
</body></html>)html";

// #late appears only after 700 ms, so a click must wait for it; its handler records whether the
// event was trusted.
constexpr const char* kLatePage = R"html(<!doctype html><html><body><script>
setTimeout(() => {
  const b = document.createElement('button');
  b.id = 'late';
  b.textContent = 'late';
  b.onclick = (e) => { window.clicked = e.isTrusted; };
  document.body.appendChild(b);
}, 700);
</script></body></html>)html";

// A fixed overlay covers the whole viewport above the button. A positive clearAfterMs removes it
// after that delay (500 gives a half-second cover), and 0 leaves it in place.
std::string CoveredPage(int clearAfterMs) {
  std::string page = R"html(<!doctype html><html><body>
<button id="b" style="margin:40px" onclick="window.clicked = true">b</button>
<div id="overlay" style="position:fixed;inset:0;background:rgba(0,0,0,.3)"></div>)html";
  if (clearAfterMs > 0) {
    page += "<script>setTimeout(() => document.getElementById('overlay').remove(), " +
            std::to_string(clearAfterMs) + ");</script>";
  }
  return page + "</body></html>";
}

// Collects the console lines the modules report.
class Notes {
 public:
  // Joins level and message with a space, e.g. "info" and "download saved…" give "info download
  // saved…". Guarded by mu_ because the modules' callbacks add lines while the test reads them.
  void Add(const std::string& level, const std::string& message) {
    std::lock_guard lock(mu_);
    lines_.push_back(level + " " + message);
  }
  // Returns a copy, so callers search it without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh tab followed by a FrameStack, with dialogs answered and file:
// requests confined to a fresh container, as the daemon sets a tab up.
class InteractTest : public ::testing::Test {
 protected:
  // Order matters here. guard_ must exist before SetUpSession uses it. The top session is prepared
  // before the FrameStack, which calls SetUpSession for each further session it follows.
  // Runtime.enable is sent only once the stack exists, so execution contexts are reported to a
  // stack that is already listening.
  void SetUp() override {
    ASSERT_NE(testing::SharedBrowser(), nullptr) << testing::LaunchError();
    auto container = OpenContainer((dir_.path() / "container").string());
    ASSERT_TRUE(container) << container.error().message();
    container_ = std::move(*container);
    guard_ = std::make_unique<FileUrlGuard>(*container_);
    tab_ = std::make_unique<TestTab>();
    ASSERT_TRUE(tab_->ok());
    SetUpSession(tab_->session());
    stack_ = std::make_unique<FrameStack>(
        tab_->session(), [this](const cdp::Session& session) { SetUpSession(session); });
    ASSERT_TRUE(tab_->session().Send("Runtime.enable"));
    ASSERT_TRUE(stack_->Start(cdp::Clock::now() + seconds(10)));
  }

  // The stack goes first so that no more SetUpSession calls arrive. The subscriptions are dropped
  // before the tab closes and before the guard that made them.
  void TearDown() override {
    stack_.reset();
    {
      std::lock_guard lock(subsMu_);
      subs_.clear();
    }
    tab_.reset();
    guard_.reset();
  }

  // Gives every session, the top one and each frame session the stack adopts, dialog
  // auto-acceptance noted in notes_ and the file: URL guard. The subscriptions live in subs_ under
  // subsMu_, since the stack may call this while the test runs.
  void SetUpSession(const cdp::Session& session) {
    cdp::Subscription dialogs =
        AnswerDialogs(session, DialogAnswer::kAccept,
                      [this](const std::string& level, const std::string& message) {
                        notes_.Add(level, message);
                      });
    cdp::Subscription files = guard_->Guard(session);
    std::lock_guard lock(subsMu_);
    subs_.push_back(std::move(dialogs));
    subs_.push_back(std::move(files));
  }

  // Waits up to 5 s for the current frame context; on failure it records a non-fatal failure and
  // falls back to the top context.
  FrameContext Here() {
    auto context = stack_->Current(seconds(5));
    EXPECT_TRUE(context) << context.error().message();
    return context ? *context : stack_->Top();
  }

  // Wraps the expression as a function body, e.g. "events" becomes "function() { return events;
  // }", and yields null Json when the call fails.
  Json EvalHere(const std::string& expression) {
    auto value = CallInContext(Here(), "function() { return " + expression + "; }", Json::array(),
                               true, cdp::Clock::now() + seconds(5));
    EXPECT_TRUE(value) << value.error().message();
    return value ? *value : Json();
  }

  void WriteContainerFile(const std::string& path, const std::string& bytes) {
    auto written = container_->WriteFile(path, bytes);
    ASSERT_TRUE(written) << written.error().message();
  }

  // One second each for selection and action, which the refusal messages report as "1 s".
  static ActionTimeouts Quick() { return {.selection = seconds(1), .action = seconds(1)}; }

  velvane::testing::TempDir dir_;
  std::unique_ptr<Container> container_;
  std::unique_ptr<FileUrlGuard> guard_;
  std::unique_ptr<TestTab> tab_;
  std::unique_ptr<FrameStack> stack_;
  std::mutex subsMu_;
  std::vector<cdp::Subscription> subs_;
  Notes notes_;
};

TEST_F(InteractTest, FillsEveryKindOfFieldAndSubmits) {
  PageServer server;
  server.Page("/form", kFormPage);
  server.Page("/done", "<p id=done>done</p>");
  ASSERT_TRUE(tab_->Navigate(server.Url("/form")));
  const ActionTimeouts timeouts;
  struct Row {
    const char* name;
    const char* selector;
    const char* value;
    const char* property;  // of the element, must become `want`
    Json want;
  };
  // The rows act in order on one page, so each sees the state the previous one left; the select
  // takes either a label ("Green" gives value "g") or a value.
  const Row rows[] = {
      {"text replaces the old value", "#name", "Ada Lovelace", "value", "Ada Lovelace"},
      {"textarea keeps line breaks", "#bio", "two\nlines", "value", "two\nlines"},
      {"select by label", "#color", "Green", "value", "g"},
      {"select by value", "#color", "r", "value", "r"},
      {"checkbox on", "#agree", "true", "checked", true},
      {"checkbox off", "#agree", "false", "checked", false},
      {"contenteditable", "#ed", "new text", "textContent", "new text"},
      {"empty value clears", "#bio", "", "value", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto filled = FillElement(Here(), row.selector, row.value, timeouts);
    ASSERT_TRUE(filled) << filled.error().message();
    EXPECT_EQ(
        EvalHere("document.querySelector('" + std::string(row.selector) + "')." + row.property),
        row.want);
  }
  // Typing fires input at once and change on leaving the field.
  Json events = EvalHere("events");
  // Only the presence of each event is checked, not the order or the count.
  for (const char* event : {"name:input", "name:change", "color:change", "agree:change"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  }
  // #name is refilled and #req filled so the form is valid and the query starts with name=Ada.
  ASSERT_TRUE(FillElement(Here(), "#name", "Ada", timeouts));
  ASSERT_TRUE(FillElement(Here(), "#req", "x", timeouts));
  auto submitted = SubmitForm(Here(), "#go", timeouts);
  ASSERT_TRUE(submitted) << submitted.error().message();
  EXPECT_TRUE(submitted->navigated);
  Json location = EvalHere("location.pathname + location.search");
  // Only a prefix is checked because the other fields follow in the query.
  EXPECT_TRUE(location.is_string() && location.get<std::string>().starts_with("/done?name=Ada&"))
      << location;
}

TEST_F(InteractTest, RefusalsSayWhatWentWrong) {
  PageServer server;
  server.Page("/form", kFormPage);
  ASSERT_TRUE(tab_->Navigate(server.Url("/form")));
  struct Row {
    const char* name;
    std::function<Status()> act;
    std::string error;
  };
  // One context is captured for all rows, since no row is expected to navigate.
  FrameContext here = Here();
  const std::string hostFile = dir_ / "upload.txt";
  velvane::testing::WriteFileOrDie(hostFile, "x");
  const Row rows[] = {
      {"disabled field", [&] { return FillElement(here, "#off", "x", Quick()); },
       "element is not editable: #off"},
      {"read-only field", [&] { return FillElement(here, "#ro", "x", Quick()); },
       "element is not editable: #ro"},
      {"not a field", [&] { return FillElement(here, "#outside", "x", Quick()); },
       "element is not editable: #outside"},
      {"unknown option", [&] { return FillElement(here, "#color", "Blue", Quick()); },
       "no option Blue"},
      {"missing element", [&] { return ClickElement(here, "#nope", Quick()); },
       "timed out after 1 s waiting for #nope"},
      {"disabled button", [&] { return ClickElement(here, "#off", Quick()); },
       "timed out after 1 s waiting for #off to be enabled"},
      {"invalid selector", [&] { return ClickElement(here, "##", Quick()); },
       "invalid selector: ##"},
      {"invalid form",
       [&]() -> Status {
         // Turns the Result from SubmitForm into a Status so the row can compare its error.
         auto r = SubmitForm(here, "#name", Quick());
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "form is invalid: Please fill out this field."},
      {"not in a form",
       [&]() -> Status {
         auto r = SubmitForm(here, "#outside", Quick());
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "element is not in a form: #outside"},
      {"upload to a text field", [&] { return SetInputFiles(here, "#name", hostFile, Quick()); },
       "element is not a file input: #name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status result = row.act();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.error);
  }
  // Nothing was submitted by the refused submits.
  EXPECT_EQ(EvalHere("location.pathname"), "/form");
}

// "hello upload" is 12 bytes, hence size 12. `file` in the expression is the input reached through
// its id.
TEST_F(InteractTest, UploadSetsTheFileOnTheInput) {
  PageServer server;
  server.Page("/form", kFormPage);
  ASSERT_TRUE(tab_->Navigate(server.Url("/form")));
  const std::string hostFile = dir_ / "notes.txt";
  velvane::testing::WriteFileOrDie(hostFile, "hello upload");
  ASSERT_TRUE(SetInputFiles(Here(), "#file", hostFile, Quick()));
  EXPECT_EQ(EvalHere("file.files[0].name + ':' + file.files[0].size"), "notes.txt:12");
  Json events = EvalHere("events");
  EXPECT_NE(std::find(events.begin(), events.end(), "file:change"), events.end());
}

// Three seconds for the action covers the button appearing after 700 ms and the overlay lifting
// after 500 ms. The permanent overlay uses Quick, so it fails after 1 s.
TEST_F(InteractTest, ClickWaitsForLateAndCoveredElements) {
  PageServer server;
  server.Page("/late", kLatePage);
  server.Page("/covered", CoveredPage(0));
  server.Page("/briefly", CoveredPage(500));
  ActionTimeouts timeouts;
  timeouts.action = seconds(3);

  ASSERT_TRUE(tab_->Navigate(server.Url("/late")));
  auto clicked = ClickElement(Here(), "#late", timeouts);
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(EvalHere("window.clicked"), true);  // a trusted click

  ASSERT_TRUE(tab_->Navigate(server.Url("/briefly")));
  clicked = ClickElement(Here(), "#b", timeouts);
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(EvalHere("window.clicked"), true);

  ASSERT_TRUE(tab_->Navigate(server.Url("/covered")));
  clicked = ClickElement(Here(), "#b", Quick());
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().message(),
            "timed out after 1 s waiting for #b to be clickable: covered by div#overlay");
  // The overlay took every attempt, so the button's handler never ran.
  EXPECT_EQ(EvalHere("window.clicked === undefined"), true);
}

class IframeTest : public InteractTest {
 protected:
  void SetUp() override {
    InteractTest::SetUp();
    if (HasFatalFailure()) return;
    for (PageServer* server : {&first_, &second_}) {
      server->Page("/inner-form", kInnerForm);
      server->Page("/done", "<p id=done>done</p>");
    }
    second_.Page("/outer",
                 "<iframe id=\"inner\" src=\"" + first_.Url("/inner-form") + "\"></iframe>");
    first_.Page("/frames",
                "<input id=name><iframe id=\"same\" src=\"/inner-form\"></iframe>"
                "<iframe id=\"cross\" src=\"" +
                    second_.Url("/inner-form") + "\"></iframe><iframe id=\"nest\" src=\"" +
                    second_.Url("/outer") + "\"></iframe>");
    ASSERT_TRUE(tab_->Navigate(first_.Url("/frames")));
  }

  PageServer first_{"127.0.0.1"};
  PageServer second_{"localhost"};
};

TEST_F(IframeTest, ActsInsideSameAndCrossSiteFrames) {
  struct Row {
    const char* name;
    std::vector<std::string> path;
    std::string host;
  };
  const Row rows[] = {
      {"same-site frame", {"#same"}, "127.0.0.1:" + std::to_string(first_.port())},
      {"cross-site frame", {"#cross"}, "localhost:" + std::to_string(second_.port())},
      {"nested frame across sites",
       {"#nest", "#inner"},
       "127.0.0.1:" + std::to_string(first_.port())},
  };
  // Each row starts from the top document and enters its frames in path order.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stack_->Exit();
    for (const std::string& selector : row.path) {
      auto entered = stack_->Enter(selector, seconds(5));
      ASSERT_TRUE(entered) << entered.error().message();
    }
    EXPECT_EQ(EvalHere("location.host"), row.host);
    ASSERT_TRUE(ClickElement(Here(), "#btn", Quick()));
    ASSERT_TRUE(ClickElement(Here(), "#btn", Quick()));
    // Two clicks giving count 2 shows that each click landed exactly once.
    EXPECT_EQ(EvalHere("window.count"), 2);
    ASSERT_TRUE(FillElement(Here(), "#name", "Grace", Quick()));
    auto submitted = SubmitForm(Here(), "#go", Quick());
    ASSERT_TRUE(submitted) << submitted.error().message();
    EXPECT_TRUE(submitted->navigated);
    // The frame navigated but still exists: the context stays in it.
    EXPECT_EQ(stack_->Depth(), row.path.size());
    EXPECT_EQ(EvalHere("location.pathname + location.search"), "/done?name=Grace");
  }
  // Only the frames navigated, so the top document is still /frames.
  stack_->Exit();
  EXPECT_EQ(EvalHere("location.pathname"), "/frames");
}

TEST_F(IframeTest, EnteringSomethingElseFails) {
  // Neither failed Enter leaves a frame on the stack.
  auto entered = stack_->Enter("#name", seconds(1));
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().message(), "element is not an iframe: #name");
  entered = stack_->Enter("#missing", seconds(1));
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().message(), "timed out after 1 s waiting for #missing");
  EXPECT_EQ(stack_->Depth(), 0u);
}

TEST_F(IframeTest, TheTabReturnsToTheTopWhenTheFrameGoes) {
  struct Row {
    const char* name;
    const char* frame;
    std::function<void()> removeIt;
  };
  // Frames are removed through the tab's top session, not through the stack, so the stack has to
  // notice the loss itself.
  const Row rows[] = {
      {"same-site frame removed", "#same",
       [&] { ASSERT_TRUE(tab_->Eval("document.getElementById('same').remove()")); }},
      {"cross-site frame removed", "#cross",
       [&] { ASSERT_TRUE(tab_->Eval("document.getElementById('cross').remove()")); }},
      {"top document replaced", "#same", [&] { ASSERT_TRUE(tab_->Navigate(first_.Url("/done"))); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row reloads /frames, so the frame it enters exists again.
    ASSERT_TRUE(tab_->Navigate(first_.Url("/frames")));
    ASSERT_TRUE(stack_->Enter(row.frame, seconds(5)));
    row.removeIt();
    // With its frame gone, the stack answers with the tab's own session, no execution context id
    // yet, and depth 0.
    auto context = stack_->Current(seconds(5));
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->session.id(), tab_->session().id());
    EXPECT_FALSE(context->executionContextId.has_value());
    EXPECT_EQ(stack_->Depth(), 0u);
  }
}

TEST_F(InteractTest, DialogsNeverBlockAndAreNoted) {
  PageServer server;
  // One click raises confirm, prompt and alert in turn. Accepting gives true for the confirm and
  // the default "Bob" for the prompt.
  server.Page("/dialogs", R"html(<button id="b" onclick="
      window.answers = [confirm('Delete item?'), prompt('Name?', 'Bob')]; alert('done');">b</button>)html");
  ASSERT_TRUE(tab_->Navigate(server.Url("/dialogs")));
  auto clicked = ClickElement(Here(), "#b", Quick());
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(EvalHere("window.answers"), Json::array({true, "Bob"}));
  // Exactly three notes are expected, one per dialog, each at level "info".
  EXPECT_TRUE(WaitFor([&] { return notes_.lines().size() == 3; }));
  EXPECT_TRUE(notes_.Has("info dialog (confirm) \"Delete item?\" accepted"));
  EXPECT_TRUE(notes_.Has("info dialog (prompt) \"Name?\" accepted"));
  EXPECT_TRUE(notes_.Has("info dialog (alert) \"done\" accepted"));
}

// Quotes and newlines in the message are escaped as \" and \n, and the flag selects "accepted" or
// "dismissed".
TEST(DialogNoteTest, QuotesTheMessage) {
  EXPECT_EQ(DialogNote("confirm", "Delete item?", true),
            "dialog (confirm) \"Delete item?\" accepted");
  EXPECT_EQ(DialogNote("alert", "say \"hi\"\nnow", false),
            "dialog (alert) \"say \\\"hi\\\"\\nnow\" dismissed");
}

TEST_F(InteractTest, DownloadsLandInTheContainerWithoutReplacing) {
  PageServer server;
  server.Page("/dl", R"html(<a id="a" href="/file">get</a>)html");
  server.Handle("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
    res.set_content("a,b\n1,2\n", "text/csv");
  });
  Notes announced;
  std::vector<std::string> frames;
  std::mutex framesMu;
  // Downloads watches through the browser's root session and reports the frame id, level and
  // message of each saved file. The frame ids are collected under framesMu and the lines in Notes,
  // because the callback runs apart from the test.
  auto downloads = Downloads::Start(
      tab_->root(), *container_,
      [&](const std::string& frameId, const std::string& level, const std::string& message) {
        {
          std::lock_guard lock(framesMu);
          frames.push_back(frameId);
        }
        announced.Add(level, message);
      },
      cdp::Clock::now() + seconds(5));
  ASSERT_TRUE(downloads) << downloads.error().message();
  ASSERT_TRUE(tab_->Navigate(server.Url("/dl")));
  // Each click waits for its own announcement, so the second file is the one that gets the " (1)"
  // name.
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(ClickElement(Here(), "#a", Quick()));
    ASSERT_TRUE(WaitFor([&] { return announced.lines().size() == n; }));
  }
  // "a,b\n1,2\n" is 8 bytes. The second download gets a new name and does not replace the first.
  EXPECT_EQ(announced.lines(), (std::vector<std::string>{
                                   "info download saved to /downloads/report.csv (8 bytes)",
                                   "info download saved to /downloads/report (1).csv (8 bytes)"}));
  for (const char* path : {"/downloads/report.csv", "/downloads/report (1).csv"}) {
    auto host = container_->HostPath(path);
    ASSERT_TRUE(host) << path;
    EXPECT_EQ(velvane::testing::ReadFileOrDie(*host), "a,b\n1,2\n");
  }
  {
    std::lock_guard lock(framesMu);
    // Each frame id reported with a download is one the stack knows, so the message reaches the
    // tab that started it.
    for (const std::string& frame : frames) EXPECT_TRUE(stack_->HasFrame(frame)) << frame;
  }
  // Dropped outside framesMu: dropping a subscription waits for an event
  // handler in progress, and the handler takes framesMu.
  downloads->reset();
  // Once Downloads is dropped the staging directory must be empty, so nothing is left behind
  // there.
  auto staging = container_->EnsureDir(Downloads::kStagingDir);
  ASSERT_TRUE(staging);
  EXPECT_TRUE(std::filesystem::is_empty(*staging));
}

// Only the last path element survives, with separators and control characters dropped. 300 a's
// plus ".csv" is cut to 196 a's plus ".csv", 200 characters with the extension kept.
TEST(SafeDownloadNameTest, KeepsOnlyAPlainLastElement) {
  const std::string longName = std::string(300, 'a') + ".csv";
  struct Row {
    const char* name;
    std::string suggested;
    std::string want;
  } rows[] = {
      {"plain", "report.csv", "report.csv"},
      {"directories dropped", "../../etc/passwd", "passwd"},
      {"backslashes dropped", "..\\x\\evil.exe", "evil.exe"},
      {"control characters dropped", "a\nb\x01.txt", "ab.txt"},
      {"dots alone", "..", "download"},
      {"empty", "", "download"},
      {"long name keeps its extension", longName, std::string(196, 'a') + ".csv"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SafeDownloadName(row.suggested), row.want);
  }
}

// An empty `want` means the URL must be refused. Dot-dot segments stop at the container root, and
// query and fragment are dropped.
TEST(FileUrlPathTest, NamesContainerPaths) {
  struct Row {
    const char* name;
    const char* url;
    std::string want;  // empty: refused
  } rows[] = {
      {"plain", "file:///pages/x.html", "/pages/x.html"},
      {"localhost host", "file://localhost/pages/x.html", "/pages/x.html"},
      {"percent escapes", "file:///pages/a%20b.html?q=1#top", "/pages/a b.html"},
      {"dot-dot stays inside", "file:///pages/../../etc/passwd", "/etc/passwd"},
      {"encoded dot-dot stays inside", "file:///%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"another host", "file://server/share/x", ""},
      {"not a file URL", "http://127.0.0.1/", ""},
      {"NUL", "file:///a%00b", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto path = FileUrlPath(row.url);
    if (row.want.empty()) {
      EXPECT_FALSE(path);
    } else {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, row.want);
    }
  }
}

// Files sit both inside the container and outside it in the temp dir. The page tries to reach the
// outside image by dot-dot, by a symlink and by its absolute host path, all expected to fail. The
// container's own /etc/passwd must be what the iframe shows.
TEST_F(InteractTest, FileUrlsStayInsideTheContainer) {
  std::string png;
  {
    auto decoded = cdp::DecodeBase64(kDotPngBase64);
    ASSERT_TRUE(decoded);
    png = *decoded;
  }
  // Outside the container: a real image and a real secret the page must not reach.
  std::filesystem::create_directories(dir_.path() / "outside");
  velvane::testing::WriteFileOrDie(dir_ / "outside/dot.png", png);
  WriteContainerFile("/pages/dot.png", png);
  WriteContainerFile("/etc/passwd", "container passwd");
  WriteContainerFile("/pages/index.html", R"html(<!doctype html><html><body>
<iframe id="passwd" src="file:///etc/passwd"></iframe>
<img id="inside" src="file:///pages/dot.png">
<img id="dotdot" src="file:///pages/../../../outside/dot.png">
<img id="link" src="file:///pages/out/dot.png">
<img id="absolute" src="file://)html" + (dir_ / "outside/dot.png") +
                                              R"html(">
<script>
window.fetched = fetch('file:///etc/passwd').then((r) => r.text()).catch(() => 'failed');
</script></body></html>)html");
  // Links container/pages/out to the outside directory, so /pages/out/dot.png resolves through the
  // link to a file beyond the container.
  ASSERT_EQ(
      ::symlink((dir_.path() / "outside").c_str(), (dir_.path() / "container/pages/out").c_str()),
      0);

  ASSERT_TRUE(tab_->Navigate("file:///pages/index.html"));
  EXPECT_EQ(EvalHere("document.getElementById('inside').naturalWidth"), 1);
  for (const char* img : {"dotdot", "link", "absolute"}) {
    SCOPED_TRACE(img);
    EXPECT_EQ(EvalHere("document.getElementById('" + std::string(img) + "').naturalWidth"), 0);
  }
  auto fetched = tab_->Eval("window.fetched");
  ASSERT_TRUE(fetched);
  // The fetched text must not contain "root:", i.e. the host's own password file was not read.
  EXPECT_EQ(fetched->dump().find("root:"), std::string::npos);
  ASSERT_TRUE(stack_->Enter("#passwd", seconds(5)));
  EXPECT_EQ(EvalHere("document.body.innerText.trim()"), "container passwd");

  // URLs that are not file: URLs pass the check; a file: URL fails only when the container lacks
  // the file.
  EXPECT_TRUE(CheckFileUrl("file:///pages/index.html", *container_));
  EXPECT_TRUE(CheckFileUrl("https://example.invalid/", *container_));
  auto missing = CheckFileUrl("file:///pages/missing.html", *container_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file not found in container: /pages/missing.html");
}

}  // namespace
}  // namespace velvane::daemon
