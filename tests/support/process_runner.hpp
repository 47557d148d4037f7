// Runs a built program the way an agent would: arguments, environment and standard
// input given, standard output, standard error and exit status captured.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct RunResult {
  int exit_code = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that killed it, or 0
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_data;
  // The child's whole environment (like `env -i`); nothing is inherited.
  std::map<std::string, std::string> env;
  std::optional<std::string> working_directory;
  int timeout_seconds = 60;
};

// Runs `program` with `args` (argv[0] is `program`). Never throws on the child's
// failure; a child still running at the timeout is killed with SIGKILL.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The built `ostrel` program (end-to-end tests only).
std::string ostrel_binary();

}  // namespace ostrel::testing
