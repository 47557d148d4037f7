#include "review/integration_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "review/review_home.hpp"

namespace ostrel::appapi {
namespace {

using review_test::ReviewHome;

std::vector<std::string> ids(const std::vector<IntegrationModel>& list) {
  std::vector<std::string> out;
  for (const auto& record : list) out.push_back(record.id);
  return out;
}

const std::vector<std::string> kOrder = {"claude_code",   "codex",     "qwen",
                                         "shell_wrapper", "mcp_proxy", "cursor_agent"};

TEST(Integrations, WithoutHomeNoAgentPathIsFound) {
  ReviewHome user;
  testing::ScopedEnv no_home("HOME", std::nullopt);
  auto paths = user.paths;
  paths.claude_code_settings.reset();
  const auto list = build_integrations(paths);
  ASSERT_EQ(ids(list), kOrder);
  const std::vector<std::string> reason_ids = {"claude_settings_path", "codex_hooks_path",
                                               "qwen_settings_path"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].protection_status, "not protected");
    EXPECT_EQ(list[i].hook_status, "path not discovered");
    ASSERT_EQ(list[i].degraded_reasons.size(), 1u);
    EXPECT_EQ(list[i].degraded_reasons[0].id, reason_ids[i]);
    EXPECT_FALSE(list[i].degraded_reasons[0].repairable);
    EXPECT_FALSE(list[i].repair);
  }
  EXPECT_EQ(to_json(list[5]).dump(),
            R"({"id":"cursor_agent","display_name":"Cursor Agent","maturity_label":"research",)"
            R"("protection_status":"unsupported","hook_status":"no adapter built",)"
            R"("evidence_level":"design_only","pre_action_ask_block":"unknown",)"
            R"("post_action_audit":"unknown","action_classes":[],"degraded_reasons":[{"id":)"
            R"("unsupported","message":"No Ostrel adapter is built for this agent yet.",)"
            R"("repair_hint":"Run `ostrel doctor` for local diagnostics; this app cannot wire )"
            R"(unsupported agents.","repairable":false}],"repair":null})");
}

TEST(Integrations, SettingsStateGivesReasonsAndRepair) {
  {
    ReviewHome user;  // no settings files at all
    const auto list = build_integrations(user.paths);
    ASSERT_EQ(ids(list), kOrder);
    EXPECT_EQ(list[0].hook_status, "not found");
    ASSERT_EQ(list[0].degraded_reasons.size(), 1u);
    EXPECT_EQ(list[0].degraded_reasons[0].id, "claude_settings_missing");
    EXPECT_TRUE(list[0].degraded_reasons[0].repairable);
    EXPECT_EQ(list[0].repair, (AgentRepairModel{"ostrel install claude-code",
                                                "ostrel install claude-code --dry-run", false}));
    EXPECT_EQ(list[1].repair->command, "ostrel install codex");
    EXPECT_EQ(list[4].protection_status, "not protected");
    EXPECT_EQ(list[4].hook_status, "no servers pinned yet");
  }
  {
    ReviewHome user;
    user.write(".claude/settings.json", "{ nope");
    user.hook_qwen();
    user.write(".config/ostrel/mcp/servers.toml",
               "schema_version = 1\n[servers.a]\ncommand_hash = \"x\"\nfirst_seen_epoch_secs = 1\n"
               "last_confirmed_epoch_secs = 1\n[servers.b]\ncommand_hash = \"y\"\n"
               "first_seen_epoch_secs = 1\nlast_confirmed_epoch_secs = 1\n");
    const auto list = build_integrations(user.paths);
    EXPECT_EQ(list[0].hook_status, "invalid");
    EXPECT_EQ(list[0].degraded_reasons[0].id, "claude_settings_invalid");
    EXPECT_FALSE(list[0].repair);
    EXPECT_EQ(list[2].protection_status, "prototype");
    EXPECT_EQ(list[2].hook_status, "hook command present");
    EXPECT_TRUE(list[2].degraded_reasons.empty());
    EXPECT_FALSE(list[2].repair);
    EXPECT_EQ(list[4].protection_status, "prototype");
    EXPECT_EQ(list[4].hook_status, "2 server(s) pinned locally");
  }
}

TEST(Integrations, HookChangedOutsideAddsTheTamperReason) {
  ReviewHome user;
  user.hook_claude_code();
  user.record_claude_fingerprint();
  auto settings = nlohmann::json::parse(testing::read_file(user.claude_settings()));
  settings["hooks"]["PostToolUse"][0]["matcher"] = "Bash";
  user.write(".claude/settings.json", settings.dump());
  const auto claude = build_integrations(user.paths)[0];
  EXPECT_EQ(claude.protection_status, "protected");
  EXPECT_EQ(claude.hook_status, "hook command present");
  ASSERT_EQ(claude.degraded_reasons.size(), 1u);
  EXPECT_EQ(claude.degraded_reasons[0].id, "claude_hook_tamper_evidence");
  EXPECT_TRUE(claude.degraded_reasons[0].message.starts_with(
      "Claude Code protection settings were modified outside Ostrel since "));
  EXPECT_TRUE(claude.degraded_reasons[0].repairable);
  ASSERT_TRUE(claude.repair);
  EXPECT_EQ(claude.repair->dry_run_command, "ostrel install claude-code --dry-run");
}

}  // namespace
}  // namespace ostrel::appapi
