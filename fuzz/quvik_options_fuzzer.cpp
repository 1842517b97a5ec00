// quvik's command line: any argument vector (the input split at NUL
// bytes) through the option parser and the header splitting. Parsing never
// ends the process; the headers kept have names without a colon and
// neither names nor values start or end with a blank. The text helpers the
// splitting uses keep their own promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "quvik/arguments.h"
#include "quvik/util.h"

namespace {

bool Blank(const std::string& s) { return !s.empty() && (s.front() == ' ' || s.back() == ' '); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // split: the pieces joined with the delimiter give the text back, less
  // one final delimiter.
  const std::vector<std::string> pieces = QV::utl::split(input, ':');
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? ":" : "") + pieces[i];
  std::string expected = input;
  if (!expected.empty() && expected.back() == ':') expected.pop_back();
  if (joined != expected) std::abort();
  const std::string trimmed = QV::utl::trim(input, " ");
  if (Blank(trimmed) || input.find(trimmed) == std::string::npos) std::abort();

  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= input.size(); ++at) {
    if (at == input.size() || input[at] == '\0') {
      args.push_back(input.substr(start, at - start));
      start = at + 1;
    }
  }
  std::ostringstream out, err;
  QV::ParsedArguments parsed =
      QV::Arguments::parse(args, out, err, [](std::ostream&, std::ostream&) { return 0; });
  if (!parsed.arguments) {
    if (parsed.exitStatus != 0 && parsed.exitStatus != 1) std::abort();
    return 0;
  }
  if (parsed.exitStatus != 0) std::abort();
  for (const auto& [name, value] : parsed.arguments->header) {
    if (name.find(':') != std::string::npos || Blank(name) || Blank(value)) std::abort();
  }
  return 0;
}
