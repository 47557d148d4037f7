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

void print_response_line(const std::string& text) { print_out(text + "\n"); }

}  // namespace

tl::expected<void, CommandError> run_claude_code_hook() {
  auto run = start_hook_run("Claude Code");
  if (!run) return tl::unexpected(std::move(run).error());
  tl::expected<std::string, CommandError> text;
  if (!run->store) {
    text = commands::serialize_claude_code_hook_response(
        claude_code::handle_claude_code_hook_without_store(
            run->payload, run->provider, run->policy(), &run->paths, run->store_unavailable));
  } else if (run->configured) {
    text = commands::handle_claude_code_hook_input_with_policy_and_approval(
        run->payload, *run->store, run->configured->policy, run->provider, run->paths);
  } else {
    text = commands::handle_claude_code_hook_input_on_policy_load_failure(
        run->payload, *run->store, run->provider, run->paths);
  }
  if (!text) return tl::unexpected(std::move(text).error());
  print_response_line(*text);
  return {};
}

tl::expected<void, CommandError> run_codex_hook() {
  auto run = start_hook_run("Codex");
  if (!run) return tl::unexpected(std::move(run).error());
  tl::expected<std::string, CommandError> text;
  if (!run->store) {
    text = commands::serialize_codex_hook_response(codex::handle_codex_hook_without_store(
        run->payload, run->provider, run->policy(), &run->paths, run->store_unavailable));
  } else if (run->configured) {
    text = commands::handle_codex_hook_input_with_policy_and_approval(
        run->payload, *run->store, run->configured->policy, run->provider, run->paths);
  } else {
    auto response = codex::handle_codex_hook_on_policy_load_failure(run->payload, *run->store,
                                                                    run->provider, &run->paths);
    if (!response) return fail<CommandError>(std::move(response.error().message));
    text = commands::serialize_codex_hook_response(*response);
  }
  if (!text) return tl::unexpected(std::move(text).error());
  // No objection: Codex reads silence, not even a newline.
  if (!text->empty()) print_response_line(*text);
  return {};
}

tl::expected<void, CommandError> run_qwen_hook() {
  auto run = start_hook_run("Qwen");
  if (!run) return tl::unexpected(std::move(run).error());
  tl::expected<std::string, CommandError> text;
  if (!run->store) {
    text = commands::serialize_qwen_hook_response(qwen::handle_qwen_hook_without_store(
        run->payload, run->provider, run->policy(), &run->paths, run->store_unavailable));
  } else if (run->configured) {
    text = commands::handle_qwen_hook_input_with_policy_and_approval(
        run->payload, *run->store, run->configured->policy, run->provider, run->paths);
  } else {
    auto response = qwen::handle_qwen_hook_on_policy_load_failure(run->payload, *run->store,
                                                                  run->provider, &run->paths);
    if (!response) return fail<CommandError>(std::move(response.error().message));
    text = commands::serialize_qwen_hook_response(*response);
  }
  if (!text) return tl::unexpected(std::move(text).error());
  print_response_line(*text);
  return {};
}

}  // namespace ostrel::cli
