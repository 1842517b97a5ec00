/*
 * Wraps POSIX file calls so that failures come back as errors carrying the operation, the path and
 * the errno value. MakePrivateDirs calls itself on the parent first, so missing directories are
 * made from the outermost inwards.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zorv {
namespace {

Error FileError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err), kFileSystemError, err);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status MakePrivateDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return FileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // Ends the recursion: a bare relative name has an empty parent, and the root is its own parent.
  if (!parent.empty() && parent != dir) {
    Status s = MakePrivateDirs(parent);
    if (!s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return FileError("mkdir", dir, err);
  }
  // The umask can take bits away from mkdir's mode: 0277 would leave 0500.
  if (::chmod(dir.c_str(), 0700) != 0) return FileError("chmod", dir, errno);
  return Ok();
}

}  // namespace zorv
