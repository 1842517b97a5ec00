// Starting a helper program that runs on by itself (the browser's opener,
// the desktop's notifier).
//
// The program is looked up on PATH and started without a shell, its
// arguments passed as they are. Nothing of ours goes to it: standard input
// is /dev/null, every descriptor above standard error is closed, no signal
// is blocked and the termination signals are back to their defaults (a
// daemon blocks or ignores them). It is not waited for; a thread collects
// its end.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace zorv::platform {

enum class HelperOutput {
  kToStandardError,  // its standard output goes where our standard error does; its standard error is ours
  kDiscarded,        // standard output and standard error are /dev/null
};

// argv[0] names the program. Fails when it cannot be started (not found,
// not executable): "exec: \"<program>\": <reason>".
Status SpawnHelper(std::vector<std::string> argv, HelperOutput output);

}  // namespace zorv::platform
