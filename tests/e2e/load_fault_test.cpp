// velvane under load and under faults: a thousand tool calls at once, the
// daemon killed mid-call, the browser killed under the daemon, a full disk
// in the container, and several tabs driven at once for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "client/client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/velvane_processes.h"

namespace velvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits until every pid in `pids` is gone (or the deadline passes).
bool AllGone(const std::vector<pid_t>& pids, std::chrono::seconds deadline) {
  // The deadline is fixed once from the starting time, so the whole wait is bounded by `deadline`
  // however many polls it takes; an empty `pids` returns true on the first pass.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    bool any = false;
    // `any` turns true at the first live pid and short-circuits the rest, so the function reports
    // success only when no pid is alive.
    for (pid_t pid : pids) any = any || Alive(pid);
    if (!any) return true;
    // The deadline is checked after the scan, so a last scan that finds everything gone still
    // returns true; polls run every 50 ms.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(LoadTest, AThousandCallsAtOnceAreEachAnsweredOnceAndWhole) {
  FakeDaemon daemon;
  // A long text makes interleaved writes show up as broken lines.
  const std::string payload(4096, 'x');
  // Every eval-js command gets the same 4096-character text, so every answer must read "Extracted
  // javascript data: " followed by exactly 4096 x's.
  daemon.OnCommand("eval-js", Ok(payload));
  McpProcess mcp(daemon.host(), daemon.port());
  ASSERT_TRUE(mcp.Request("initialize", {{"protocolVersion", "2025-06-18"}}).contains("result"));
  // The baseline is taken after initialize, so it measures a process that has already begun
  // serving, not one still starting.
  const long idleKiB = RssKiB(mcp.process().pid());

  // Request ids run 1001 to 2000, and each call's code is just its own number, all aimed at tab
  // t1.
  constexpr int kCalls = 1000;
  std::string batch;
  for (int id = 1; id <= kCalls; ++id) {
    nlohmann::json request = {{"jsonrpc", "2.0"},
                              {"id", 1000 + id},
                              {"method", "tools/call"},
                              {"params",
                               {{"name", "web_extract"},
                                {"arguments", {{"type", "javascript"}, {"code", std::to_string(id)}, {"tab", "t1"}}}}}};
    batch += request.dump() + "\n";
  }
  // The whole batch goes out in one write, so all thousand calls are queued before any answer is
  // read and answers may come back in any order.
  ASSERT_TRUE(mcp.process().Write(batch));

  std::set<int> answered;
  for (int i = 0; i < kCalls; ++i) {
    auto line = mcp.process().ReadLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << "only " << i << " answers";
    // Parsing with exceptions off turns a malformed line into a discarded value, which is not an
    // object, so a torn or merged line fails the next assertion instead of throwing.
    nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << "broken line: " << line->substr(0, 200);
    // An answer without an id counts as id 0, which falls outside 1001..2000 and so fails the
    // range checks below.
    const int id = answer.value("id", 0);
    // `insert(...).second` is false when the id is already in the set, which flags a second answer
    // to the same call.
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    EXPECT_EQ(ToToolAnswer(answer).text, "Extracted javascript data: " + payload);
  }
  // A thousand distinct ids whose smallest is 1001 and largest is 2000 can only be exactly
  // 1001..2000, so these three checks together prove every call was answered.
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(*answered.begin(), 1001);
  EXPECT_EQ(*answered.rbegin(), 1000 + kCalls);
  // Exactly one daemon command per call shows that no call was retried or dropped on the way to
  // the daemon.
  EXPECT_EQ(daemon.Commands().size(), static_cast<size_t>(kCalls));

  // Nothing more arrives, and the server still answers.
  nlohmann::json ping = mcp.Request("ping", nullptr);
  // A ping answered with an empty result object shows the server still serves after the burst and
  // that no stray answer is queued ahead of it.
  EXPECT_EQ(ping["result"], nlohmann::json::object());
  // Threads and buffers of the burst are released; allow generous slack for
  // the allocator's retained arenas.
  const long afterKiB = RssKiB(mcp.process().pid());
  // Both figures are recorded even when the memory check below is skipped.
  RecordProperty("idle_rss_kib", std::to_string(idleKiB));
  RecordProperty("after_rss_kib", std::to_string(afterKiB));
  if (kMemoryFiguresMeaningful) {
    // The slack is 48 * 1024 KiB, that is 48 MiB above the idle figure.
    EXPECT_LT(afterKiB, idleKiB + 48 * 1024) << "idle " << idleKiB << " KiB, after " << afterKiB;
  }
}

TEST(FaultTest, DaemonKilledMidCallFailsThatCallAndARestartServesTheNext) {
  // Held through a pointer so the killed daemon's handle can be dropped explicitly before a new
  // daemon takes the same port.
  auto daemon = std::make_unique<DaemonProcess>();
  ASSERT_TRUE(daemon->ready());
  // The port is kept so the restarted daemon can listen where the unchanged velvane-mcp still
  // points.
  const int port = daemon->port();
  McpProcess mcp(daemon->host(), port);
  // A first navigation makes the daemon start its browser, so the descendants collected next are
  // not empty.
  ToolAnswer nav = mcp.Call("web_navigate", {{"url", "about:blank"}});
  ASSERT_TRUE(nav.ok) << nav.error;

  const pid_t daemonPid = daemon->process().pid();
  // The browser pids are collected while the daemon still runs, since they are looked up from its
  // pid.
  const std::vector<pid_t> browser = Descendants(daemonPid);
  ASSERT_FALSE(browser.empty()) << "the daemon runs no browser";

  // Send returns the request id without waiting; the script sleeps 20 s under a 30 s timeout, so
  // the call is still pending when the daemon dies.
  const int slow = mcp.Send("tools/call",
                            {{"name", "web_extract"},
                             {"arguments", {{"type", "javascript"}, {"timeout", 30},
                                            {"code", "await new Promise(r => setTimeout(r, 20000))"}}}});
  // The half second gives the call time to reach the daemon before it is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  daemon->process().Kill(SIGKILL);
  auto answer = mcp.AwaitAnswer(slow, std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value());
  ToolAnswer failed = ToToolAnswer(*answer);
  EXPECT_FALSE(failed.ok);
  // The expected error names the /command endpoint on the saved port, so the failure is the HTTP
  // request to the dead daemon.
  EXPECT_THAT(failed.error, StartsWith("failed to extract javascript: Post \"http://127.0.0.1:" +
                                       std::to_string(port) + "/command\": "));
  // The browser does not outlive its daemon.
  EXPECT_TRUE(AllGone(browser, std::chrono::seconds(15)));
  // The killed daemon's handle is released before another daemon is started on its port.
  daemon.reset();

  DaemonProcess again({"--port", std::to_string(port)});
  ASSERT_TRUE(again.ready());
  // The tab is left empty, and no tab from before the restart is named, because the new daemon
  // never saw those tabs.
  ToolAnswer next = mcp.Call("web_navigate", {{"url", "about:blank"}, {"tab", ""}});
  EXPECT_TRUE(next.ok) << next.error;
}

TEST(FaultTest, BrowserKilledUnderTheDaemonFailsTheWaitingCallAtOnce) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.ready());
  McpProcess mcp(daemon.host(), daemon.port());
  ASSERT_TRUE(mcp.Call("web_navigate", {{"url", "about:blank"}}).ok);

  // Only the daemon's direct children are taken here, unlike Descendants in the test above.
  const std::vector<pid_t> browser = ChildrenOf(daemon.process().pid());
  ASSERT_FALSE(browser.empty());
  const int slow = mcp.Send("tools/call",
                            {{"name", "web_extract"},
                             {"arguments", {{"type", "javascript"}, {"timeout", 30},
                                            {"code", "await new Promise(r => setTimeout(r, 20000))"}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // kill's result is ignored; a child that has already exited does not stop the test.
  for (pid_t pid : browser) kill(pid, SIGKILL);
  // Ten seconds is well under the script's 20 s wait, so an answer in time means the call failed
  // when the browser died instead of running to its timeout.
  auto answer = mcp.AwaitAnswer(slow, std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value()) << "the waiting call hung";
  ToolAnswer failed = ToToolAnswer(*answer);
  EXPECT_THAT(failed.error, HasSubstr("browser closed unexpectedly"));

  // The next command gets a new browser.
  ToolAnswer next = mcp.Call("web_navigate", {{"url", "about:blank"}, {"tab", ""}});
  EXPECT_TRUE(next.ok) << next.error;
  // 6*7 evaluating to 42 shows that JavaScript runs again after the browser was replaced.
  ToolAnswer js = mcp.Call("web_extract", {{"type", "javascript"}, {"code", "6*7"}});
  EXPECT_EQ(js.text, "Extracted javascript data: 42") << js.error;
}

TEST(FaultTest, FullDiskFailsTheUploadClearlyAndLeavesNoPartialFile) {
  TempDir dir;
  // A 1 MiB file-size limit stands in for a full disk: writes past it fail
  // with EFBIG. No browser is needed for the file endpoints.
  DaemonProcess daemon({"--browser", "/nonexistent/browser"});
  ASSERT_TRUE(daemon.ready());
  // prlimit on the running daemon: its later writes are bounded.
  const std::string cmd = "prlimit --pid " + std::to_string(daemon.process().pid()) +
                          " --fsize=1048576:1048576";
  // prlimit sets both the soft and the hard file-size limit to 1048576 bytes (1 MiB) on the
  // running daemon; system returns 0 only if the command succeeded.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // 3 << 20 is 3 MiB, three times the limit, so storing it must fail part way.
  WriteFileOrDie(dir / "big.bin", std::string(3 << 20, 'b'));
  WriteFileOrDie(dir / "small.bin", "fits");
  McpProcess mcp(daemon.host(), daemon.port());
  ToolAnswer big = mcp.Call("file_upload", {{"local_path", dir / "big.bin"}, {"container_path", "/up/big.bin"}});
  EXPECT_FALSE(big.ok);
  EXPECT_THAT(big.error, StartsWith("failed to upload file: upload failed with status "));
  std::error_code ec;
  // This is the throwing exists; the is_empty below takes `ec`, so an error there yields false and
  // fails the check instead of throwing.
  EXPECT_FALSE(std::filesystem::exists(daemon.ContainerFile("/up/big.bin")));
  // No temporary file is left beside the target either.
  if (std::filesystem::exists(daemon.ContainerFile("/up"))) {
    EXPECT_TRUE(std::filesystem::is_empty(daemon.ContainerFile("/up"), ec));
  }
  // The daemon survived and still stores what fits.
  ToolAnswer small = mcp.Call("file_upload", {{"local_path", dir / "small.bin"}, {"container_path", "/up/small.bin"}});
  EXPECT_EQ(small.text, "File uploaded successfully to container at: /up/small.bin") << small.error;
}

// Several tabs driven at once for a while through the client: every call
// answered, no browser process leaked, daemon memory steady. The duration is
// short by default; VELVANE_SOAK_SECONDS makes it a real soak.
TEST(SoakTest, EightTabsAtOnce) {
  int seconds = 15;
  if (const char* env = std::getenv("VELVANE_SOAK_SECONDS")) {
    // atoi gives 0 for text that is not a number, and max raises that, or any negative value, to 1
    // second.
    seconds = std::max(1, std::atoi(env));
  }
  // Each page carries 20000 bytes of text, so every load and source read moves a real payload.
  PageServer pages({{"/", "<title>soak</title><p>" + std::string(20000, 's') + "</p>"}});
  auto daemon = std::make_unique<DaemonProcess>();
  ASSERT_TRUE(daemon->ready());
  const pid_t daemonPid = daemon->process().pid();
  auto client = NewClient(daemon->host(), daemon->port());

  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  // Zero means the warm figure has not been sampled yet.
  std::atomic<long> warmKiB{0};
  std::vector<std::thread> workers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Integer division on seconds: 15 s / 4 gives 3 s, so the warm sample is taken from the third
  // second on.
  const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) / 4;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop variable changes; everything else is captured by reference
    // and stays alive until the join below.
    workers.emplace_back([&, t] {
      auto tab = client->OpenTab(30);
      // A tab that cannot be opened counts as one failure, and that thread makes no calls at all.
      if (!tab) {
        ++failures;
        return;
      }
      int round = 0;
      while (std::chrono::steady_clock::now() < until) {
        auto note = [&](bool ok) {
          ++calls;
          if (!ok) ++failures;
        };
        note(client->LoadURL(*tab, pages.url("/"), 30).has_value());
        note(client->GetPageSource(*tab, 30).has_value());
        // The expression appends the round number to the title, so round 3 must return "soak3";
        // this checks both that the page loaded and that the answer belongs to this round.
        auto js = client->EvalJS(*tab, "document.title + " + std::to_string(round), 30);
        note(js.has_value() && *js == "soak" + std::to_string(round));
        // Each thread writes its own screenshot path, so threads never overwrite each other's
        // file.
        note(client->TakeScreenshot(*tab, "/soak/" + std::to_string(t) + ".png", false, 30).has_value());
        ++round;
        // Only thread 0 takes the sample, once, after the warm point; if that thread never reaches
        // it, warmKiB stays 0 and the memory check is skipped.
        if (t == 0 && warmKiB == 0 && std::chrono::steady_clock::now() > warm) warmKiB = RssKiB(daemonPid);
      }
      (void)client->CloseTab(*tab, 30);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0) << "of " << calls.load() << " calls";
  // Each round makes four calls, so more than 8 * 4 = 32 calls means more than one round per tab
  // on average.
  EXPECT_GT(calls.load(), 8 * 4);
  const long endKiB = RssKiB(daemonPid);
  RecordProperty("daemon_rss_warm_kib", std::to_string(warmKiB.load()));
  RecordProperty("daemon_rss_end_kib", std::to_string(endKiB));
  if (warmKiB > 0 && kMemoryFiguresMeaningful) {
    // End memory must stay below twice the warm figure plus 16 MiB; for example a 200 MiB warm
    // figure allows up to 416 MiB.
    EXPECT_LT(endKiB, warmKiB * 2 + 16 * 1024) << "warm " << warmKiB << " KiB";
  }

  // The browser pids are taken before Stop, while the daemon's pid still leads to them.
  const std::vector<pid_t> browser = Descendants(daemonPid);
  ASSERT_FALSE(browser.empty());
  auto status = daemon->Stop();
  ASSERT_TRUE(status.has_value());
  // A clean stop means a normal exit with code 0, not death by a signal.
  EXPECT_TRUE(status->exited && status->code == 0);
  EXPECT_TRUE(AllGone(browser, std::chrono::seconds(15))) << "browser processes outlived the daemon";
}

}  // namespace
}  // namespace velvane::testing
