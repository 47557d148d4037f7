// From one parsed command to its handler and the process exit code.
#pragma once

#include "cli/args.hpp"

namespace ostrel::cli {

// Runs the handler of `command`, prints its result on standard output or its error
// (bare message and newline) on standard error, and returns the exit code: 0 success,
// 1 command error, 2 usage error.
int dispatch(const CliCommand& command);

// "`ostrel {words}` is not available in this build yet": the error of every command
// whose handler is not part of this build.
std::string not_available_message(const CliCommand& command);

}  // namespace ostrel::cli
