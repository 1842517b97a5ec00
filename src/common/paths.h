// Lexical path handling with "/" as the separator, and the user's
// directories as the operating system knows them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::paths {

// The shortest lexically equal path: no doubled separators, no "."
// elements, ".." resolved against the element before it (at the root it
// stays at the root), no trailing separator. The empty path becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when
// every element is empty. An element that begins with "/" does not restart
// the path: Join("/a", "/b") is "/a/b".
std::string JoinAll(std::initializer_list<std::string_view> elements);

template <class... Parts>
std::string Join(const Parts&... parts) {
  return JoinAll({std::string_view(parts)...});
}

// $HOME when set and not empty, else the home directory of the user
// database entry of the real user; nullopt when neither is known.
std::optional<std::string> UserHomeDir();

// The current working directory; nullopt when it cannot be had (removed,
// or not reachable).
std::optional<std::string> WorkingDir();

}  // namespace zorv::paths
