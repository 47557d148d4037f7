/*
 * Turns one Qwen Code hook payload into one answer. Dispatch parses the payload into a node tree
 * and branches on the event name: a pre-tool call is mapped to an event and put to the decision
 * core, while a post-tool report updates the outcome of a stored event. Both sides build the event
 * id from the session and tool-use ids, which is how a report finds the record of the earlier
 * decision. Errors before a decision become allowing, degraded answers; a store failure on the
 * post-tool side goes back to the caller as an error. The public parse functions use the same
 * readers but return their errors.
 */
#include "integrations/qwen.hpp"

#include <optional>
#include <utility>

#include "model/text.hpp"
#include "policy/secret_directories.hpp"

namespace ostrel::qwen {

namespace {

using strict_json::Node;

// A missing tool-use id is accepted before the tool runs, because the mapping can build an event
// id from the time instead. Afterwards the id is the only link to the stored record, so kPostShape
// does not make it optional.
constexpr hook_protocol::ToolHookShape kPreShape{"struct QwenPreToolUseHook",
                                                 /*reads_transcript_path=*/false,
                                                 /*tool_use_id_optional=*/true};
constexpr hook_protocol::ToolHookShape kPostShape{"struct QwenPostToolUseHook",
                                                  /*reads_transcript_path=*/false,
                                                  /*tool_use_id_optional=*/false};

tl::expected<Node, QwenHookError> parse_root(std::string_view payload) {
  auto root = hook_protocol::parse_payload(payload);
  if (!root) return fail<QwenHookError>("malformed Qwen hook input: " + root.error().message);
  // Moving out of `*root` hands the node tree to the result; returning the plain lvalue would copy
  // the whole tree.
  return std::move(*root);
}

// The answer comes in two layers: an error becomes "malformed", an empty optional becomes
// "missing". Only after both checks may `**name` be read.
tl::expected<std::string, QwenHookError> event_name_from(const Node& root) {
  auto name = hook_protocol::event_name_of(root);
  if (!name) return fail<QwenHookError>("malformed Qwen hook input: " + name.error().message);
  if (!*name) return fail<QwenHookError>("missing Qwen hook_event_name");
  return std::move(**name);
}

// The flag picks both the payload shape and the event names accepted. The name is checked here
// even though dispatch has already branched on it, because the public parse functions and
// handle_post_tool_use_hook arrive without that branch: a "PreToolUse" payload given to
// parse_qwen_post_tool_use_hook fails here as unsupported.
tl::expected<hook_protocol::ToolHookPayload, QwenHookError> read_payload(const Node& root,
                                                                         bool post_tool) {
  auto payload = hook_protocol::read_tool_hook_payload(root, post_tool ? kPostShape : kPreShape);
  if (!payload) return fail<QwenHookError>("malformed Qwen hook input: " + payload.error().message);
  const std::string& name = payload->hook_event_name;
  const bool accepted =
      post_tool ? (name == "PostToolUse" || name == "PostToolUseFailure") : name == "PreToolUse";
  if (!accepted) return fail<QwenHookError>("unsupported Qwen hook event `" + name + "`");
  return std::move(*payload);
}

tl::expected<QwenPreToolUseHook, QwenHookError> read_pre_hook(const Node& root) {
  auto payload = read_payload(root, /*post_tool=*/false);
  if (!payload) return tl::unexpected(std::move(payload).error());
  // Filled by position, so the order must follow the struct's fields; swapping two of the strings
  // would still compile.
  return QwenPreToolUseHook{std::move(payload->session_id),      std::move(payload->cwd),
                            std::move(payload->hook_event_name), std::move(payload->tool_name),
                            std::move(payload->tool_use_id),     std::move(payload->tool_input)};
}

tl::expected<QwenPostToolUseHook, QwenHookError> read_post_hook(const Node& root) {
  auto payload = read_payload(root, /*post_tool=*/true);
  if (!payload) return tl::unexpected(std::move(payload).error());
  // The dereference relies on kPostShape requiring the id. An id that is present but blank is
  // refused as well, since it could not single out one stored event.
  if (text::is_blank(*payload->tool_use_id)) {
    return fail<QwenHookError>("missing required Qwen tool_use_id for post-action hook");
  }
  return QwenPostToolUseHook{std::move(payload->session_id),      std::move(payload->cwd),
                             std::move(payload->hook_event_name), std::move(payload->tool_name),
                             std::move(*payload->tool_use_id),    std::move(payload->tool_input)};
}

tl::expected<QwenHookResponse, QwenHookError> post_tool_from_root(const Node& root,
                                                                  audit::AuditStore& audit_store,
                                                                  event::Outcome outcome) {
  auto hook = read_post_hook(root);
  // The action is already over, so a report that cannot be read gets a plain continue and the
  // store is left as it is.
  if (!hook) return QwenHookResponse{};
  // These must be the same parts, in the same order, as the pre-tool mapping uses: session "s1"
  // with tool-use id "t7" gives "qwen:s1:t7" on both sides.
  const std::string event_id =
      hook_protocol::event_id_from_parts("qwen", {hook->session_id, hook->tool_use_id});
  auto updated = audit_store.update_outcome_if_present(event_id, outcome);
  if (!updated) return fail<QwenHookError>(updated.error().message);
  // An action that ran with no stored decision is recorded as such (see Claude Code's).
  if (!*updated) {
    // Recasting the report as a pre-tool hook lets the usual mapping work out the action and
    // target from the report's own input. The tool-use id is known to be non-blank here, so the
    // mapped event gets the same id as `event_id`, not a timestamped one.
    QwenPreToolUseHook pre{hook->session_id, hook->cwd,         hook->hook_event_name,
                           hook->tool_name,  hook->tool_use_id, hook->tool_input};
    // A tool the mapping does not support yields no event; the report is then answered with
    // continue and nothing is stored.
    if (auto event = map_qwen_pre_tool_use_to_event(pre)) {
      auto recorded = hook_protocol::record_unjudged_action(audit_store, std::move(*event), outcome);
      if (!recorded) return fail<QwenHookError>(recorded.error().message);
    }
  }
  return QwenHookResponse{};
}

// The event-name dispatch shared by the entry points; `decide` turns a mapped event
// into the decision service's outcome. Nothing is recorded on a degraded answer. Without
// a store (null) a post-tool payload has nothing to update and gets {"continue":true}.
template <class Decide>
tl::expected<QwenHookResponse, QwenHookError> dispatch(std::string_view payload,
                                                       audit::AuditStore* audit_store,
                                                       Decide&& decide) {
  auto root = parse_root(payload);
  if (!root) return degraded_fail_open_response(std::move(root.error().message));
  auto name = event_name_from(*root);
  if (!name) return degraded_fail_open_response(std::move(name.error().message));
  if (*name == "PostToolUse" || *name == "PostToolUseFailure") {
    if (audit_store == nullptr) return QwenHookResponse{};
    const auto outcome = *name == "PostToolUse" ? event::Outcome::Executed : event::Outcome::Failed;
    return post_tool_from_root(*root, *audit_store, outcome);
  }
  if (*name != "PreToolUse")
    return degraded_fail_open_response("unsupported Qwen hook event `" + *name + "`");
  auto hook = read_pre_hook(*root);
  if (!hook) return degraded_fail_open_response(std::move(hook.error().message));
  // Mapping comes before `decide`, so a call that cannot be mapped never reaches the core: for a
  // tool named "foo" the answer is an allow whose reason contains "unsupported Qwen tool `foo`".
  auto event = map_qwen_pre_tool_use_to_event(*hook);
  if (!event) return degraded_fail_open_response(std::move(event.error().message));
  return response_from_decision(decide(*hook, std::move(*event)));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr cuts the count down to the text's length, so a text shorter than the prefix simply
  // compares unequal: "mcp" against "mcp__" is false.
  return text.substr(0, prefix.size()) == prefix;
}

// Keep these names in step with the branches of read_tool_paths. A name added only here would get
// an empty list from it, and the event mapping takes the first element of that list without a
// check.
bool is_read_tool(std::string_view tool) {
  return tool == "grep_search" || tool == "glob" || tool == "read_many_files" ||
         tool == "list_directory";
}

// The text under `key` when it is non-blank text.
std::optional<std::string> optional_text(const Node& tool_input, std::string_view key) {
  // An absent key, a value of another type and a blank text all count as none, so a glob call
  // whose "path" is a number is treated like one without a path.
  const Node* value = tool_input.find(key);
  if (value == nullptr || value->kind != strict_json::Kind::String || text::is_blank(value->text)) {
    return std::nullopt;
  }
  return value->text;
}

// Appends the non-blank texts of the array under `key`.
void append_texts(const Node& tool_input, std::string_view key, std::vector<std::string>& out) {
  const Node* value = tool_input.find(key);
  if (value == nullptr || value->kind != strict_json::Kind::Array) return;
  // Items that are not text, or are blank, are skipped without an error. What `out` already holds
  // stays in front, so read_many_files can gather two arrays in turn.
  for (const Node& item : value->items) {
    if (item.kind == strict_json::Kind::String && !text::is_blank(item.text)) {
      out.push_back(item.text);
    }
  }
}

// A file filter as a path under `directory`; an absolute or home-relative filter stands alone.
std::string under(std::string_view directory, std::string_view filter) {
  if (filter.starts_with('/') || filter.starts_with('~') || directory.empty()) {
    return std::string(filter);
  }
  std::string joined(directory);
  if (!joined.ends_with('/')) joined += '/';
  return joined.append(filter);
}

}  // namespace

std::string to_json(const QwenHookResponse& response) {
  // The object is left open after "continue" so that the optional part can follow a comma; a
  // default response comes out as {"continue":true}.
  std::string out = response.should_continue ? "{\"continue\":true" : "{\"continue\":false";
  if (response.hook_specific_output) {
    out += ',';
    hook_protocol::append_hook_specific_output(out, *response.hook_specific_output);
  }
  out += '}';
  return out;
}

tl::expected<QwenHookResponse, QwenHookError> handle_qwen_hook(std::string_view payload,
                                                               const decision::GuardCore& core) {
  // The lambda runs before dispatch returns, so it can hold `core` by reference. It is called only
  // for a pre-tool payload that has been mapped.
  return dispatch(payload, core.store(),
                  [&](const QwenPreToolUseHook& hook, event::CanonicalEvent event) {
                    // One call may read several files: it is decided by its riskiest one,
                    // which needs rules (the policy-failure path has none).
                    if (core.policy() != nullptr && is_read_tool(hook.tool_name)) {
                      auto paths = read_tool_paths(hook);
                      // With a single path the mapped target is already that path, so only two or
                      // more need comparing.
                      if (paths && paths->size() > 1) {
                        event.target = hook_protocol::most_restrictive_target(
                            event, std::move(*paths), *core.policy(), core.markers());
                      }
                    }
                    // The pointer borrows the tool input from `hook`, a local of dispatch that
                    // lives until the decision is back.
                    return core.decide(std::move(event), &hook.tool_input);
                  });
}

tl::expected<QwenHookResponse, QwenHookError> handle_qwen_hook_with_runtime(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const policy::Policy& policy, const config::RuntimePaths* runtime) {
  return handle_qwen_hook(payload,
                          hook_protocol::hook_core(audit_store, &policy, provider, runtime));
}

tl::expected<QwenHookResponse, QwenHookError> handle_qwen_hook_on_policy_load_failure(
    std::string_view payload, audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
    const config::RuntimePaths* runtime) {
  // The null policy stands for the failed load; handle_qwen_hook tests for it before comparing
  // paths.
  return handle_qwen_hook(payload,
                          hook_protocol::hook_core(audit_store, nullptr, provider, runtime));
}

tl::expected<std::string, QwenHookError> hook_event_name(std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  return event_name_from(*root);
}

tl::expected<QwenPreToolUseHook, QwenHookError> parse_qwen_pre_tool_use_hook(
    std::string_view payload) {
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  return read_pre_hook(*root);
}

tl::expected<QwenPostToolUseHook, QwenHookError> parse_qwen_post_tool_use_hook(
    std::string_view payload) {
  // Errors are returned here, unlike in handle_post_tool_use_hook, which answers an unreadable
  // report with continue.
  auto root = parse_root(payload);
  if (!root) return tl::unexpected(std::move(root).error());
  return read_post_hook(*root);
}

tl::expected<event::CanonicalEvent, QwenHookError> map_qwen_pre_tool_use_to_event(
    const QwenPreToolUseHook& hook) {
  const std::string& tool = hook.tool_name;
  // The write branch sets only its target and relies on this starting value; every other supported
  // branch assigns its own action.
  event::ActionType action = event::ActionType::FileWrite;
  // Starting as an error means that a new branch which forgets to set a target stops at the check
  // below, rather than producing an event with an empty target.
  tl::expected<std::string, QwenHookError> target = fail<QwenHookError>("");
  // The agent sends its tools' internal names; the documented names are kept too.
  if (tool == "Bash" || tool == "run_shell_command") {
    action = event::ActionType::ShellCommand;
    target = string_field(hook.tool_input, "command");
  } else if (tool == "ReadFile" || tool == "read_file") {
    action = event::ActionType::FileRead;
    target = string_field(hook.tool_input, "file_path");
  } else if (tool == "WriteFile" || tool == "write_file" || tool == "edit") {
    target = string_field(hook.tool_input, "file_path");
  } else if (is_read_tool(tool)) {
    // Searches and listings read files as read_file does; the first path stands for the
    // call until the policy picks the riskiest.
    action = event::ActionType::FileRead;
    auto paths = read_tool_paths(hook);
    if (!paths) return tl::unexpected(std::move(paths).error());
    // Taking the front needs a non-empty list: for each tool is_read_tool accepts, read_tool_paths
    // returns at least one path or an error.
    target = std::move(paths->front());
  } else if (starts_with(tool, "mcp__")) {
    action = event::ActionType::McpToolCall;
    target = hook_protocol::mcp_target(tool);
  } else {
    return fail<QwenHookError>("unsupported Qwen tool `" + tool + "`");
  }
  if (!target) return tl::unexpected(std::move(target).error());

  // A blank id counts as none: "qwen:{session}:" for every such call would make each
  // record overwrite the previous one.
  std::string event_id =
      hook.tool_use_id && !text::is_blank(*hook.tool_use_id)
          ? hook_protocol::event_id_from_parts("qwen", {hook.session_id, *hook.tool_use_id})
          : hook_protocol::event_id_from_parts(
                "qwen", {hook.session_id, tool, hook_protocol::unix_nanoseconds_text()});
  return hook_protocol::tool_call_event(std::move(event_id), "qwen_code", "qwen", hook.session_id,
                                        hook.cwd, tool, action, std::move(*target));
}

tl::expected<std::vector<std::string>, QwenHookError> read_tool_paths(
    const QwenPreToolUseHook& hook) {
  const std::string& tool = hook.tool_name;
  const Node& input = hook.tool_input;
  std::vector<std::string> paths;
  if (tool == "list_directory") {
    auto path = string_field(input, "path");
    if (!path) return tl::unexpected(std::move(path).error());
    paths.push_back(std::move(*path));
  } else if (tool == "glob" || tool == "grep_search") {
    // Without a path both search the workspace.
    paths.push_back(optional_text(input, "path").value_or(hook.cwd));
    if (tool == "grep_search") {
      for (const std::string_view key : {"glob", "include"}) {
        if (auto filter = optional_text(input, key)) paths.push_back(under(paths.front(), *filter));
      }
    }
  } else if (tool == "read_many_files") {
    append_texts(input, "paths", paths);
    // Tested before "include" is added, so include patterns alone do not make up for an empty
    // "paths".
    if (paths.empty()) return fail<QwenHookError>("missing required tool_input.paths");
    append_texts(input, "include", paths);
  }
  // A search or a read of a secret directory, or of a pattern inside one, reads the
  // secret files it holds; a listing shows only their names.
  if (tool == "grep_search" || tool == "read_many_files") {
    // The count is taken before the loop because the loop appends to the same vector; otherwise
    // the files it adds would be looked up in their turn. Indexing also stays valid when push_back
    // reallocates, which an iterator would not.
    const std::size_t named = paths.size();
    for (std::size_t i = 0; i < named; ++i) {
      const bool glob = paths[i].find_first_of("*?[{") != std::string::npos;
      // Found files go to the end, so the front is still the first path the call named, which the
      // event mapping uses as its provisional target.
      if (auto file = policy::secret_file_reached(paths[i], glob)) paths.push_back(std::move(*file));
    }
  }
  return paths;
}

tl::expected<std::string, QwenHookError> string_field(const strict_json::Node& tool_input,
                                                      std::string_view key) {
  auto text = hook_protocol::string_field(tool_input, key);
  if (!text) return fail<QwenHookError>(std::move(text).error());
  return std::move(*text);
}

QwenHookResponse response_from_decision(const decision::DecisionOutcome& outcome) {
  // One flag sets both "continue" and the allow or deny output, so the two cannot disagree.
  const bool permitted = hook_protocol::permits(outcome);
  std::string reason = hook_protocol::answer_reason(outcome);
  return QwenHookResponse{permitted, permitted ? hook_protocol::allow_output(std::move(reason))
                                               : hook_protocol::deny_output(std::move(reason))};
}

QwenHookResponse degraded_fail_open_response(std::string message) {
  return QwenHookResponse{
      true, hook_protocol::allow_output("degraded protection: " + message +
                                        "; personal mode fails open and this action was not "
                                        "protected")};
}

// The outcome is the caller's and is not compared with the payload's event name; either post-tool
// name is accepted with either outcome. Dispatch, by contrast, derives the outcome from the name.
tl::expected<QwenHookResponse, QwenHookError> handle_post_tool_use_hook(
    std::string_view payload, audit::AuditStore& audit_store, event::Outcome outcome) {
  auto root = hook_protocol::parse_payload(payload);
  if (!root) return QwenHookResponse{};
  return post_tool_from_root(*root, audit_store, outcome);
}

bool policy_failure_mode(const config::RuntimePaths* runtime) {
  return hook_protocol::policy_failure_mode(runtime);
}

}  // namespace ostrel::qwen
