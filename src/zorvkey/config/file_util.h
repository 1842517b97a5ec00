// Small helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace zorv::config {

// Errors of the file system; Code() holds the errno value.
inline constexpr ErrorKind kFileSystemError{"file system"};

// The whole content of a file. Failures read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Parses one JSON document. The error text names the position and the
// problem but never repeats the input, which may hold secrets.
Result<json::Json> ParseJson(std::string_view text);

// ASCII white space removed from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);

}  // namespace zorv::config
