#include "policy/evaluation.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "model/fs.hpp"
#include "policy/command_tokens.hpp"
#include "policy/enforcement.hpp"
#include "policy/glob.hpp"
#include "policy/substring.hpp"
#include "policy/tool_words.hpp"

namespace ostrel::policy {
namespace {

using event::CanonicalEvent;
using event::PolicyDecision;

int severity(PolicyDecision decision) {
  switch (decision) {
    case PolicyDecision::Block:
      return 3;
    case PolicyDecision::Ask:
      return 2;
    case PolicyDecision::Allow:
      return 1;
    case PolicyDecision::Log:
      break;
  }
  return 0;
}

template <class List, class Value>
bool has_entry(const List& list, const Value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool equals_one_of(const std::vector<std::string>& entries, std::optional<std::string_view> value) {
  return value && has_entry(entries, *value);
}

bool host_has_suffix(std::string_view host, std::string_view suffix) {
  if (suffix.empty()) return false;
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.ends_with(suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

// Whether `path` (as written, joined with the workspace into `resolved`, or as the file
// system resolves that) is a directory holding the system's files, or one of them.
bool holds_protected_path(std::string_view path, const std::string& resolved,
                          const protected_paths::MarkerList& markers) {
  if (protected_paths::path_is_protected_or_ancestor(path, markers)) return true;
  const std::string_view joined = resolved.empty() ? path : std::string_view(resolved);
  if (joined != path && protected_paths::path_is_protected_or_ancestor(joined, markers)) {
    return true;
  }
  const auto real = fs::real_path_through_existing_ancestor(joined);
  return real && *real != joined && protected_paths::path_is_protected_or_ancestor(*real, markers);
}

// A scan per rule entry: a few dozen entries, cheaper than sorting a long command's words.
bool has_command_token(const EventFacts& facts, std::string_view token) {
  return has_entry(facts.command_tokens, token);
}

// Whether the rule's fragment conditions (every `command_contains_all` entry, and one
// `command_contains` entry when there are any) hold in `text`.
bool fragments_hold_in(std::string_view text, const RuleCondition& when) {
  for (const auto& fragment : when.command_contains_all) {
    if (!contains(text, fragment)) return false;
  }
  return when.command_contains.empty() ||
         std::any_of(when.command_contains.begin(), when.command_contains.end(),
                     [&](const std::string& fragment) { return contains(text, fragment); });
}

// A shell command's fragments are matched against the commands as the shell runs them,
// or against one of its writing redirections (which modify only their own target);
// a reading that met a bound also lets the raw text count. Other actions: the target
// with its white space runs as single spaces.
bool fragments_hold(const EventFacts& facts, std::string_view target, const RuleCondition& when) {
  if (facts.shell == nullptr) {
    return fragments_hold_in(facts.spaced_target ? std::string_view(*facts.spaced_target) : target,
                             when);
  }
  const ShellFacts& shell = *facts.shell;
  if (fragments_hold_in(shell.canonical, when)) return true;
  for (const std::string& view : shell.write_views) {
    if (fragments_hold_in(view, when)) return true;
  }
  return shell.reading.truncated && fragments_hold_in(target, when);
}

bool glob_matches_path(const std::string& glob, const EventFacts& facts) {
  if (glob_match(glob, *facts.path) || glob_match(glob, facts.resolved_path) ||
      (!facts.real_path.empty() && glob_match(glob, facts.real_path))) {
    return true;
  }
  // A path still relative once resolved has a base nobody knows (a shell command run
  // after "cd" to an unknown place, a workspace that is no absolute path): it lies
  // somewhere below "/", so "**/.env" holds for ".env". Exceptions are not widened so.
  const std::string_view resolved = facts.resolved_path;
  return !resolved.empty() && !resolved.starts_with('/') && !resolved.starts_with('~') &&
         !resolved.starts_with('$') && glob_match(glob, "/" + std::string(resolved));
}

// An exception must hold where the file really is as well: a link in an excepted
// directory ("/tmp/x" -> "~/.bashrc") does not carry its exception to the file it reaches.
bool exception_holds(const std::vector<std::string>& globs, const EventFacts& facts) {
  const auto any_matches = [&](const std::string& path) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& glob) { return glob_match(glob, path); });
  };
  return any_matches(facts.resolved_path) &&
         (facts.real_path.empty() || any_matches(facts.real_path));
}

// Cheap conditions are tested before the scans of agent-sized text; the order changes
// no result because a rule needs every stated condition. The event is judged as an
// action of type `action` on `target` (a shell command's visible file read is judged
// as a read of that file).
bool rule_matches_as(const PolicyRule& rule, const CanonicalEvent& event, event::ActionType action,
                     std::optional<std::string_view> target_text, const EventFacts& facts) {
  if (!rule.enabled) return false;
  const RuleCondition& when = rule.condition;
  const std::string_view target = target_text.value_or(std::string_view());
  if (when.action && *when.action != action) return false;
  if (when.workspace_relation && *when.workspace_relation != facts.workspace_relation) {
    return false;
  }
  if (!when.integrations.empty() && !has_entry(when.integrations, event.integration)) {
    return false;
  }
  if (!when.tool_names.empty() && !equals_one_of(when.tool_names, event.tool_name)) {
    return false;
  }
  if (!when.target_hosts.empty() && !equals_one_of(when.target_hosts, facts.target_host)) {
    return false;
  }
  if (!when.mcp_servers.empty() && !equals_one_of(when.mcp_servers, facts.mcp_server)) {
    return false;
  }
  if (!when.mcp_tools.empty() &&
      !(facts.mcp_tool && mcp_tool_matches_any_category(*facts.mcp_tool, when.mcp_tools))) {
    return false;
  }
  if (!when.network_host_in.empty() && !equals_one_of(when.network_host_in, facts.network_host)) {
    return false;
  }
  if (!when.network_host_suffix.empty()) {
    if (!facts.network_host) return false;
    const bool any = std::any_of(
        when.network_host_suffix.begin(), when.network_host_suffix.end(),
        [&](const std::string& suffix) { return host_has_suffix(*facts.network_host, suffix); });
    if (!any) return false;
  }
  if (!when.network_port_in.empty() &&
      !(facts.network_port && has_entry(when.network_port_in, *facts.network_port))) {
    return false;
  }
  if (!when.risk_tags.empty()) {
    if (event.risk_tags.empty()) return false;
    for (const auto& tag : when.risk_tags) {
      if (!has_entry(event.risk_tags, tag)) return false;
    }
  }
  if (!when.command_tokens.empty()) {
    if (facts.command_tokens.empty()) return false;
    for (const auto& token : when.command_tokens) {
      if (!has_command_token(facts, token)) return false;
    }
  }
  // A glob matches the path as written, as resolved ("~/.aws//credentials", ".env" in
  // the workspace) or where its links lead; an exception holds only for the resolved
  // path, which a respelling such as "/tmp/../etc/x" cannot move into an excepted
  // directory, and for where its links lead.
  if (!when.path_globs.empty()) {
    if (!facts.path) return false;
    const bool any =
        std::any_of(when.path_globs.begin(), when.path_globs.end(),
                    [&](const std::string& glob) { return glob_matches_path(glob, facts); });
    if (!any) return false;
  }
  if (!when.path_not_globs.empty() && facts.path && exception_holds(when.path_not_globs, facts)) {
    return false;
  }
  if (!when.command_contains_all.empty() || !when.command_contains.empty()) {
    if (!target_text || !fragments_hold(facts, target, when)) return false;
  }
  return true;
}

PolicyEvaluation evaluate_paths(const Policy& policy, const CanonicalEvent& event,
                                const protected_paths::MarkerList& markers,
                                std::span<const std::string> argument_paths);

constexpr std::size_t kMaxReachedFiles = 256;  // entries listed per read, at most

bool has_glob_byte(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

// The files a read of a directory or of a glob reaches, so that each is judged as a read
// of its own: the entries one level into an existing directory outside the workspace
// ("~/.ssh" reads its keys; the workspace's own directories are searched all day), or
// those matching an absolute glob component by component ("~/.s?h/id_*", "*.env"); a
// "**" component stands for one level. Bounded; nothing for a plain file.
std::vector<std::string> files_a_read_reaches(const std::string& path, bool outside_workspace) {
  std::vector<std::string> reached;
  if (!path.starts_with('/')) return reached;
  if (!has_glob_byte(path)) {
    if (!outside_workspace) return reached;
    for (std::string& name : fs::directory_entry_names(path, kMaxReachedFiles)) {
      reached.push_back(path + (path.ends_with('/') ? "" : "/") + name);
    }
    return reached;
  }
  std::vector<std::string> current{""};
  std::size_t listed = 0;
  for_each_path_component(path, [&](std::string_view piece) {
    std::vector<std::string> next;
    for (const std::string& base : current) {
      if (!has_glob_byte(piece)) {
        next.push_back(base + "/" + std::string(piece));
        continue;
      }
      const std::string pattern = piece == "**" ? "*" : std::string(piece);
      const std::string directory = base.empty() ? "/" : base;
      for (const std::string& name : fs::directory_entry_names(directory, kMaxReachedFiles)) {
        if (listed >= kMaxReachedFiles) break;
        ++listed;
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) next.push_back(base + "/" + name);
      }
    }
    current = std::move(next);
  });
  for (std::string& file : current) {
    if (!file.empty() && file != path) reached.push_back(std::move(file));
  }
  return reached;
}

}  // namespace

bool rule_matches(const PolicyRule& rule, const CanonicalEvent& event, const EventFacts& facts) {
  return rule_matches_as(
      rule, event, event.action_type,
      event.target ? std::optional<std::string_view>(*event.target) : std::nullopt, facts);
}

bool mcp_tool_matches_any_category(std::string_view tool,
                                   const std::vector<std::string>& categories) {
  return tool_name_has_any_words(tool, categories);
}

event::PolicyRuleMatchDetail match_detail(const PolicyRule& rule) {
  const RuleCondition& when = rule.condition;
  const bool stated[kRuleConditionKeys.size()] = {
      when.action.has_value(),
      !when.tool_names.empty(),
      !when.path_globs.empty(),
      !when.path_not_globs.empty(),
      !when.target_hosts.empty(),
      !when.command_contains.empty(),
      !when.command_contains_all.empty(),
      !when.command_tokens.empty(),
      !when.risk_tags.empty(),
      !when.integrations.empty(),
      when.workspace_relation.has_value(),
      !when.mcp_servers.empty(),
      !when.mcp_tools.empty(),
      !when.network_host_in.empty(),
      !when.network_host_suffix.empty(),
      !when.network_port_in.empty(),
  };
  event::PolicyRuleMatchDetail detail;
  detail.rule_id = rule.id;
  for (std::size_t i = 0; i < kRuleConditionKeys.size(); ++i) {
    if (stated[i]) detail.matched_fields.push_back("when." + std::string(kRuleConditionKeys[i]));
  }
  return detail;
}

int specificity_score(const PolicyRule& rule) {
  const RuleCondition& when = rule.condition;
  auto count = [](const auto& list) { return static_cast<int>(list.size()); };
  return count(when.tool_names) + count(when.target_hosts) + count(when.command_contains) +
         count(when.risk_tags) + count(when.integrations) + count(when.mcp_servers) +
         count(when.mcp_tools) + count(when.network_host_in) + count(when.network_host_suffix) +
         count(when.network_port_in) + 2 * (count(when.path_globs) + count(when.path_not_globs)) +
         3 * count(when.command_contains_all) + 4 * count(when.command_tokens) +
         (when.action ? 1 : 0) + (when.workspace_relation ? 1 : 0);
}

PolicyEvaluation evaluate_event_with_protected_paths(const Policy& policy,
                                                     const CanonicalEvent& event,
                                                     const protected_paths::MarkerList& markers) {
  return evaluate_event_with_protected_paths(policy, event, markers, {});
}

PolicyEvaluation evaluate_event_with_protected_paths(
    const Policy& policy, const CanonicalEvent& event, const protected_paths::MarkerList& markers,
    std::span<const std::string> argument_paths, std::span<const std::string> argument_commands) {
  PolicyEvaluation result = evaluate_paths(policy, event, markers, argument_paths);
  if (argument_commands.empty()) return result;
  CanonicalEvent as_shell = event;
  as_shell.action_type = event::ActionType::ShellCommand;
  for (const std::string& command : argument_commands) {
    as_shell.target = command;
    PolicyEvaluation shell = evaluate_paths(policy, as_shell, markers, {});
    if (severity(shell.policy_decision) <= severity(result.policy_decision)) continue;
    for (std::size_t i = 0; i < shell.matched_rule_ids.size(); ++i) {
      if (has_entry(result.matched_rule_ids, shell.matched_rule_ids[i])) continue;
      result.matched_rule_ids.push_back(shell.matched_rule_ids[i]);
      result.match_details.push_back(std::move(shell.match_details[i]));
    }
    result.reason = std::move(shell.reason);
    result.coverage_limitation = std::move(shell.coverage_limitation);
    result.policy_decision = shell.policy_decision;
    result.effective_decision = shell.effective_decision;
    if (shell.workspace_relation == WorkspaceRelation::OstrelProtectedPath) {
      result.workspace_relation = shell.workspace_relation;
    }
  }
  return result;
}

namespace {

PolicyEvaluation evaluate_paths(const Policy& policy, const CanonicalEvent& event,
                                const protected_paths::MarkerList& markers,
                                std::span<const std::string> argument_paths) {
  EventFacts facts = derive_event_facts(event, markers);
  PolicyEvaluation result;
  result.policy_id = policy.id;
  result.policy_version = policy.version;

  // The files a shell command reads and writes are judged as file tools' reads and
  // writes would be.
  const std::vector<std::string> none;
  const ShellFacts* shell = facts.shell.get();
  bool touches_protected = false;
  std::vector<EventFacts> reads;
  for (const auto& path : shell != nullptr ? shell->reads : none) {
    reads.push_back(derive_read_facts(path, event, markers));
    touches_protected = touches_protected ||
                        reads.back().workspace_relation == WorkspaceRelation::OstrelProtectedPath;
  }
  // A file tool's read of a directory or a glob reads what it reaches (held here, as the
  // facts view into it).
  std::vector<std::string> reached;
  if (event.action_type == event::ActionType::FileRead && facts.path) {
    reached = files_a_read_reaches(facts.real_path.empty() ? facts.resolved_path : facts.real_path,
                                   facts.workspace_relation == WorkspaceRelation::OutsideWorkspace);
  }
  for (const auto& path : reached) reads.push_back(derive_read_facts(path, event, markers));
  std::vector<EventFacts> writes;
  for (const auto& path : shell != nullptr ? shell->writes : none) {
    writes.push_back(derive_read_facts(path, event, markers));
    touches_protected = touches_protected ||
                        writes.back().workspace_relation == WorkspaceRelation::OstrelProtectedPath;
  }
  for (const auto& path : shell != nullptr ? shell->protected_writes : none) {
    writes.push_back(derive_read_facts(path, event, markers));
    writes.back().workspace_relation = WorkspaceRelation::OstrelProtectedPath;
    touches_protected = true;
  }
  // A shell command that touches one of the system's files relates to them however it
  // is spelled: "rm x/policy.toml" as "/bin/rm x/policy.toml" (whose text alone reads as
  // a protected path), so a rule that asks for the relation sees both alike.
  if (touches_protected) facts.workspace_relation = WorkspaceRelation::OstrelProtectedPath;
  result.workspace_relation = facts.workspace_relation;
  const auto touched_as = [&](const PolicyRule& rule, event::ActionType action,
                              const std::vector<EventFacts>& files) {
    return rule.condition.action == action &&
           std::any_of(files.begin(), files.end(), [&](const EventFacts& file) {
             return rule_matches_as(rule, event, action, *file.path, file);
           });
  };
  std::vector<bool> hit(policy.rules.size(), false);
  std::vector<bool> direct(policy.rules.size(), false);  // matched the event itself
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    const PolicyRule& rule = policy.rules[i];
    direct[i] = rule_matches(rule, event, facts);
    hit[i] = direct[i] || touched_as(rule, event::ActionType::FileRead, reads) ||
             touched_as(rule, event::ActionType::FileWrite, writes);
  }
  // Each path is also the target of a file tool: a write when it is one of the system's
  // own files (which the packs block), a read otherwise (secret files are asked about).
  // A tool that moves, removes or locks away what it is given changes everything below a
  // directory: such a directory holding the system's files counts as one of them.
  if (!argument_paths.empty()) {
    const bool moves = facts.mcp_tool && tool_name_changes_entries(*facts.mcp_tool);
    static const std::vector<std::string> kListingWords = {"list", "ls", "tree", "stat", "info",
                                                           "exists"};
    const bool lists_only =
        facts.mcp_tool && tool_name_has_any_words(*facts.mcp_tool, kListingWords);
    CanonicalEvent as_file = event;
    for (const std::string& path : argument_paths) {
      as_file.target = path;
      as_file.action_type = event::ActionType::FileRead;
      EventFacts path_facts = derive_event_facts(as_file, markers);
      if (moves && path_facts.workspace_relation != WorkspaceRelation::OstrelProtectedPath &&
          holds_protected_path(path, path_facts.resolved_path, markers)) {
        path_facts.workspace_relation = WorkspaceRelation::OstrelProtectedPath;
      }
      if (path_facts.workspace_relation == WorkspaceRelation::OstrelProtectedPath) {
        as_file.action_type = event::ActionType::FileWrite;
        result.workspace_relation = WorkspaceRelation::OstrelProtectedPath;
      }
      for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        hit[i] = hit[i] || rule_matches(policy.rules[i], as_file, path_facts);
      }
      // A directory or a glob given to a tool that reads what it names reads the files it
      // reaches, as the file tools' reads do; a tool that only lists names does not.
      if (as_file.action_type != event::ActionType::FileRead || lists_only) continue;
      std::string where =
          path_facts.real_path.empty() ? path_facts.resolved_path : path_facts.real_path;
      if (where == "~" || where.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') continue;
        where.replace(0, 1, home);
      }
      CanonicalEvent as_reached = as_file;
      const std::string_view workspace = event.workspace;
      const bool inside = !workspace.empty() &&
                          (where == workspace || (where.starts_with(workspace) &&
                                                  where.size() > workspace.size() &&
                                                  where[workspace.size()] == '/'));
      const bool outside =
          path_facts.workspace_relation == WorkspaceRelation::OutsideWorkspace || !inside;
      for (std::string& file : files_a_read_reaches(where, outside)) {
        as_reached.target = std::move(file);
        const EventFacts reached_facts = derive_event_facts(as_reached, markers);
        for (std::size_t i = 0; i < policy.rules.size(); ++i) {
          hit[i] = hit[i] || rule_matches(policy.rules[i], as_reached, reached_facts);
        }
      }
    }
  }
  std::vector<const PolicyRule*> matched;
  std::vector<const PolicyRule*> matched_directly;
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    if (hit[i]) matched.push_back(&policy.rules[i]);
    if (direct[i]) matched_directly.push_back(&policy.rules[i]);
  }
  for (const PolicyRule* rule : matched) {
    result.matched_rule_ids.push_back(rule->id);
    result.match_details.push_back(match_detail(*rule));
    if (severity(rule->decision) > severity(result.policy_decision)) {
      result.policy_decision = rule->decision;
    }
  }

  // A command whose program cannot be known without running part of it is not routine,
  // nor one whose reading stopped at a bound (nested deeper, or naming more files, than
  // it is read): the part left unread may be anything. Whatever no rule asks or blocks
  // is asked.
  const bool unknowable = shell != nullptr &&
                          (shell->reading.unknowable || shell->reading.truncated) &&
                          result.policy_decision == PolicyDecision::Log;
  if (unknowable) result.policy_decision = PolicyDecision::Ask;

  // The quoted rule: most specific among those deciding the winning decision; a later
  // rule replaces it only with a strictly greater score, so ties go to file order.
  // A rule that matched the action itself is quoted before one that matched only a
  // file the shell command touches, whose reason speaks of that file.
  const PolicyRule* primary = nullptr;
  for (const auto* candidates : {&matched_directly, &matched}) {
    int best_score = 0;
    for (const PolicyRule* rule : *candidates) {
      if (rule->decision != result.policy_decision) continue;
      const int score = specificity_score(*rule);
      if (score > best_score) {
        best_score = score;
        primary = rule;
      }
    }
    if (primary != nullptr) break;
  }

  const auto gate = apply_coverage_gate(result.policy_decision, event.coverage_level);
  result.effective_decision = gate.decision;
  if (gate.limitation) result.coverage_limitation = std::string(*gate.limitation);

  if (primary != nullptr) {
    result.reason = "Matched `" + primary->id + "`: " + primary->reason;
    if (result.coverage_limitation) {
      result.reason += " Coverage limitation: " + *result.coverage_limitation;
    }
  } else if (unknowable) {
    result.reason =
        shell->reading.unknowable
            ? "The program this command runs cannot be known without running part of it."
            : "This command is nested deeper or names more than Ostrel reads; the part not "
              "read cannot be judged.";
    if (result.coverage_limitation) {
      result.reason += " Coverage limitation: " + *result.coverage_limitation;
    }
  } else {
    result.reason = "No policy rule matched; default log decision applies.";
  }
  return result;
}

}  // namespace

PolicyEvaluation evaluate_event(const Policy& policy, const CanonicalEvent& event) {
  return evaluate_event_with_protected_paths(policy, event,
                                             protected_paths::default_protected_path_markers());
}

}  // namespace ostrel::policy
