// The MCP server facility driven through pipes with tools of the test's own.
#include "mcp/protocol/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "tests/mcp/served_server.h"

namespace velvane::mcp::testing {
namespace {

// Builds the exact JSON-RPC error envelope that tests compare whole against an answer, so an extra
// member such as "data" makes the comparison fail; the id is a json value so null, numbers and
// strings all fit.
json ErrorAnswer(json id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}
// Builds the success envelope; like ErrorAnswer it is compared whole, so the answer must hold
// exactly jsonrpc, id and result.
json ResultAnswer(json id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}
// A null params is left out entirely rather than sent as "params":null, so cases built with the
// default send no params member at all.
json Request(json id, const std::string& method, json params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r;
}

// Each test gets a fresh gate and a server serving on its own thread with the test tools. gate_ is
// declared before served_, so it is built first and already exists when TestTools copies the
// shared pointer into the slow handler.
class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ServedServer served_{TestTools(gate_)};

  // Proves that nothing was answered since the last answer read.
  void ExpectNoAnswerSoFar() {
    // If an earlier line had produced an answer, that answer would be read here instead of the
    // probe's, and the comparison would fail.
    served_.Send(Request("probe", "ping"));
    EXPECT_EQ(served_.Receive(), ResultAnswer("probe", json::object()));
  }
};

// One raw input line and what it must produce; with messageIsPrefix set, only the id, the code and
// the start of the message are checked, because the rest of the message describes the parse fault.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<json> answer;  // nullopt: no answer at all
  bool messageIsPrefix = false;
};

// Input that is not JSON at all gets -32700 "Parse error" with a null id. JSON that is not a
// message object gets -32700 "Failed to parse message". A wrong or missing version gets -32600,
// keeping the id when it can be read. Notifications and client answers get no answer, unsupported
// methods get -32601, and malformed params get -32600 with a described fault.
TEST_F(ServerTest, AnswersEachKindOfIncomingLine) {
  // The id expected whenever the server could not read one from the line.
  const json null;
  // A bare null is rejected for its version (-32600) rather than its shape. A line with a null
  // result and a method is treated as a ping request. An error answer from the client, like a line
  // without a method, yields "Method  not found" with an empty method name between the spaces.
  const std::vector<LineCase> cases = {
      {"blank line", "", ErrorAnswer(null, -32700, "Parse error")},
      {"blanks only", " \t\r", ErrorAnswer(null, -32700, "Parse error")},
      {"text that is no JSON", "hello", ErrorAnswer(null, -32700, "Parse error")},
      {"two values", R"({"a":1} {"b":2})", ErrorAnswer(null, -32700, "Parse error")},
      {"cut-off object", R"({"jsonrpc":"2.0","id":1)", ErrorAnswer(null, -32700, "Parse error")},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}",
       ErrorAnswer(null, -32700, "Parse error")},
      {"array", "[1,2]", ErrorAnswer(null, -32700, "Failed to parse message")},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       ErrorAnswer(null, -32700, "Failed to parse message")},
      {"string", R"("ping")", ErrorAnswer(null, -32700, "Failed to parse message")},
      {"number", "42", ErrorAnswer(null, -32700, "Failed to parse message")},
      {"boolean", "true", ErrorAnswer(null, -32700, "Failed to parse message")},
      {"jsonrpc not a string", R"({"jsonrpc":2,"id":1,"method":"ping"})",
       ErrorAnswer(null, -32700, "Failed to parse message")},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})",
       ErrorAnswer(null, -32700, "Failed to parse message")},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       ErrorAnswer(null, -32700, "Failed to parse message")},
      {"bare null", "null", ErrorAnswer(null, -32600, "Invalid JSON-RPC version")},
      {"version 1.0", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       ErrorAnswer(7, -32600, "Invalid JSON-RPC version")},
      {"version missing", R"({"id":"x","method":"ping"})",
       ErrorAnswer("x", -32600, "Invalid JSON-RPC version")},
      {"version null", R"({"jsonrpc":null,"id":9,"method":"ping"})",
       ErrorAnswer(9, -32600, "Invalid JSON-RPC version")},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {"request with null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {"notification with null params", R"({"jsonrpc":"2.0","method":"x","params":null})",
       std::nullopt},
      {"notification with array params", R"({"jsonrpc":"2.0","method":"x","params":[1]})",
       ErrorAnswer(null, -32700, "Failed to parse notification")},
      {"answer from the client", R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})", std::nullopt},
      {"null result is no answer", R"({"jsonrpc":"2.0","id":5,"result":null,"method":"ping"})",
       ResultAnswer(5, json::object())},
      {"error answer from the client",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":1,"message":"m"}})",
       ErrorAnswer(6, -32601, "Method  not found")},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ResultAnswer(1, json::object())},
      {"ping with _meta", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{}}})",
       ResultAnswer(1, json::object())},
      {"prompts/list", Request(1, "prompts/list").dump(),
       ErrorAnswer(1, -32601, "prompts not supported")},
      {"prompts/get", Request(1, "prompts/get").dump(),
       ErrorAnswer(1, -32601, "prompts not supported")},
      {"resources/list", Request(1, "resources/list").dump(),
       ErrorAnswer(1, -32601, "resources not supported")},
      {"resources/read", Request(1, "resources/read").dump(),
       ErrorAnswer(1, -32601, "resources not supported")},
      {"resources/templates/list", Request(1, "resources/templates/list").dump(),
       ErrorAnswer(1, -32601, "resources not supported")},
      {"logging/setLevel", Request(1, "logging/setLevel").dump(),
       ErrorAnswer(1, -32601, "logging not supported")},
      {"unknown method", Request(1, "foo/bar").dump(),
       ErrorAnswer(1, -32601, "Method foo/bar not found")},
      {"no method", R"({"jsonrpc":"2.0","id":1})", ErrorAnswer(1, -32601, "Method  not found")},
      {"unknown method, bad params", Request(1, "foo/bar", 5).dump(),
       ErrorAnswer(1, -32601, "Method foo/bar not found")},
      {"ping params an array", Request(2, "ping", json::array()).dump(),
       ErrorAnswer(2, -32600, "unparsable ping request: "), true},
      {"initialize params a string", Request(2, "initialize", "x").dump(),
       ErrorAnswer(2, -32600, "unparsable initialize request: "), true},
      {"protocolVersion a number", Request(2, "initialize", {{"protocolVersion", 1}}).dump(),
       ErrorAnswer(2, -32600, "unparsable initialize request: "), true},
      {"capabilities a string", Request(2, "initialize", {{"capabilities", "x"}}).dump(),
       ErrorAnswer(2, -32600, "unparsable initialize request: "), true},
      {"clientInfo an array", Request(2, "initialize", {{"clientInfo", json::array()}}).dump(),
       ErrorAnswer(2, -32600, "unparsable initialize request: "), true},
      {"clientInfo.name a number", Request(2, "initialize", {{"clientInfo", {{"name", 1}}}}).dump(),
       ErrorAnswer(2, -32600, "unparsable initialize request: "), true},
      {"clientInfo.version a bool",
       Request(2, "initialize", {{"clientInfo", {{"version", true}}}}).dump(),
       ErrorAnswer(2, -32600, "unparsable initialize request: "), true},
      {"_meta a string", Request(2, "tools/list", {{"_meta", "x"}}).dump(),
       ErrorAnswer(2, -32600, "unparsable tools/list request: "), true},
      {"cursor a number", Request(2, "tools/list", {{"cursor", 1}}).dump(),
       ErrorAnswer(2, -32600, "unparsable tools/list request: "), true},
      {"tools/call name a number", Request(2, "tools/call", {{"name", 1}}).dump(),
       ErrorAnswer(2, -32600, "unparsable tools/call request: "), true},
      {"tools/call params an array", Request(2, "tools/call", json::array({1})).dump(),
       ErrorAnswer(2, -32600, "unparsable tools/call request: "), true},
  };
  // All rows share one server and run in order, so a stray extra answer from one row is read by
  // the next row's Receive and fails there instead.
  for (const LineCase& row : cases) {
    SCOPED_TRACE(row.name);
    served_.SendLine(row.line);
    // No answer is expected for this row; the ping probe shows that nothing was written for it.
    if (!row.answer) {
      ExpectNoAnswerSoFar();
      continue;
    }
    json got = served_.Receive();
    // Without the prefix flag the whole answer must match exactly.
    if (!row.messageIsPrefix) {
      EXPECT_EQ(got, *row.answer);
      continue;
    }
    const json& want = *row.answer;
    EXPECT_EQ(got["id"], want["id"]);
    EXPECT_EQ(got["error"]["code"], want["error"]["code"]);
    // The error object must hold only code and message, with no data member.
    EXPECT_EQ(got["error"].size(), 2u);
    const std::string message = got["error"].value("message", "");
    const std::string prefix = want["error"]["message"];
    // rfind with a start position of 0 only matches at the very beginning, so this is a
    // starts-with test.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // The message must be longer than the prefix, so that some description of the fault follows
    // it.
    EXPECT_GT(message.size(), prefix.size()) << "the fault is not described";
  }
}

// Ids must come back with their exact spelling, not just an equal value. For example,
// 18446744073709551615 must not become a double or wrap around, and an escaped string must keep
// its escapes.
TEST_F(ServerTest, EchoesIdsExactlyAsSent) {
  struct Case {
    const char* name;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"small integer", "1"},
      {"fraction", "1.5"},
      {"negative", "-3"},
      {"largest unsigned", "18446744073709551615"},
      {"smallest signed", "-9223372036854775808"},
      {"string", "\"abc\""},
      {"empty string", "\"\""},
      {"zero", "0"},
      {"escaped string", "\"a\\\"b\\n\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The line is built by hand so the id text reaches the server byte for byte, rather than being
    // serialised again by nlohmann.
    served_.SendLine(R"({"jsonrpc":"2.0","method":"ping","id":)" + row.id + "}");
    std::optional<std::string> line = served_.ReceiveLine();
    ASSERT_TRUE(line);
    // This checks the raw line, so the server must write "id": with no blank after the colon,
    // followed by the same spelling that was sent.
    EXPECT_NE(line->find("\"id\":" + row.id), std::string::npos) << *line;
    // Also checks the value, in case the text matched somewhere else in the line.
    EXPECT_EQ(json::parse(*line)["id"], json::parse(row.id));
  }
}

// A known version is echoed back. Per the table, an unknown non-empty version gets 2025-06-18,
// while an empty, null or missing version, or no params at all, gets 2025-03-26.
TEST_F(ServerTest, NegotiatesTheProtocolVersion) {
  struct Case {
    const char* name;
    json params;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"2024-11-05", {{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {"2025-03-26", {{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {"2025-06-18", {{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {"unknown version", {{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
      {"empty version", {{"protocolVersion", ""}}, "2025-03-26"},
      {"null version", {{"protocolVersion", nullptr}}, "2025-03-26"},
      {"no version", json::object(), "2025-03-26"},
      {"no params", nullptr, "2025-03-26"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    served_.Send(Request(1, "initialize", row.params));
    // The whole result is fixed: a tools capability with listChanged true because tools were
    // registered, and serverInfo taken from the constructor arguments of ServedServer.
    const json want = {{"protocolVersion", row.version},
                       {"capabilities", {{"tools", {{"listChanged", true}}}}},
                       {"serverInfo", {{"name", "test-server"}, {"version", "0.1.0"}}}};
    EXPECT_EQ(served_.Receive(), ResultAnswer(1, want));
  }
}

// Extra or oddly typed client members, such as a numeric title, roots capabilities or _meta, do
// not make initialize fail; only the echoed version is checked.
TEST_F(ServerTest, AcceptsClientInformationWithoutUsingIt) {
  served_.Send(Request(3, "initialize",
                       {{"protocolVersion", "2024-11-05"},
                        {"capabilities", {{"roots", {{"listChanged", true}}}}},
                        {"clientInfo", {{"name", "c"}, {"version", "9"}, {"title", 1}}},
                        {"_meta", {{"progressToken", 1}}}}));
  EXPECT_EQ(served_.Receive()["result"]["protocolVersion"], "2024-11-05");
}

// A server with no tools reports an empty capabilities object. HandleLine is called directly here,
// with no pipes and no serving thread.
TEST(ServerCapabilities, NoToolCapabilityBeforeTheFirstRegistration) {
  Server server("bare", "1");
  std::vector<std::string> answers = server.HandleLine(Request(1, "initialize").dump());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0])["result"]["capabilities"], json::object());
}

// Five tools whose names differ in case and leading character, so byte order can be told apart
// from case-insensitive order: 'B' (0x42) sorts before '_' (0x5F), which sorts before lowercase
// letters.
class ToolListTest : public ::testing::Test {
 protected:
  static std::vector<Tool> Tools() {
    auto ok = [](const json&) -> Result<std::string> { return std::string("ok"); };
    // The extra schema members additionalProperties and $defs are absent from alpha's expected
    // listing below, so the listing keeps only type, properties and required.
    json withExtras = Schema({{"a", {{"type", "string"}, {"description", "A"}}}}, {"a"});
    withExtras["additionalProperties"] = false;
    withExtras["$defs"] = json::object();
    return {{"zeta", "Z", Schema(), ok},
            {"alpha", "A", withExtras, ok},
            {"Beta", "B", Schema(), ok},
            {"beta_2", "b2", {{"type", "object"}}, ok},
            {"_under", "U", Schema(), ok}};
  }
  ServedServer served_{Tools()};

  // Returns the listed names in answer order, or an empty vector if the answer has no tools array.
  std::vector<std::string> ListNames(const json& params) {
    served_.Send(Request(1, "tools/list", params));
    json answer = served_.Receive();
    std::vector<std::string> names;
    for (const json& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  }
};

// All five tools are registered in a different order from the one listed, so the listing must sort
// them itself.
TEST_F(ToolListTest, ListsToolsInByteOrderWithExactlyTheirFourMembers) {
  served_.Send(Request(1, "tools/list"));
  const json answer = served_.Receive();
  // Every tool fits in one answer, so no nextCursor is expected.
  ASSERT_EQ(answer["result"].size(), 1u) << "nothing but \"tools\", no nextCursor";
  const json& tools = answer["result"]["tools"];
  ASSERT_EQ(tools.size(), 5u);
  const json alpha = {{"name", "alpha"},
                      {"description", "A"},
                      {"inputSchema",
                       {{"type", "object"},
                        {"properties", {{"a", {{"type", "string"}, {"description", "A"}}}}},
                        {"required", {"a"}}}},
                      {"annotations", json::object()}};
  // alpha is at index 2 because Beta and _under come before it by byte value.
  EXPECT_EQ(tools[2], alpha);
  const json beta2 = {{"name", "beta_2"},
                      {"description", "b2"},
                      {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
                      {"annotations", json::object()}};
  // beta_2's schema had only a type, yet it is listed with an empty properties object.
  EXPECT_EQ(tools[3], beta2) << "no \"required\" when nothing is required";
}

// A cursor is base64 text (the case names give its decoded value). The listing starts strictly
// after it: after alpha drops alpha itself. The cursor need not be a tool name, since after b
// still yields beta_2. An empty or null cursor lists everything.
TEST_F(ToolListTest, StartsAfterTheDecodedCursor) {
  struct Case {
    const char* name;
    json params;
    std::vector<std::string> names;
  };
  const std::vector<std::string> all = {"Beta", "_under", "alpha", "beta_2", "zeta"};
  const std::vector<Case> cases = {
      {"no params", nullptr, all},
      {"no cursor", json::object(), all},
      {"null cursor", {{"cursor", nullptr}}, all},
      {"empty cursor", {{"cursor", ""}}, all},
      {"after alpha", {{"cursor", "YWxwaGE="}}, {"beta_2", "zeta"}},
      {"after b", {{"cursor", "Yg=="}}, {"beta_2", "zeta"}},
      {"after _", {{"cursor", "Xw=="}}, {"_under", "alpha", "beta_2", "zeta"}},
      {"after zzz", {{"cursor", "enp6"}}, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ListNames(row.params), row.names);
  }
}

// A cursor that fails to decode is answered with -32602, and the decoder's own message, including
// the byte offset, is passed through unchanged.
TEST_F(ToolListTest, RejectsACursorThatIsNotBase64) {
  served_.Send(Request(4, "tools/list", {{"cursor", "YWxw!GE="}}));
  EXPECT_EQ(served_.Receive(), ErrorAnswer(4, -32602, "illegal base64 data at input byte 4"));
}

// An unknown tool is an invalid-params error (-32602), not a method-not-found error; the message
// wraps the "tool not found" cause after a colon.
TEST_F(ServerTest, AnswersAnUnknownToolWithInvalidParams) {
  served_.Send(Request(1, "tools/call", {{"name", "web_foo"}, {"arguments", json::object()}}));
  EXPECT_EQ(served_.Receive(), ErrorAnswer(1, -32602, "tool 'web_foo' not found: tool not found"));
}

// echo dumps whatever arguments it receives. Keys come out as "a" before "b" because nlohmann's
// default object type orders members by key, and an absent arguments member reaches the handler as
// null, the same as an explicit null.
TEST_F(ServerTest, GivesHandlersTheArgumentsExactlySent) {
  struct Case {
    const char* name;
    std::optional<json> arguments;  // nullopt: member absent
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"object", json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {"absent", std::nullopt, "null"},
      {"null", json(), "null"},
      {"array", json::array({1, 2}), "[1,2]"},
      {"string", json("s"), R"("s")"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    json params = {{"name", "echo"}};
    if (row.arguments) params["arguments"] = *row.arguments;
    served_.Send(Request(1, "tools/call", params));
    // A successful call answers with exactly one text content item that holds the handler's
    // string.
    const json want = {{"content", json::array({{{"type", "text"}, {"text", row.seen}}})}};
    EXPECT_EQ(served_.Receive(), ResultAnswer(1, want));
  }
}

// The handler's wrapped error becomes -32603, with the outer and inner messages joined by ": ".
TEST_F(ServerTest, TurnsHandlerErrorsIntoInternalErrors) {
  served_.Send(Request("f", "tools/call", {{"name", "fail"}}));
  EXPECT_EQ(served_.Receive(), ErrorAnswer("f", -32603, "boom: it broke"));
}

// An exception thrown by a handler is caught and answered as -32603 with the prefix "tool handler
// failed: ", rather than ending the process.
TEST(ServerToolCall, AnswersAThrowingHandlerInsteadOfDying) {
  Server server("s", "1");
  server.AddTool({"throws", "T", Schema(), [](const json&) -> Result<std::string> {
                    throw std::runtime_error("bad thing");
                  }});
  std::vector<std::string> answers =
      server.HandleLine(Request(1, "tools/call", {{"name", "throws"}}).dump());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0]), ErrorAnswer(1, -32603, "tool handler failed: bad thing"));
}

// The handler's text holds a byte that is not valid UTF-8; the answer carries a replacement in its
// place instead of serialising failing.
TEST(ServerToolCall, ReplacesInvalidUtf8InAnswersInsteadOfThrowing) {
  Server server("s", "1");
  server.AddTool({"latin1", "L", Schema(),
                  [](const json&) -> Result<std::string> { return std::string("caf\xe9"); }});
  std::vector<std::string> answers =
      server.HandleLine(Request(1, "tools/call", {{"name", "latin1"}}).dump());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0])["result"]["content"][0]["text"], "caf\xef\xbf\xbd");
}

// HandleLine returns the lines Serve would write: none for a notification, and one error line for
// an empty array.
TEST(ServerHandleLine, AnswersLikeServeWithoutFds) {
  Server server("s", "1");
  EXPECT_TRUE(server.HandleLine(R"({"jsonrpc":"2.0","method":"ping"})").empty());
  std::vector<std::string> answers = server.HandleLine("[]");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0]), ErrorAnswer(nullptr, -32700, "Failed to parse message"));
}

// A single 3 MiB line (3 * 1024 * 1024 = 3,145,728 bytes) must arrive and come back whole.
TEST_F(ServerTest, ReadsLinesOfAnyLength) {
  const std::string text(3 * 1024 * 1024, 'q');
  served_.Send(Request(1, "tools/call", {{"name", "echo"}, {"arguments", {{"t", text}}}}));
  const json answer = served_.Receive();
  // echo answers with the dump of its arguments, so the expected text is the same dump.
  EXPECT_EQ(answer["result"]["content"][0]["text"], json({{"t", text}}).dump());
}

// 24 big calls run at once, each answering with 256 KiB of its own letter, 'A' + id, from 'A' to
// 'X'. A write from one call that landed inside another call's line would break that line's JSON
// or mix the letters.
TEST_F(ServerTest, ConcurrentAnswersNeverInterleave) {
  constexpr int kCalls = 24;
  constexpr size_t kSize = 256 * 1024;  // several pipe buffers each
  for (int i = 0; i < kCalls; ++i) {
    const std::string fill(1, static_cast<char>('A' + i));
    served_.Send(Request(i, "tools/call",
                         {{"name", "big"}, {"arguments", {{"size", kSize}, {"fill", fill}}}}));
  }
  std::set<int> seen;
  for (int i = 0; i < kCalls; ++i) {
    const json answer = served_.Receive();
    ASSERT_TRUE(answer.contains("id")) << "answer " << i;
    // Answers may come back in any order, so the id tells which letter the text must hold.
    const int id = answer["id"];
    const std::string text = answer["result"]["content"][0]["text"];
    EXPECT_EQ(text, std::string(kSize, static_cast<char>('A' + id))) << "answer for " << id;
    seen.insert(id);
  }
  // The set shows that each of the 24 ids was answered once, not one id several times.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
}

// A held tool call must not keep a later ping from being read and answered.
TEST_F(ServerTest, APingOvertakesASlowToolCall) {
  served_.Send(Request(1, "tools/call", {{"name", "slow"}}));
  // Waits until the handler is actually held at the gate; otherwise the ping could be answered
  // before the call has even started.
  ASSERT_TRUE(gate_->AwaitArrivals(1));
  served_.Send(Request(2, "ping"));
  EXPECT_EQ(served_.Receive(), ResultAnswer(2, json::object()));
  // Opening the gate lets the held call finish, so its answer comes second.
  gate_->Open();
  EXPECT_EQ(served_.Receive()["id"], 1);
}

// A cancellation notification gets no answer and does not abort the call: once the gate opens, the
// call still gives its normal result.
TEST_F(ServerTest, ACancellationNotificationDoesNotStopACall) {
  served_.Send(Request(1, "tools/call", {{"name", "slow"}}));
  ASSERT_TRUE(gate_->AwaitArrivals(1));
  served_.Send(json{{"jsonrpc", "2.0"},
                    {"method", "notifications/cancelled"},
                    {"params", {{"requestId", 1}, {"reason", "user"}}}});
  ExpectNoAnswerSoFar();
  gate_->Open();
  const json want = {{"content", json::array({{{"type", "text"}, {"text", "Slow call done"}}})}};
  EXPECT_EQ(served_.Receive(), ResultAnswer(1, want));
}

// A tools/call without an id, or with a null id, is not run and not answered; the probe answer
// shows both lines were read before the arrival count is checked.
TEST_F(ServerTest, RunsNoToolForACallWithoutAnId) {
  served_.Send(json{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}});
  served_.Send(json{{"jsonrpc", "2.0"},
                    {"id", nullptr},
                    {"method", "tools/call"},
                    {"params", {{"name", "slow"}}}});
  ExpectNoAnswerSoFar();
  EXPECT_EQ(gate_->arrived(), 0);
}

// Only the first ping ends in a line feed; the second ping's text is dropped at end of input, and
// Serve still returns success.
TEST_F(ServerTest, EndOfInputDropsALastLineWithoutLineFeed) {
  served_.Send(Request(1, "ping"));
  served_.SendRaw(Request(2, "ping").dump());
  served_.EndInput();
  EXPECT_TRUE(served_.Join());
  // Closing the write end lets ReceiveLine see end of output, instead of waiting out the deadline.
  served_.EndOutput();
  EXPECT_EQ(served_.Receive(), ResultAnswer(1, json::object()));
  EXPECT_EQ(served_.ReceiveLine(), std::nullopt);
}

// At end of input Serve returns success without waiting for a held call, and that call's answer is
// never written.
TEST_F(ServerTest, EndOfInputAbandonsRunningCallsUnanswered) {
  served_.Send(Request(1, "tools/call", {{"name", "slow"}}));
  ASSERT_TRUE(gate_->AwaitArrivals(1));
  served_.EndInput();
  EXPECT_TRUE(served_.Join());
  gate_->Open();
  // Waits for the released handler to finish before the write end is closed, so the end-of-output
  // check cannot pass before the handler had a chance to write.
  ASSERT_TRUE(served_.server().AwaitIdle(kDeadline));
  served_.EndOutput();
  EXPECT_EQ(served_.ReceiveLine(), std::nullopt);
}

// For each stop signal, Serve returns an error reading "context canceled".
TEST(ServerSignals, StopSignalsEndServingWithContextCanceled) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto gate = std::make_shared<Gate>();
    ServedServer served(TestTools(gate));
    served.Send(Request(1, "ping"));  // serving, handlers installed
    // Until the server has its signal handlers installed, raising the signal would take its
    // default action and end the whole test process.
    ASSERT_EQ(served.Receive()["id"], 1);
    ASSERT_EQ(::raise(signal), 0);
    Status result = served.Join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "context canceled");
  }
}

// With the reading end closed, the failed write of a ping answer ends Serve with an error that
// keeps the write failure as its cause.
TEST_F(ServerTest, AFailedAnswerToARequestEndsServing) {
  served_.CloseReadingEnd();
  served_.Send(Request(1, "ping"));
  Status result = served_.Join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("failed to write response: ", 0), 0u)
      << result.error().message();
  ASSERT_NE(result.error().cause(), nullptr);
}

// A failed write of a tools/call answer, for a found or a missing tool, is not fatal. AwaitIdle
// makes sure both calls have finished before input is closed.
TEST_F(ServerTest, AFailedToolAnswerIsOnlyLogged) {
  served_.CloseReadingEnd();
  served_.Send(Request(1, "tools/call", {{"name", "echo"}}));
  served_.Send(Request(2, "tools/call", {{"name", "missing"}}));
  ASSERT_TRUE(served_.server().AwaitIdle(kDeadline));
  served_.EndInput();
  EXPECT_TRUE(served_.Join()) << "serving must go on after a tool answer failed";
}

// Reading from a directory descriptor fails. Serve runs on the test's own thread here and returns
// the system error text in its message.
TEST(ServerRead, AReadFailureEndsServingWithTheCause) {
  Server server("s", "1");
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The descriptors are closed before the asserts, so a failing assert does not leave them open.
  Status result = server.Serve(dir, out[1]);
  ::close(dir);
  ::close(out[0]);
  ::close(out[1]);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("Is a directory"), std::string::npos)
      << result.error().message();
}

// Each death case runs in a child in which "dup" is already registered, so the duplicate case
// collides with it; the other cases fail on their own fields.
TEST(ServerRegistration, ProgrammerErrorsAbortAtStartUp) {
  // The threadsafe style re-runs the test binary for each death child instead of only forking,
  // which gtest advises when the process may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ok = [](const json&) -> Result<std::string> { return std::string(); };
  struct Case {
    const char* name;
    Tool tool;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty name", {"", "d", Schema(), ok}, "empty name"},
      {"duplicate", {"dup", "d", Schema(), ok}, "duplicate name"},
      {"no handler", {"h", "d", Schema(), nullptr}, "no handler"},
      {"schema not an object", {"s", "d", json::array(), ok}, "input schema"},
      {"schema of another type", {"s", "d", {{"type", "string"}}, ok}, "input schema"},
      {"required not an array",
       {"r", "d", {{"type", "object"}, {"required", "x"}}, ok},
       "required"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The expected message is matched as a regular expression against the child's standard error.
    EXPECT_DEATH(
        {
          Server server("s", "1");
          server.AddTool({"dup", "d", Schema(), ok});
          server.AddTool(row.tool);
        },
        row.message);
  }
}

}  // namespace
}  // namespace velvane::mcp::testing
