// The signing server's request assembly: any bytes, cut into pieces of
// any size, give the same verdict as the same bytes in one piece, and the
// header readers take any head.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zorvagent/server/http_request.h"

using zorv::zorvagent::RequestAssembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  RequestAssembler pieces(256, 512);
  auto status = RequestAssembler::Status::needMore;
  std::size_t used = 0;
  while (used < input.size() && status == RequestAssembler::Status::needMore) {
    auto n = std::min(piece, input.size() - used);
    status = pieces.append(input.subspan(used, n));
    used += n;
  }
  RequestAssembler whole(256, 512);
  if (whole.append(input.first(used)) != status) __builtin_trap();
  if (pieces.buffer().size() != used) __builtin_trap();

  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  (void)zorv::zorvagent::parseContentLength(text);
  for (auto v : zorv::zorvagent::headerValues(text, "Host")) {
    if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) __builtin_trap();
  }
  return 0;
}
