/*
 * Decodes padded standard Base64 using a 256-entry table, built at compile time, that maps each
 * byte to its 6-bit value, to a padding marker or to an invalid marker. The decoder walks the text
 * in groups of four symbols and reports the offset of the first byte that breaks the format.
 */
#include "mcp/protocol/base64.h"

#include <array>
#include <cstdint>

namespace velvane::mcp {

namespace {

constexpr int kInvalid = -1;
constexpr int kPad = -2;

constexpr std::array<int, 256> MakeTable() {
  std::array<int, 256> table{};
  for (int& v : table) v = kInvalid;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr std::array<int, 256> kTable = MakeTable();

Error IllegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  // Reserves three bytes for each whole group of four; padding only makes the output shorter.
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    const size_t groupStart = i;
    uint32_t bits = 0;
    int have = 0;
    while (have < 4 && i < text.size()) {
      const int v = kTable[static_cast<unsigned char>(text[i])];
      if (v == kInvalid) return Fail(IllegalAt(i));
      if (v == kPad) break;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      ++have;
      ++i;
    }
    if (have == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      continue;
    }
    // A short group: it must be the last one, completed by padding.
    if (i == text.size()) return Fail(IllegalAt(groupStart));
    // One symbol carries only 6 bits, too few for a byte, so a short group needs at least two
    // symbols before its padding.
    if (have < 2) return Fail(IllegalAt(i));
    const size_t padNeeded = static_cast<size_t>(4 - have);
    for (size_t k = 0; k < padNeeded; ++k, ++i) {
      if (i == text.size()) return Fail(IllegalAt(i));
      if (text[i] != '=') return Fail(IllegalAt(i));
    }
    // Padding ends the input: nothing may follow the run of '='.
    if (i != text.size()) return Fail(IllegalAt(i));
    // For "QQ==", have is 2 and bits is (16<<6)|16 = 0x410; shifting by 12 gives 0x410000, whose
    // top byte 0x41 is the single byte produced.
    bits <<= 6 * padNeeded;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (have == 3) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
  }
  return out;
}

}  // namespace velvane::mcp
