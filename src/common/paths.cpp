/*
 * Cleans and joins paths purely as text, and asks the system for the home and working directories.
 * Joining ends in Clean, so joined paths come out in the same form as cleaned ones. The two
 * directory lookups retry with a doubled buffer while the system reports ERANGE, and give up once
 * a buffer of 1 MiB is too small.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zorv::paths {

// Copies element by element into out, and ".." cuts out back. "/a/../../b" goes "/a", "/", "/" and
// ends as "/b"; "a/../../b" empties out, keeps one ".." and ends as "../b".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of the part of out that ".." may not back into.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // A "." at the very end is taken here, so the ".." test below can read path[r + 1] without a
      // bounds check.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the separator along with the element: "a/b" becomes "a".
        out.resize(w);
      } else if (!rooted) {
        // Nothing left to back into: keep the "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A later ".." must not remove this one, so "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinAll(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    // Joining an empty first element would put "/" in front and make a relative path rooted.
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return {};
  return Clean(joined);
}

std::optional<std::string> UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  for (;;) {
    std::vector<char> buf(size);
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so it is copied out before buf goes away.
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> WorkingDir() {
  std::size_t size = 256;
  for (;;) {
    std::vector<char> buf(size);
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || size >= (1u << 20)) return std::nullopt;
    size *= 2;
  }
}

}  // namespace zorv::paths
