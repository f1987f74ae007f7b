// The connection against a scripted peer: framing, ids, reply and event
// routing, deadlines, and what a closed pipe does to pending and later calls.
#include "cdp/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cdp/session.h"
#include "tests/cdp/fake_peer.h"

namespace velvane::cdp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakePeer;

// The outcome of one asynchronous call, awaited by the test.
class Outcome {
 public:
  // The callback captures `this`, so the `Outcome` must outlive the call. Each delivery overwrites
  // the result and bumps the count, so a second delivery would show in `Calls()`.
  Connection::Reply Callback() {
    return [this](Result<Json> reply) {
      std::lock_guard lock(mu_);
      result_ = std::move(reply);
      ++calls_;
      cv_.notify_all();
    };
  }
  // Fails the test rather than hang when nothing arrives.
  Result<Json> Wait() {
    // Gives up after 20 seconds with a test failure, and returns a copy of the stored result.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(20), [&] { return result_.has_value(); })) {
      ADD_FAILURE() << "call never completed";
      return Fail("never completed");
    }
    return *result_;
  }
  // Non-blocking: reports whether any result has arrived yet.
  bool Done() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Json>> result_;
  int calls_ = 0;
};

// Collects events delivered to a handler.
class EventLog {
 public:
  // Appends each event's method and params in the order the handler is called.
  EventHandler Handler() {
    return [this](std::string_view method, const Json& params) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(method), params);
      cv_.notify_all();
    };
  }
  // True once at least `count` events have arrived; false if 10 seconds pass first.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return events_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can read it while events keep arriving.
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Each test gets a fresh `FakePeer` and a `Connection` opened on that peer's transport.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::Open(peer_.TakeTransport());
    ASSERT_TRUE(opened) << opened.error().message();
    connection_ = *opened;
  }

  // A deadline 60 seconds away, so it never decides the outcome of a test that uses it.
  static Clock::time_point Far() { return Clock::now() + seconds(60); }

  // Has the peer answer the next request with `result` and returns it.
  Json AnswerNext(const Json& result) {
    // The reply reuses the request's id (-1 if it had none) and its `sessionId` when present, so
    // it routes like a real browser reply.
    Json request = peer_.ReadMessage();
    EXPECT_TRUE(request.is_object());
    Json reply = {{"id", request.value("id", -1)}, {"result", result}};
    if (request.contains("sessionId")) reply["sessionId"] = request["sessionId"];
    peer_.Write(reply);
    return request;
  }

  FakePeer peer_;
  std::shared_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, FramesRequestsWithIncreasingIdsAndSessionIds) {
  Outcome a, b;
  // An empty session id makes a root call; its frame carries no `sessionId` at all.
  connection_->Call("", "Browser.getVersion", Json::object(), Far(), a.Callback());
  connection_->Call("S1", "Runtime.evaluate", {{"expression", "1+1"}}, Far(), b.Callback());

  Json first = peer_.ReadMessage();
  Json second = peer_.ReadMessage();
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(first["method"], "Browser.getVersion");
  EXPECT_FALSE(first.contains("sessionId"));
  EXPECT_EQ(first["params"], Json::object());
  EXPECT_EQ(second["method"], "Runtime.evaluate");
  EXPECT_EQ(second["sessionId"], "S1");
  EXPECT_EQ(second["params"]["expression"], "1+1");
  // Only the order of ids is checked, not their values.
  EXPECT_LT(first["id"].get<int64_t>(), second["id"].get<int64_t>());

  // Replies in the opposite order still reach their own calls.
  peer_.Write({{"id", second["id"]}, {"result", {{"v", 2}}}, {"sessionId", "S1"}});
  peer_.Write({{"id", first["id"]}, {"result", {{"v", 1}}}});
  EXPECT_EQ(a.Wait().value(), Json({{"v", 1}}));
  EXPECT_EQ(b.Wait().value(), Json({{"v", 2}}));
}

TEST_F(ConnectionTest, ReassemblesFramesSplitAndJoinedAcrossWrites) {
  Outcome a, b, c;
  connection_->Call("", "A", Json::object(), Far(), a.Callback());
  connection_->Call("", "B", Json::object(), Far(), b.Callback());
  connection_->Call("", "C", Json::object(), Far(), c.Callback());
  int64_t ids[3];
  for (auto& id : ids) id = peer_.ReadMessage()["id"].get<int64_t>();

  std::string one = Json({{"id", ids[0]}, {"result", {{"n", "one"}}}}).dump();
  std::string two = Json({{"id", ids[1]}, {"result", {{"n", "two"}}}}).dump();
  std::string three = Json({{"id", ids[2]}, {"result", {{"n", "three"}}}}).dump();
  // Each frame is a JSON text followed by a NUL byte.
  std::string all = one + '\0' + two + '\0' + three + '\0';
  // First frame cut in the middle, then the rest of it glued to two more.
  peer_.WriteRaw(all.substr(0, 7));
  peer_.WriteRaw(all.substr(7));

  EXPECT_EQ(a.Wait().value()["n"], "one");
  EXPECT_EQ(b.Wait().value()["n"], "two");
  EXPECT_EQ(c.Wait().value()["n"], "three");
}

// Browser errors map to their message; to message, ": ", then data when data is present; or to
// "browser error" when there is no message.
TEST_F(ConnectionTest, BrowserErrorsBecomeErrorsWithTheirMessage) {
  struct Row {
    const char* name;
    Json error;
    const char* message;
  };
  const Row rows[] = {
      {"message only",
       {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}},
       "Cannot navigate to invalid URL"},
      {"with data",
       {{"code", -32602},
        {"message", "Invalid parameters"},
        {"data", "url: string value expected"}},
       "Invalid parameters: url: string value expected"},
      {"no message", {{"code", -32603}}, "browser error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome outcome;
    connection_->Call("", "X.y", Json::object(), Far(), outcome.Callback());
    Json request = peer_.ReadMessage();
    peer_.Write({{"id", request["id"]}, {"error", row.error}});
    auto result = outcome.Wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.message);
  }
}

TEST_F(ConnectionTest, DeadlineFailsOnlyTheLateCallAndDropsItsLateReply) {
  Outcome late, onTime;
  // A 100 ms deadline that the peer, never answering in time, is bound to miss.
  connection_->Call("", "Slow.call", Json::object(), Clock::now() + milliseconds(100),
                    late.Callback());
  connection_->Call("", "Fast.call", Json::object(), Far(), onTime.Callback());
  Json slow = peer_.ReadMessage();
  Json fast = peer_.ReadMessage();

  auto result = late.Wait();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsTimeout(result.error()));
  // The timed-out call must not disturb the other, which is still waiting.
  EXPECT_FALSE(onTime.Done());

  // The late reply is dropped; the other call still completes normally.
  peer_.Write({{"id", slow["id"]}, {"result", Json::object()}});
  peer_.Write({{"id", fast["id"]}, {"result", {{"ok", true}}}});
  EXPECT_EQ(onTime.Wait().value()["ok"], true);
  // A count of one shows the late reply did not invoke the timed-out callback a second time.
  EXPECT_EQ(late.Calls(), 1);
}

TEST_F(ConnectionTest, ClosedPipeFailsEveryPendingCallAndEveryLaterOne) {
  std::atomic<int> closes{0};
  connection_->SetCloseListener([&](const std::string&) { ++closes; });
  Outcome pending[3];
  for (auto& p : pending)
    connection_->Call("S", "Never.answered", Json::object(), Far(), p.Callback());
  // Consumes all three requests, proving each was sent before the pipe closes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer_.ReadFrame());

  peer_.Close();
  for (auto& p : pending) {
    auto result = p.Wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "browser closed unexpectedly");
  }
  // The error is the close reason, not a timeout, even though the deadline is 60 seconds off.
  auto later = Session(connection_, "S").Send("After.close", Json::object(), seconds(60));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "browser closed unexpectedly");
  EXPECT_EQ(connection_->closedReason(), "browser closed unexpectedly");
  // The close listener runs exactly once, however many calls fail.
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(ConnectionTest, WriteToAPeerThatStoppedReadingFailsInsteadOfKillingUs) {
  // With no reader, the write meets a broken pipe. The call must return an error rather than let
  // the signal end the process.
  peer_.CloseReadEnd();
  // EPIPE, not SIGPIPE: the process lives and the connection closes.
  auto result = Session(connection_, "").Send("Browser.getVersion", Json::object(), seconds(60));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "browser closed unexpectedly");
  EXPECT_EQ(connection_->closedReason(), "browser closed unexpectedly");
}

// Events go by session id: the root ("") session sees only events without one, and an empty method
// subscribes to every event of its session.
TEST_F(ConnectionTest, EventsAreRoutedBySessionIdAlone) {
  EventLog root, sessionA, sessionB, everyA;
  auto s1 = Session(connection_, "").On("Target.targetCreated", root.Handler());
  auto s2 = Session(connection_, "A").On("Page.loadEventFired", sessionA.Handler());
  auto s3 = Session(connection_, "B").On("Page.loadEventFired", sessionB.Handler());
  auto s4 = Session(connection_, "A").On("", everyA.Handler());

  peer_.Write({{"method", "Page.loadEventFired"}, {"params", {{"n", 1}}}, {"sessionId", "A"}});
  peer_.Write({{"method", "Runtime.consoleAPICalled"}, {"params", {{"n", 2}}}, {"sessionId", "A"}});
  peer_.Write({{"method", "Page.loadEventFired"}, {"params", {{"n", 3}}}, {"sessionId", "B"}});
  peer_.Write({{"method", "Target.targetCreated"}, {"params", {{"n", 4}}}});
  // An event without params arrives with an empty object.
  peer_.Write({{"method", "Page.loadEventFired"}, {"sessionId", "C"}});
  peer_.Write({{"method", "Page.domContentEventFired"}, {"sessionId", "A"}});

  // Session A's catch-all expects three events: `loadEventFired`, `consoleAPICalled` and
  // `domContentEventFired`.
  ASSERT_TRUE(everyA.WaitFor(3));
  ASSERT_TRUE(root.WaitFor(1));
  ASSERT_TRUE(sessionB.WaitFor(1));
  auto a = sessionA.Events();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].second["n"], 1);
  auto every = everyA.Events();
  ASSERT_EQ(every.size(), 3u);
  EXPECT_EQ(every[1].first, "Runtime.consoleAPICalled");
  // The third A event carried no params and arrives as an empty object.
  EXPECT_EQ(every[2].second, Json::object());
  EXPECT_EQ(sessionB.Events().at(0).second["n"], 3);
  EXPECT_EQ(root.Events().size(), 1u);
}

TEST_F(ConnectionTest, DroppedSubscriptionReceivesNothingMore) {
  EventLog kept, dropped;
  auto keep = Session(connection_, "A").On("E.v", kept.Handler());
  {
    // Destroying the `Subscription` at the end of this block unsubscribes its handler.
    auto gone = Session(connection_, "A").On("E.v", dropped.Handler());
    peer_.Write({{"method", "E.v"}, {"params", {{"n", 1}}}, {"sessionId", "A"}});
    ASSERT_TRUE(dropped.WaitFor(1));
  }
  peer_.Write({{"method", "E.v"}, {"params", {{"n", 2}}}, {"sessionId", "A"}});
  // The kept handler sees both events, while the dropped one stays at one.
  ASSERT_TRUE(kept.WaitFor(2));
  EXPECT_EQ(dropped.Events().size(), 1u);
}

TEST_F(ConnectionTest, HandlerMayDropItsOwnSubscriptionAndPostCalls) {
  Subscription self;
  std::atomic<int> seen{0};
  Outcome posted;
  // `self` is assigned after `On` returns; the handler holds it by reference so it can reset its
  // own subscription.
  self = Session(connection_, "A").On("E.once", [&](std::string_view, const Json&) {
    ++seen;
    // Posting from the reader thread must not block it.
    Session(connection_, "A")
        .Post("Page.handleJavaScriptDialog", {{"accept", true}}, seconds(60), posted.Callback());
    // Resetting here stops the second "E.once", already in the pipe, from reaching this handler.
    self.Reset();
  });
  peer_.Write({{"method", "E.once"}, {"sessionId", "A"}});
  peer_.Write({{"method", "E.once"}, {"sessionId", "A"}});
  // The posted dialog call is the only request sent, since the second event never reached the
  // handler.
  Json request = AnswerNext(Json::object());
  EXPECT_EQ(request["method"], "Page.handleJavaScriptDialog");
  EXPECT_TRUE(posted.Wait());
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(ConnectionTest, SynchronousCallFromAHandlerIsRefusedNotDeadlocked) {
  Outcome refused;
  auto sub = Session(connection_, "").On("E.v", [&](std::string_view, const Json&) {
    // A blocking `Send` from a handler must fail with a message naming the event thread; its
    // result is delivered straight to the `Outcome`.
    refused.Callback()(Session(connection_, "").Send("Anything", Json::object(), seconds(60)));
  });
  peer_.Write({{"method", "E.v"}});
  auto result = refused.Wait();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("event thread"), std::string::npos);
}

TEST_F(ConnectionTest, DetachedTargetFailsItsPendingCallsOnly) {
  Outcome onA, onB;
  connection_->Call("A", "Runtime.evaluate", Json::object(), Far(), onA.Callback());
  connection_->Call("B", "Runtime.evaluate", Json::object(), Far(), onB.Callback());
  // Discards session A's request; B's is kept so it can be answered later.
  peer_.ReadFrame();
  Json b = peer_.ReadMessage();
  // Detaching session "A" fails only A's pending call, with a detached error; B's call stays
  // pending.
  peer_.Write({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "A"}}}});
  auto result = onA.Wait();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsDetached(result.error()));
  EXPECT_FALSE(onB.Done());
  peer_.Write({{"id", b["id"]}, {"result", Json::object()}, {"sessionId", "B"}});
  EXPECT_TRUE(onB.Wait());
}

TEST_F(ConnectionTest, FailSessionFailsPendingCallsWithTheReason) {
  Outcome crashed;
  connection_->Call("A", "Runtime.evaluate", Json::object(), Far(), crashed.Callback());
  peer_.ReadFrame();
  // `FailSession` uses its reason as the failed call's message.
  connection_->FailSession("A", "page crashed");
  auto result = crashed.Wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "page crashed");
}

TEST_F(ConnectionTest, UnreadableAndLoneSurrogateMessagesDoNotStopTheReader) {
  Outcome outcome;
  connection_->Call("", "Runtime.evaluate", Json::object(), Far(), outcome.Callback());
  Json request = peer_.ReadMessage();
  // A malformed frame and a message with a method but no id must both be skipped without stopping
  // the reader.
  peer_.WriteRaw(std::string("{not json") + '\0');
  peer_.WriteRaw(std::string("{\"method\":\"X\",\"params\":{\"code\":-32700}}") + '\0');
  // The browser escapes lone surrogates as they are; the reply must still land.
  std::string reply = "{\"id\":" + std::to_string(request["id"].get<int64_t>()) +
                      ",\"result\":{\"value\":\"a\\ud800b\\ud83d\\ude00\"}}";
  peer_.WriteRaw(reply + '\0');
  auto result = outcome.Wait();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["value"],
            "a\xEF\xBF\xBD"
            "b\xF0\x9F\x98\x80");
}

TEST_F(ConnectionTest, InvalidUtf8InParamsIsSentReplacedNotThrown) {
  Outcome outcome;
  // The invalid byte 0xff must reach the wire as the replacement character instead of making
  // serialisation throw.
  connection_->Call("", "Runtime.evaluate", {{"expression", std::string("'\xff'")}}, Far(),
                    outcome.Callback());
  Json request = peer_.ReadMessage();
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["params"]["expression"], "'\xEF\xBF\xBD'");
  peer_.Write({{"id", request["id"]}, {"result", Json::object()}});
  EXPECT_TRUE(outcome.Wait());
}

TEST_F(ConnectionTest, DroppingTheConnectionFromACallbackIsSafe) {
  Outcome outcome;
  // The callback holds a pointer to the only remaining `shared_ptr`, so resetting it there drops
  // the last reference on the reader thread.
  auto holder = std::make_shared<std::shared_ptr<Connection>>(connection_);
  connection_.reset();
  (*holder)->Call("", "X", Json::object(), Far(), [holder, &outcome](Result<Json> r) {
    holder->reset();  // the last reference goes on the reader thread
    outcome.Callback()(std::move(r));
  });
  AnswerNext(Json::object());
  EXPECT_TRUE(outcome.Wait());
}

// A deliberate `Close` fails pending calls with its own reason and does not invoke the close
// listener.
TEST(ConnectionCloseTest, CloseFailsPendingCallsWithItsReasonAndTellsNoListener) {
  FakePeer peer;
  auto connection = Connection::Open(peer.TakeTransport()).value();
  bool told = false;
  connection->SetCloseListener([&](const std::string&) { told = true; });
  Outcome outcome;
  connection->Call("", "X", Json::object(), Clock::now() + seconds(60), outcome.Callback());
  connection->Close("browser is shutting down");
  auto result = outcome.Wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "browser is shutting down");
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace velvane::cdp
