// What crosses the dialogs' standard input and output: the environments
// loginsheet reads and the identities dropsheet reads, and the answers the
// module reads back from loginsheet, pinsheet and dropsheet. Whatever is
// read writes and reads back equal; a refusal of an answer, which may hold
// a token or a PIN, never repeats it: every 0x01 byte of the input stands
// for a secret text that no error may show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dialog_protocol/dropsheet.h"
#include "dialog_protocol/loginsheet.h"
#include "dialog_protocol/pinsheet.h"

namespace dp = zorv::dialog_protocol;

namespace {

constexpr std::string_view kSecret = "Zq7-secret-Xw4";

template <class Parse, class Write>
void RoundTrip(const std::string& input, Parse parse, Write write, bool secret) {
  auto first = parse(input);
  if (!first.ok()) {
    if (secret && first.error().Message().find(kSecret) != std::string::npos) std::abort();
    return;
  }
  auto second = parse(write(*first));
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string input;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0x01) {
      input += kSecret;
    } else {
      input += static_cast<char>(data[i]);
    }
  }
  switch (data[0] % 5) {
    case 0:
      RoundTrip(input, dp::ParseEnvironments, dp::WriteEnvironments, false);
      break;
    case 1:
      RoundTrip(input, dp::ParseIdentities, dp::WriteIdentities, false);
      break;
    case 2:
      RoundTrip(input, dp::ParseOAuthResult, dp::WriteOAuthResult, true);
      break;
    case 3:
      RoundTrip(input, dp::ParseAuthResult, dp::WriteAuthResult, true);
      break;
    default:
      RoundTrip(input, dp::ParseSelection, dp::WriteSelection, false);
      break;
  }
  return 0;
}
