// Writing and strictly reading one typical decided hook event.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "model/event.hpp"

namespace {

using namespace ostrel::event;

CanonicalEvent typical_event() {
  CanonicalEvent e;
  e.schema_version = 1;
  e.event_id = "claude_code:5f0c2a4e-8d1b-4c7a-9e3f-2b6d8a1c0e47:toolu_01XyZ8kQ3mN4pR7sT2vW9aBc";
  e.timestamp = "1767225600";
  e.agent_kind = "claude_code";
  e.integration = "claude_code";
  e.session_id = "5f0c2a4e-8d1b-4c7a-9e3f-2b6d8a1c0e47";
  e.workspace = "/home/dev/project";
  e.action_type = ActionType::ShellCommand;
  e.tool_name = "Bash";
  e.target = "git push --force origin main && echo \"done\"\n";
  e.policy_decision = PolicyDecision::Ask;
  e.policy_rule_ids = {"ask-git-force-push"};
  e.policy_match_details = {{"ask-git-force-push", {"tool_names", "command_contains_all"}}};
  e.decision_reason = "Force pushes rewrite shared history.";
  e.user_decision = UserDecision::Approved;
  e.outcome = Outcome::Unknown;
  e.coverage_level = CoverageLevel::Block;
  e.health_state = HealthState::Healthy;
  e.raw_payload_redacted = true;
  return e;
}

void BM_EventWrite(benchmark::State& state) {
  const CanonicalEvent event = typical_event();
  for (auto _ : state) {
    std::string text = to_json(event);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EventWrite);

void BM_EventStrictRead(benchmark::State& state) {
  const std::string text = to_json(typical_event());
  state.SetBytesProcessed(0);
  for (auto _ : state) {
    auto event = from_json(text);
    if (!event) std::abort();
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventStrictRead);

}  // namespace
