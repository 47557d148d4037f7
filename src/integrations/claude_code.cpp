/*
 * Parses a hook payload, routes it by event name and renders the answer Claude Code reads. A
 * pre-tool payload is read into a record, mapped to an event and decided, and
 * response_from_decision renders the outcome; a post-tool payload skips the decision and sets the
 * outcome of a stored event. The two calls meet only in the audit store, under an id both must
 * derive from the session id and the tool use id. Runtime entry points go through dispatch, which
 * turns pre-tool faults into a "deny" answer; the self-test ones go through self_test_response,
 * which takes pre-tool payloads only.
 */
#include "integrations/claude_code.hpp"

#include <utility>

#include "model/text.hpp"

namespace ostrel::claude_code {

namespace {

using strict_json::Node;

// Both shapes mark tool_use_id as required, and read_hook dereferences that field without testing
// it on this ground. Making it optional would need a test there first.
constexpr hook_protocol::ToolHookShape kPreShape{"struct ClaudePreToolUseHook",
                                                 /*reads_transcript_path=*/true,
                                                 /*tool_use_id_optional=*/false};
// Differs from the pre-tool shape in the struct name alone, which lets read_hook fill one record
// type for both kinds of payload.
constexpr hook_protocol::ToolHookShape kPostShape{"struct ClaudePostToolUseHook",
                                                  /*reads_transcript_path=*/true,
                                                  /*tool_use_id_optional=*/false};

// Shared by payload, event-name and record faults, so callers see one prefix wherever the reader
// stopped.
std::string malformed(std::string_view reader_message) {
  return "malformed Claude Code hook input: " + std::string(reader_message);
}

// The parser has its own error type, so a failure is rebuilt as a ClaudeHookError from its
// message, while the node is moved out rather than copied.
tl::expected<Node, ClaudeHookError> parse_root(std::string_view payload) {
  auto root = hook_protocol::parse_payload(payload);
  if (!root) return fail<ClaudeHookError>(malformed(root.error().message));
  return std::move(*root);
}

// The reader answers on two levels: a failure means the name could not be read, an empty optional
// means there is none. Each gets its own message, and the double dereference at the end is valid
// only after both checks.
tl::expected<std::string, ClaudeHookError> event_name_from(const Node& root) {
  auto name = hook_protocol::event_name_of(root);
  if (!name) return fail<ClaudeHookError>(malformed(name.error().message));
  if (!*name) return fail<ClaudeHookError>("missing Claude Code hook_event_name");
  return std::move(**name);
}

// Reads the record, then checks the event name and the id: the order in which the
// faults are reported.
tl::expected<ClaudePreToolUseHook, ClaudeHookError> read_hook(const Node& root, bool post_tool) {
  auto payload = hook_protocol::read_tool_hook_payload(root, post_tool ? kPostShape : kPreShape);
  if (!payload) return fail<ClaudeHookError>(malformed(payload.error().message));
  // A reference into the payload, so it must not be read after the moves in the return statement.
  const std::string& name = payload->hook_event_name;
  // The accepted names are all that tells the two kinds of payload apart. A "PostToolUse" record
  // read with post_tool false fails here even when every field is present.
  const bool accepted =
      post_tool ? (name == "PostToolUse" || name == "PostToolUseFailure") : name == "PreToolUse";
  if (!accepted) return fail<ClaudeHookError>("unsupported Claude Code hook event `" + name + "`");
  // The key being present is not enough. Two calls with the same blank id in one session would
  // share an event id, and an outcome could then land on the wrong event.
  if (text::is_blank(*payload->tool_use_id)) {
    return fail<ClaudeHookError>(
        post_tool ? "missing required Claude Code tool_use_id for post-action hook"
                  : "missing required Claude Code tool_use_id for pre-action hook");
  }
  // The fields are filled by position and most are strings, so an order that differs from the
  // struct's declaration would still compile and silently swap values.
  return ClaudePreToolUseHook{std::move(payload->session_id), std::move(payload->transcript_path),
                              std::move(payload->cwd),        std::move(payload->hook_event_name),
                              std::move(payload->tool_name),  std::move(*payload->tool_use_id),
                              std::move(payload->tool_input)};
}

// The event name is left out of the id on purpose of lookup: the post-tool call must arrive at the
// id under which its pre-tool event was stored.
std::string event_id_of(const ClaudePreToolUseHook& hook) {
  return hook_protocol::event_id_from_parts("claude_code", {hook.session_id, hook.tool_use_id});
}

tl::expected<ClaudeHookResponse, ClaudeHookError> post_tool_from_root(
    const Node& root, audit::AuditStore& audit_store, event::Outcome outcome) {
  // The outcome comes from the caller; the event name in the payload is checked here but does not
  // choose it.
  auto hook = read_hook(root, /*post_tool=*/true);
  // A post-tool payload that cannot be read changes nothing and is not reported.
  if (!hook) return ClaudeHookResponse{};
  // The result has three cases: a store failure, true when a stored event was updated, and false
  // when no event has this id.
  auto updated = audit_store.update_outcome_if_present(event_id_of(*hook), outcome);
  if (!updated) return fail<ClaudeHookError>(updated.error().message);
  // No decision stored for an action that ran: its pre-tool hook was not called. The
  // record says so rather than dropping the report; a tool the mapping does not know
  // stays unrecorded, as its pre-tool call would have.
  if (!*updated) {
    // The pre-tool mapping takes this record unchanged because both hook types are one struct. Its
    // error is dropped, so an unmapped tool still ends in "{}".
    if (auto event = map_pre_tool_use_to_event(*hook)) {
      auto recorded = hook_protocol::record_unjudged_action(audit_store, std::move(*event), outcome);
      if (!recorded) return fail<ClaudeHookError>(recorded.error().message);
    }
  }
  return ClaudeHookResponse{};
}

// Parse and map one "PreToolUse" payload, or the degraded answer for its fault.
tl::expected<event::CanonicalEvent, ClaudeHookResponse> pre_tool_event(const Node& root) {
  auto hook = read_hook(root, /*post_tool=*/false);
  // The error side holds a finished response instead of a message, so self_test_response can
  // return it as it is.
  if (!hook) return tl::unexpected(degraded_fail_open_response(std::move(hook.error().message)));
  auto event = map_pre_tool_use_to_event(*hook);
  if (!event) return tl::unexpected(degraded_fail_open_response(std::move(event.error().message)));
  return std::move(*event);
}

// The event-name dispatch shared by the runtime entry points; `decide` turns a mapped
// event and the call's tool input into the decision service's outcome. Without a store (null) a post-tool payload
// has no stored event to update and gets "{}".
template <class Decide>
tl::expected<ClaudeHookResponse, ClaudeHookError> dispatch(std::string_view payload,
                                                           audit::AuditStore* audit_store,
                                                           Decide&& decide) {
  auto root = parse_root(payload);
  // Until the name is known the payload may belong to a tool call still waiting for permission, so
  // a fault in the parse or in the name is answered with "deny".
  if (!root) return degraded_fail_open_response(std::move(root.error().message));
  auto name = event_name_from(*root);
  if (!name) return degraded_fail_open_response(std::move(name.error().message));
  // Post-tool names must branch off before the pre-tool read below, which would refuse them and
  // answer "deny" for an action that has already run.
  if (*name == "PostToolUse" || *name == "PostToolUseFailure") {
    if (audit_store == nullptr) return ClaudeHookResponse{};
    // For example, "PostToolUseFailure" stores Failed on the event that its "PreToolUse" call
    // created.
    const auto outcome = *name == "PostToolUse" ? event::Outcome::Executed : event::Outcome::Failed;
    return post_tool_from_root(*root, *audit_store, outcome);
  }
  if (*name != "PreToolUse") {
    return degraded_fail_open_response("unsupported Claude Code hook event `" + *name + "`");
  }
  // The steps of pre_tool_event are spelled out here because `decide` also needs the tool input,
  // which that helper does not hand back.
  auto hook = read_hook(*root, /*post_tool=*/false);
  if (!hook) return degraded_fail_open_response(std::move(hook.error().message));
  auto event = map_pre_tool_use_to_event(*hook);
  if (!event) return degraded_fail_open_response(std::move(event.error().message));
  // The mapping only reads the hook, so its tool input is still intact here, and the hook outlives
  // the call that borrows it.
  return response_from_decision(decide(std::move(*event), hook->tool_input));
}

// There is no routing by event name on this path: a "PostToolUse" payload is refused by read_hook
// and comes back as a "deny" answer.
ClaudeHookResponse self_test_response(std::string_view payload, audit::AuditStore& audit_store,
                                      approval::NonInteractiveApproval& provider,
                                      const policy::Policy& policy,
                                      protected_paths::MarkerList markers) {
  auto root = parse_root(payload);
  if (!root) return degraded_fail_open_response(std::move(root.error().message));
  auto event = pre_tool_event(*root);
  if (!event) return std::move(event.error());
  return decide_mapped_event(std::move(*event), audit_store, provider, policy, std::move(markers));
}

}  // namespace

std::string to_json(const ClaudeHookResponse& response) {
  if (!response.hook_specific_output) return "{}";
  // The appended part is a bare object member, so the enclosing braces have to be written here.
  std::string out = "{";
  hook_protocol::append_hook_specific_output(out, *response.hook_specific_output);
  out += '}';
  return out;
}

tl::expected<ClaudeHookResponse, ClaudeHookError> handle_claude_code_hook(
    std::string_view payload, const decision::GuardCore& core) {
  // A core without a store changes only the post-tool branch; a pre-tool payload still reaches
  // core.decide. The lambda may capture by reference because dispatch calls it before returning.
  return dispatch(payload, core.store(),
                  [&](event::CanonicalEvent event, const Node& tool_input) {
                    return core.decide(std::move(event), &tool_input);
                  });
}

tl::expected<ClaudeHookResponse, ClaudeHookError> handle_claude_code_hook_with_runtime(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const policy::Policy& policy, const config::RuntimePaths* runtime) {
  // The policy goes in as a pointer because null has a meaning of its own: the policy failed to
  // load. The temporary core lives until this call returns.
  return handle_claude_code_hook(payload,
                                 hook_protocol::hook_core(audit_store, &policy, provider, runtime));
}

tl::expected<ClaudeHookResponse, ClaudeHookError> handle_claude_code_hook_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const config::RuntimePaths* runtime) {
  // The null policy is the only difference from the entry point above; the payload takes the same
  // route through dispatch.
  return handle_claude_code_hook(payload,
                                 hook_protocol::hook_core(audit_store, nullptr, provider, runtime));
}

ClaudeHookResponse handle_pre_tool_use_hook(std::string_view payload,
                                            audit::AuditStore& audit_store,
                                            approval::NonInteractiveApproval& provider) {
  // A local that must outlive the decision, since the policy is handed down by reference.
  const policy::Policy policy = policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault);
  return self_test_response(payload, audit_store, provider, policy,
                            protected_paths::default_protected_path_markers());
}

ClaudeHookResponse handle_pre_tool_use_hook_with_policy_and_markers(
    std::string_view payload, audit::AuditStore& audit_store,
    approval::NonInteractiveApproval& provider, const policy::Policy& policy,
    protected_paths::MarkerList markers) {
  // The caller's markers are passed on alone; the defaults are not merged in here.
  return self_test_response(payload, audit_store, provider, policy, std::move(markers));
}

tl::expected<std::string, ClaudeHookError> hook_event_name(std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  // Any name is returned, supported or not; checking it against the accepted ones is left to
  // dispatch and read_hook.
  return event_name_from(*root);
}

tl::expected<ClaudePreToolUseHook, ClaudeHookError> parse_pre_tool_use_hook(
    std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  return read_hook(*root, /*post_tool=*/false);
}

tl::expected<ClaudePostToolUseHook, ClaudeHookError> parse_post_tool_use_hook(
    std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  // Accepts "PostToolUse" and "PostToolUseFailure" alike; the caller tells them apart by
  // hook_event_name in the record.
  return read_hook(*root, /*post_tool=*/true);
}

tl::expected<event::CanonicalEvent, ClaudeHookError> map_pre_tool_use_to_event(
    const ClaudePreToolUseHook& hook) {
  const std::string& tool = hook.tool_name;
  // The default serves the edit, write and notebook branches, which set only the target. A new
  // branch for another kind of action must set this too.
  event::ActionType action = event::ActionType::FileWrite;
  // Starts as a failure, so a branch that forgot to set the target would end in an error and not
  // in an event with an empty target.
  tl::expected<std::string, ClaudeHookError> target = fail<ClaudeHookError>("");
  // For example, "Bash" with the command "ls -la" becomes a ShellCommand whose target is the whole
  // text "ls -la".
  if (tool == "Bash") {
    action = event::ActionType::ShellCommand;
    target = string_field(hook.tool_input, "command");
  } else if (tool == "Read") {
    action = event::ActionType::FileRead;
    target = string_field(hook.tool_input, "file_path");
  } else if (tool == "Edit" || tool == "Write" || tool == "MultiEdit") {
    target = string_field(hook.tool_input, "file_path");
  } else if (tool == "NotebookEdit") {
    // notebook_path wins when both keys are usable. If neither is, the message of the second
    // lookup is replaced by one that names both keys.
    target = string_field(hook.tool_input, "notebook_path");
    if (!target) target = string_field(hook.tool_input, "file_path");
    if (!target) {
      target = fail<ClaudeHookError>(
          "missing required tool_input field (one of: notebook_path, file_path)");
    }
  } else if (tool.starts_with("mcp__")) {
    // An MCP call that reaches this hook is decided as the proxy and the other agents'
    // hooks decide it; denying every one of them would answer the same call differently
    // by the door it came through.
    action = event::ActionType::McpToolCall;
    // The target comes from the tool name alone; the tool input plays no part in it.
    target = hook_protocol::mcp_target(tool);
  } else {
    // The same error has two effects: a pre-tool call is answered "deny", while a post-tool report
    // without a stored event goes unrecorded.
    return fail<ClaudeHookError>("unsupported Claude Code tool `" + tool + "`");
  }
  if (!target) return tl::unexpected(std::move(target).error());
  return hook_protocol::tool_call_event(event_id_of(hook), "claude_code", "claude_code",
                                        hook.session_id, hook.cwd, hook.tool_name, action,
                                        std::move(*target));
}

tl::expected<std::string, ClaudeHookError> string_field(const strict_json::Node& tool_input,
                                                        std::string_view key) {
  auto text = hook_protocol::string_field(tool_input, key);
  if (!text) return fail<ClaudeHookError>(std::move(text).error());
  return std::move(*text);
}

ClaudeHookResponse decide_mapped_event(event::CanonicalEvent event, audit::AuditStore& audit_store,
                                       approval::NonInteractiveApproval& provider,
                                       const policy::Policy& policy,
                                       protected_paths::MarkerList markers) {
  // Built anew for each call, so the service keeps nothing from one decision to the next and can
  // take over the markers.
  decision::DecisionService service(std::move(markers), policy, audit_store, provider);
  return response_from_decision(service.decide(std::move(event)));
}

ClaudeHookResponse response_from_decision(const decision::DecisionOutcome& outcome) {
  const event::CanonicalEvent& event = outcome.event;
  // Permitted and healthy gives "{}" when nobody approved it, or "allow" with a reason after an
  // approval. A permitted action in any other health state falls through to the "deny" below, as
  // does one not permitted.
  if (hook_protocol::permits(outcome)) {
    if (event.health_state == event::HealthState::Healthy) {
      if (event.user_decision != event::UserDecision::Approved) return ClaudeHookResponse{};
      return ClaudeHookResponse{hook_protocol::allow_output(hook_protocol::answer_reason(outcome))};
    }
    // Claude Code is told "deny" when protection was degraded, although the action
    // was allowed: an unguarded run would go unnoticed otherwise.
  }
  return ClaudeHookResponse{hook_protocol::deny_output(hook_protocol::answer_reason(outcome))};
}

ClaudeHookResponse degraded_fail_open_response(std::string message) {
  // For example, the message "missing Claude Code hook_event_name" is placed between the two fixed
  // parts. Nothing is written to the audit store on this path, so the answer is the only trace
  // left here.
  return ClaudeHookResponse{hook_protocol::deny_output("degraded protection: " + message +
                                                       "; Ostrel denied this action")};
}

tl::expected<ClaudeHookResponse, ClaudeHookError> handle_post_tool_use_hook(
    std::string_view payload, audit::AuditStore& audit_store, event::Outcome outcome) {
  auto root = parse_root(payload);
  // Matches how post_tool_from_root treats a record it cannot read: the action has already run, so
  // there is no permission left to refuse.
  if (!root) return ClaudeHookResponse{};
  return post_tool_from_root(*root, audit_store, outcome);
}

bool policy_failure_mode(const config::RuntimePaths* runtime) {
  return hook_protocol::policy_failure_mode(runtime);
}

}  // namespace ostrel::claude_code
