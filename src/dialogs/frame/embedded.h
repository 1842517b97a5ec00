// Files built into a dialog program (its pages, styles, scripts, images).
#pragma once

#include <span>
#include <string_view>

namespace zorv::dialogs {

struct EmbeddedFile {
  std::string_view path;  // relative, with "/" separators: "index.html", "static/app.js"
  std::string_view data;
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

const EmbeddedFile* FindFile(EmbeddedFiles files, std::string_view path);

// The content type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace zorv::dialogs
