// `ostrel hook claude-code`, `hook codex` and `hook qwen`: the commands an agent runs
// for every hook event. Each reads its payload from standard input, decides through its
// agent's adapter and prints at most one response line on standard output.
#pragma once

#include <tl/expected.hpp>

#include "commands/command_error.hpp"

namespace ostrel::cli {

// Each returns success once a response was produced (and printed; for Codex nothing is
// printed when it has no objection), or the error that main prints, with nothing on
// standard output. A payload that is not UTF-8 fails with "failed to read {agent} hook
// stdin: {}". An audit store that cannot be opened is no failure: its message goes to
// standard error and the action is still decided, recording nothing.
tl::expected<void, commands::CommandError> run_claude_code_hook();
tl::expected<void, commands::CommandError> run_codex_hook();
tl::expected<void, commands::CommandError> run_qwen_hook();

}  // namespace ostrel::cli
