// Process set-up of the logger from the module's settings.
#pragma once

#include <string>
#include <string_view>

namespace zorv::setup {

// Sets threshold, output and the standard fields; never fails. An unknown
// level leaves the error threshold; a log directory that cannot be used
// leaves the output on standard error, after an error line saying so.
//   level:  panic, fatal, error, warn/warning, info, debug, trace (any case)
//   output: stdout/console, stderr, discard/none/null; anything else writes
//           daily files in log_dir
void SetupLogger(std::string_view level, std::string_view output, const std::string& log_dir);

}  // namespace zorv::setup
