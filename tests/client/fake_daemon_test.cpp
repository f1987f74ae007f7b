// The fake daemon fixture itself, driven by a plain HTTP client, so that
// failures in client tests point at the client and not at the fake.
#include "tests/support/fake_daemon.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velvane::testing {
namespace {

httplib::Client Connect(const FakeDaemon& fake) {
  httplib::Client client(fake.host(), fake.port());
  client.set_read_timeout(30, 0);
  return client;
}

// The fake answers a scripted command with a JSON body holding "data" and "success":true in that
// order, and records the command with its params decoded into a string map.
TEST(FakeDaemonTest, AnswersScriptedCommandsAndRecordsThem) {
  FakeDaemon fake;
  fake.OnCommand("open-tab", Ok("tab-1"));
  auto client = Connect(fake);
  auto res = client.Post("/command", R"({"action":"open-tab","params":{"timeout":"5"}})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"data":"tab-1","success":true})");

  auto commands = fake.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].action(), "open-tab");
  EXPECT_EQ(commands[0].params(), (std::map<std::string, std::string>{{"timeout", "5"}}));
  // httplib sends the header as Content-Type, so this lowercase lookup passing shows that header()
  // matches names without regard to case.
  EXPECT_EQ(commands[0].header("content-type"), "application/json");
  // The recorded headers hold only what the client sent, with no REMOTE_ADDR entry.
  EXPECT_EQ(commands[0].headers.count("REMOTE_ADDR"), 0u);
}

// A request with no scripted reply gets 404 and a body naming the method, path and action; a GET
// carries no action, which leaves a trailing space after the path.
TEST(FakeDaemonTest, UnscriptedRequestsGetNotFound) {
  FakeDaemon fake;
  auto client = Connect(fake);
  auto res = client.Post("/command", R"({"action":"nope"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "not scripted: POST /command nope");
  res = client.Get("/elsewhere");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "not scripted: GET /elsewhere ");
}

// The raw query keeps its percent escapes as sent, while the decoded map turns %20 into a space
// and %26 into an ampersand.
TEST(FakeDaemonTest, KeepsTheRawAndDecodedQuery) {
  FakeDaemon fake;
  fake.On("GET", "/download", Text("x", 200));
  auto client = Connect(fake);
  auto res = client.Get("/download?path=/a%20b%26c");
  ASSERT_TRUE(res);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rawQuery, "path=/a%20b%26c");
  EXPECT_EQ(requests[0].query.at("path"), "/a b&c");
}

// With breakOff the fake drops the connection before the ten body bytes are complete, so httplib
// yields no result at all rather than a short body.
TEST(FakeDaemonTest, BreakOffCutsTheReplyShort) {
  FakeDaemon fake;
  ScriptedReply reply = Text("0123456789", 200);
  reply.breakOff = true;
  fake.On("GET", "/download", reply);
  auto client = Connect(fake);
  auto res = client.Get("/download");
  EXPECT_FALSE(res);
}

// The generator fills `size` bytes starting at `offset` of a 200000-byte body, and the
// streamed-body handler counts upload bytes through the reader instead of buffering them.
TEST(FakeDaemonTest, StreamsGeneratedBodiesAndReadsStreamedUploads) {
  FakeDaemon fake;
  ScriptedReply reply;
  reply.streamLength = 200000;
  reply.generator = [](uint64_t offset, char* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
    return true;
  };
  fake.On("GET", "/big", reply);
  std::atomic<size_t> received{0};
  fake.OnStreamedBody("POST", "/upload",
                      [&received](const RecordedRequest&, const FakeDaemon::BodyReader& read) {
                        read([&received](const char*, size_t size) {
                          received += size;
                          return true;
                        });
                        return Ok(nlohmann::json{{"target_path", "/x"}});
                      });
  auto client = Connect(fake);
  auto res = client.Get("/big");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->body.size(), 200000u);
  EXPECT_EQ(res->body.substr(0, 3), "abc");
  // For example, 199999 mod 26 is 7, so the last byte must be 'h'.
  EXPECT_EQ(res->body[199999], static_cast<char>('a' + 199999 % 26));

  res = client.Post("/upload", std::string(300000, 'z'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received.load(), 300000u);
  // The connection stays usable after a streamed body.
  res = client.Get("/big");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(FakeDaemonTest, StreamsFiles) {
  TempDir dir;
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  WriteFileOrDie(dir / "f.bin", content);
  FakeDaemon fake;
  fake.On("GET", "/download", StreamFile(dir / "f.bin"));
  auto client = Connect(fake);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/download?path=/f.bin");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(res->body == content);
  }
}

// Eight requests park in the slow handler while a ninth is served, which shows that the fake
// handles at least nine connections at once.
TEST(FakeDaemonTest, SlowHandlersDoNotBlockOthers) {
  FakeDaemon fake;
  std::promise<void> release;
  // A shared_future lets every copy of the handler wait on the same promise.
  std::shared_future<void> released = release.get_future().share();
  fake.OnCommand("slow", [released](const RecordedRequest&) {
    released.wait();
    return Ok("slow");
  });
  fake.OnCommand("fast", Ok("fast"));
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, [&fake] {
      auto client = Connect(fake);
      auto res = client.Post("/command", R"({"action":"slow"})", "application/json");
      // A transport failure becomes -1 so that it fails the comparison with 200 below.
      return res ? res->status : -1;
    }));
  }
  auto client = Connect(fake);
  auto res = client.Post("/command", R"({"action":"fast"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Release must come before the get() calls; otherwise each would wait out the 30-second read
  // timeout and return -1.
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

}  // namespace
}  // namespace velvane::testing
