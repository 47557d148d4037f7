// The operator commands' error: one message, printed by main as is. It lives with the
// diagnostics, the lowest layer whose functions return it.
#pragma once

#include "model/error.hpp"

namespace ostrel::commands {

using CommandError = ModuleError<struct CommandErrorTag>;

// A CommandError carrying another module's error message unchanged.
template <class Error>
CommandError command_error_from(const Error& error) {
  return CommandError(error.message);
}

}  // namespace ostrel::commands
