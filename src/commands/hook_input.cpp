/*
 * Takes one hook payload to printable text in three steps: the agent's adapter decides through a
 * guard core, a failure gets a prefix, and an answer is serialized in that agent's form. The
 * longer-named functions only build the core from store, policy, approval provider and paths, then
 * go through the same handlers. A missing policy travels as a null pointer inside the core, and
 * that pointer also picks the error wording.
 */
#include "commands/hook_input.hpp"

#include "integrations/hook_protocol.hpp"

namespace ostrel::commands {

namespace {

// The adapter's error worded by whether the core has a policy.
template <class Error>
tl::unexpected<CommandError> hook_failure(const Error& error, const decision::GuardCore& core,
                                          std::string_view with_policy,
                                          std::string_view without_policy) {
  // Needs nothing of the error but its `message`, so one template serves each adapter's error
  // type. With an empty prefix the message stands alone: "disk full" from Codex without a policy
  // stays "disk full".
  return fail<CommandError>(std::string(core.policy() != nullptr ? with_policy : without_policy) +
                            error.message);
}

}  // namespace

std::string serialize_claude_code_hook_response(const claude_code::ClaudeHookResponse& response) {
  return claude_code::to_json(response);
}

std::string serialize_codex_hook_response(const codex::CodexHookResponse& response) {
  // Codex goes through `response_text`, not a plain JSON dump, because its answer without an
  // objection is the empty text and not "{}".
  return codex::response_text(response);
}

std::string serialize_qwen_hook_response(const qwen::QwenHookResponse& response) {
  return qwen::to_json(response);
}

tl::expected<std::string, CommandError> handle_claude_code_hook_input(
    std::string_view payload, const decision::GuardCore& core) {
  auto response = claude_code::handle_claude_code_hook(payload, core);
  if (!response) {
    // Claude Code is the one agent here with its own wording for a core without a policy, matching
    // its separate entry point for a failed policy load.
    return hook_failure(response.error(), core, "failed to handle Claude Code hook: ",
                        "failed to handle Claude Code hook after policy load failure: ");
  }
  return serialize_claude_code_hook_response(*response);
}

tl::expected<std::string, CommandError> handle_codex_hook_input(std::string_view payload,
                                                                const decision::GuardCore& core) {
  auto response = codex::handle_codex_hook(payload, core);
  if (!response) return hook_failure(response.error(), core, "failed to handle Codex hook: ", "");
  return serialize_codex_hook_response(*response);
}

tl::expected<std::string, CommandError> handle_qwen_hook_input(std::string_view payload,
                                                               const decision::GuardCore& core) {
  auto response = qwen::handle_qwen_hook(payload, core);
  if (!response) return hook_failure(response.error(), core, "failed to handle Qwen hook: ", "");
  return serialize_qwen_hook_response(*response);
}

tl::expected<std::string, CommandError> handle_claude_code_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths) {
  // The core is a temporary that lives until the handler returns. The result is an owned string,
  // so nothing in it points back to the core, the policy or the paths.
  return handle_claude_code_hook_input(payload,
                                       hook_protocol::hook_core(store, &policy, provider, &paths));
}

tl::expected<std::string, CommandError> handle_claude_code_hook_input_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& store, approval::ApprovalProvider& provider,
    const config::RuntimePaths& paths) {
  // The null policy does two jobs: it tells the core that no policy is loaded, and it makes
  // `hook_failure` choose the "after policy load failure" prefix.
  return handle_claude_code_hook_input(payload,
                                       hook_protocol::hook_core(store, nullptr, provider, &paths));
}

tl::expected<std::string, CommandError> handle_codex_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths) {
  return handle_codex_hook_input(payload,
                                 hook_protocol::hook_core(store, &policy, provider, &paths));
}

tl::expected<std::string, CommandError> handle_qwen_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths) {
  return handle_qwen_hook_input(payload,
                                hook_protocol::hook_core(store, &policy, provider, &paths));
}

}  // namespace ostrel::commands
