#include "policy/evaluation.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::policy {
namespace {

using event::ActionType;
using event::CanonicalEvent;
using event::CoverageLevel;
using event::PolicyDecision;
using Ids = std::vector<std::string>;

PolicyRule make_rule(std::string id, PolicyDecision decision, RuleCondition when) {
  PolicyRule rule;
  rule.id = id;
  rule.description = "description of " + id;
  rule.reason = "reason of " + id + ".";
  rule.decision = decision;
  rule.condition = std::move(when);
  return rule;
}

Policy make_policy(std::vector<PolicyRule> rules) {
  return Policy{"test-policy", "1.2.3", std::nullopt, std::move(rules)};
}

RuleCondition action_is(ActionType action) {
  RuleCondition when;
  when.action = action;
  return when;
}

CanonicalEvent make_event(ActionType action, std::optional<std::string> target,
                          CoverageLevel coverage = CoverageLevel::Block) {
  CanonicalEvent event;
  event.action_type = action;
  event.target = std::move(target);
  event.workspace = "/home/u/proj";
  event.integration = "claude_code";
  event.coverage_level = coverage;
  return event;
}

TEST(Evaluation, NoMatchLogsByDefault) {
  for (const auto& policy :
       {make_policy({}),
        make_policy({make_rule("r", PolicyDecision::Block, action_is(ActionType::FileRead))})}) {
    const auto result = evaluate_event(policy, make_event(ActionType::ShellCommand, "ls"));
    EXPECT_EQ(result.policy_id, "test-policy");
    EXPECT_EQ(result.policy_version, "1.2.3");
    EXPECT_EQ(result.policy_decision, PolicyDecision::Log);
    EXPECT_EQ(result.effective_decision, PolicyDecision::Log);
    EXPECT_TRUE(result.matched_rule_ids.empty());
    EXPECT_TRUE(result.match_details.empty());
    EXPECT_EQ(result.reason, "No policy rule matched; default log decision applies.");
    EXPECT_FALSE(result.coverage_limitation);
  }
}

TEST(Evaluation, SeverityOrderAndQuotedRule) {
  RuleCondition shell = action_is(ActionType::ShellCommand);
  RuleCondition shell_ls = shell;
  shell_ls.command_contains = {"ls", "dir"};  // score 3
  RuleCondition shell_ls_all = shell_ls;
  shell_ls_all.command_contains_all = {"l"};  // score 6
  const struct {
    const char* name;
    std::vector<PolicyRule> rules;
    PolicyDecision decision;
    std::string quoted;
    Ids matched;
  } cases[] = {
      {"allow outranks log",
       {make_rule("log", PolicyDecision::Log, shell_ls_all),
        make_rule("allow", PolicyDecision::Allow, shell)},
       PolicyDecision::Allow,
       "allow",
       {"log", "allow"}},
      {"block outranks a more specific ask",
       {make_rule("ask", PolicyDecision::Ask, shell_ls_all),
        make_rule("block", PolicyDecision::Block, shell)},
       PolicyDecision::Block,
       "block",
       {"ask", "block"}},
      {"higher score quoted",
       {make_rule("b3", PolicyDecision::Block, shell_ls),
        make_rule("b6", PolicyDecision::Block, shell_ls_all)},
       PolicyDecision::Block,
       "b6",
       {"b3", "b6"}},
      {"equal scores: first in file order",
       {make_rule("first", PolicyDecision::Block, shell_ls),
        make_rule("second", PolicyDecision::Block, shell_ls)},
       PolicyDecision::Block,
       "first",
       {"first", "second"}},
      {"lower score later is not quoted",
       {make_rule("b6", PolicyDecision::Ask, shell_ls_all),
        make_rule("b3", PolicyDecision::Ask, shell_ls)},
       PolicyDecision::Ask,
       "b6",
       {"b6", "b3"}},
  };
  for (const auto& c : cases) {
    const auto result =
        evaluate_event(make_policy(c.rules), make_event(ActionType::ShellCommand, "ls -la"));
    EXPECT_EQ(result.policy_decision, c.decision) << c.name;
    EXPECT_EQ(result.matched_rule_ids, c.matched) << c.name;
    ASSERT_EQ(result.match_details.size(), c.matched.size()) << c.name;
    for (std::size_t i = 0; i < c.matched.size(); ++i) {
      EXPECT_EQ(result.match_details[i].rule_id, c.matched[i]) << c.name;
    }
    EXPECT_EQ(result.reason, "Matched `" + c.quoted + "`: reason of " + c.quoted + ".") << c.name;
  }
}

TEST(Evaluation, DisabledRuleIsInvisible) {
  auto disabled = make_rule("off", PolicyDecision::Block, action_is(ActionType::ShellCommand));
  disabled.enabled = false;
  const auto result = evaluate_event(
      make_policy(
          {disabled, make_rule("on", PolicyDecision::Log, action_is(ActionType::ShellCommand))}),
      make_event(ActionType::ShellCommand, "ls"));
  EXPECT_EQ(result.matched_rule_ids, Ids{"on"});
  EXPECT_EQ(result.policy_decision, PolicyDecision::Log);
}

TEST(Evaluation, CoverageGateShapesDecisionAndReason) {
  const auto policy = make_policy(
      {make_rule("block-shell", PolicyDecision::Block, action_is(ActionType::ShellCommand))});
  const struct {
    CoverageLevel level;
    PolicyDecision effective;
    std::optional<std::string> limitation;
  } cases[] = {
      {CoverageLevel::Ask, PolicyDecision::Ask,
       "coverage level ask does not expose unilateral block; policy recommends denial"},
      {CoverageLevel::Observe, PolicyDecision::Log,
       "observe-only coverage cannot enforce ask/block before execution"},
      {CoverageLevel::Sandbox, PolicyDecision::Block, std::nullopt},
      {CoverageLevel::ManagedEnforce, PolicyDecision::Block, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = evaluate_event(policy, make_event(ActionType::ShellCommand, "ls", c.level));
    EXPECT_EQ(result.policy_decision, PolicyDecision::Block);
    EXPECT_EQ(result.effective_decision, c.effective) << to_word(c.level);
    EXPECT_EQ(result.coverage_limitation, c.limitation) << to_word(c.level);
    std::string reason = "Matched `block-shell`: reason of block-shell.";
    if (c.limitation) reason += " Coverage limitation: " + *c.limitation;
    EXPECT_EQ(result.reason, reason);
  }
}

TEST(Evaluation, MatchDetailNamesStatedConditionsInKeyOrder) {
  RuleCondition when;
  when.network_port_in = {443};
  when.command_tokens = {"rm"};
  when.workspace_relation = WorkspaceRelation::OutsideWorkspace;
  when.path_not_globs = {"/tmp/**"};
  when.action = ActionType::FileWrite;
  const auto detail = match_detail(make_rule("r", PolicyDecision::Ask, when));
  EXPECT_EQ(detail.rule_id, "r");
  EXPECT_EQ(detail.matched_fields, (Ids{"when.action", "when.path_not_globs", "when.command_tokens",
                                        "when.workspace_relation", "when.network_port_in"}));
}

TEST(Evaluation, SpecificityScore) {
  RuleCondition when;
  when.action = ActionType::ShellCommand;                        // 1
  when.workspace_relation = WorkspaceRelation::InsideWorkspace;  // 1
  when.tool_names = {"Bash", "Shell"};                           // 2
  when.path_globs = {"/a/*"};                                    // 2
  when.path_not_globs = {"/b/*", "/c/*"};                        // 4
  when.command_contains_all = {"x"};                             // 3
  when.command_tokens = {"rm", "-rf"};                           // 8
  when.network_port_in = {1, 2, 3};                              // 3
  when.mcp_tools = {"write"};                                    // 1
  EXPECT_EQ(specificity_score(make_rule("r", PolicyDecision::Ask, when)), 25);
}

// One condition at a time: does the rule match the event?
TEST(Evaluation, ConditionSemantics) {
  using Setup = std::function<void(RuleCondition&, CanonicalEvent&)>;
  const struct {
    const char* name;
    Setup setup;
    bool matches;
  } cases[] = {
      {"tool name equal",
       [](auto& w, auto& e) {
         w.tool_names = {"Bash"};
         e.tool_name = "Bash";
       },
       true},
      {"tool name case",
       [](auto& w, auto& e) {
         w.tool_names = {"bash"};
         e.tool_name = "Bash";
       },
       false},
      {"tool name missing", [](auto& w, auto&) { w.tool_names = {"Bash"}; }, false},
      {"path glob",
       [](auto& w, auto& e) {
         e.action_type = ActionType::FileRead;
         e.target = "/a/.env";
         w.path_globs = {"**/.env"};
       },
       true},
      {"path glob on empty path of a target-less write",
       [](auto& w, auto& e) {
         e.action_type = ActionType::FileWrite;
         e.target.reset();
         w.path_globs = {"*"};
       },
       true},
      {"path glob without path fact", [](auto& w, auto&) { w.path_globs = {"*"}; }, false},
      {"path_not_globs without path fact holds",
       [](auto& w, auto& e) {
         e.action_type = ActionType::NetworkRequest;
         e.target = "https://example.org/x";
         w.action = ActionType::NetworkRequest;
         w.path_not_globs = {"*"};
       },
       true},
      {"path_not_globs excluded",
       [](auto& w, auto& e) {
         e.action_type = ActionType::FileWrite;
         e.target = "/tmp/x";
         w.path_not_globs = {"/tmp/**"};
       },
       false},
      {"target host",
       [](auto& w, auto& e) {
         e.target = "https://example.org/x";
         w.target_hosts = {"example.org"};
       },
       true},
      {"target host missing", [](auto& w, auto&) { w.target_hosts = {"example.org"}; }, false},
      {"command_contains on a file write's path",
       [](auto& w, auto& e) {
         e.action_type = ActionType::FileWrite;
         e.target = "/etc/hosts";
         w.command_contains = {"etc/ho"};
       },
       true},
      {"command_contains any",
       [](auto& w, auto&) {
         w.command_contains = {"zzz", "git st"};
       },
       true},
      {"command_contains without target",
       [](auto& w, auto& e) {
         e.target.reset();
         w.command_contains = {""};
       },
       false},
      {"command_contains_all",
       [](auto& w, auto&) {
         w.command_contains_all = {"git", "status"};
       },
       true},
      {"command_contains_all partial",
       [](auto& w, auto&) {
         w.command_contains_all = {"git", "push"};
       },
       false},
      {"command tokens all present",
       [](auto& w, auto&) {
         w.command_tokens = {"status", "git"};
       },
       true},
      {"command tokens one missing",
       [](auto& w, auto&) {
         w.command_tokens = {"git", "push"};
       },
       false},
      {"command tokens on a non-shell event",
       [](auto& w, auto& e) {
         e.action_type = ActionType::FileRead;
         w.command_tokens = {"git"};
       },
       false},
      {"risk tags all",
       [](auto& w, auto& e) {
         e.risk_tags = {"a", "b"};
         w.risk_tags = {"b", "a"};
       },
       true},
      {"risk tags partial",
       [](auto& w, auto& e) {
         e.risk_tags = {"a"};
         w.risk_tags = {"a", "b"};
       },
       false},
      {"risk tags none", [](auto& w, auto&) { w.risk_tags = {"a"}; }, false},
      {"integration",
       [](auto& w, auto&) {
         w.integrations = {"codex", "claude_code"};
       },
       true},
      {"integration other", [](auto& w, auto&) { w.integrations = {"codex"}; }, false},
      {"workspace relation",
       [](auto& w, auto& e) {
         e.action_type = ActionType::FileRead;
         e.target = "src/a.cpp";
         w.workspace_relation = WorkspaceRelation::InsideWorkspace;
       },
       true},
      {"workspace relation unknown for shell",
       [](auto& w, auto&) { w.workspace_relation = WorkspaceRelation::InsideWorkspace; }, false},
      {"mcp server",
       [](auto& w, auto& e) {
         e.action_type = ActionType::McpToolCall;
         e.tool_name = "mcp__gh__Delete-Branch";
         w.mcp_servers = {"gh"};
       },
       true},
      {"mcp tool category",
       [](auto& w, auto& e) {
         e.action_type = ActionType::McpToolCall;
         e.tool_name = "mcp__gh__Delete-Branch";
         w.mcp_tools = {"delete"};
       },
       true},
      {"mcp tool missing",
       [](auto& w, auto& e) {
         e.action_type = ActionType::McpToolCall;
         e.tool_name = "mcp__gh";
         w.mcp_tools = {"gh"};
       },
       false},
      {"network host in",
       [](auto& w, auto& e) {
         e.target = "curl https://api.example.org:8443/";
         w.network_host_in = {"api.example.org"};
       },
       true},
      {"network port in",
       [](auto& w, auto& e) {
         e.target = "curl https://api.example.org:8443/";
         w.network_port_in = {80, 8443};
       },
       true},
      {"network port missing",
       [](auto& w, auto& e) {
         e.target = "curl https://api.example.org/";
         w.network_port_in = {443};
       },
       false},
  };
  for (const auto& c : cases) {
    RuleCondition when;
    CanonicalEvent event = make_event(ActionType::ShellCommand, "git status");
    c.setup(when, event);
    const auto rule = make_rule("r", PolicyDecision::Ask, when);
    const auto facts = derive_event_facts(event, protected_paths::default_protected_path_markers());
    EXPECT_EQ(rule_matches(rule, event, facts), c.matches) << c.name;
  }
}

TEST(Evaluation, NetworkHostSuffix) {
  const struct {
    const char* suffix;
    const char* host;
    bool matches;
  } cases[] = {
      {"example.org", "example.org", true},       {"example.org", "api.example.org", true},
      {"example.org", "badexample.org", false},   {"example.org", "example.org.evil.net", false},
      {".example.org", "api.example.org", false},  // taken as written
      {".example.org", "a..example.org", true},   {".example.org", "https://.example.org/", true},
  };
  for (const auto& c : cases) {
    RuleCondition when;
    when.network_host_suffix = {"", c.suffix};  // an empty entry never matches
    const auto event = make_event(ActionType::NetworkRequest, std::string(c.host));
    const auto facts = derive_event_facts(event, protected_paths::default_protected_path_markers());
    EXPECT_EQ(rule_matches(make_rule("r", PolicyDecision::Ask, when), event, facts), c.matches)
        << c.suffix << " vs " << c.host;
  }
}

TEST(Evaluation, McpToolCategories) {
  const struct {
    const char* tool;
    std::vector<std::string> categories;
    bool matches;
  } cases[] = {
      {"delete_file", {"delete"}, true},
      {"Delete-Branch", {"delete"}, true},
      {"repo.delete", {"DELETE"}, true},
      {"CREATE", {"create"}, true},
      {"create_issue", {"create_issue"}, true},
      {"list_issues", {"create", "write"}, false},
      {"__write__", {"write"}, true},
      {"rewrite", {"write"}, false},
      // Spelling does not hide a word: camelCase, capitals, digits, other separators,
      // look-alike and accented letters, invisible characters.
      {"deleteAll", {"delete"}, true},
      {"deleteRepo", {"delete"}, true},
      {"HTTPDelete", {"delete"}, true},
      {"s3Delete", {"delete"}, true},
      {"DELETE:repo", {"delete"}, true},
      {"rm rf", {"rm"}, true},
      {"d\xD0\xB5lete_repo", {"delete"}, true},       // Cyrillic e
      {"\xD0\x95XEC_shell", {"exec"}, true},           // Cyrillic E
      {"\xEF\xBD\x84rop_table", {"drop"}, true},      // full-width d
      {"d\xC3\xA9lete", {"delete"}, true},             // e acute
      {"del\xE2\x80\x8B" "ete", {"delete"}, true},  // zero-width space
      {"dele\xCC\x81te", {"delete"}, true},            // combining acute
      {"createIssue", {"create_issue"}, true},
      {"create_new_issue", {"create_issue"}, false},
      {"confirm", {"rm"}, false},
      {"runtime_info", {"run"}, false},
      {"dropdown_options", {"drop"}, false},
      {"credit", {"edit"}, false},
      {"\xFF\xFE" "delete", {"delete"}, true},  // invalid UTF-8 separates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_tool_matches_any_category(c.tool, c.categories), c.matches) << c.tool;
  }
}

TEST(Evaluation, ProtectedPathMarkersDecideRelation) {
  const auto policy = make_policy({});
  const auto event = make_event(ActionType::FileWrite, "/opt/ostrel-data/state.db");
  EXPECT_EQ(evaluate_event(policy, event).workspace_relation, WorkspaceRelation::OutsideWorkspace);
  const auto result = evaluate_event_with_protected_paths(
      policy, event, protected_paths::MarkerList{"/opt/ostrel-data"});
  EXPECT_EQ(result.workspace_relation, WorkspaceRelation::OstrelProtectedPath);
}

// A shell command relates to the system's files by what its reading touches, not by
// whether its text starts like a path: a rule on the relation sees every spelling.
TEST(Evaluation, ShellCommandsRelateToProtectedFilesByWhatTheyTouch) {
  RuleCondition when = action_is(ActionType::ShellCommand);
  when.workspace_relation = WorkspaceRelation::OstrelProtectedPath;
  const auto policy = make_policy({make_rule("guard", PolicyDecision::Block, when)});
  const struct {
    const char* command;
    bool matches;
  } cases[] = {
      {"/bin/rm ~/.config/ostrel/policy.toml", true},
      {"rm ~/.config/ostrel/policy.toml", true},
      {"sudo rm -rf ~/.local", true},
      {"echo '[x' >> ~/.config/ostrel/policy.toml", true},
      {"cat ~/.config/ostrel/policy.toml", true},
      {"rm -rf build", false},
      {"echo ~/.config/ostrel/policy.toml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = evaluate_event(policy, make_event(ActionType::ShellCommand, c.command));
    EXPECT_EQ(result.policy_decision, c.matches ? PolicyDecision::Block : PolicyDecision::Log);
    EXPECT_EQ(result.workspace_relation == WorkspaceRelation::OstrelProtectedPath, c.matches);
  }
}

}  // namespace
}  // namespace ostrel::policy
