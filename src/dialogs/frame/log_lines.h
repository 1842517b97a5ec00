// Diagnostic lines on standard error; standard output carries only the
// answer.
#pragma once

#include <functional>
#include <string>

namespace zorv::dialogs {

// Writes one line (a line feed is added).
using LineWriter = std::function<void(const std::string& line)>;

// Each line in one write(2), so that lines of several threads stay whole.
LineWriter StandardErrorLines();

}  // namespace zorv::dialogs
