// The operator commands' error: one message, printed by main as is.
#pragma once

#include "model/error.hpp"

namespace ostrel::commands {

using CommandError = ModuleError<struct CommandErrorTag>;

}  // namespace ostrel::commands
