// The daemon's JSON on the wire: reading a Response, writing a Command, and
// the text rendering of JavaScript results.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.h"

namespace velvane {
namespace {

using json = nlohmann::json;

// Deeper nesting than this is refused, so nothing downstream can exhaust
// the stack walking a hostile reply.
constexpr size_t kMaxDepth = 10000;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest reads as a sentence of its own.
std::string ReaderMessage(const std::string& what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// The reader refuses ill-formed UTF-8 outright; a page's text with one bad
// byte should not make a whole reply unreadable, so such bytes become
// U+FFFD first. Returns nothing when the body is already well formed.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    size_t n = Utf8SequenceLength(body.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == body.size()) return std::nullopt;
  std::string out(body.substr(0, i));
  while (i < body.size()) {
    size_t n = Utf8SequenceLength(body.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Builds the top-level value keeping the members of a top-level object as a
// list in document order (duplicates included), which the ordinary DOM
// cannot do; nested values are ordinary json, where later duplicates win.
class TopLevelReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return Place(json(nullptr)); }
  bool boolean(bool value) override { return Place(json(value)); }
  bool number_integer(number_integer_t value) override { return Place(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Place(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Place(json(value)); }
  bool string(string_t& value) override { return Place(json(std::move(value))); }
  bool binary(binary_t& value) override { return Place(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    if (open_.empty()) {
      members_.emplace_back(std::move(name), json());
    } else {
      open_.back().key = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = ReaderMessage(e.what());
    return false;
  }

  const std::string& error() const { return error_; }
  // The kind of the top-level value: object, null, or anything else.
  json::value_t rootKind() const { return rootKind_; }
  std::vector<std::pair<std::string, json>>& members() { return members_; }

 private:
  struct Frame {
    json* node;
    std::string key;
  };

  json* Slot() {
    if (open_.empty()) return topObject_ ? &members_.back().second : &root_;
    Frame& frame = open_.back();
    if (frame.node->is_array()) {
      frame.node->push_back(json());
      return &frame.node->back();
    }
    return &(*frame.node)[frame.key];
  }

  bool Place(json value) {
    if (!started_) {
      started_ = true;
      rootKind_ = value.type();
    }
    *Slot() = std::move(value);
    return true;
  }

  bool Open(json container) {
    if (!started_) {
      started_ = true;
      rootKind_ = container.type();
      if (container.is_object()) {
        topObject_ = true;
        return true;
      }
    }
    if (open_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    json* slot = Slot();
    *slot = std::move(container);
    open_.push_back({slot, {}});
    return true;
  }

  bool Close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  bool started_ = false;
  bool topObject_ = false;
  json::value_t rootKind_ = json::value_t::discarded;
  json root_;
  std::vector<std::pair<std::string, json>> members_;
  std::vector<Frame> open_;
  std::string error_;
};

std::string KindName(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error MistypedMember(const std::string& key, const json& value, std::string_view want) {
  return Error("cannot read " + KindName(value) + " \"" + key + "\" as a " + std::string(want));
}

Result<Response> ApplyMembers(std::vector<std::pair<std::string, json>>& members) {
  Response response;
  for (auto& [key, value] : members) {
    std::string name = LowerAscii(key);
    // JSON null leaves a boolean or text field as it was but clears "data".
    if (name == "success") {
      if (value.is_null()) continue;
      if (!value.is_boolean()) return Fail(MistypedMember(key, value, "boolean"));
      response.Success = value.get<bool>();
    } else if (name == "error") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Fail(MistypedMember(key, value, "string"));
      response.Error = value.get<std::string>();
    } else if (name == "data") {
      response.Data = std::move(value);
    }
  }
  return response;
}

// ---- Text rendering ----

void AppendNumber(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest scientific form yields the fewest round-trip digits and
  // the decimal exponent of the first one, independent of any locale.
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view text(buffer.data(), static_cast<size_t>(end - buffer.data()));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  bool expNegative = exp.front() == '-';
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (expNegative) exponent = -exponent;

  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  int integerDigits = exponent + 1;
  if (n <= integerDigits) {
    out += digits;
    out.append(static_cast<size_t>(integerDigits - n), '0');
    return;
  }
  out.append(digits, 0, static_cast<size_t>(integerDigits));
  out += '.';
  out.append(digits, static_cast<size_t>(integerDigits));
}

void AppendScalar(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "<nil>";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case json::value_t::number_integer:
      AppendNumber(static_cast<double>(value.get<int64_t>()), out);
      return;
    case json::value_t::number_unsigned:
      AppendNumber(static_cast<double>(value.get<uint64_t>()), out);
      return;
    case json::value_t::number_float:
      AppendNumber(value.get<double>(), out);
      return;
    default:
      return;
  }
}

}  // namespace

Result<Response> DecodeResponse(std::string_view body) {
  std::optional<std::string> repaired = ReplaceInvalidUtf8(body);
  std::string_view text = repaired ? std::string_view(*repaired) : body;
  TopLevelReader reader;
  try {
    // Not strict: whatever follows the first value is ignored.
    bool ok =
        json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                        /*strict=*/false);
    if (!ok) return Fail(reader.error().empty() ? "malformed JSON" : reader.error());
  } catch (const json::exception& e) {
    return Fail(ReaderMessage(e.what()));
  }
  if (reader.rootKind() == json::value_t::null) return Response{};
  if (reader.rootKind() != json::value_t::object) {
    json probe(reader.rootKind());
    return Fail("cannot read " + KindName(probe) + " as a response object");
  }
  return ApplyMembers(reader.members());
}

Result<std::string> EncodeCommand(const Command& command) {
  json params = json::object();
  for (const auto& [key, value] : command.Params) params[key] = value;
  json wire = json::object();
  wire["action"] = command.Action;
  wire["params"] = std::move(params);
  try {
    // Ill-formed UTF-8 in a text travels as U+FFFD rather than failing.
    return wire.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return Fail(ReaderMessage(e.what()));
  }
}

std::string RenderJSONValue(const json& value) {
  // Walked with an explicit stack: results can nest deeply.
  struct Step {
    const json* node;
    json::const_iterator next;
  };
  std::string out;
  std::vector<Step> stack;
  auto enter = [&](const json& node) {
    if (node.is_object()) {
      out += "map[";
    } else if (node.is_array()) {
      out += '[';
    } else {
      AppendScalar(node, out);
      return;
    }
    stack.push_back({&node, node.cbegin()});
  };
  enter(value);
  while (!stack.empty()) {
    Step& step = stack.back();
    if (step.next == step.node->cend()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    if (step.next != step.node->cbegin()) out += ' ';
    auto current = step.next++;
    if (step.node->is_object()) {
      out += current.key();
      out += ':';
    }
    enter(*current);
  }
  return out;
}

}  // namespace velvane
