// Evaluation of one event against a policy: which rules match, the most severe
// decision (block > ask > allow > log), the rule quoted in the reason, and the decision
// after the integration's coverage gate. No state, never fails; any thread may call it.
// Files are only looked up (see derive_event_facts), never read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.hpp"
#include "policy/event_facts.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::policy {

struct PolicyEvaluation {
  std::string policy_id;
  std::string policy_version;
  std::vector<std::string> matched_rule_ids;  // policy file order
  std::vector<event::PolicyRuleMatchDetail> match_details;
  std::string reason;
  std::optional<std::string> coverage_limitation;  // when the coverage gate lowered it
  event::PolicyDecision policy_decision = event::PolicyDecision::Log;
  event::PolicyDecision effective_decision = event::PolicyDecision::Log;
  WorkspaceRelation workspace_relation = WorkspaceRelation::Unknown;

  friend bool operator==(const PolicyEvaluation&, const PolicyEvaluation&) = default;
};

// Tests every enabled rule of `policy` against `event`, with `markers` deciding which
// paths count as the system's own. The reason quotes the most specific rule of the
// winning decision ("Matched `{id}`: {reason}"), the first in file order among equals;
// without a match the decision is "log". A shell command is judged through its one
// reading: the files it reads and writes are also tested as file tools' reads and writes
// (a rule matched by the command itself is quoted before one matched only by such a
// file), and a command whose program cannot be known without running part of it, or
// whose reading stopped at a bound, is asked when no rule asks or blocks.
PolicyEvaluation evaluate_event_with_protected_paths(const Policy& policy,
                                                     const event::CanonicalEvent& event,
                                                     const protected_paths::MarkerList& markers);

// The same for a call whose arguments name files (an MCP tool call): each of
// `argument_paths` is also tested as a file tool's target, a write when it is a
// protected path and a read otherwise, and every rule that matches one of them counts
// as matched. A protected argument makes the relation "ostrel_protected_path".
// Each of `argument_commands` (the shell commands an MCP call hands its server) is also
// judged as that shell command would be at a shell tool; when that is the stricter
// decision it decides, with its rules and reason.
PolicyEvaluation evaluate_event_with_protected_paths(
    const Policy& policy, const event::CanonicalEvent& event,
    const protected_paths::MarkerList& markers, std::span<const std::string> argument_paths,
    std::span<const std::string> argument_commands = {});

// The same with the default markers only.
PolicyEvaluation evaluate_event(const Policy& policy, const event::CanonicalEvent& event);

// True when every condition the enabled `rule` states holds for the event and its facts.
bool rule_matches(const PolicyRule& rule, const event::CanonicalEvent& event,
                  const EventFacts& facts);

// The rule's id and the names ("when.action", "when.tool_names", …) of the conditions
// it states, in the fixed key order: for a matched rule, the conditions that held.
event::PolicyRuleMatchDetail match_detail(const PolicyRule& rule);

// The weight used to pick the quoted rule: 1 per list entry, 2 per path glob, 3 per
// `command_contains_all` entry, 4 per command token, 1 each for action and relation.
int specificity_score(const PolicyRule& rule);

// True when the tool name holds one of the categories as words, whatever its spelling
// (tool_name_has_any_words: "delete" covers repo.delete, Delete-Branch and deleteAll).
bool mcp_tool_matches_any_category(std::string_view tool,
                                   const std::vector<std::string>& categories);

}  // namespace ostrel::policy
