// The descriptors of this process that a child started with exec would
// inherit (no close-on-exec), with what they point at.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace zorv::platform::testing {

inline std::map<int, std::string> InheritableDescriptors() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      (void)!::readlink(link.c_str(), target, sizeof target - 1);
      out[fd] = target;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace zorv::platform::testing
