// The dialogs' outside input: dropsheet's identities on standard input,
// rendered into its page, pinsheet's submission body, and loginsheet's
// environments, URLs and token answer. Beyond not crashing, no text from
// the input may open an element of its own in dropsheet's page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "dialogs/dropsheet/dropsheet.h"
#include "dialogs/loginsheet/loginsheet.h"
#include "dialogs/pinsheet/pinsheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)zorv::pinsheet::DecodeSubmission(input);
  zorv::loginsheet::Log quiet({});
  if (auto envs = zorv::loginsheet::DecodeEnvironments(input); envs.ok()) {
    (void)zorv::loginsheet::CallbackPort(*envs, quiet);
  }
  (void)zorv::loginsheet::ValidateTokenURL(input);
  (void)zorv::loginsheet::ValidateReturnURL(input, quiet);
  zorv::json::Json reply = zorv::json::Json::parse(input, nullptr, false);
  if (reply.is_object()) (void)zorv::loginsheet::CoerceExpiresIn(zorv::json::Member(reply, "expires_in"));
  auto identities = zorv::dropsheet::DecodeIdentities(input);
  if (!identities.ok()) return 0;
  std::string page = zorv::dropsheet::RenderHtml("{{OPTIONS}}|{{IDENTITIES}}", *identities);
  // Every "<" left is one of the option elements written by the program.
  std::size_t opened = 0;
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    if (page.compare(at, 8, "<option ") != 0 && page.compare(at, 9, "</option>") != 0) std::abort();
    ++opened;
  }
  if (opened != 2 * identities->size()) std::abort();
  return 0;
}
