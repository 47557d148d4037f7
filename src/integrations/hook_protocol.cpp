/*
 * Carries a tool call from the agent's JSON to a canonical event, and the decision on it back to
 * the JSON answer. parse_payload yields the tree, event_name_of gives the name to dispatch on, and
 * read_tool_hook_payload fills the typed record, from which string_field and mcp_target help to
 * find the target for tool_call_event. hook_core builds the guard core for the decision; permits
 * and answer_reason then reduce its outcome to what allow_output or deny_output holds and
 * append_hook_specific_output writes. No state is kept between calls: the store, policy and
 * runtime paths belong to the caller.
 */
#include "integrations/hook_protocol.hpp"

#include <time.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "model/clock.hpp"
#include "model/text.hpp"
#include "policy/evaluation.hpp"

namespace ostrel::hook_protocol {

namespace {

// A key's index here is both its bit in the optional mask and the index read_record hands back.
// The two lists number keys differently (`tool_use_id` is 5 here and 4 in kFields), so a bit from
// one list must not be used with the other.
constexpr std::array<std::string_view, 7> kFieldsWithTranscript = {
    "session_id", "transcript_path", "cwd",       "hook_event_name",
    "tool_name",  "tool_use_id",     "tool_input"};
// For shapes on this list `transcript_path` is an unknown key, so it is skipped whatever its type.
constexpr std::array<std::string_view, 6> kFields = {"session_id", "cwd",         "hook_event_name",
                                                     "tool_name",  "tool_use_id", "tool_input"};

// Bit of `name` in `fields`; the name is always listed.
std::uint64_t bit_of(std::span<const std::string_view> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return strict_json::field_bit(i);
  }
  // Zero adds nothing to the mask, so a name missing from the list would quietly stay a required
  // field.
  return 0;
}

}  // namespace

tl::expected<strict_json::Node, strict_json::JsonError> parse_payload(std::string_view text) {
  // An agent passes on whatever bytes the model put in a tool call; refusing them would
  // hand the call to the malformed-input answer, which lets it run. The event is decided
  // on the text with U+FFFD in their place, and that is what gets stored.
  if (!text::is_valid_utf8(text)) {
    // Error positions count in the replaced text, which can be longer than the bytes received.
    return strict_json::parse(text::to_utf8_lossy(text), {.max_depth = 128});
  }
  return strict_json::parse(text, {.max_depth = 128});
}

tl::expected<std::optional<std::string>, strict_json::JsonError> event_name_of(
    const strict_json::Node& root) {
  if (root.kind != strict_json::Kind::Object) return std::optional<std::string>();
  // The record reader refuses a repeated key; so must this first look, or a payload
  // naming the event twice would be dispatched on one name and read under the other.
  const strict_json::Member* found = nullptr;
  // The whole object is scanned, not just up to the first match, because a second occurrence must
  // be seen.
  for (const strict_json::Member& member : root.members) {
    if (member.key != "hook_event_name") continue;
    if (found != nullptr) {
      return fail<strict_json::JsonError>(
          strict_json::with_position("duplicate field `hook_event_name`", member.key_end));
    }
    found = &member;
  }
  // Tested after the loop, so a repeated key is reported even when its first value is not text.
  if (found == nullptr || found->value.kind != strict_json::Kind::String) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(found->value.text);
}

tl::expected<ToolHookPayload, strict_json::JsonError> read_tool_hook_payload(
    const strict_json::Node& root, const ToolHookShape& shape) {
  // Both arrays have static storage, so the span stays valid for the record shape and the callback
  // below.
  const std::span<const std::string_view> fields =
      shape.reads_transcript_path ? std::span<const std::string_view>(kFieldsWithTranscript)
                                  : std::span<const std::string_view>(kFields);
  std::uint64_t optional = 0;
  if (shape.reads_transcript_path) optional |= bit_of(fields, "transcript_path");
  if (shape.tool_use_id_optional) optional |= bit_of(fields, "tool_use_id");
  const strict_json::RecordShape record{shape.record_name, fields, optional,
                                        /*reject_unknown=*/false};

  ToolHookPayload payload;
  auto read = strict_json::read_record(
      root, record, [&](std::size_t index, const strict_json::Node& value) -> strict_json::Status {
        const std::string_view key = fields[index];
        if (key == "session_id")
          return strict_json::assign(payload.session_id, strict_json::read_string(value));
        if (key == "transcript_path") {
          return strict_json::assign(payload.transcript_path,
                                     strict_json::read_optional_string(value));
        }
        if (key == "cwd") return strict_json::assign(payload.cwd, strict_json::read_string(value));
        if (key == "hook_event_name") {
          return strict_json::assign(payload.hook_event_name, strict_json::read_string(value));
        }
        if (key == "tool_name")
          return strict_json::assign(payload.tool_name, strict_json::read_string(value));
        // Two settings must agree here: the optional bit lets the key be missing, and
        // read_optional_string lets its value be null. A required id therefore goes through
        // read_string.
        if (key == "tool_use_id") {
          if (shape.tool_use_id_optional) {
            return strict_json::assign(payload.tool_use_id,
                                       strict_json::read_optional_string(value));
          }
          return strict_json::assign(payload.tool_use_id, strict_json::read_string(value));
        }
        // `tool_input` is what remains, stored without a type check. A key added to the lists
        // above needs its own branch before this line, or its value would overwrite the tool
        // input.
        payload.tool_input = value;
        return {};
      });
  if (!read) return tl::unexpected(std::move(read).error());
  return payload;
}

tl::expected<std::string, std::string> string_field(const strict_json::Node& tool_input,
                                                    std::string_view key) {
  const strict_json::Node* value = tool_input.find(key);
  // Text of nothing but white space counts as missing, while other text keeps its surrounding
  // spaces.
  if (value == nullptr || value->kind != strict_json::Kind::String || text::is_blank(value->text)) {
    return tl::unexpected("missing required tool_input." + std::string(key));
  }
  return value->text;
}

std::string mcp_target(std::string_view tool_name) {
  const std::string_view rest = tool_name.substr(5);
  const std::size_t split = rest.find("__");
  if (split != std::string_view::npos && split > 0 && split + 2 < rest.size()) {
    return "mcp://" + std::string(rest.substr(0, split)) + "/" +
           std::string(rest.substr(split + 2));
  }
  return "mcp://" + std::string(rest) + "/";
}

// The decision fields stay unset for the guard core to fill. The views are copied into the event,
// so it may outlive the payload they came from.
event::CanonicalEvent tool_call_event(std::string event_id, std::string_view agent_kind,
                                      std::string_view integration, std::string_view session_id,
                                      std::string_view workspace, std::string_view tool_name,
                                      event::ActionType action_type, std::string target) {
  event::CanonicalEvent event;
  event.schema_version = 1;
  event.event_id = std::move(event_id);
  event.timestamp = event::current_timestamp();
  event.agent_kind = std::string(agent_kind);
  event.integration = std::string(integration);
  event.session_id = std::string(session_id);
  event.workspace = std::string(workspace);
  event.action_type = action_type;
  event.tool_name = std::string(tool_name);
  event.target = std::move(target);
  event.coverage_level = event::CoverageLevel::Block;
  event.health_state = event::HealthState::Healthy;
  event.raw_payload_redacted = true;
  return event;
}

// The event is taken by value, so the caller's copy keeps its fields. Both decisions are cleared
// first, so that nothing a mapper set can pass for a judgement on this action.
tl::expected<void, audit::AuditError> record_unjudged_action(audit::AuditStore& audit_store,
                                                             event::CanonicalEvent event,
                                                             event::Outcome outcome) {
  event.policy_decision.reset();
  event.user_decision.reset();
  event.decision_reason = std::string(audit::kUnjudgedActionReason);
  event.outcome = outcome;
  event.health_state = event::HealthState::Degraded;
  audit::AuditRecord record;
  record.event = std::move(event);
  return audit_store.insert_event(record);
}

std::string event_id_from_parts(std::string_view prefix,
                                std::initializer_list<std::string_view> parts) {
  // The prefix is copied without escaping; a ":" in it would look like a separator.
  std::string id(prefix);
  for (const std::string_view part : parts) {
    id += ':';
    for (const char c : part) {
      // "%" must be escaped as well, or a part holding the literal text "%3A" would give the same
      // id as a part holding ":".
      if (c == '%') {
        id += "%25";
      } else if (c == ':') {
        id += "%3A";
      } else {
        id += c;
      }
    }
  }
  return id;
}

std::string unix_nanoseconds_text() {
  const clock::UnixTime now = clock::unix_now();
  // Whole seconds times 10^9 outgrow 64 bits in the year 2554; 128 bits never do.
  __extension__ using Wide = unsigned __int128;
  // The cast comes before the product, so the multiplication itself is done in 128 bits. One
  // second and 5 nanoseconds give 1000000005.
  Wide value = static_cast<Wide>(now.seconds) * 1'000'000'000u + now.nanoseconds;
  std::string digits;
  // Digits come out lowest first and are put in front; the body runs once even for zero, which
  // gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

protected_paths::MarkerList markers_for(const config::RuntimePaths* runtime) {
  return runtime != nullptr ? protected_paths::protected_path_markers_from_runtime(*runtime)
                            : protected_paths::default_protected_path_markers();
}

bool policy_failure_mode(const config::RuntimePaths* runtime) {
  return runtime != nullptr && config::is_protected_install(*runtime);
}

PreToolUseOutput allow_output(std::string reason) {
  return PreToolUseOutput{"PreToolUse", "allow", std::move(reason)};
}

PreToolUseOutput deny_output(std::string reason) {
  return PreToolUseOutput{"PreToolUse", "deny", std::move(reason)};
}

// No comma is written before or after the member, so the caller joins it to any other keys.
void append_hook_specific_output(std::string& out, const PreToolUseOutput& output) {
  out += "\"hookSpecificOutput\":{\"hookEventName\":";
  strict_json::append_string(out, output.hook_event_name);
  out += ",\"permissionDecision\":";
  strict_json::append_string(out, output.permission_decision);
  out += ",\"permissionDecisionReason\":";
  strict_json::append_string(out, output.permission_decision_reason);
  out += '}';
}

decision::GuardCore hook_core(audit::AuditStore& audit_store, const policy::Policy* policy,
                              approval::ApprovalProvider& provider,
                              const config::RuntimePaths* runtime) {
  return decision::GuardCore(decision::kHookDoor, &audit_store, std::nullopt, policy,
                             markers_for(runtime), policy_failure_mode(runtime), provider);
}

// Both tests are needed: an outcome marked allowed is still refused when its effective decision is
// a block.
bool permits(const decision::DecisionOutcome& outcome) {
  return outcome.allowed && outcome.effective_decision != event::PolicyDecision::Block;
}

std::string answer_reason(const decision::DecisionOutcome& outcome) {
  if (outcome.event.decision_reason) return *outcome.event.decision_reason;
  if (outcome.warning) return *outcome.warning;
  return "Ostrel allowed this action.";
}

std::string most_restrictive_target(const event::CanonicalEvent& event,
                                    std::vector<std::string> candidates,
                                    const policy::Policy& policy,
                                    const protected_paths::MarkerList& markers) {
  // Rank in the escalation order: "log" counts above "allow" here, unlike rule severity.
  const auto rank_of = [](event::PolicyDecision decision) {
    switch (decision) {
      case event::PolicyDecision::Allow:
        return 0;
      case event::PolicyDecision::Log:
        return 1;
      case event::PolicyDecision::Ask:
        return 2;
      case event::PolicyDecision::Block:
        return 3;
    }
    // A value outside the enumerators ranks as a block, the strictest reading.
    return 3;
  };
  std::size_t chosen = 0;
  // Below every rank, so the first candidate is taken whatever its decision.
  int chosen_rank = -1;
  // One copy serves all rounds, and just its target changes, so the candidates are compared under
  // equal conditions.
  event::CanonicalEvent candidate = event;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidate.target = candidates[i];
    const int rank = rank_of(
        policy::evaluate_event_with_protected_paths(policy, candidate, markers).effective_decision);
    // ">=" lets the later path win a tie: ranks 2, 3, 1, 3 choose index 3.
    if (rank >= chosen_rank) {
      chosen_rank = rank;
      chosen = i;
    }
  }
  return std::move(candidates[chosen]);
}

}  // namespace ostrel::hook_protocol
