// The operating system and processor this code was built for, named as
// user agents name them: "linux", "darwin"; "amd64", "arm64".
#pragma once

#include <string_view>

namespace zorv {

constexpr std::string_view RuntimeOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr std::string_view RuntimeArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace zorv
