/*
 * Reads whole files, parses JSON and normalizes strings for the configuration readers. Failures
 * travel back as Result errors: system calls keep their errno, and parser exceptions are caught
 * here.
 */
#include "zorvkey/config/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::config {
namespace {

Error FileError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err), kFileSystemError, err);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
    // Zero means end of file; an empty file gives an empty string.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<json::Json> ParseJson(std::string_view text) {
  try {
    return json::Json::parse(text);
  } catch (const json::Json::exception& e) {
    // nlohmann's text reads "[json.exception.x.nnn] <what>; last read: '<input>'...":
    // keep the description, drop the id and the echoed input.
    std::string what = e.what();
    // In "[json.exception.parse_error.101] parse error" the bracket sits at index 31, so 33
    // characters go.
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    if (auto echo = what.find("; last read:"); echo != std::string::npos) what.resize(echo);
    return Error("invalid JSON: " + what);
  }
}

// The result points into the caller's storage and must not outlive it. For "  ab \n", first is 2
// and last is 3, giving length 2.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Bytes outside A-Z, including UTF-8 sequences, stay unchanged whatever the locale.
std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorv::config
