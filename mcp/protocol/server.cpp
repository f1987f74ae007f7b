/*
 * Implements the MCP server on top of the line transport and the JSON-RPC layer. Serve runs a loop
 * that reads a line and lets Dispatch sort it. Answers for initialize, ping, tools/list and every
 * error are written at once, while a valid tools/call becomes a ToolCall run on a detached thread
 * that writes its own answer through the shared LineWriter. Tools are checked and added to a
 * Registry before serving; each running call co-owns that Registry, and its call count lets
 * AwaitIdle wait for them. HandleLine runs the same dispatch on the calling thread and returns the
 * answers instead of writing them.
 */
#include "mcp/protocol/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "mcp/protocol/base64.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/line_transport.h"
#include "mcp/protocol/stop_signals.h"

namespace velvane::mcp {

namespace {

using nlohmann::json;
namespace rpc = jsonrpc;

constexpr std::string_view kLatestVersion = "2025-06-18";
constexpr std::string_view kVersionWhenUnstated = "2025-03-26";
constexpr std::array<std::string_view, 3> kKnownVersions = {"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

// Logs the reason and aborts, so AddTool never returns with a malformed tool.
[[noreturn]] void RegistrationFault(const std::string& tool, std::string_view what) {
  std::string message = "mcp: cannot register tool '" + tool + "': ";
  message.append(what);
  Log(message);
  std::abort();
}

struct Registered {
  Tool tool;
  json listEntry;  // the tool as tools/list shows it
};

// The registered tools and the count of running calls. Co-owned by the
// Server and by every running tool call, so an abandoned call never touches
// freed state after Serve returns or the Server is destroyed. The tools are
// immutable once serving has begun.
struct Registry {
  std::string name;
  std::string version;
  std::vector<Registered> tools;                      // catalogue order
  std::map<std::string, size_t, std::less<>> byName;  // byte order of names

  std::mutex callsMu;
  std::condition_variable callsIdle;
  // Raised before a call's thread starts and lowered when it finishes, both under callsMu;
  // callsIdle is notified on each decrease.
  size_t runningCalls = 0;
};

struct ToolCall {
  json id;
  std::shared_ptr<Registry> registry;
  // Points into registry->tools, which the same ToolCall keeps alive; AddTool refuses new tools
  // once serving has begun, so the vector is not reallocated under it.
  const Registered* tool;
  json arguments;
};

// What the loop does with one line: at most one answer, written before the
// next line is read, and at most one tool call to run on its own thread.
struct Outcome {
  std::optional<std::string> answer;
  // Marks an answer that stands for a tools/call, whose failed write is only logged and does not
  // end the loop.
  bool answersToolCall = false;
  std::optional<ToolCall> call;
};

Outcome Answer(std::string answer, bool answersToolCall = false) {
  return Outcome{std::move(answer), answersToolCall, std::nullopt};
}

// Member `key` of an object, with JSON null counted as absent.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

using TypeTest = bool (json::*)() const noexcept;

std::optional<std::string> CheckMember(const json& object, const char* key, const std::string& path,
                                       TypeTest is, std::string_view want) {
  const json* value = Member(object, key);
  // An absent or null member passes; only a present member of the wrong type is a fault.
  if (value == nullptr || (value->*is)()) return std::nullopt;
  // For key "cursor" and path "params." holding 5 this yields: field "params.cursor" must be a
  // string, got number.
  std::string fault = "field \"" + path + key + "\" must be ";
  fault.append(want);
  fault += ", got ";
  fault += value->type_name();
  return fault;
}

std::optional<std::string> CheckInitialize(const json& params) {
  if (auto f = CheckMember(params, "protocolVersion", "params.", &json::is_string, "a string")) {
    return f;
  }
  if (auto f = CheckMember(params, "capabilities", "params.", &json::is_object, "an object")) {
    return f;
  }
  if (auto f = CheckMember(params, "clientInfo", "params.", &json::is_object, "an object")) {
    return f;
  }
  const json* info = Member(params, "clientInfo");
  if (info == nullptr) return std::nullopt;
  for (const char* key : {"name", "version"}) {
    if (auto f = CheckMember(*info, key, "params.clientInfo.", &json::is_string, "a string")) {
      return f;
    }
  }
  return std::nullopt;
}

// Why a served request's members do not fit its method, if they do not.
std::optional<std::string> ShapeFault(std::string_view method, const json& params) {
  // Absent params are acceptable for every method.
  if (params.is_null()) return std::nullopt;
  if (!params.is_object()) {
    return std::string("field \"params\" must be an object, got ") + params.type_name();
  }
  if (auto f = CheckMember(params, "_meta", "params.", &json::is_object, "an object")) return f;
  if (method == "initialize") return CheckInitialize(params);
  if (method == "tools/list") {
    return CheckMember(params, "cursor", "params.", &json::is_string, "a string");
  }
  if (method == "tools/call") {
    return CheckMember(params, "name", "params.", &json::is_string, "a string");
  }
  return std::nullopt;
}

std::string StringMember(const json& params, const char* key) {
  if (!params.is_object()) return {};
  const json* value = Member(params, key);
  // Callers reach this only after ShapeFault has confirmed the member is a string or absent, so
  // get cannot throw.
  return value ? value->get<std::string>() : std::string();
}

std::string NegotiateVersion(const std::string& asked) {
  // An unstated version gets kVersionWhenUnstated, one listed in kKnownVersions is echoed back,
  // and any other is answered with kLatestVersion.
  if (asked.empty()) return std::string(kVersionWhenUnstated);
  for (std::string_view known : kKnownVersions) {
    if (asked == known) return asked;
  }
  return std::string(kLatestVersion);
}

// "<feature> not supported", wrapping the bare "not supported" cause.
Error NotSupported(const std::string& feature) {
  Error cause("not supported");
  // The bare cause is kept as the wrapped error; the client sees only the message, such as
  // "prompts not supported".
  return Error(feature + " " + cause.message(), cause);
}

Result<std::string> Invoke(const ToolHandler& handler, const json& arguments) {
  // A handler comes from another library; an exception escaping it would end
  // the process from a detached thread.
  try {
    return handler(arguments);
  } catch (const std::exception& e) {
    return Fail(std::string("tool handler failed: ") + e.what());
  } catch (...) {
    return Fail("tool handler failed");
  }
}

std::string RunToolCall(const ToolCall& call) {
  Result<std::string> text = Invoke(call.tool->tool.handler, call.arguments);
  // A handler failure becomes a kInternalError answer that carries the handler's message.
  if (!text) return rpc::EncodeError(call.id, rpc::kInternalError, text.error().message());
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(*text);
  json result = json::object();
  // A success is a single text content item holding the handler's string.
  result["content"] = json::array({std::move(item)});
  return rpc::EncodeResult(call.id, std::move(result));
}

void FinishCall(Registry& registry) {
  std::lock_guard lock(registry.callsMu);
  --registry.runningCalls;
  registry.callsIdle.notify_all();
}

void ReportToolWrite(const Status& written) {
  if (!written) Log("Error writing tool response: " + written.error().message());
}

void StartCall(ToolCall call, const std::shared_ptr<LineWriter>& writer) {
  // The call goes into a shared_ptr so that both the detached thread and the catch block below can
  // reach it.
  auto shared = std::make_shared<ToolCall>(std::move(call));
  {
    std::lock_guard lock(shared->registry->callsMu);
    // The count rises before the thread exists, so AwaitIdle cannot see zero while a call is about
    // to start.
    ++shared->registry->runningCalls;
  }
  try {
    std::thread([shared, writer] {
      // The thread holds the registry through the ToolCall and holds the writer by shared_ptr, so
      // both outlive Serve and the Server.
      ReportToolWrite(writer->WriteLine(RunToolCall(*shared)));
      FinishCall(*shared->registry);
    }).detach();
  } catch (const std::system_error& e) {
    FinishCall(*shared->registry);
    ReportToolWrite(writer->WriteLine(rpc::EncodeError(
        shared->id, rpc::kInternalError, std::string("failed to start tool call: ") + e.what())));
  }
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  // Set by Serve or HandleLine; after that AddTool refuses to register.
  std::atomic<bool> serving{false};

  Outcome Dispatch(std::string_view line);
  Outcome HandleRequest(rpc::Request request);
  json InitializeResult(const json& params) const;
  Outcome ListTools(const json& id, const json& params) const;
  Outcome CallTool(rpc::Request request) const;
  Status ServeLoop(LineReader& reader, const std::shared_ptr<LineWriter>& writer);
};

Outcome Server::Impl::Dispatch(std::string_view line) {
  rpc::Incoming incoming = rpc::Decode(line);
  if (auto* bad = std::get_if<rpc::Malformed>(&incoming)) {
    return Answer(rpc::EncodeError(bad->id, bad->code, bad->message));
  }
  if (auto* request = std::get_if<rpc::Request>(&incoming)) {
    return HandleRequest(std::move(*request));
  }
  // Notifications (cancellation included) and the client's own answers are
  // accepted and ignored.
  return {};
}

Outcome Server::Impl::HandleRequest(rpc::Request request) {
  const std::string& method = request.method;
  // Only these four methods are served; any other gets kMethodNotFound, with a specific message
  // for prompts, resources and logging.
  const bool served = method == "initialize" || method == "ping" || method == "tools/list" ||
                      method == "tools/call";
  if (served) {
    // A shape fault in a tools/call is marked as a tool answer, so a failure to write it does not
    // end serving.
    if (auto fault = ShapeFault(method, request.params)) {
      return Answer(rpc::EncodeError(request.id, rpc::kInvalidRequest,
                                     "unparsable " + method + " request: " + *fault),
                    method == "tools/call");
    }
    if (method == "initialize") {
      return Answer(rpc::EncodeResult(request.id, InitializeResult(request.params)));
    }
    if (method == "ping") return Answer(rpc::EncodeResult(request.id, json::object()));
    if (method == "tools/list") return ListTools(request.id, request.params);
    return CallTool(std::move(request));
  }
  std::string message;
  if (method == "prompts/list" || method == "prompts/get") {
    message = NotSupported("prompts").message();
  } else if (method == "resources/list" || method == "resources/read" ||
             method == "resources/templates/list") {
    message = NotSupported("resources").message();
  } else if (method == "logging/setLevel") {
    message = NotSupported("logging").message();
  } else {
    message = "Method " + method + " not found";
  }
  return Answer(rpc::EncodeError(request.id, rpc::kMethodNotFound, message));
}

json Server::Impl::InitializeResult(const json& params) const {
  json capabilities = json::object();
  // The tools capability is declared by the first registration.
  if (!registry->tools.empty()) capabilities["tools"] = {{"listChanged", true}};
  json result = json::object();
  result["protocolVersion"] = NegotiateVersion(StringMember(params, "protocolVersion"));
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = {{"name", registry->name}, {"version", registry->version}};
  return result;
}

Outcome Server::Impl::ListTools(const json& id, const json& params) const {
  auto from = registry->byName.begin();
  const std::string cursor = StringMember(params, "cursor");
  // An empty cursor lists from the first name.
  if (!cursor.empty()) {
    Result<std::string> after = DecodeBase64(cursor);
    if (!after) {
      return Answer(rpc::EncodeError(id, rpc::kInvalidParams, after.error().message()));
    }
    // The cursor is the Base64 of the last name already seen, and upper_bound starts at the next
    // name in byte order, so that name need not exist. With tools "click", "eval" and "open", a
    // cursor decoding to "d" lists "eval" and "open". Every tool from there on is returned, and no
    // nextCursor is set.
    from = registry->byName.upper_bound(*after);
  }
  json tools = json::array();
  for (auto it = from; it != registry->byName.end(); ++it) {
    tools.push_back(registry->tools[it->second].listEntry);
  }
  json result = json::object();
  result["tools"] = std::move(tools);
  return Answer(rpc::EncodeResult(id, std::move(result)));
}

Outcome Server::Impl::CallTool(rpc::Request request) const {
  const std::string name = StringMember(request.params, "name");
  auto it = registry->byName.find(name);
  if (it == registry->byName.end()) {
    // An unknown tool is answered at once with kInvalidParams and is marked as a tool-call answer.
    const Error notFound = Error::Wrap("tool '" + name + "' not found", Error("tool not found"));
    return Answer(rpc::EncodeError(request.id, rpc::kInvalidParams, notFound.message()), true);
  }
  json arguments;
  if (request.params.is_object()) {
    // Whatever JSON value "arguments" holds is passed to the handler; without the member the
    // handler gets null.
    if (auto args = request.params.find("arguments"); args != request.params.end()) {
      arguments = std::move(*args);
    }
  }
  Outcome outcome;
  // The outcome carries no answer, because the call's own thread writes it.
  outcome.call =
      ToolCall{std::move(request.id), registry, &registry->tools[it->second], std::move(arguments)};
  return outcome;
}

Status Server::Impl::ServeLoop(LineReader& reader, const std::shared_ptr<LineWriter>& writer) {
  for (;;) {
    Result<LineReader::Next> next = reader.Read();
    if (!next) {
      Log("Error reading input: " + next.error().message());
      return Fail(next.error());
    }
    if (next->kind == LineReader::Kind::kEnd) return {};
    if (next->kind == LineReader::Kind::kCanceled) {
      // kCanceled comes from the fd that WatchStopSignals returned in Serve, so a stop signal ends
      // serving with a failure.
      ConsumeStopSignals();
      return Fail("context canceled");
    }

    Outcome outcome = Dispatch(next->line);
    // Each outcome here holds either a call or an answer, never both, so starting the call never
    // waits on a write.
    if (outcome.call) StartCall(std::move(*outcome.call), writer);
    if (!outcome.answer) continue;
    Status written = writer->WriteLine(std::move(*outcome.answer));
    if (written) continue;
    // A failed write of a tool-call answer is logged like any other tool answer, while any other
    // failed write ends the loop.
    if (outcome.answersToolCall) {
      ReportToolWrite(written);
      continue;
    }
    Error failure = Error::Wrap("failed to write response", written.error());
    Log("Error handling message: " + failure.message());
    return Fail(std::move(failure));
  }
}

Server::Server(std::string name, std::string version) : impl_(new Impl) {
  impl_->registry->name = std::move(name);
  impl_->registry->version = std::move(version);
}

Server::~Server() { delete impl_; }

void Server::AddTool(Tool tool) {
  Registry& registry = *impl_->registry;
  // Registration is only valid before Serve or HandleLine, because running calls keep pointers
  // into tools.
  if (impl_->serving) RegistrationFault(tool.name, "the server is already serving");
  if (tool.name.empty()) RegistrationFault(tool.name, "empty name");
  if (registry.byName.contains(tool.name)) RegistrationFault(tool.name, "duplicate name");
  if (!tool.handler) RegistrationFault(tool.name, "no handler");
  const json& schema = tool.inputSchema;
  if (!schema.is_object() || schema.value("type", json()) != "object") {
    RegistrationFault(tool.name, "input schema is not {\"type\":\"object\",...}");
  }
  // properties and required default to an empty object and an empty array when absent.
  const json properties = schema.value("properties", json::object());
  if (!properties.is_object()) RegistrationFault(tool.name, "\"properties\" is not an object");
  const json required = schema.value("required", json::array());
  if (!required.is_array()) RegistrationFault(tool.name, "\"required\" is not an array");
  for (const json& entry : required) {
    if (!entry.is_string()) RegistrationFault(tool.name, "\"required\" holds a non-string");
  }

  // The listed schema is rebuilt from type, properties and required alone, so other schema members
  // are left out; required is omitted when empty.
  json inputSchema = json::object();
  inputSchema["type"] = "object";
  inputSchema["properties"] = properties;
  if (!required.empty()) inputSchema["required"] = required;
  json entry = json::object();
  entry["name"] = tool.name;
  entry["description"] = tool.description;
  entry["inputSchema"] = std::move(inputSchema);
  entry["annotations"] = json::object();

  // byName records the index the tool is about to take in tools.
  registry.byName.emplace(tool.name, registry.tools.size());
  registry.tools.push_back(Registered{std::move(tool), std::move(entry)});
}

Status Server::Serve(int inFd, int outFd) {
  // Set before anything can fail, so no tool can be added even when Serve returns early.
  impl_->serving = true;
  Result<int> wake = WatchStopSignals();
  if (!wake) return Fail(wake.error());
  auto writer = std::make_shared<LineWriter>(outFd);
  LineReader reader(inFd, *wake);
  Status result = impl_->ServeLoop(reader, writer);
  // Calls still running are abandoned: their answers must not reach an fd
  // that the caller may close and reuse.
  writer->Close();
  return result;
}

std::vector<std::string> Server::HandleLine(std::string_view line) {
  impl_->serving = true;
  Outcome outcome = impl_->Dispatch(line);
  std::vector<std::string> answers;
  // The tool runs on the calling thread and its answer is returned; because an outcome holds
  // either a call or an answer, the vector holds at most one entry.
  if (outcome.call) answers.push_back(RunToolCall(*outcome.call));
  if (outcome.answer) answers.push_back(std::move(*outcome.answer));
  return answers;
}

bool Server::AwaitIdle(std::chrono::milliseconds timeout) {
  Registry& registry = *impl_->registry;
  std::unique_lock lock(registry.callsMu);
  // Returns true when no call is running before the timeout; the predicate also guards against
  // spurious wake-ups.
  return registry.callsIdle.wait_for(lock, timeout, [&] { return registry.runningCalls == 0; });
}

}  // namespace velvane::mcp
