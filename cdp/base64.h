// Base64 (RFC 4648, standard alphabet) as the DevTools protocol uses it for
// binary payloads such as screenshots.
//
// Concurrency: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velvane::cdp {

// Decodes padded or unpadded base64; whitespace is not accepted.
Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace velvane::cdp
