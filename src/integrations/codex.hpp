// The Codex hook adapter. Codex is answered only when the system objects: the one
// answer ever produced is a "deny"; no objection, and a payload that cannot be
// understood, give no output at all. An apply_patch call that touches several files is
// decided on the path whose own evaluation is the most restrictive. Keeps no state
// between calls; runs on the caller's thread and blocks while the provider waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
#include "policy/patch_paths.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::codex {

using CodexHookError = ModuleError<struct CodexHookErrorTag>;

struct CodexPreToolUseHook {
  std::string session_id;
  std::string cwd;
  std::string hook_event_name;
  std::string tool_name;
  std::string tool_use_id;  // as received, never trimmed
  strict_json::Node tool_input;
};
using CodexPostToolUseHook = CodexPreToolUseHook;

using CodexPreToolUseOutput = hook_protocol::PreToolUseOutput;

// No output: no objection.
struct CodexHookResponse {
  std::optional<CodexPreToolUseOutput> hook_specific_output;

  friend bool operator==(const CodexHookResponse&, const CodexHookResponse&) = default;
};

// The record's compact JSON: "{}" without output.
std::string to_json(const CodexHookResponse& response);

// What the hook command prints before its newline: nothing at all for a response
// without output (then not even the newline is printed), else to_json.
std::string response_text(const CodexHookResponse& response);

// The hook command's entry point with a loaded policy; `runtime` (null for none) gives
// the protected-path markers. Fails only when a post-tool outcome update fails.
tl::expected<CodexHookResponse, CodexHookError> handle_codex_hook_with_runtime(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const policy::Policy& policy, const config::RuntimePaths* runtime);

// The same after a policy-load failure: a protected install denies; a personal one
// records a degraded event and stays silent. No patch escalation.
tl::expected<CodexHookResponse, CodexHookError> handle_codex_hook_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const config::RuntimePaths* runtime);

// The hook command's entry point: a pre-tool payload is decided by `core`, whose store
// (when it has one) also takes a post-tool payload's outcome; without a store a post-tool
// payload gets no output. The only error is a failed outcome update.
tl::expected<CodexHookResponse, CodexHookError> handle_codex_hook(std::string_view payload,
                                                                  const decision::GuardCore& core);

// The top-level text "hook_event_name"; fails with "malformed Codex hook input: {}" or
// "missing Codex hook_event_name".
tl::expected<std::string, CodexHookError> hook_event_name(std::string_view payload);

// Read a payload record; fail with "malformed Codex hook input: {}", "unsupported Codex
// hook event `{}`" or "missing required Codex tool_use_id for pre-action hook"
// (post-action hook).
tl::expected<CodexPreToolUseHook, CodexHookError> parse_codex_pre_tool_use_hook(
    std::string_view payload);
tl::expected<CodexPostToolUseHook, CodexHookError> parse_codex_post_tool_use_hook(
    std::string_view payload);

// The undecided event for Bash, Read, Edit, Write, apply_patch (its first patched path)
// and mcp__ tools; fails with "unsupported Codex tool `{}`", a missing tool-input field
// or "could not extract a patched file path from apply_patch command".
tl::expected<event::CanonicalEvent, CodexHookError> map_codex_pre_tool_use_to_event(
    const CodexPreToolUseHook& hook);

// The non-blank text under `key`; fails with "missing required tool_input.{}".
tl::expected<std::string, CodexHookError> string_field(const strict_json::Node& tool_input,
                                                       std::string_view key);

// A patch's lines and the paths it changes are read as the shell's apply_patch is.
using policy::patch_candidate_paths;
using policy::patch_lines;
using policy::patched_path_from_line;

// For an apply_patch call with two or more candidate paths: the event retargeted at
// the path whose own evaluation (with `markers`) is the most restrictive, in the order
// allow < log < ask < block, the later path winning a tie. Otherwise `event` unchanged.
event::CanonicalEvent escalate_to_most_restrictive_patch_target(
    const CodexPreToolUseHook& hook, event::CanonicalEvent event, const policy::Policy& policy,
    const protected_paths::MarkerList& markers);

// No output when the action may run (degraded or not); else a denial with the reason.
CodexHookResponse response_from_decision(const decision::DecisionOutcome& outcome);

// A denial with `reason`.
CodexHookResponse deny_response(std::string reason);

// Sets the stored outcome of the event the payload names; never any output. Fails only
// when the store fails, with its message.
tl::expected<CodexHookResponse, CodexHookError> handle_post_tool_use_hook(
    std::string_view payload, audit::AuditStore& audit_store, event::Outcome outcome);

// True for a protected install (executable under /usr/libexec/ostrel); false without `runtime`.
bool policy_failure_mode(const config::RuntimePaths* runtime);

}  // namespace ostrel::codex
