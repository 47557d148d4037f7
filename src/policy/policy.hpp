// The policy file format: `[policy]` and ordered `[[rules]]` with `when` conditions,
// read into validated records; and the three built-in packs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "model/error.hpp"
#include "model/event.hpp"

namespace ostrel::policy {

using PolicyError = ModuleError<struct PolicyErrorTag>;

enum class WorkspaceRelation { InsideWorkspace, OutsideWorkspace, OstrelProtectedPath, Unknown };

// "inside_workspace", "outside_workspace", "ostrel_protected_path", "unknown" and back;
// the parser accepts exactly these words.
std::string_view to_word(WorkspaceRelation value);
std::optional<WorkspaceRelation> parse_workspace_relation(std::string_view word);

// The conditions of one rule, fields in the order of their `when` keys. Absent single
// values and empty lists do not take part in matching.
struct RuleCondition {
  std::optional<event::ActionType> action;
  std::vector<std::string> tool_names;
  std::vector<std::string> path_globs;
  std::vector<std::string> path_not_globs;
  std::vector<std::string> target_hosts;
  std::vector<std::string> command_contains;
  std::vector<std::string> command_contains_all;
  std::vector<std::string> command_tokens;
  std::vector<std::string> risk_tags;
  std::vector<std::string> integrations;
  std::optional<WorkspaceRelation> workspace_relation;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> mcp_tools;
  std::vector<std::string> network_host_in;
  std::vector<std::string> network_host_suffix;
  std::vector<std::uint16_t> network_port_in;

  friend bool operator==(const RuleCondition&, const RuleCondition&) = default;
};

// The `when` keys in field order; match details name them with the "when." prefix.
inline constexpr std::array<std::string_view, 16> kRuleConditionKeys = {
    "action",       "tool_names",       "path_globs",           "path_not_globs",
    "target_hosts", "command_contains", "command_contains_all", "command_tokens",
    "risk_tags",    "integrations",     "workspace_relation",   "mcp_servers",
    "mcp_tools",    "network_host_in",  "network_host_suffix",  "network_port_in"};

struct PolicyRule {
  std::string id;
  std::string description;
  std::string reason;
  std::optional<std::string> recommendation;
  RuleCondition condition;  // from the rule's `when` table
  bool enabled = true;      // a disabled rule is validated but never matches
  event::PolicyDecision decision = event::PolicyDecision::Log;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

// A validated policy; strings exactly as written, rules in file order (the order
// decides which of equally specific winning rules is quoted).
struct Policy {
  std::string id;
  std::string version;
  std::optional<std::string> description;
  std::vector<PolicyRule> rules;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Reads and validates a whole policy text. All or nothing: the first fault ends the
// load. Shape faults give "failed to parse policy TOML: " and the reader's text (with
// line, column, source line and carets when the position is known); the blank-value
// and duplicate-id checks give their own messages. Pure: no files, no globals.
tl::expected<Policy, PolicyError> load_policy_toml(std::string_view text);

// The built-in packs, in this order.
enum class BuiltInPolicyPack { LocalDefault, Strict, Quiet };

inline constexpr std::array<BuiltInPolicyPack, 3> kBuiltInPolicyPacks = {
    BuiltInPolicyPack::LocalDefault, BuiltInPolicyPack::Strict, BuiltInPolicyPack::Quiet};

// The command-line word: "default", "strict", "quiet".
std::string_view pack_word(BuiltInPolicyPack pack);

// The pack named by its command-line word (exact match); nothing for any other word.
std::optional<BuiltInPolicyPack> pack_from_word(std::string_view word);

// The pack's text byte for byte, beginning with a line feed; fixed at build time.
std::string_view pack_text(BuiltInPolicyPack pack);

// The pack's text without its leading line feed: what is written as a user's policy.
std::string_view pack_file_text(BuiltInPolicyPack pack);

// The pack that a policy file holding exactly `bytes` would be (pack_file_text byte for
// byte), or nothing.
std::optional<BuiltInPolicyPack> pack_with_file_text(std::string_view bytes);

// The pack's policy, built straight from the rule table its text is rendered from: the
// same value load_policy_toml makes of pack_text, without reading any text.
Policy pack_policy(BuiltInPolicyPack pack);

}  // namespace ostrel::policy
