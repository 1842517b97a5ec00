// The machine's platform identifier.
//
// The desktop platform the module was designed for reports a hardware UUID;
// on Linux the closest stable equivalent is the systemd/D-Bus machine id.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace zorv::platform {

// The files tried in order: /etc/machine-id, then /var/lib/dbus/machine-id.
std::vector<std::string> DefaultMachineIdPaths();

// Replaces the files tried (tests point this at files of their own).
void SetMachineIdPaths(std::vector<std::string> paths);

// The first non-empty identifier, surrounding white space removed; the error
// "failed to retrieve machine identifier" when none can be read.
Result<std::string> PlatformUUID();

}  // namespace zorv::platform
