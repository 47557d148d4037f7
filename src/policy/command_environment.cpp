/*
 * Replays, in order, what a line does to the environment of one of its commands. It first walks
 * back through the nesting depths to mark the commands that run the target, then goes forward from
 * the start of the line. Marked commands and the target itself report prefix assignments and
 * wrapper effects; other earlier commands report only bare assignments and the listed builtins.
 * The views handed to the callback point into the line's strings, so the line must outlive their
 * use.
 */
#include "policy/command_environment.hpp"

#include <cstddef>
#include <string>

#include "policy/command_tokens_internal.hpp"

namespace ostrel::policy {
namespace {

using shell_facts::is_one_of;
using Change = EnvironmentChange;

void set(std::string_view assignment,
         const std::function<void(const EnvironmentChange&)>& change) {
  const std::size_t eq = assignment.find('=');
  // The first '=' splits: "A=b=c" sets A to "b=c", and "A=" sets it to empty. Words without a name
  // are dropped, so callers may pass any word.
  if (eq == std::string_view::npos || eq == 0) return;
  change({Change::Kind::Set, assignment.substr(0, eq), assignment.substr(eq + 1)});
}

// The prefix assignments of `command` and what its wrappers do to the environment of the
// program they run.
void for_program(const SimpleCommand& command,
                 const std::function<void(const EnvironmentChange&)>& change) {
  for (const std::string& assignment : command.assignments) set(assignment, change);
  bool env = false;
  for (std::size_t k = 0; k < command.program && k < command.words.size(); ++k) {
    const std::string_view w = command.words[k].value;
    const std::string_view name = w.substr(w.rfind('/') + 1);
    if (is_one_of(name, {"sudo", "doas", "su", "runuser", "pkexec", "machinectl"})) {
      change({Change::Kind::OtherUser, {}, {}});
    }
    env = env || name == "env";
    if (!env) continue;
    if (is_one_of(w, {"-i", "-", "--ignore-environment"})) {
      change({Change::Kind::Cleared, {}, {}});
    } else if ((w == "-u" || w == "--unset") && k + 1 < command.program) {
      // Advancing k consumes the name, so it is not read again as an argument.
      change({Change::Kind::Unset, command.words[++k].value, {}});
    } else if (w.starts_with("--unset=")) {
      change({Change::Kind::Unset, w.substr(8), {}});
    } else if (w.starts_with("-u") && w.size() > 2) {
      change({Change::Kind::Unset, w.substr(2), {}});
    } else if (!w.starts_with('-')) {
      set(w, change);
    }
  }
}

}  // namespace

void for_each_environment_change(const std::vector<SimpleCommand>& line,
                                 const SimpleCommand& command,
                                 const std::function<void(const EnvironmentChange&)>& change) {
  // The match is by address: a copy of the command would not be found.
  std::size_t index = 0;
  while (index < line.size() && &line[index] != &command) ++index;
  // The commands that run it come before it, each one level up.
  std::vector<bool> runs_it(index, false);
  std::size_t depth = command.depth;
  // The nearest command one level up wins: with depths 0, 1, 1, 2 and the last as target, indexes
  // 2 and 0 are marked.
  for (std::size_t i = index; i-- > 0 && depth > 0;) {
    if (line[i].depth + 1 != depth) continue;
    runs_it[i] = true;
    --depth;
  }
  for (std::size_t i = 0; i < index; ++i) {
    const SimpleCommand& earlier = line[i];
    if (runs_it[i]) {
      for_program(earlier, change);
      continue;
    }
    // With no program to run, the assignments stay in the shell for later commands.
    if (earlier.program >= earlier.words.size()) {
      for (const std::string& assignment : earlier.assignments) set(assignment, change);
      continue;
    }
    const std::string_view name = earlier.program_name();
    if (!is_one_of(name, {"export", "declare", "typeset", "readonly", "local", "unset"})) continue;
    for (std::size_t k = earlier.program + 1; k < earlier.words.size(); ++k) {
      const std::string_view w = earlier.words[k].value;
      if (name == "unset") {
        if (!w.starts_with('-')) change({Change::Kind::Unset, w, {}});
      } else {
        set(w, change);
      }
    }
  }
  for_program(command, change);
}

}  // namespace ostrel::policy
