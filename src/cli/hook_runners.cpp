#include "cli/hook_runners.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "cli/configured_audit_store.hpp"
#include "cli/output.hpp"
#include "commands/hook_input.hpp"
#include "decision/daemon_client.hpp"
#include "model/config.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "policy/configured_policy.hpp"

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

// What a runner hands its adapter. Without a store, `store_unavailable` says why; without
// a policy, the configured one failed to load.
struct HookRun {
  std::string payload;
  config::RuntimePaths paths;
  std::optional<audit::AuditStore> store;
  audit::AuditError store_unavailable;
  daemon::DaemonOrTtyApproval provider;
  std::optional<config::ConfiguredPolicy> configured;

  const policy::Policy* policy() const { return configured ? &configured->policy : nullptr; }
};

tl::expected<HookRun, CommandError> start_hook_run(std::string_view agent_label) {
  auto payload = read_standard_input();
  if (!payload) {
    return fail<CommandError>("failed to read " + std::string(agent_label) +
                              " hook stdin: " + payload.error());
  }
  config::RuntimePaths paths = config::RuntimePaths::from_env();
  std::optional<audit::AuditStore> store;
  audit::AuditError store_unavailable;
  if (auto opened = open_configured_audit_store(paths.audit_db)) {
    store.emplace(std::move(*opened));
  } else {
    // Losing the audit trail must not switch the guard off: the agent runs the tool
    // anyway when a hook fails, so say why here and still decide.
    print_error(opened.error().message);
    store_unavailable = audit::AuditError(std::move(opened.error().message));
  }
  auto provider = daemon::DaemonOrTtyApproval::from_paths(
      paths, approval::ApprovalTimeout::from_seconds(config::approval_timeout_seconds()));
  std::optional<config::ConfiguredPolicy> configured;
  // A load failure's own message is dropped: the policy-failure path words its reason.
  if (auto loaded = config::load_configured_policy(paths)) configured.emplace(std::move(*loaded));
  return HookRun{std::move(*payload),          std::move(paths),    std::move(store),
                 std::move(store_unavailable), std::move(provider), std::move(configured)};
}

// What differs between the agents' hook commands; the rest is one runner.
struct HookAgent {
  std::string_view label;  // as in "failed to read {label} hook stdin"
  // No audit store: the adapter decides and records nothing.
  std::string (*without_store)(HookRun& run);
  // A store and the configured policy.
  tl::expected<std::string, CommandError> (*with_policy)(HookRun& run);
  // A store, but the configured policy failed to load.
  tl::expected<std::string, CommandError> (*on_policy_failure)(HookRun& run);
};

template <auto handle, auto serialize>
std::string without_store(HookRun& run) {
  return serialize(handle(run.payload, run.provider, run.policy(), &run.paths,
                          run.store_unavailable));
}

template <auto handle>
tl::expected<std::string, CommandError> with_policy(HookRun& run) {
  return handle(run.payload, *run.store, run.configured->policy, run.provider, run.paths);
}

// The adapter's own error message is the command's.
template <auto handle, auto serialize>
tl::expected<std::string, CommandError> on_policy_failure(HookRun& run) {
  auto response = handle(run.payload, *run.store, run.provider, &run.paths);
  if (!response) return fail<CommandError>(std::move(response.error().message));
  return serialize(*response);
}

constexpr HookAgent kClaudeCode{
    "Claude Code",
    without_store<claude_code::handle_claude_code_hook_without_store,
                  commands::serialize_claude_code_hook_response>,
    with_policy<commands::handle_claude_code_hook_input_with_policy_and_approval>,
    // Claude Code words this failure itself ("... after policy load failure: {}").
    [](HookRun& run) {
      return commands::handle_claude_code_hook_input_on_policy_load_failure(
          run.payload, *run.store, run.provider, run.paths);
    },
};

constexpr HookAgent kCodex{
    "Codex",
    without_store<codex::handle_codex_hook_without_store, commands::serialize_codex_hook_response>,
    with_policy<commands::handle_codex_hook_input_with_policy_and_approval>,
    on_policy_failure<codex::handle_codex_hook_on_policy_load_failure,
                      commands::serialize_codex_hook_response>,
};

constexpr HookAgent kQwen{
    "Qwen",
    without_store<qwen::handle_qwen_hook_without_store, commands::serialize_qwen_hook_response>,
    with_policy<commands::handle_qwen_hook_input_with_policy_and_approval>,
    on_policy_failure<qwen::handle_qwen_hook_on_policy_load_failure,
                      commands::serialize_qwen_hook_response>,
};

tl::expected<void, CommandError> run_hook(const HookAgent& agent) {
  auto run = start_hook_run(agent.label);
  if (!run) return tl::unexpected(std::move(run).error());
  auto text = !run->store      ? agent.without_store(*run)
              : run->configured ? agent.with_policy(*run)
                                : agent.on_policy_failure(*run);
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
