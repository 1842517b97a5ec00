// Whole files read in one call.
#pragma once

#include <string>

#include "common/result.h"

namespace zorv {

// Errors of the file system; Code() holds the errno value.
inline constexpr ErrorKind kFileSystemError{"file system"};

// The whole content of a file. Failures read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Creates dir and its missing parents; the ones created here get exactly
// 0700 whatever the umask, existing ones are left as they are. Failures
// read "mkdir <path>: <reason>" or "chmod <path>: <reason>".
Status MakePrivateDirs(const std::string& dir);

}  // namespace zorv
