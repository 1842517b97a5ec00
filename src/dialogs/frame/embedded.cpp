/*
 * Looks up built-in files by exact path and derives a content type from the extension.
 */
#include "dialogs/frame/embedded.h"

#include <array>
#include <utility>

namespace zorv::dialogs {

// The result points into the caller's array and lives no longer than that array; null means no
// such path.
const EmbeddedFile* FindFile(EmbeddedFiles files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "static.d/app" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot);
  for (const auto& [e, type] : kTypes) {
    // Equal sizes keep ".woff2" from matching ".woff" and keep ext[i] within bounds.
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size(); ++i) {
      char c = ext[i];
      // Maps ASCII A-Z onto a-z, so ".PNG" is served as image/png; the table must stay lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != e[i]) same = false;
    }
    if (same) return type;
  }
  return "application/octet-stream";
}

}  // namespace zorv::dialogs
