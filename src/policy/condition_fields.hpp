// The list-valued conditions of a rule, by key: one table for the policy reader and for
// the built-in packs, which build their rules without reading text.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.hpp"

namespace ostrel::policy {

// In the fixed order of the blank-entry check.
struct ListField {
  std::string_view key;
  std::vector<std::string> RuleCondition::*member;
};
constexpr std::array<ListField, 13> kListFields = {{
    {"tool_names", &RuleCondition::tool_names},
    {"path_globs", &RuleCondition::path_globs},
    {"path_not_globs", &RuleCondition::path_not_globs},
    {"target_hosts", &RuleCondition::target_hosts},
    {"command_contains", &RuleCondition::command_contains},
    {"command_contains_all", &RuleCondition::command_contains_all},
    {"command_tokens", &RuleCondition::command_tokens},
    {"risk_tags", &RuleCondition::risk_tags},
    {"integrations", &RuleCondition::integrations},
    {"mcp_servers", &RuleCondition::mcp_servers},
    {"mcp_tools", &RuleCondition::mcp_tools},
    {"network_host_in", &RuleCondition::network_host_in},
    {"network_host_suffix", &RuleCondition::network_host_suffix},
}};

}  // namespace ostrel::policy
