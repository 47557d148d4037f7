// The canonical event record: one agent action or session event, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "model/error.hpp"

namespace ostrel::event {

using EventError = ModuleError<struct EventErrorTag>;

enum class ActionType {
  ShellCommand,
  FileRead,
  FileWrite,
  McpToolCall,
  NetworkRequest,
  ConfigChange,
  Session,
  Health,
};

enum class PolicyDecision { Allow, Log, Ask, Block };

enum class UserDecision { Approved, Denied, NoResponse };

enum class Outcome { Executed, Blocked, Failed, Unknown };

enum class CoverageLevel { Observe, Ask, Block, Sandbox, ManagedEnforce };

enum class HealthState { Healthy, Degraded, Failed };

struct PolicyRuleMatchDetail {
  std::string rule_id;
  std::vector<std::string> matched_fields;

  friend bool operator==(const PolicyRuleMatchDetail&, const PolicyRuleMatchDetail&) = default;
};

// Fields in the order of their JSON keys. Builders set every field themselves.
struct CanonicalEvent {
  std::uint32_t schema_version = 1;
  std::string event_id;
  std::string timestamp;
  std::string agent_kind;
  std::string integration;
  std::string session_id;
  std::string workspace;
  ActionType action_type = ActionType::ShellCommand;
  std::optional<std::string> tool_name;
  std::optional<std::string> target;
  std::optional<std::string> arguments_summary;
  std::vector<std::string> risk_tags;
  std::optional<PolicyDecision> policy_decision;
  std::vector<std::string> policy_rule_ids;
  std::vector<PolicyRuleMatchDetail> policy_match_details;
  std::optional<std::string> decision_reason;
  std::optional<UserDecision> user_decision;
  std::optional<Outcome> outcome;
  CoverageLevel coverage_level = CoverageLevel::Observe;
  HealthState health_state = HealthState::Healthy;
  bool raw_payload_redacted = true;

  friend bool operator==(const CanonicalEvent&, const CanonicalEvent&) = default;
};

// Each enumeration's word ("shell.command", "allow", …) and back. The parsers accept
// exactly the word, case-sensitive, and give nothing for anything else.
std::string_view to_word(ActionType value);
std::string_view to_word(PolicyDecision value);
std::string_view to_word(UserDecision value);
std::string_view to_word(Outcome value);
std::string_view to_word(CoverageLevel value);
std::string_view to_word(HealthState value);

std::optional<ActionType> parse_action_type(std::string_view word);
std::optional<PolicyDecision> parse_policy_decision(std::string_view word);
std::optional<UserDecision> parse_user_decision(std::string_view word);
std::optional<Outcome> parse_outcome(std::string_view word);
std::optional<CoverageLevel> parse_coverage_level(std::string_view word);
std::optional<HealthState> parse_health_state(std::string_view word);

// The compact JSON object: all 21 keys in field order, null for absent values.
std::string to_json(const CanonicalEvent& event);

// Reads exactly one JSON object under the strict rules (unknown, duplicate and missing
// keys, exact types); the message ends with " at line L column C".
tl::expected<CanonicalEvent, EventError> from_json(std::string_view text);

namespace detail {
// The two readers behind from_json, apart so that tests can hold them to one answer.
// from_written_json takes only the exact text to_json writes and is nullopt for anything
// else; from_any_json is the general strict reader.
std::optional<CanonicalEvent> from_written_json(std::string_view text);
tl::expected<CanonicalEvent, EventError> from_any_json(std::string_view text);
}  // namespace detail

// Whole Unix seconds now as decimal text; "0" when the clock reads before 1970.
std::string current_timestamp();

}  // namespace ostrel::event
