// The Qwen Code hook adapter. Qwen Code always receives an object carrying "continue";
// a payload or tool that cannot be mapped is let through with a "degraded protection: "
// reason and not recorded. Both the documented tool names (Bash, ReadFile, WriteFile)
// and the internal names the agent actually sends (run_shell_command, read_file,
// write_file, edit) are mapped, and the read and search tools (grep_search, glob,
// read_many_files, list_directory) as file reads of the paths they reach. Keeps no state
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
#include "integrations/qwen_error.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "model/strict_json.hpp"
#include "policy/policy.hpp"

namespace ostrel::qwen {

struct QwenPreToolUseHook {
  std::string session_id;
  std::string cwd;
  std::string hook_event_name;
  std::string tool_name;
  std::optional<std::string> tool_use_id;  // absent or null: none; kept as received
  strict_json::Node tool_input;
};

struct QwenPostToolUseHook {
  std::string session_id;
  std::string cwd;
  std::string hook_event_name;
  std::string tool_name;
  std::string tool_use_id;
  strict_json::Node tool_input;
};

using QwenPreToolUseOutput = hook_protocol::PreToolUseOutput;

// `should_continue` is written under "continue"; it is false only with a "deny".
struct QwenHookResponse {
  bool should_continue = true;
  std::optional<QwenPreToolUseOutput> hook_specific_output;

  friend bool operator==(const QwenHookResponse&, const QwenHookResponse&) = default;
};

// Compact JSON: {"continue":…} then "hookSpecificOutput" when present; no newline.
std::string to_json(const QwenHookResponse& response);

// The hook command's entry point with a loaded policy; `runtime` (null for none) gives
// the protected-path markers. Fails only when a post-tool outcome update fails.
tl::expected<QwenHookResponse, QwenHookError> handle_qwen_hook_with_runtime(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const policy::Policy& policy, const config::RuntimePaths* runtime);

// The same after a policy-load failure: a protected install denies; a personal one
// allows, recording a degraded event.
tl::expected<QwenHookResponse, QwenHookError> handle_qwen_hook_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const config::RuntimePaths* runtime);

// The hook command's entry point: a pre-tool payload is decided by `core`, whose store
// (when it has one) also takes a post-tool payload's outcome; without a store a post-tool
// payload gets {"continue":true}. The only error is a failed outcome update.
tl::expected<QwenHookResponse, QwenHookError> handle_qwen_hook(std::string_view payload,
                                                               const decision::GuardCore& core);

// The top-level text "hook_event_name"; fails with "malformed Qwen hook input: {}" or
// "missing Qwen hook_event_name".
tl::expected<std::string, QwenHookError> hook_event_name(std::string_view payload);

// Read a payload record; fail with "malformed Qwen hook input: {}", "unsupported Qwen
// hook event `{}`", or (post-tool only) "missing required Qwen tool_use_id for
// post-action hook".
tl::expected<QwenPreToolUseHook, QwenHookError> parse_qwen_pre_tool_use_hook(
    std::string_view payload);
tl::expected<QwenPostToolUseHook, QwenHookError> parse_qwen_post_tool_use_hook(
    std::string_view payload);

// The undecided event; its id is "qwen:{session}:{tool_use_id}" (see
// hook_protocol::event_id_from_parts for ":" inside the parts), or, when the id is
// absent or blank, "qwen:{session}:{tool_name}:{nanoseconds}". Fails with "unsupported
// Qwen tool `{}`" or a missing tool-input field.
tl::expected<event::CanonicalEvent, QwenHookError> map_qwen_pre_tool_use_to_event(
    const QwenPreToolUseHook& hook);

// The paths a read or search tool reaches, in the order named: `list_directory` its
// "path"; `glob` its "path", else the payload's `cwd`; `grep_search` that directory and,
// for a "glob" or "include" file filter, the filter joined to it (the files whose text it
// reads); `read_many_files` each of "paths" and of "include". Empty for every other tool.
// Fails with "missing required tool_input.path" (list_directory) or "…paths"
// (read_many_files without a non-blank text in it).
tl::expected<std::vector<std::string>, QwenHookError> read_tool_paths(
    const QwenPreToolUseHook& hook);

// The non-blank text under `key`; fails with "missing required tool_input.{}".
tl::expected<std::string, QwenHookError> string_field(const strict_json::Node& tool_input,
                                                      std::string_view key);

// Always an output: "allow" with continue when the action may run (degraded or not),
// else "deny" with continue false.
QwenHookResponse response_from_decision(const decision::DecisionOutcome& outcome);

// "allow", continue, with "degraded protection: {message}; personal mode fails open and
// this action was not protected".
QwenHookResponse degraded_fail_open_response(std::string message);

// Sets the stored outcome of the event the payload names; always {"continue":true}.
// Fails only when the store fails, with its message.
tl::expected<QwenHookResponse, QwenHookError> handle_post_tool_use_hook(
    std::string_view payload, audit::AuditStore& audit_store, event::Outcome outcome);

// True for a protected install (executable under /usr/libexec/ostrel); false without `runtime`.
bool policy_failure_mode(const config::RuntimePaths* runtime);

}  // namespace ostrel::qwen
