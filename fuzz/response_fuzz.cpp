// Any bytes a daemon might answer with must decode to a Response or an
// error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = velvane::DecodeResponse(body);
  if (response) {
    // Rendering is what EvalJS does with whatever "data" held.
    (void)velvane::RenderJSONValue(response->Data);
  }
  return 0;
}
