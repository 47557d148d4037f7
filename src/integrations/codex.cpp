/*
 * Answers Codex hook payloads, speaking up only to deny: a permitted action and nearly every
 * unreadable or unmapped payload get no output. dispatch routes by event name; a pre-tool record
 * is mapped to an event, widened for patches that touch several files, and decided by the core,
 * while a post-tool record sets the outcome of the event stored under the same id. A patch is
 * first mapped to one file, and escalate_to_most_restrictive_patch_target must run before the
 * decision to replace it with the file the policy treats most strictly.
 */
#include "integrations/codex.hpp"

#include <array>
#include <utility>

#include "model/text.hpp"
#include "policy/evaluation.hpp"
#include "policy/patch_paths.hpp"

namespace ostrel::codex {

namespace {

using strict_json::Node;

// As tool_use_id is required in both shapes, read_hook dereferences it without a test. The
// transcript path is not read, and the Codex record has no field for it.
constexpr hook_protocol::ToolHookShape kPreShape{"struct CodexPreToolUseHook",
                                                 /*reads_transcript_path=*/false,
                                                 /*tool_use_id_optional=*/false};
constexpr hook_protocol::ToolHookShape kPostShape{"struct CodexPostToolUseHook",
                                                  /*reads_transcript_path=*/false,
                                                  /*tool_use_id_optional=*/false};

// Serves as a marker as well as a message: dispatch compares the error text with it to find the
// one fault that is answered with "deny".
constexpr std::string_view kMissingPreToolUseId =
    "missing required Codex tool_use_id for pre-action hook";

tl::expected<Node, CodexHookError> parse_root(std::string_view payload) {
  auto root = hook_protocol::parse_payload(payload);
  if (!root) return fail<CodexHookError>("malformed Codex hook input: " + root.error().message);
  return std::move(*root);
}

tl::expected<CodexPreToolUseHook, CodexHookError> read_hook(const Node& root, bool post_tool) {
  auto payload = hook_protocol::read_tool_hook_payload(root, post_tool ? kPostShape : kPreShape);
  if (!payload)
    return fail<CodexHookError>("malformed Codex hook input: " + payload.error().message);
  // Refers into the payload, so its last use has to come before the moves in the return statement.
  const std::string& name = payload->hook_event_name;
  const bool accepted =
      post_tool ? (name == "PostToolUse" || name == "PostToolUseFailure") : name == "PreToolUse";
  if (!accepted) return fail<CodexHookError>("unsupported Codex hook event `" + name + "`");
  // Caught here because a blank id is still a readable string. It would give calls in one session
  // a common event id, and their outcomes could not be told apart.
  if (text::is_blank(*payload->tool_use_id)) {
    return fail<CodexHookError>(post_tool
                                    ? "missing required Codex tool_use_id for post-action hook"
                                    : std::string(kMissingPreToolUseId));
  }
  // Filled by position, with several strings in a row: the order must follow the struct's
  // declaration, as a swap would compile.
  return CodexPreToolUseHook{std::move(payload->session_id),      std::move(payload->cwd),
                             std::move(payload->hook_event_name), std::move(payload->tool_name),
                             std::move(*payload->tool_use_id),    std::move(payload->tool_input)};
}

// Built from values that the pre-tool and post-tool payloads of one call share, so the later one
// finds the event of the earlier.
std::string event_id_of(const CodexPreToolUseHook& hook) {
  return hook_protocol::event_id_from_parts("codex", {hook.session_id, hook.tool_use_id});
}

tl::expected<CodexHookResponse, CodexHookError> post_tool_from_root(const Node& root,
                                                                    audit::AuditStore& audit_store,
                                                                    event::Outcome outcome) {
  auto hook = read_hook(root, /*post_tool=*/true);
  // An unreadable report changes nothing in the store and raises no error.
  if (!hook) return CodexHookResponse{};
  // False inside a successful result means that no event has this id; only a store failure becomes
  // an error.
  auto updated = audit_store.update_outcome_if_present(event_id_of(*hook), outcome);
  if (!updated) return fail<CodexHookError>(updated.error().message);
  // An action that ran with no stored decision is recorded as such (see Claude Code's).
  if (!*updated) {
    // For a patch, the event recorded here keeps the first patched file as its target, since
    // escalation belongs to the pre-tool decision in handle_codex_hook.
    if (auto event = map_codex_pre_tool_use_to_event(*hook)) {
      auto recorded = hook_protocol::record_unjudged_action(audit_store, std::move(*event), outcome);
      if (!recorded) return fail<CodexHookError>(recorded.error().message);
    }
  }
  return CodexHookResponse{};
}

// The event-name dispatch shared by the entry points. `decide` gets the record and its
// mapped event. Whatever cannot be read or mapped gets no output and no record; without
// a store (null) a post-tool payload has nothing to update and gets no output either.
template <class Decide>
tl::expected<CodexHookResponse, CodexHookError> dispatch(std::string_view payload,
                                                         audit::AuditStore* audit_store,
                                                         Decide&& decide) {
  auto root = parse_root(payload);
  if (!root) return CodexHookResponse{};
  auto found = hook_protocol::event_name_of(*root);
  // Covers both an unreadable name and an absent one; hook_event_name reports these two
  // separately.
  if (!found || !*found) return CodexHookResponse{};
  // Points into `found`, which therefore has to stay alive and unmoved for the rest of the
  // function.
  const std::string& name = **found;
  if (name == "PostToolUse" || name == "PostToolUseFailure") {
    // Checked before the record is read, so the reference passed on below never comes from a null
    // pointer.
    if (audit_store == nullptr) return CodexHookResponse{};
    const auto outcome = name == "PostToolUse" ? event::Outcome::Executed : event::Outcome::Failed;
    return post_tool_from_root(*root, *audit_store, outcome);
  }
  if (name != "PreToolUse") return CodexHookResponse{};
  auto hook = read_hook(*root, /*post_tool=*/false);
  // The fault is recognised by its exact text, so read_hook must return the constant unaltered. A
  // prefix added there would turn this "deny" into silence.
  if (!hook) {
    // The one fault Codex hears about: an id-less call could never get its outcome.
    if (hook.error().message == kMissingPreToolUseId)
      return deny_response(std::move(hook.error().message));
    return CodexHookResponse{};
  }
  auto event = map_codex_pre_tool_use_to_event(*hook);
  // An unknown tool or a missing input field ends here, without a decision and without a record.
  if (!event) return CodexHookResponse{};
  return response_from_decision(decide(*hook, std::move(*event)));
}

// substr stops at the end of a short text, so "mcp" against "mcp__" compares unequal instead of
// reading past the end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string to_json(const CodexHookResponse& response) {
  if (!response.hook_specific_output) return "{}";
  std::string out = "{";
  hook_protocol::append_hook_specific_output(out, *response.hook_specific_output);
  out += '}';
  return out;
}

std::string response_text(const CodexHookResponse& response) {
  // An empty response is empty text here, whereas to_json renders it as "{}".
  return response.hook_specific_output ? to_json(response) : std::string();
}

tl::expected<CodexHookResponse, CodexHookError> handle_codex_hook(std::string_view payload,
                                                                  const decision::GuardCore& core) {
  // The store may be null, which affects post-tool payloads only. The captured core is used before
  // dispatch returns.
  return dispatch(payload, core.store(),
                  [&](const CodexPreToolUseHook& hook, event::CanonicalEvent event) {
                    // Patch escalation needs rules; the policy-failure path has none.
                    if (core.policy() != nullptr) {
                      event = escalate_to_most_restrictive_patch_target(
                          hook, std::move(event), *core.policy(), core.markers());
                    }
                    // Comes after the escalation because the core judges the event by its target
                    // as it then stands.
                    return core.decide(std::move(event), &hook.tool_input);
                  });
}

tl::expected<CodexHookResponse, CodexHookError> handle_codex_hook_with_runtime(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const policy::Policy& policy, const config::RuntimePaths* runtime) {
  // A non-null policy is what switches patch escalation on in handle_codex_hook.
  return handle_codex_hook(payload,
                           hook_protocol::hook_core(audit_store, &policy, provider, runtime));
}

tl::expected<CodexHookResponse, CodexHookError> handle_codex_hook_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const config::RuntimePaths* runtime) {
  // With the null policy a patch keeps its first file as target, and the core decides without
  // rules.
  return handle_codex_hook(payload,
                           hook_protocol::hook_core(audit_store, nullptr, provider, runtime));
}

tl::expected<std::string, CodexHookError> hook_event_name(std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  auto name = hook_protocol::event_name_of(*root);
  // Faults that dispatch passes over in silence are reported here, so a caller can tell a broken
  // payload from one without a name.
  if (!name) return fail<CodexHookError>("malformed Codex hook input: " + name.error().message);
  if (!*name) return fail<CodexHookError>("missing Codex hook_event_name");
  return std::move(**name);
}

tl::expected<CodexPreToolUseHook, CodexHookError> parse_codex_pre_tool_use_hook(
    std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  // A payload with a post-tool event name fails here, although its keys are the same.
  return read_hook(*root, /*post_tool=*/false);
}

tl::expected<CodexPostToolUseHook, CodexHookError> parse_codex_post_tool_use_hook(
    std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  return read_hook(*root, /*post_tool=*/true);
}

tl::expected<event::CanonicalEvent, CodexHookError> map_codex_pre_tool_use_to_event(
    const CodexPreToolUseHook& hook) {
  const std::string& tool = hook.tool_name;
  // Applies to Edit, Write and apply_patch, whose branches leave it unchanged.
  event::ActionType action = event::ActionType::FileWrite;
  // Begins as a failure, so a target that is never set cannot pass for an empty one.
  tl::expected<std::string, CodexHookError> target = fail<CodexHookError>("");
  if (tool == "Bash") {
    action = event::ActionType::ShellCommand;
    target = string_field(hook.tool_input, "command");
  } else if (tool == "Read") {
    action = event::ActionType::FileRead;
    target = string_field(hook.tool_input, "file_path");
  } else if (tool == "Edit" || tool == "Write") {
    target = string_field(hook.tool_input, "file_path");
  } else if (tool == "apply_patch") {
    // The patch text sits under the same key as a shell command, so for the moment `target` holds
    // the whole patch and not a path.
    target = string_field(hook.tool_input, "command");
    if (target) {
      std::optional<std::string> first;
      for (std::string_view line : patch_lines(*target)) {
        // The assignment inside the condition keeps the path that ended the loop. A patch naming
        // a.txt and then b.txt yields a.txt; the other files count only in the escalation step.
        if ((first = patched_path_from_line(line))) break;
      }
      if (!first)
        return fail<CodexHookError>(
            "could not extract a patched file path from apply_patch command");
      // The path can replace the patch text now, as `first` owns its string and the loop over the
      // lines has ended.
      target = std::move(*first);
    }
  } else if (starts_with(tool, "mcp__")) {
    action = event::ActionType::McpToolCall;
    // Derived from the tool name alone, without looking at the tool input.
    target = hook_protocol::mcp_target(tool);
  } else {
    return fail<CodexHookError>("unsupported Codex tool `" + tool + "`");
  }
  // The one check for all branches: a missing input field has travelled this far inside `target`.
  if (!target) return tl::unexpected(std::move(target).error());
  return hook_protocol::tool_call_event(event_id_of(hook), "codex", "codex", hook.session_id,
                                        hook.cwd, tool, action, std::move(*target));
}

tl::expected<std::string, CodexHookError> string_field(const strict_json::Node& tool_input,
                                                       std::string_view key) {
  auto text = hook_protocol::string_field(tool_input, key);
  if (!text) return fail<CodexHookError>(std::move(text).error());
  return std::move(*text);
}

event::CanonicalEvent escalate_to_most_restrictive_patch_target(
    const CodexPreToolUseHook& hook, event::CanonicalEvent event, const policy::Policy& policy,
    const protected_paths::MarkerList& markers) {
  if (hook.tool_name != "apply_patch") return event;
  auto command = string_field(hook.tool_input, "command");
  // The event is returned as mapped, so the decision goes on with the target it already has.
  if (!command) return event;
  std::vector<std::string> paths = patch_candidate_paths(*command);
  // With fewer than two candidates there is nothing to compare, and the mapped target stands. With
  // a.txt and b.txt, both are weighed and the stricter one becomes the target.
  if (paths.size() < 2) return event;

  // The runtime markers, not the defaults: with the defaults only, a patch that also
  // touched the agent's settings file would be judged by its harmless neighbour.
  event.target = hook_protocol::most_restrictive_target(event, std::move(paths), policy, markers);
  return event;
}

CodexHookResponse response_from_decision(const decision::DecisionOutcome& outcome) {
  // Health state and user decision are not looked at here, so an approved or degraded action that
  // is permitted also gets no output.
  if (hook_protocol::permits(outcome)) return CodexHookResponse{};
  return deny_response(hook_protocol::answer_reason(outcome));
}

CodexHookResponse deny_response(std::string reason) {
  return CodexHookResponse{hook_protocol::deny_output(std::move(reason))};
}

tl::expected<CodexHookResponse, CodexHookError> handle_post_tool_use_hook(
    std::string_view payload, audit::AuditStore& audit_store, event::Outcome outcome) {
  // Calls the shared parser directly, since the message parse_root would build is not used: a
  // parse fault gives an empty response.
  auto root = hook_protocol::parse_payload(payload);
  if (!root) return CodexHookResponse{};
  return post_tool_from_root(*root, audit_store, outcome);
}

bool policy_failure_mode(const config::RuntimePaths* runtime) {
  return hook_protocol::policy_failure_mode(runtime);
}

}  // namespace ostrel::codex
