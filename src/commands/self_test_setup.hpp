// `ostrel self-test` (the local engine checked on synthetic events in a throwaway
// database, plus whether each agent's hook is wired) and `ostrel setup` (the first-use
// sequence: init, detect, install the Claude Code hook when safe, self-test, doctor,
// telemetry, next steps).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "model/config.hpp"
#include "review/command_error.hpp"

namespace ostrel::commands {

enum class CheckStatus { Pass, Warn, Fail };

struct SelfTestCheck {
  std::string name;
  CheckStatus status = CheckStatus::Fail;
  std::string detail;

  friend bool operator==(const SelfTestCheck&, const SelfTestCheck&) = default;
};

struct SelfTestReport {
  std::vector<SelfTestCheck> checks;  // eight, in a fixed order
};

// Runs every check; never fails (a problem is a FAIL check). The throwaway database is
// closed and removed, with its side files, before returning.
SelfTestReport run_self_test(const config::RuntimePaths& paths);

// The report text: heading, one line per check, the result line and the scope note.
std::string render_self_test(const SelfTestReport& report);

// The text and whether no check failed.
std::pair<std::string, bool> run_self_test_command(const config::RuntimePaths& paths);

// The setup text and the self-test's pass flag. Fails with the error of init, of the
// Claude Code install or of the doctor; the self-test cannot stop it.
tl::expected<std::pair<std::string, bool>, CommandError> run_setup_command(
    const config::RuntimePaths& paths);

}  // namespace ostrel::commands
