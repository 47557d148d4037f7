// One hook payload through its agent's adapter, the answer as the text the hook command
// prints. The adapters decide; these only call them and word their errors.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/guard_core.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/codex.hpp"
#include "integrations/qwen.hpp"
#include "model/config.hpp"
#include "policy/policy.hpp"

namespace ostrel::commands {

// The compact JSON of the answer: "{}" when the action may run without a word.
std::string serialize_claude_code_hook_response(const claude_code::ClaudeHookResponse& response);

// The empty text when Codex has no objection; otherwise the compact JSON.
std::string serialize_codex_hook_response(const codex::CodexHookResponse& response);

// The compact JSON, which always carries "continue".
std::string serialize_qwen_hook_response(const qwen::QwenHookResponse& response);

// The answer of each agent's adapter deciding through `core`, as the hook command prints
// it. A failed post-tool outcome update is worded "failed to handle Claude Code hook: {}"
// ("... hook after policy load failure: {}" without a policy), "failed to handle Codex
// hook: {}" and "failed to handle Qwen hook: {}" (the adapter's bare message for these
// two without a policy).
tl::expected<std::string, CommandError> handle_claude_code_hook_input(
    std::string_view payload, const decision::GuardCore& core);
tl::expected<std::string, CommandError> handle_codex_hook_input(std::string_view payload,
                                                                const decision::GuardCore& core);
tl::expected<std::string, CommandError> handle_qwen_hook_input(std::string_view payload,
                                                               const decision::GuardCore& core);

// The Claude Code answer with a loaded policy; fails with "failed to handle Claude Code
// hook: {}" when a post-tool outcome update fails.
tl::expected<std::string, CommandError> handle_claude_code_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths);

// The same after the configured policy failed to load; fails with "failed to handle
// Claude Code hook after policy load failure: {}".
tl::expected<std::string, CommandError> handle_claude_code_hook_input_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& store, approval::ApprovalProvider& provider,
    const config::RuntimePaths& paths);

// The Codex answer (possibly empty) with a loaded policy; fails with "failed to handle
// Codex hook: {}".
tl::expected<std::string, CommandError> handle_codex_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths);

// The Qwen Code answer with a loaded policy; fails with "failed to handle Qwen hook: {}".
tl::expected<std::string, CommandError> handle_qwen_hook_input_with_policy_and_approval(
    std::string_view payload, audit::AuditStore& store, const policy::Policy& policy,
    approval::ApprovalProvider& provider, const config::RuntimePaths& paths);

}  // namespace ostrel::commands
