// What recording one decided MCP tool call costs the audit store alone, as the proxy does
// it: the event inserted on one connection, then its outcome set on a second, each its
// own commit. bench/mcp-proxy prints it beside the proxy's added time, on the same file
// system, since on a disk these commits' syncs set a floor under a decided call.
// Usage: ostrel_store_floor <database> <rounds>; prints each round's milliseconds, a line
// each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decision/audit.hpp"

namespace {

using namespace ostrel;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "ostrel_store_floor: %s\n", message.c_str());
  std::exit(1);
}

audit::AuditStore open_or_die(const char* path) {
  auto store = audit::AuditStore::open(path);
  if (!store) die(store.error().message);
  return std::move(*store);
}

audit::AuditRecord tool_call(int n) {
  audit::AuditRecord r;
  auto& e = r.event;
  e.schema_version = 1;
  e.event_id = "mcp_proxy:floor-session:echo:" + std::to_string(n);
  e.timestamp = event::current_timestamp();
  e.agent_kind = "mcp_client";
  e.integration = "mcp_proxy";
  e.session_id = "floor-session";
  e.workspace = "/home/dev/project";
  e.action_type = event::ActionType::McpToolCall;
  e.tool_name = "echo";
  e.target = "mcp://everything/echo";
  e.arguments_summary = "message: hello " + std::to_string(n);
  e.risk_tags = {"mcp-pin:0123456789ab", "args:transport"};
  e.policy_decision = event::PolicyDecision::Allow;
  e.outcome = event::Outcome::Unknown;
  e.coverage_level = event::CoverageLevel::Block;
  e.health_state = event::HealthState::Healthy;
  e.raw_payload_redacted = true;
  r.policy_id = "bench";
  r.policy_version = "1";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: ostrel_store_floor <database> <rounds>");
  const int rounds = std::atoi(argv[2]);
  if (rounds < 1) die("rounds must be a positive number");
  auto gate = open_or_die(argv[1]);
  auto relay = open_or_die(argv[1]);
  for (int n = 0; n < rounds; ++n) {
    const audit::AuditRecord record = tool_call(n);
    const auto start = std::chrono::steady_clock::now();
    if (auto inserted = gate.insert_event(record); !inserted) die(inserted.error().message);
    auto updated = relay.update_outcome_if_present(record.event.event_id, event::Outcome::Executed);
    if (!updated || !*updated) die("the outcome was not updated");
    std::printf("%.4f\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  return 0;
}
