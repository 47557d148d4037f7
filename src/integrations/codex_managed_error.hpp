// The error of every managed Codex hook operation: one message, displayed as is.
#pragma once

#include "model/error.hpp"

namespace ostrel::codex_managed {

using ManagedCodexError = ModuleError<struct ManagedCodexErrorTag>;

}  // namespace ostrel::codex_managed
