// Fills an audit database with hook-like rows for the whole-process benchmarks
// (bench/hook-latency, bench/review-latency):
// `ostrel_audit_seed <database> <rows> [<first timestamp>]`. Row n is stamped n seconds
// after the first timestamp (default 1767225600, 2026-01-01). The rows are written in one
// transaction, so seeding 100 000 of them costs one disk sync, not 100 000.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "decision/audit.hpp"
#include "model/decimal.hpp"

namespace {

using namespace ostrel;

int die(const std::string& message) {
  std::fprintf(stderr, "ostrel_audit_seed: %s\n", message.c_str());
  return 1;
}

// Mostly logged shell commands of a few sessions, with some asks, blocks and file
// writes, as an agent's day produces them.
audit::AuditRecord hook_row(std::uint64_t n, std::uint64_t first_timestamp) {
  audit::AuditRecord r;
  auto& e = r.event;
  e.event_id =
      "claude_code:seed-session-" + std::to_string(n % 200) + ":toolu_seed_" + std::to_string(n);
  e.timestamp = std::to_string(first_timestamp + n);
  e.agent_kind = "claude_code";
  e.integration = "claude_code";
  e.session_id = "seed-session-" + std::to_string(n % 200);
  e.workspace = "/home/dev/project";
  e.tool_name = n % 4 == 0 ? "Write" : "Bash";
  e.action_type = n % 4 == 0 ? event::ActionType::FileWrite : event::ActionType::ShellCommand;
  e.target = n % 4 == 0 ? "/home/dev/project/src/file_" + std::to_string(n % 997) + ".cpp"
                        : "git status --short && ls -la src/" + std::to_string(n % 97);
  e.policy_decision = n % 50 == 0   ? event::PolicyDecision::Block
                      : n % 10 == 0 ? event::PolicyDecision::Ask
                                    : event::PolicyDecision::Log;
  if (n % 50 == 0) {
    e.policy_rule_ids = {"block-broad-destructive-shell"};
    e.decision_reason = "Matched `block-broad-destructive-shell`: destructive command.";
  } else if (n % 10 == 0) {
    e.policy_rule_ids = {"ask-outside-workspace-write"};
    e.decision_reason = "Matched `ask-outside-workspace-write`: write outside the workspace.";
  } else {
    e.decision_reason = "No policy rule matched; default log decision applies.";
  }
  e.outcome = n % 50 == 0 ? event::Outcome::Blocked : event::Outcome::Executed;
  e.coverage_level = event::CoverageLevel::Block;
  e.health_state = event::HealthState::Healthy;
  r.policy_id = "local-default";
  r.policy_version = "2026.06.26";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    return die("usage: ostrel_audit_seed <database> <rows> [<first timestamp>]");
  }
  const std::filesystem::path database = argv[1];
  const auto rows = text::parse_unsigned_decimal(argv[2]);
  if (!rows) return die(std::string("not a row count: ") + argv[2]);
  const auto first_timestamp =
      argc == 4 ? text::parse_unsigned_decimal(argv[3]) : std::optional<std::uint64_t>(1767225600);
  if (!first_timestamp) return die(std::string("not a timestamp: ") + argv[3]);

  auto store = audit::AuditStore::open(database);
  if (!store) return die(store.error().message);
  auto written = store->in_one_transaction([&]() -> tl::expected<void, audit::AuditError> {
    for (std::uint64_t n = 0; n < *rows; ++n) {
      if (auto inserted = store->insert_event(hook_row(n, *first_timestamp)); !inserted) {
        return inserted;
      }
    }
    return {};
  });
  if (!written) return die(written.error().message);
  return 0;
}
