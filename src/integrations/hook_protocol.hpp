// The pieces of the agent hook protocol that the Claude Code, Codex and Qwen Code
// adapters share: reading a tool-call payload, the tool-input text fields, MCP
// targets, event building, the permission answer and its reason, and the install mode
// after a policy-load failure. Pure functions; any thread may call them.
#pragma once

#include <initializer_list>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/decision_service.hpp"
#include "decision/guard_core.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "model/strict_json.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::hook_protocol {

// The keys every agent's tool-call payload carries. `transcript_path` is read only by
// the shapes that list it; `tool_use_id` is nothing only where the shape allows that.
struct ToolHookPayload {
  std::string session_id;
  std::optional<std::string> transcript_path;
  std::string cwd;
  std::string hook_event_name;
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  strict_json::Node tool_input;  // any JSON value, null included
};

// How one agent's payload record reads. Unknown keys are always skipped.
struct ToolHookShape {
  std::string_view record_name;  // as type errors show it, e.g. "struct CodexPreToolUseHook"
  bool reads_transcript_path;    // the optional key `transcript_path` (text or null)
  bool tool_use_id_optional;     // `tool_use_id` may be missing or null
};

// Parses the payload text: one JSON value, nesting at most 128 deep, only white space
// after it. Bytes that are not UTF-8 read as U+FFFD, one per invalid sequence. The
// error is the reader's text with its position.
tl::expected<strict_json::Node, strict_json::JsonError> parse_payload(std::string_view text);

// The top-level "hook_event_name" when `root` is an object holding it as text; nothing
// when it is absent, not text, or `root` is no object. Fails with "duplicate field
// `hook_event_name`" and the position when the key occurs twice, as the record reader does.
tl::expected<std::optional<std::string>, strict_json::JsonError> event_name_of(
    const strict_json::Node& root);

// Reads `root` as the payload record of `shape`: "duplicate field `{}`", "missing field
// `{}`" and type errors, each with the position appended.
tl::expected<ToolHookPayload, strict_json::JsonError> read_tool_hook_payload(
    const strict_json::Node& root, const ToolHookShape& shape);

// The text under `key` when `tool_input` is an object holding it as non-blank text,
// unchanged; otherwise the error "missing required tool_input.{key}".
tl::expected<std::string, std::string> string_field(const strict_json::Node& tool_input,
                                                    std::string_view key);

// "mcp://{server}/{tool}" for a tool name "mcp__{server}__{tool}" with both parts
// non-empty (split at the first "__" after the prefix), else "mcp://{rest}/".
// REQUIRES: `tool_name` begins with "mcp__".
std::string mcp_target(std::string_view tool_name);

// A pre-tool event before its decision: coverage "block", healthy, nothing decided.
// `session_id`, `workspace` and `tool_name` are the payload's, unchanged.
event::CanonicalEvent tool_call_event(std::string event_id, std::string_view agent_kind,
                                      std::string_view integration, std::string_view session_id,
                                      std::string_view workspace, std::string_view tool_name,
                                      event::ActionType action_type, std::string target);

// Stores `event`, mapped from a post-tool payload whose action has no stored decision,
// as what it is: an action that ran (or failed, by `outcome`) with no decision at all:
// no policy decision, health "degraded", audit::kUnjudgedActionReason as its reason.
// Fails with the store's error.
tl::expected<void, audit::AuditError> record_unjudged_action(audit::AuditStore& audit_store,
                                                             event::CanonicalEvent event,
                                                             event::Outcome outcome);

// "{prefix}:{first}:{second}…": the parts joined by ":", each with "%" written "%25" and
// ":" written "%3A", so that parts holding ":" cannot spell another call's id ("a:b" + "c"
// against "a" + "b:c"). Parts without either character stand as they are.
std::string event_id_from_parts(std::string_view prefix,
                                std::initializer_list<std::string_view> parts);

// The nanoseconds since the Unix epoch as decimal text (beyond 64 bits if need be);
// "0" when the clock reads before 1970.
std::string unix_nanoseconds_text();

// The markers of `runtime` when given, else the six defaults.
protected_paths::MarkerList markers_for(const config::RuntimePaths* runtime);

// True for a protected install: `runtime` given and its executable lies under
// /usr/libexec/ostrel, compared component by component.
bool policy_failure_mode(const config::RuntimePaths* runtime);

// Of `candidates` (two or more paths one call reaches), the one whose own evaluation as
// `event`'s target (with `markers`) is the most restrictive, in the order allow < log <
// ask < block, the later path winning a tie; so the call is decided and recorded by its
// riskiest path. REQUIRES: `candidates` is not empty.
std::string most_restrictive_target(const event::CanonicalEvent& event,
                                    std::vector<std::string> candidates,
                                    const policy::Policy& policy,
                                    const protected_paths::MarkerList& markers);

// The permission answer inside "hookSpecificOutput"; keys written in field order.
struct PreToolUseOutput {
  std::string hook_event_name = "PreToolUse";
  std::string permission_decision;  // "allow" or "deny"
  std::string permission_decision_reason;

  friend bool operator==(const PreToolUseOutput&, const PreToolUseOutput&) = default;
};

PreToolUseOutput allow_output(std::string reason);
PreToolUseOutput deny_output(std::string reason);

// Appends "\"hookSpecificOutput\":{…}" (no surrounding braces), compact.
void append_hook_specific_output(std::string& out, const PreToolUseOutput& output);

// The hook's guard core over a store and policy the caller holds (`policy` null when
// the configured one failed to load), with the markers and the mode of `runtime`
// (personal and the default markers without one). Both must outlive the core.
decision::GuardCore hook_core(audit::AuditStore& audit_store, const policy::Policy* policy,
                              approval::ApprovalProvider& provider,
                              const config::RuntimePaths* runtime);

// Whether the decided action may run: allowed and not effectively blocked.
bool permits(const decision::DecisionOutcome& outcome);

// The reason of a rendered answer: the event's decision reason, else the outcome's
// warning, else "Ostrel allowed this action.".
std::string answer_reason(const decision::DecisionOutcome& outcome);

}  // namespace ostrel::hook_protocol
