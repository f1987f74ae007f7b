// The tab listing on GET /status, against the fake daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/support/fake_daemon.h"

namespace velvane {
namespace {

using json = nlohmann::json;
using testing::FakeDaemon;
using testing::Json;
using testing::Ok;
using testing::ScriptedReply;
using testing::Text;

// Comparable copy of the TabInfo fields, so whole lists can be checked with one EXPECT_EQ.
struct Tab {
  std::string id;
  std::string url;
  bool current;
  int64_t history;
  bool operator==(const Tab&) const = default;
};

// Sorts by ID so that the expectations do not depend on the order in which ListTabs returns
// entries.
std::vector<Tab> Sorted(const std::vector<TabInfo>& tabs) {
  std::vector<Tab> out;
  for (const auto& t : tabs) out.push_back({t.ID, t.URL, t.IsCurrent, t.HistoryIndex});
  std::sort(out.begin(), out.end(), [](const Tab& a, const Tab& b) { return a.id < b.id; });
  return out;
}

// gtest finds this overload by argument-dependent lookup and uses it to print mismatched Tab
// values.
void PrintTo(const Tab& t, std::ostream* os) {
  *os << "{" << t.id << ", " << t.url << ", " << t.current << ", " << t.history << "}";
}

class ListTabsTest : public ::testing::Test {
 protected:
  // fake_ is declared before client_, so it is already listening when its host and port are read
  // here.
  ListTabsTest() : client_(NewClient(fake_.host(), fake_.port())) {}

  FakeDaemon fake_;
  std::unique_ptr<Client> client_;
};

// The rows pin how each entry is derived: the URL becomes "<unknown>" when it is not a string, and
// the history index is the last position of the ID in tab_history, with non-string items still
// taking up a position.
TEST_F(ListTabsTest, BuildsOneEntryPerTab) {
  struct Case {
    const char* name;
    json data;
    std::vector<Tab> tabs;  // sorted by ID
  };
  // For example, tab_history {"A",7,"B","A"} gives A index 3, B index 2 and C -1; an absent
  // current_tab marks the tab whose ID is empty as current.
  const Case cases[] = {
      {"no tabs", {{"tabs", json::object()}}, {}},
      {"full status",
       {{"tabs", {{"A", "https://a/"}, {"B", "https://b/"}}},
        {"current_tab", "B"},
        {"tab_history", {"A", "B"}}},
       {{"A", "https://a/", false, 0}, {"B", "https://b/", true, 1}}},
      {"URL that is not a string",
       {{"tabs", {{"A", "https://a/"}, {"B", 5}}}},
       {{"A", "https://a/", false, -1}, {"B", "<unknown>", false, -1}}},
      {"history: last position wins, non-strings count",
       {{"tabs", {{"A", "a"}, {"B", "b"}, {"C", "c"}}}, {"tab_history", {"A", 7, "B", "A"}}},
       {{"A", "a", false, 3}, {"B", "b", false, 2}, {"C", "c", false, -1}}},
      {"history not an array",
       {{"tabs", {{"A", "a"}}}, {"tab_history", "A"}, {"current_tab", "A"}},
       {{"A", "a", true, -1}}},
      {"current tab unknown",
       {{"tabs", {{"A", "a"}}}, {"current_tab", "Z"}},
       {{"A", "a", false, -1}}},
      {"current tab not a string",
       {{"tabs", {{"A", "a"}}}, {"current_tab", 1}},
       {{"A", "a", false, -1}}},
      {"absent current tab matches an empty ID",
       {{"tabs", {{"", "e"}, {"A", "a"}}}},
       {{"", "e", true, -1}, {"A", "a", false, -1}}},
      {"history IDs without tabs make no entry",
       {{"tabs", {{"A", "a"}}}, {"tab_history", {"X", "A", "Y"}}},
       {{"A", "a", false, 1}}},
      {"other members ignored", {{"tabs", {{"A", "a"}}}, {"extra", true}}, {{"A", "a", false, -1}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row scripts a new /status reply that replaces the previous one.
    fake_.On("GET", "/status", Ok(row.data));
    Result<std::vector<TabInfo>> tabs = client_->ListTabs();
    ASSERT_TRUE(tabs) << tabs.error().message();
    EXPECT_EQ(Sorted(*tabs), row.tabs);
  }
  // The first recorded request is a plain GET with no query and no body.
  auto requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].rawQuery, "");
  EXPECT_EQ(requests[0].body, "");
}

// Every failure here is produced by the client itself, so none carries a cause.
TEST_F(ListTabsTest, Failures) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;
    bool wrapsCause = false;
  };
  // Any status other than 200 fails before the body is read, even a JSON body with success true,
  // and a missing error text leaves the message ending in ": ".
  const Case cases[] = {
      {"503 text body not included", Text("daemon busy", 503), "unexpected status code: 503"},
      {"404 json", Json({{"success", true}}, 404), "unexpected status code: 404"},
      {"refused without error", Json({{"success", false}}), "daemon returned error: "},
      {"refused with error", Json({{"success", false}, {"error", "no browser"}}),
       "daemon returned error: no browser"},
      {"data absent", Json({{"success", true}}), "unexpected response format"},
      {"data null", Json({{"success", true}, {"data", nullptr}}), "unexpected response format"},
      {"data array", Json({{"success", true}, {"data", json::array()}}),
       "unexpected response format"},
      {"no tabs", Ok(json{{"current_tab", "A"}}), "unexpected tabs format"},
      {"tabs array", Ok(json{{"tabs", json::array({"A"})}}), "unexpected tabs format"},
      {"tabs key matched exactly", Ok(json{{"Tabs", json::object()}}), "unexpected tabs format"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.On("GET", "/status", row.reply);
    Result<std::vector<TabInfo>> tabs = client_->ListTabs();
    ASSERT_FALSE(tabs);
    EXPECT_EQ(tabs.error().message(), row.error);
    EXPECT_EQ(tabs.error().cause(), nullptr);
  }
}

// Bodies that DecodeResponse rejects (empty, truncated, a bare array, a non-boolean success) keep
// the reader's error as the cause and repeat its message after the prefix.
TEST_F(ListTabsTest, UnreadableReplyKeepsTheReadersError) {
  for (const std::string body : {"", "{", "[1]", R"({"success":"yes"})"}) {
    SCOPED_TRACE(body);
    fake_.On("GET", "/status", Text(body, 200));
    Result<std::vector<TabInfo>> tabs = client_->ListTabs();
    ASSERT_FALSE(tabs);
    const Error& e = tabs.error();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.message(), "failed to parse response: " + e.cause()->message());
    // Comparing against DecodeResponse itself ties the expectation to that function's wording.
    EXPECT_EQ(e.cause()->message(), DecodeResponse(body).error().message());
  }
}

}  // namespace
}  // namespace velvane
