#include "cli/hook_runners.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "cli/output.hpp"
#include "commands/hook_input.hpp"
#include "decision/daemon_client.hpp"
#include "decision/guard_core.hpp"
#include "integrations/codex_managed.hpp"
#include "integrations/hook_settings.hpp"
#include "model/config.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"

namespace ostrel::cli {
namespace {

using commands::CommandError;

// All of standard input, as bytes: the adapter reads what is not UTF-8 as U+FFFD, since
// a run that ended here would let the tool call go ahead unjudged. The error is the
// reason's text.
tl::expected<std::string, std::string> read_standard_input() {
  auto text = fs::read_all(STDIN_FILENO);
  if (!text) return tl::unexpected(os_error_text(text.error().code));
  return std::move(*text);
}

// What differs between the agents' hook commands; the rest is one runner.
struct HookAgent {
  std::string_view label;  // as in "failed to read {label} hook stdin"
  // When the agent stops the hook: the time-out Ostrel's install gives the hook entry.
  std::uint64_t hook_deadline_seconds;
  tl::expected<std::string, CommandError> (*answer)(std::string_view payload,
                                                    const decision::GuardCore& core);
};

constexpr HookAgent kClaudeCode{"Claude Code", hook_settings::kHookEntryTimeoutSeconds,
                                commands::handle_claude_code_hook_input};
constexpr HookAgent kCodex{"Codex", codex_managed::kHookTimeout,
                           commands::handle_codex_hook_input};
constexpr HookAgent kQwen{"Qwen", hook_settings::kHookEntryTimeoutSeconds,
                          commands::handle_qwen_hook_input};

tl::expected<void, CommandError> run_hook(const HookAgent& agent) {
  auto payload = read_standard_input();
  if (!payload) {
    return fail<CommandError>("failed to read " + std::string(agent.label) +
                              " hook stdin: " + payload.error());
  }
  const config::RuntimePaths paths = config::RuntimePaths::from_env();
  // An ask must be answered before the agent stops the hook: an agent that gives up on
  // its hook runs the action.
  auto provider = daemon::DaemonOrTtyApproval::from_paths(
      paths, approval::hook_approval_timeout(config::approval_timeout_seconds(),
                                             agent.hook_deadline_seconds));
  decision::GuardCore core(decision::kHookDoor, paths, provider);
  auto text = agent.answer(*payload, core);
  if (!text) return tl::unexpected(std::move(text).error());
  // Codex reads silence, not even a newline, when it has no objection; the other agents
  // always get a JSON answer.
  if (!text->empty()) print_out(*text + "\n");
  return {};
}

}  // namespace

tl::expected<void, CommandError> run_claude_code_hook() { return run_hook(kClaudeCode); }

tl::expected<void, CommandError> run_codex_hook() { return run_hook(kCodex); }

tl::expected<void, CommandError> run_qwen_hook() { return run_hook(kQwen); }

}  // namespace ostrel::cli
