#include "commands/hook_input.hpp"

namespace ostrel::commands {

std::string serialize_claude_code_hook_response(const claude_code::ClaudeHookResponse& response) {
  return claude_code::to_json(response);
}

std::string serialize_codex_hook_response(const codex::CodexHookResponse& response) {
  return codex::response_text(response);
}

std::string serialize_qwen_hook_response(const qwen::QwenHookResponse& response) {
  return qwen::to_json(response);
}

tl::expected<std::string, CommandError> handle_claude_code_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths) {
  auto response =
      claude_code::handle_claude_code_hook_with_runtime(payload, store, provider, policy, &paths);
  if (!response)
    return fail<CommandError>("failed to handle Claude Code hook: " + response.error().message);
  return serialize_claude_code_hook_response(*response);
}

tl::expected<std::string, CommandError> handle_claude_code_hook_input_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& store, approval::ApprovalProvider& provider,
    const config::RuntimePaths& paths) {
  auto response =
      claude_code::handle_claude_code_hook_on_policy_load_failure(payload, store, provider, &paths);
  if (!response) {
    return fail<CommandError>("failed to handle Claude Code hook after policy load failure: " +
                              response.error().message);
  }
  return serialize_claude_code_hook_response(*response);
}

tl::expected<std::string, CommandError> handle_codex_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths) {
  auto response = codex::handle_codex_hook_with_runtime(payload, store, provider, policy, &paths);
  if (!response)
    return fail<CommandError>("failed to handle Codex hook: " + response.error().message);
  return serialize_codex_hook_response(*response);
}

tl::expected<std::string, CommandError> handle_qwen_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths) {
  auto response = qwen::handle_qwen_hook_with_runtime(payload, store, provider, policy, &paths);
  if (!response)
    return fail<CommandError>("failed to handle Qwen hook: " + response.error().message);
  return serialize_qwen_hook_response(*response);
}

}  // namespace ostrel::commands
