// Standard Base64 (RFC 4648 alphabet, "=" padding) decoding for tools/list
// cursors. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velvane::mcp {

// The decoded bytes, or an error "illegal base64 data at input byte N" naming
// the offset of the first byte that cannot be part of valid padded Base64.
// Bits left over in the last group are ignored, as most decoders do.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace velvane::mcp
