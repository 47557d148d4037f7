// Settings commands write the user's own configuration files, outside the workspace:
// judged through the whole evaluation with the default pack and a fixed home.
#include <string>

#include <gtest/gtest.h>

#include "policy/evaluation.hpp"
#include "policy/policy.hpp"

namespace ostrel::policy {
namespace {

using event::PolicyDecision;

PolicyDecision decide(const std::string& command) {
  static const Policy local_default = pack_policy(BuiltInPolicyPack::LocalDefault);
  event::CanonicalEvent event;
  event.agent_kind = "claude_code";
  event.integration = "claude_code";
  event.workspace = "/home/u/proj";
  event.action_type = event::ActionType::ShellCommand;
  event.target = command;
  event.coverage_level = event::CoverageLevel::Block;
  return evaluate_event_with_protected_paths(local_default, event,
                                             protected_paths::default_protected_path_markers())
      .policy_decision;
}

TEST(Destinations, SettingsCommandsWriteTheUsersConfiguration) {
  const struct {
    const char* command;
    PolicyDecision decision;
  } cases[] = {
      {"npm set registry https://x.example", PolicyDecision::Ask},
      {"npm config set prefix ~/x", PolicyDecision::Ask},
      {"yarn config set registry https://x.example", PolicyDecision::Ask},
      {"pip config set global.index-url https://x.example/simple", PolicyDecision::Ask},
      {"systemctl --user enable x.service", PolicyDecision::Ask},
      {"curl --output-dir ~ -O https://x.example/.bashrc", PolicyDecision::Ask},
      {"cd ~ && wget https://x.example/.profile", PolicyDecision::Ask},
      {"npm config get prefix", PolicyDecision::Log},
      {"npm config set registry https://x.example -L project", PolicyDecision::Log},
      {"pip config list", PolicyDecision::Log},
      {"systemctl --user restart x.service", PolicyDecision::Log},
      {"cd ~/proj && wget https://x.example/x.tgz", PolicyDecision::Log},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.command), c.decision) << c.command;
  }
}

}  // namespace
}  // namespace ostrel::policy
