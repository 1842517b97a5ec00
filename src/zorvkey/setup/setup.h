// The module's assembly: everything the Context needs, built once per
// process by the first C_Initialize.
#pragma once

#include <memory>

#include "common/result.h"
#include "zorvkey/context/context.h"

namespace zorv::setup {

Result<std::shared_ptr<context::Context>> Setup();

}  // namespace zorv::setup
