// Module-wide state of the C boundary: the Context, assembled once per
// process on the first C_Initialize.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "zorvkey/context/context.h"

namespace zorv::abi {

using Assembler = std::function<Result<std::shared_ptr<context::Context>>()>;

// The Context once assembled, else nullptr. Never cleared in a process.
context::Context* ModuleContext();

// Runs the assembly unless it already ran in this process. Returns the
// Context or nullptr; *failed_now is set when this very call ran the
// assembly and it failed, or when it was made from inside the assembly on
// the same thread.
context::Context* EnsureAssembled(bool* failed_now);

// Tests replace the assembly (before the first C_Initialize).
void SetAssemblerForTesting(Assembler assembler);

}  // namespace zorv::abi
