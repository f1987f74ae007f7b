// The command channel and the typed browser commands, against the fake
// daemon on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/client/closed_port.h"
#include "tests/support/fake_daemon.h"

namespace velvane {
namespace {

using json = nlohmann::json;
using Params = std::map<std::string, std::string>;
using testing::ClosedPort;
using testing::FakeDaemon;
using testing::Json;
using testing::Ok;
using testing::RecordedRequest;
using testing::Refuse;
using testing::ScriptedReply;
using testing::Text;

// Each test gets its own FakeDaemon and a client aimed at it. fake_ is declared before client_, so
// it is built first and host() and port() are ready in the initializer list; destruction runs in
// reverse, client first.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : client_(NewClient(fake_.host(), fake_.port())) {}

  FakeDaemon fake_;
  std::unique_ptr<Client> client_;
};

// NewClient only concatenates scheme, host and port: brackets around an IPv6 host are kept and
// even a negative port is not rejected.
TEST(NewClientTest, BuildsTheBaseURLUnchanged) {
  EXPECT_EQ(NewClient("localhost", 8989)->serverURL(), "http://localhost:8989");
  EXPECT_EQ(NewClient("[::1]", 1)->serverURL(), "http://[::1]:1");
  EXPECT_EQ(NewClient("host", -5)->serverURL(), "http://host:-5");
}

// The exact body shows the params keys in sorted order ("tab" before "url") even though they were
// passed url first. Content-Length must match the body and no Expect, chunked Transfer-Encoding or
// Authorization header is sent while no token is set.
TEST_F(CommandsTest, SendCommandPostsJsonWithItsLength) {
  fake_.OnCommand("load-url", Ok());
  Result<Response> r = client_->SendCommand("load-url", {{"url", "https://x/"}, {"tab", "t"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success);
  auto commands = fake_.Commands();
  ASSERT_EQ(commands.size(), 1u);
  const RecordedRequest& sent = commands[0];
  EXPECT_EQ(sent.body, R"({"action":"load-url","params":{"tab":"t","url":"https://x/"}})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
  EXPECT_EQ(sent.headers.count("Expect"), 0u);
  EXPECT_EQ(sent.headers.count("Authorization"), 0u);
  EXPECT_EQ(sent.headers.count("Transfer-Encoding"), 0u);
}

// The token must reach both the POST to /command and the GET to /status, so every recorded request
// is checked, not only commands.
TEST_F(CommandsTest, BearerTokenGoesWithEveryRequest) {
  client_->SetBearerToken("s3cret");
  fake_.OnCommand("switch-main", Ok());
  fake_.On("GET", "/status", Ok(json{{"tabs", json::object()}}));
  ASSERT_TRUE(client_->SwitchToMain(""));
  ASSERT_TRUE(client_->ListTabs());
  for (const auto& r : fake_.Requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
  }
}

// "answers" rows succeed at the channel level even when success is false; "fails" rows are errors.
// For a non-2xx status, the error holds the code and the body byte for byte: the trailing newline,
// all 100000 bytes, NUL and 0xff bytes, and a JSON body kept as raw text.
TEST_F(CommandsTest, SendCommandReplies) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool ok;
    std::string error;  // exact, when not ok and not empty
    bool success;
    json data;
  };
  // Builds a row the channel must accept, with the expected Success flag and Data; data defaults
  // to JSON null.
  auto answers = [](const char* name, ScriptedReply reply, bool success, json data = nullptr) {
    return Case{name, std::move(reply), true, "", success, std::move(data)};
  };
  // Builds a row the channel must reject; an empty error string means only the failure itself is
  // checked, not its wording.
  auto fails = [](const char* name, ScriptedReply reply, std::string error = "") {
    return Case{name, std::move(reply), false, std::move(error), false, nullptr};
  };
  const Case cases[] = {
      answers("refusal without error is a result", Json({{"success", false}}), false),
      answers("null body", Json(nullptr), false),
      answers("two objects: the first counts",
              Text(R"({"success":true,"data":1}{"success":false})", 200), true, 1),
      answers("json in any content type", Text(R"({"success":true})", 200), true),
      fails("empty body", Text("", 200)),
      fails("malformed body", Text("<html>", 200)),
      fails("404 text with line break", Text("page not found\n", 404),
            "unexpected status code: 404, body: page not found\n"),
      fails("500 empty", Text("", 500), "unexpected status code: 500, body: "),
      fails("403 json body kept as bytes", Json({{"success", false}}, 403),
            R"(unexpected status code: 403, body: {"success":false})"),
      fails("long body whole", Text(std::string(100000, 'x'), 502),
            "unexpected status code: 502, body: " + std::string(100000, 'x')),
      fails("binary body bytes", Text(std::string("a\0b\xff", 4), 400),
            "unexpected status code: 400, body: " + std::string("a\0b\xff", 4)),
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row scripts the same action "x" anew just before its call, so the reply seen is that
    // row's reply.
    fake_.OnCommand("x", row.reply);
    Result<Response> r = client_->SendCommand("x", {});
    // The error message is streamed into the assertion only when there is one, since r.error() is
    // valid only on failure.
    ASSERT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message());
    if (!r) {
      if (!row.error.empty()) {
        EXPECT_EQ(r.error().message(), row.error);
      }
      continue;
    }
    EXPECT_EQ(r->Success, row.success);
    EXPECT_EQ(r->Data, row.data);
  }
}

TEST(CommandChannelTest, DaemonDownNamesTheAddress) {
  ClosedPort closed;
  auto client = NewClient("127.0.0.1", closed.port());
  std::string url = closed.url();
  Result<Response> r = client->SendCommand("open-tab", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "/command\": ", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find(std::to_string(closed.port())), std::string::npos);

  // ListTabs goes through GET /status, so its failure carries the Get prefix and the /status path
  // instead.
  Result<std::vector<TabInfo>> tabs = client->ListTabs();
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message().rfind("Get \"" + url + "/status\": ", 0), 0u)
      << tabs.error().message();

  // Typed operations pass the channel's error on unchanged.
  Status load = client->LoadURL("t", "u", 5);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message().rfind("Post \"", 0), 0u);
}

// Sets an environment variable for one scope, restoring what was there.
class ScopedEnv {
 public:
  // The old value is copied into the optional because setenv may invalidate the pointer getenv
  // returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // nullopt means the variable was absent before, so it is unset rather than set to an empty
  // string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not owned: the name must outlive the object, which string literals do here.
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy in the environment must not see requests to a loopback daemon,
// whatever NO_PROXY says; the proxy here refuses every connection.
TEST(CommandChannelTest, LoopbackNeverGoesThroughAProxy) {
  // The proxy is a ClosedPort, so any request routed through it would be refused. Both NO_PROXY
  // spellings name an unrelated host, so only the client's own loopback handling can let these
  // calls through.
  ClosedPort proxy;
  FakeDaemon fake;
  fake.OnCommand("open-tab", Ok("tab-1"));
  fake.On("GET", "/status", Ok(json{{"tabs", json::object()}}));
  ScopedEnv httpProxy("http_proxy", proxy.url());
  ScopedEnv allProxy("ALL_PROXY", proxy.url());
  ScopedEnv noProxy("NO_PROXY", "example.com");
  ScopedEnv noProxyLower("no_proxy", "example.com");
  // Both a literal loopback address and the name localhost must bypass the proxy.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto client = NewClient(host, fake.port());
    Result<std::string> tab = client->OpenTab(5);
    ASSERT_TRUE(tab) << tab.error().message();
    EXPECT_EQ(*tab, "tab-1");
    Result<std::vector<TabInfo>> tabs = client->ListTabs();
    EXPECT_TRUE(tabs) << tabs.error().message();
  }
}

// A URL with a space cannot be used, yet the error still carries the same Post prefix and the URL
// as given.
TEST(CommandChannelTest, UnusableURLFailsWithoutAReply) {
  Client client("http://bad host:1");
  Result<Response> r = client.SendCommand("open-tab", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Post \"http://bad host:1/command\": ", 0), 0u)
      << r.error().message();
}

// breakOff makes the daemon cut the reply short. Only that call fails, with the transport-style
// Post prefix, and the next call on the same client must still succeed.
TEST_F(CommandsTest, ABrokenReplyFailsOnlyThatCall) {
  ScriptedReply broken = Ok("tab-9");
  broken.breakOff = true;
  fake_.OnCommand("open-tab", broken);
  fake_.OnCommand("get-source", Ok("<html></html>"));
  Result<std::string> tab = client_->OpenTab(5);
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().message().rfind("Post \"" + fake_.url() + "/command\": ", 0), 0u)
      << tab.error().message();
  Result<std::string> source = client_->GetPageSource("t", 5);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(*source, "<html></html>");
}

// Every typed operation: the action and the exact parameters it sends.
TEST_F(CommandsTest, OperationsSendExactlyTheirParameters) {
  struct Case {
    const char* name;
    std::function<bool(const Client&)> call;
    const char* action;
    Params params;
  };
  // Collapses any Result to pass or fail, so rows with different result types fit one table.
  auto ok = [](auto result) { return result.has_value(); };
  // These rows show the rules: a timeout of zero or less is left out, and so is an empty tab.
  // Selector, url, value and output are always sent, even empty; full-page is always "true" or
  // "false"; clear is sent only when true. The largest 64-bit timeout is written in full.
  const Case cases[] = {
      {"open-tab",
       [&](const Client& c) { return ok(c.OpenTab(5)); },
       "open-tab",
       {{"timeout", "5"}}},
      {"open-tab no timeout", [&](const Client& c) { return ok(c.OpenTab(0)); }, "open-tab", {}},
      {"open-tab negative timeout",
       [&](const Client& c) { return ok(c.OpenTab(-3)); },
       "open-tab",
       {}},
      {"open-tab big timeout",
       [&](const Client& c) { return ok(c.OpenTab(9223372036854775807)); },
       "open-tab",
       {{"timeout", "9223372036854775807"}}},
      {"load-url",
       [&](const Client& c) { return ok(c.LoadURL("t1", "https://a/?b=c", 7)); },
       "load-url",
       {{"url", "https://a/?b=c"}, {"tab", "t1"}, {"timeout", "7"}}},
      {"load-url empty url and tab",
       [&](const Client& c) { return ok(c.LoadURL("", "", 0)); },
       "load-url",
       {{"url", ""}}},
      {"close-tab",
       [&](const Client& c) { return ok(c.CloseTab("t1", 3)); },
       "close-tab",
       {{"tab", "t1"}, {"timeout", "3"}}},
      {"close-tab bare", [&](const Client& c) { return ok(c.CloseTab("", 0)); }, "close-tab", {}},
      {"click-element",
       [&](const Client& c) { return ok(c.ClickElement("t", "#b", 4, 6)); },
       "click-element",
       {{"selector", "#b"}, {"tab", "t"}, {"selection-timeout", "4"}, {"action-timeout", "6"}}},
      {"click-element no timeouts",
       [&](const Client& c) { return ok(c.ClickElement("", "", 0, -1)); },
       "click-element",
       {{"selector", ""}}},
      {"fill-form",
       [&](const Client& c) { return ok(c.FillFormField("t", "#i", "v", 5, 5)); },
       "fill-form",
       {{"selector", "#i"},
        {"value", "v"},
        {"tab", "t"},
        {"selection-timeout", "5"},
        {"action-timeout", "5"}}},
      {"fill-form empty value",
       [&](const Client& c) { return ok(c.FillFormField("", "#i", "", 0, 0)); },
       "fill-form",
       {{"selector", "#i"}, {"value", ""}}},
      {"upload-file",
       [&](const Client& c) { return ok(c.UploadFile("t", "#f", "/tmp/a.pdf", 2, 0)); },
       "upload-file",
       {{"selector", "#f"}, {"file", "/tmp/a.pdf"}, {"tab", "t"}, {"selection-timeout", "2"}}},
      {"submit-form",
       [&](const Client& c) { return ok(c.SubmitForm("t", "form", 0, 8)); },
       "submit-form",
       {{"selector", "form"}, {"tab", "t"}, {"action-timeout", "8"}}},
      {"get-source",
       [&](const Client& c) { return ok(c.GetPageSource("t", 5)); },
       "get-source",
       {{"tab", "t"}, {"timeout", "5"}}},
      {"get-element",
       [&](const Client& c) { return ok(c.GetElementHTML("t", "p", 5)); },
       "get-element",
       {{"selector", "p"}, {"tab", "t"}, {"selection-timeout", "5"}}},
      {"eval-js",
       [&](const Client& c) { return ok(c.EvalJS("t", "1+1", 5)); },
       "eval-js",
       {{"code", "1+1"}, {"tab", "t"}, {"timeout", "5"}}},
      {"screenshot full page",
       [&](const Client& c) { return ok(c.TakeScreenshot("t", "/s.png", true, 5)); },
       "screenshot",
       {{"output", "/s.png"}, {"full-page", "true"}, {"tab", "t"}, {"timeout", "5"}}},
      {"screenshot viewport",
       [&](const Client& c) { return ok(c.TakeScreenshot("", "", false, 0)); },
       "screenshot",
       {{"output", ""}, {"full-page", "false"}}},
      {"switch-iframe",
       [&](const Client& c) { return ok(c.SwitchToIframe("t", "iframe")); },
       "switch-iframe",
       {{"selector", "iframe"}, {"tab", "t"}}},
      {"switch-main",
       [&](const Client& c) { return ok(c.SwitchToMain("t")); },
       "switch-main",
       {{"tab", "t"}}},
      {"switch-main bare",
       [&](const Client& c) { return ok(c.SwitchToMain("")); },
       "switch-main",
       {}},
      {"console-logs clear",
       [&](const Client& c) { return ok(c.GetConsoleLogs("t", true)); },
       "console-logs",
       {{"tab", "t"}, {"clear", "true"}}},
      {"console-logs keep",
       [&](const Client& c) { return ok(c.GetConsoleLogs("", false)); },
       "console-logs",
       {}},
      {"console-command",
       [&](const Client& c) { return ok(c.ExecuteConsoleCommand("t", "x()", 9)); },
       "console-command",
       {{"command", "x()"}, {"tab", "t"}, {"timeout", "9"}}},
  };
  // Results every action accepts: text for the text rows, an array for logs.
  fake_.OnCommand("console-logs", Ok(json::array()));
  // Every text-returning operation accepts the string data; console-logs was scripted separately
  // because it must get an array.
  for (const char* action : {"open-tab", "load-url", "close-tab", "click-element", "fill-form",
                             "upload-file", "submit-form", "get-source", "get-element", "eval-js",
                             "screenshot", "switch-iframe", "switch-main", "console-command"}) {
    fake_.OnCommand(action, Ok("text"));
  }
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Clearing first means Commands() holds only this row's request, which the size check of 1
    // relies on.
    fake_.ClearRequests();
    EXPECT_TRUE(row.call(*client_));
    auto commands = fake_.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].action(), row.action);
    // Every value travels as a JSON string and "params" is always an object.
    json sent = commands[0].json();
    ASSERT_TRUE(sent["params"].is_object());
    for (const auto& [key, value] : sent["params"].items()) EXPECT_TRUE(value.is_string()) << key;
    EXPECT_EQ(commands[0].params(), row.params);
  }
}

// Each refusal text, with and without the daemon's reason, and a refusal
// that also carries data.
TEST_F(CommandsTest, RefusalsCarryTheDaemonsReason) {
  // Each action is refused three ways: with a reason, without an error key, and with data
  // alongside the error. The message is always the operation's prefix, then ": ", then the reason;
  // with no reason it ends in ": ".
  struct Case {
    const char* action;
    std::function<Status(const Client&)> call;
    const char* prefix;
  };
  // Reduces a Result to a Status while keeping its error, so value-returning operations share the
  // table.
  auto status = [](auto result) -> Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  const Case cases[] = {
      {"open-tab", [&](const Client& c) { return status(c.OpenTab(5)); }, "failed to open tab"},
      {"load-url", [&](const Client& c) { return c.LoadURL("t", "u", 5); }, "failed to load URL"},
      {"close-tab", [&](const Client& c) { return c.CloseTab("t", 5); }, "failed to close tab"},
      {"click-element", [&](const Client& c) { return c.ClickElement("t", "s", 5, 5); },
       "failed to click element"},
      {"fill-form", [&](const Client& c) { return c.FillFormField("t", "s", "v", 5, 5); },
       "failed to fill form field"},
      {"upload-file", [&](const Client& c) { return c.UploadFile("t", "s", "f", 5, 5); },
       "failed to upload file"},
      {"submit-form", [&](const Client& c) { return c.SubmitForm("t", "s", 5, 5); },
       "failed to submit form"},
      {"get-source", [&](const Client& c) { return status(c.GetPageSource("t", 5)); },
       "failed to get page source"},
      {"get-element", [&](const Client& c) { return status(c.GetElementHTML("t", "s", 5)); },
       "failed to get element HTML"},
      {"eval-js", [&](const Client& c) { return status(c.EvalJS("t", "1", 5)); },
       "failed to execute JavaScript"},
      {"screenshot", [&](const Client& c) { return c.TakeScreenshot("t", "o", false, 5); },
       "failed to take screenshot"},
      {"switch-iframe", [&](const Client& c) { return c.SwitchToIframe("t", "s"); },
       "failed to switch to iframe"},
      {"switch-main", [&](const Client& c) { return c.SwitchToMain("t"); },
       "failed to switch to main context"},
      {"console-logs", [&](const Client& c) { return status(c.GetConsoleLogs("t", false)); },
       "failed to get console logs"},
      {"console-command",
       [&](const Client& c) { return status(c.ExecuteConsoleCommand("t", "c", 5)); },
       "failed to execute console command"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.action);
    fake_.OnCommand(row.action, Refuse("tab t not found"));
    Status refused = row.call(*client_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(row.prefix) + ": tab t not found");
    // A refusal is a fresh error and wraps no cause.
    EXPECT_EQ(refused.error().cause(), nullptr);

    fake_.OnCommand(row.action, Json({{"success", false}}));
    refused = row.call(*client_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(row.prefix) + ": ");

    fake_.OnCommand(row.action,
                    Json({{"success", false}, {"data", json::array()}, {"error", "e"}}));
    refused = row.call(*client_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(row.prefix) + ": e");
  }
}

// Text operations accept only string data; quotes inside it and the empty string come back
// unchanged. Numbers, null, arrays, objects and a missing data member all fail with the same
// message.
TEST_F(CommandsTest, TextResultsMustBeStrings) {
  struct Case {
    const char* action;
    std::function<Result<std::string>(const Client&)> call;
  };
  const Case cases[] = {
      {"open-tab", [](const Client& c) { return c.OpenTab(5); }},
      {"get-source", [](const Client& c) { return c.GetPageSource("t", 5); }},
      {"get-element", [](const Client& c) { return c.GetElementHTML("t", "p", 5); }},
      {"console-command", [](const Client& c) { return c.ExecuteConsoleCommand("t", "x", 5); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.action);
    fake_.OnCommand(row.action, Ok("value \"1\""));
    Result<std::string> r = row.call(*client_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "value \"1\"");

    fake_.OnCommand(row.action, Ok(""));
    r = row.call(*client_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");

    for (const json& data : {json(12), json(nullptr), json::array({"a"}), json{{"a", "b"}}}) {
      SCOPED_TRACE(data.dump());
      fake_.OnCommand(row.action, Json({{"success", true}, {"data", data}}));
      r = row.call(*client_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "unexpected response data type");
    }
    fake_.OnCommand(row.action, Json({{"success", true}}));
    r = row.call(*client_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected response data type");
  }
}

// EvalJS renders data of any type as text. Missing or null data gives "", false gives "false", and
// 1000000 becomes "1e+06" while 3.25 stays "3.25". An object prints with sorted keys inside
// map[...], arrays are space separated, and null shows as <nil>.
TEST_F(CommandsTest, EvalJSRendersNonStringResults) {
  struct Case {
    const char* name;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {"no data", R"({"success":true})", ""},
      {"null", R"({"success":true,"data":null})", ""},
      {"empty string", R"({"success":true,"data":""})", ""},
      {"string unchanged", R"({"success":true,"data":"a \"b\"\n"})", "a \"b\"\n"},
      {"false", R"({"success":true,"data":false})", "false"},
      {"number", R"({"success":true,"data":1000000})", "1e+06"},
      {"float", R"({"success":true,"data":3.25})", "3.25"},
      {"object", R"({"success":true,"data":{"b":[1,"x",null],"a":true}})",
       "map[a:true b:[1 x <nil>]]"},
      {"case-folded data key", R"({"Success":true,"DATA":[2, "y"]})", "[2 y]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.OnCommand("eval-js", Text(row.body, 200));
    Result<std::string> r = client_->EvalJS("t", "x", 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, row.result);
  }
}

// Entries come back exactly as sent, extra members like timestamp included, and an empty array is
// a valid empty result.
TEST_F(CommandsTest, ConsoleLogsMustBeAnArrayOfObjects) {
  json entries = json::array({{{"level", "info"}, {"message", "a"}, {"timestamp", 1.5}},
                              {{"level", "error"}, {"message", "b"}}});
  fake_.OnCommand("console-logs", Ok(entries));
  auto logs = client_->GetConsoleLogs("t", false);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0], entries[0]);
  EXPECT_EQ((*logs)[1], entries[1]);

  fake_.OnCommand("console-logs", Ok(json::array()));
  logs = client_->GetConsoleLogs("t", false);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // A single non-object entry fails the whole call with the entry-format message. Data that is not
  // an array at all, a string holding "[]" included, gets the data-type message instead.
  const Case failures[] = {
      {"object then string", R"({"success":true,"data":[{"a":1},"x"]})",
       "unexpected log entry format"},
      {"null entry", R"({"success":true,"data":[null]})", "unexpected log entry format"},
      {"object instead of array", R"({"success":true,"data":{"a":1}})",
       "unexpected response data type"},
      {"no data", R"({"success":true})", "unexpected response data type"},
      {"null data", R"({"success":true,"data":null})", "unexpected response data type"},
      {"string data", R"({"success":true,"data":"[]"})", "unexpected response data type"},
  };
  for (const auto& row : failures) {
    SCOPED_TRACE(row.name);
    fake_.OnCommand("console-logs", Text(row.body, 200));
    logs = client_->GetConsoleLogs("t", false);
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().message(), row.error);
  }
}

// Channel errors reach the caller unwrapped: the 503 text is exact. The rfind check at position 0
// gives npos, so the LoadURL error does not begin with the operation's refusal prefix.
TEST_F(CommandsTest, ChannelErrorsPassThroughTypedOperationsUnchanged) {
  fake_.OnCommand("open-tab", Text("busy", 503));
  Result<std::string> r = client_->OpenTab(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected status code: 503, body: busy");
  fake_.OnCommand("load-url", Text("", 200));
  Status s = client_->LoadURL("t", "u", 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to load URL", 0), std::string::npos);
}

// Many calls in flight at once through one Client, each answered with its
// own result; slow answers hold up no one else.
TEST_F(CommandsTest, ConcurrentCallsAreAnsweredCorrectly) {
  // The handler echoes each code back. Codes ending in '0' (calls 0, 10 and 20 of each thread) are
  // held 50 ms, so fast and slow replies overlap.
  fake_.OnCommand("eval-js", [](const RecordedRequest& r) {
    ScriptedReply reply = Ok(r.params().at("code"));
    if (r.params().at("code").back() == '0') reply.delay = std::chrono::milliseconds(50);
    return reply;
  });
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        std::string code = "call-" + std::to_string(t) + "-" + std::to_string(i);
        Result<std::string> r = client_->EvalJS("tab", code, 5);
        // A failure or another thread's echo counts as a mismatch, which would show replies
        // crossing between callers.
        if (!r || *r != code) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 16 threads times 25 calls must give exactly 400 commands: none dropped and none sent twice.
  EXPECT_EQ(fake_.Commands().size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

TEST_F(CommandsTest, ASlowCallDoesNotDelayOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks until released. It holds a shared_future because that is copyable, which a
  // plain future is not.
  fake_.OnCommand("get-source", [released](const RecordedRequest&) {
    released.wait();
    return Ok("slow");
  });
  fake_.OnCommand("get-element", Ok("<p>"));
  auto slow = std::async(std::launch::async, [&] { return client_->GetPageSource("t", 0); });
  // The fast call runs before release.set_value(), so if calls through one Client waited on each
  // other it would never return and the test would hang.
  Result<std::string> fast = client_->GetElementHTML("t", "p", 0);
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(*fast, "<p>");
  release.set_value();
  Result<std::string> slowResult = slow.get();
  ASSERT_TRUE(slowResult);
  EXPECT_EQ(*slowResult, "slow");
}

}  // namespace
}  // namespace velvane
