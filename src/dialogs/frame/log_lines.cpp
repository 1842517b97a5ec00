/*
 * Writes diagnostic lines to descriptor 2, going on after a partial write and dropping the rest of
 * the line on an error.
 */
#include "dialogs/frame/log_lines.h"

#include <unistd.h>

namespace zorv::dialogs {

LineWriter StandardErrorLines() {
  return [](const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(2, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
}

}  // namespace zorv::dialogs
