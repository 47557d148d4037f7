// The Claude Code hook adapter: one hook payload in, a decision made through the
// decision service, Claude Code's permission answer out. Post-tool payloads set the
// outcome of the event recorded before the tool ran. Keeps no state between calls;
// runs on the caller's thread and blocks while the approval provider waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/decision_service.hpp"
#include "decision/guard_core.hpp"
#include "integrations/hook_protocol.hpp"
#include "model/config.hpp"
#include "model/error.hpp"
#include "model/event.hpp"
#include "model/strict_json.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::claude_code {

using ClaudeHookError = ModuleError<struct ClaudeHookErrorTag>;

// The pre- and post-tool payloads: the same keys, told apart by the accepted event names.
struct ClaudePreToolUseHook {
  std::string session_id;
  std::optional<std::string> transcript_path;  // read and not used
  std::string cwd;
  std::string hook_event_name;
  std::string tool_name;
  std::string tool_use_id;
  strict_json::Node tool_input;
};
using ClaudePostToolUseHook = ClaudePreToolUseHook;

using ClaudePreToolUseOutput = hook_protocol::PreToolUseOutput;

// No output: the action may run without a word from the hook ("{}").
struct ClaudeHookResponse {
  std::optional<ClaudePreToolUseOutput> hook_specific_output;

  friend bool operator==(const ClaudeHookResponse&, const ClaudeHookResponse&) = default;
};

// The response as compact JSON without a trailing newline: "{}" or
// {"hookSpecificOutput":{"hookEventName":…,"permissionDecision":…,"permissionDecisionReason":…}}.
std::string to_json(const ClaudeHookResponse& response);

// The hook command's entry point with a loaded policy. `runtime` (null for none) gives
// the protected-path markers. Every payload fault is a "deny" answer; the only error is
// a failed outcome update of a post-tool payload.
tl::expected<ClaudeHookResponse, ClaudeHookError> handle_claude_code_hook_with_runtime(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const policy::Policy& policy, const config::RuntimePaths* runtime);

// The same when the configured policy failed to load: a protected install denies, a
// personal one lets the action run degraded (still answered "deny").
tl::expected<ClaudeHookResponse, ClaudeHookError> handle_claude_code_hook_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const config::RuntimePaths* runtime);

// The hook command's entry point: a pre-tool payload is decided by `core`, whose store
// (when it has one) also takes a post-tool payload's outcome; without a store a post-tool
// payload gets "{}". The only error is a failed outcome update.
tl::expected<ClaudeHookResponse, ClaudeHookError> handle_claude_code_hook(
    std::string_view payload, const decision::GuardCore& core);

// Self-test entry points: decide one "PreToolUse" payload against the built-in default
// pack and default markers, or against the given policy and markers. Never fail; the
// decided event is recorded in `audit_store`.
ClaudeHookResponse handle_pre_tool_use_hook(std::string_view payload,
                                            audit::AuditStore& audit_store,
                                            approval::NonInteractiveApproval& provider);
ClaudeHookResponse handle_pre_tool_use_hook_with_policy_and_markers(
    std::string_view payload, audit::AuditStore& audit_store,
    approval::NonInteractiveApproval& provider, const policy::Policy& policy,
    protected_paths::MarkerList markers);

// The payload's top-level text "hook_event_name"; fails with "malformed Claude Code hook
// input: {}" or "missing Claude Code hook_event_name".
tl::expected<std::string, ClaudeHookError> hook_event_name(std::string_view payload);

// Read a payload record; fail with "malformed Claude Code hook input: {}", "unsupported
// Claude Code hook event `{}`" or "missing required Claude Code tool_use_id for
// pre-action hook" (post-action hook).
tl::expected<ClaudePreToolUseHook, ClaudeHookError> parse_pre_tool_use_hook(
    std::string_view payload);
tl::expected<ClaudePostToolUseHook, ClaudeHookError> parse_post_tool_use_hook(
    std::string_view payload);

// The undecided event for Bash, Read, Edit, Write, MultiEdit and NotebookEdit; fails with
// "unsupported Claude Code tool `{}`" or the missing tool-input field.
tl::expected<event::CanonicalEvent, ClaudeHookError> map_pre_tool_use_to_event(
    const ClaudePreToolUseHook& hook);

// The non-blank text under `key`; fails with "missing required tool_input.{}".
tl::expected<std::string, ClaudeHookError> string_field(const strict_json::Node& tool_input,
                                                        std::string_view key);

// Decides and records `event` without anyone being asked; renders the answer.
ClaudeHookResponse decide_mapped_event(event::CanonicalEvent event, audit::AuditStore& audit_store,
                                       approval::NonInteractiveApproval& provider,
                                       const policy::Policy& policy,
                                       protected_paths::MarkerList markers);

// "{}" for an action that ran without asking and healthy; "allow" after an approval;
// "deny" for everything else, a degraded allowed action included.
ClaudeHookResponse response_from_decision(const decision::DecisionOutcome& outcome);

// "deny" with "degraded protection: {message}; Ostrel denied this action".
ClaudeHookResponse degraded_fail_open_response(std::string message);

// Sets the stored outcome of the event the payload names; "{}" also for a payload that
// cannot be read. Fails only when the store fails, with its message.
tl::expected<ClaudeHookResponse, ClaudeHookError> handle_post_tool_use_hook(
    std::string_view payload, audit::AuditStore& audit_store, event::Outcome outcome);

// True for a protected install (executable under /usr/libexec/ostrel); false without `runtime`.
bool policy_failure_mode(const config::RuntimePaths* runtime);

}  // namespace ostrel::claude_code
