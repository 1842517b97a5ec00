// The dialogs' outside input: dropsheet's identities on standard input,
// rendered into its page, and pinsheet's submission body. Beyond not
// crashing, no text from the input may open an element of its own in the
// page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dialogs/dropsheet/dropsheet.h"
#include "dialogs/pinsheet/pinsheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)zorv::pinsheet::DecodeSubmission(input);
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
