// Prints dropsheet's page for the identities on standard input, so that the
// browser tests can load exactly what the program serves.
#include <iostream>
#include <iterator>

#include "dialogs/dropsheet/dropsheet.h"
#include "dialogs/frame/embedded.h"

namespace zorv::dropsheet::page {
dialogs::EmbeddedFiles Files();
}

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto identities = zorv::dropsheet::DecodeIdentities(input);
  if (!identities.ok()) {
    std::cerr << identities.error().Message() << "\n";
    return 1;
  }
  std::cout << zorv::dropsheet::RenderHtml(std::string(zorv::dropsheet::page::Files().front().data), *identities);
  return 0;
}
