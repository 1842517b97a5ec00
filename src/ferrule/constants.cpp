/*
 * Builds the key configuration path and the signing server's base address from the shared
 * constants.
 */
#include "ferrule/constants.h"

#include "common/paths.h"

namespace zorv::ferrule::Constants {

std::string homeDirectory() { return paths::UserHomeDir().value_or(""); }

// A home of /home/u gives /home/u/.scrivane/config/zorvkey.json; an empty home leaves a path
// starting at /.scrivane.
std::string pkcs11ConfigFilePath() {
  std::string path = homeDirectory();
  for (std::string_view part : {FilePaths::scrivaneDir, FilePaths::configSubdir, FilePaths::pkcs11ConfigFileName}) {
    path += '/';
    path += part;
  }
  return path;
}

namespace HTTP {
std::string signingServerBaseURL() { return "http://127.0.0.1:" + std::to_string(port); }
}  // namespace HTTP

}  // namespace zorv::ferrule::Constants
