/*
 * Checks build_integrations, which turns the files under a scratch HOME into an ordered list of
 * per-agent records with statuses, degraded reasons and an optional repair. The tests set up a
 * ReviewHome, write or wire settings files there, build the list from its paths and check records
 * by position. A list is a snapshot, so a test that changes a file afterwards has to build again
 * to see the effect. Positions mean what kOrder says, so reordering the list breaks the subscripts
 * used throughout.
 */
#include "review/integration_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "review/review_home.hpp"

namespace ostrel::appapi {
namespace {

using review_test::ReviewHome;

// Keeps list order, so a single comparison with kOrder checks both which records exist and where
// they stand.
std::vector<std::string> ids(const std::vector<IntegrationModel>& list) {
  std::vector<std::string> out;
  for (const auto& record : list) out.push_back(record.id);
  return out;
}

// The tests subscript by bare number: 0 is claude_code, 1 codex, 2 qwen, 4 mcp_proxy and 5
// cursor_agent. A new agent inserted in the middle shifts them.
const std::vector<std::string> kOrder = {"claude_code",   "codex",     "qwen",
                                         "shell_wrapper", "mcp_proxy", "cursor_agent"};

TEST(Integrations, WithoutHomeNoAgentPathIsFound) {
  ReviewHome user;
  // Must come after ReviewHome, whose constructor sets HOME; the other way round HOME would be set
  // again. Destruction runs in reverse, so this override ends first.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  auto paths = user.paths;
  // These paths were built from the scratch home, so the Claude Code path is cleared by hand; for
  // Codex and Qwen the unset HOME alone has to be enough.
  paths.claude_code_settings.reset();
  const auto list = build_integrations(paths);
  ASSERT_EQ(ids(list), kOrder);
  const std::vector<std::string> reason_ids = {"claude_settings_path", "codex_hooks_path",
                                               "qwen_settings_path"};
  // Entry i of reason_ids belongs to record i, so this loop relies on the three agents with
  // settings files coming first in kOrder.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].protection_status, "not protected");
    EXPECT_EQ(list[i].hook_status, "path not discovered");
    ASSERT_EQ(list[i].degraded_reasons.size(), 1u);
    EXPECT_EQ(list[i].degraded_reasons[0].id, reason_ids[i]);
    EXPECT_FALSE(list[i].degraded_reasons[0].repairable);
    EXPECT_FALSE(list[i].repair);
  }
  // Comparing the whole text also pins the key order, the empty action_classes array and the
  // explicit null for an absent repair.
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
    // Asserted rather than expected, because the subscripts below would be out of range on a
    // shorter list.
    ASSERT_EQ(ids(list), kOrder);
    EXPECT_EQ(list[0].hook_status, "not found");
    ASSERT_EQ(list[0].degraded_reasons.size(), 1u);
    EXPECT_EQ(list[0].degraded_reasons[0].id, "claude_settings_missing");
    EXPECT_TRUE(list[0].degraded_reasons[0].repairable);
    // An empty repair compares unequal to a value, so this also proves that one is offered.
    EXPECT_EQ(list[0].repair, (AgentRepairModel{"ostrel install claude-code",
                                                "ostrel install claude-code --dry-run", false}));
    EXPECT_EQ(list[1].repair->command, "ostrel install codex");
    EXPECT_EQ(list[4].protection_status, "not protected");
    EXPECT_EQ(list[4].hook_status, "no servers pinned yet");
  }
  {
    ReviewHome user;
    // The file exists but does not parse, which is kept apart from a missing one: the status is
    // "invalid" and no repair is offered, while the missing file above gets one.
    user.write(".claude/settings.json", "{ nope");
    user.hook_qwen();
    // Two [servers.*] tables give the count in "2 server(s) pinned locally"; without the file the
    // same record said that none were pinned yet.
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

// A settings file without any Ostrel entry (never wired, or uninstalled) is "not
// installed", with the install offered; one Ostrel entry short of every event is a
// partial install.
TEST(Integrations, SettingsWithoutOwnEntriesAreNotInstalled) {
  ReviewHome user;
  // Three stages short of an install: valid settings with no hooks key, a hooks key whose event
  // list is empty, and an Ostrel entry on one event only. The first two count as not installed,
  // the third as a missing hook command.
  user.write(".claude/settings.json", R"({"model": "opus"})");
  user.write(".codex/hooks.json", R"({"hooks": {"PreToolUse": []}})");
  user.hook_pre_tool_use_only(".qwen/settings.json", commands::qwen_hook_command(user.paths));
  auto list = build_integrations(user.paths);
  const struct {
    std::size_t index;
    std::string hook_status;
    std::string reason;
  } expected[] = {
      {0, "not installed", "claude_hook_not_installed"},
      {1, "not installed", "codex_hook_not_installed"},
      {2, "missing hook command", "qwen_hook_missing"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.reason);
    const auto& record = list[e.index];
    EXPECT_EQ(record.protection_status, "not protected");
    EXPECT_EQ(record.hook_status, e.hook_status);
    ASSERT_EQ(record.degraded_reasons.size(), 1u);
    EXPECT_EQ(record.degraded_reasons[0].id, e.reason);
    EXPECT_TRUE(record.degraded_reasons[0].repairable);
    EXPECT_TRUE(record.repair);
  }
  EXPECT_EQ(list[0].degraded_reasons[0].message,
            "Ostrel hook is not installed in Claude Code settings.");

  // An entry of another agent's hook is no Ostrel entry of this one.
  user.hook_pre_tool_use_only(".claude/settings.json", commands::qwen_hook_command(user.paths));
  // The helper overwrote the Claude Code file, so the list is built afresh. If the Qwen command
  // counted as an own entry, this would read "missing hook command", as the one-event Qwen file
  // did above.
  EXPECT_EQ(build_integrations(user.paths)[0].hook_status, "not installed");
}

TEST(Integrations, ManagedCodexHookIsCodexProtection) {
  ReviewHome user;
  user.write(".codex/hooks.json", "{ nope");  // what Codex runs no longer depends on it
  // Installed under the scratch system root, not the real one. Once it is there, the unparsable
  // user file adds no degraded reason.
  user.install_managed_codex();
  const auto codex = build_integrations(user.paths)[1];
  EXPECT_EQ(codex.protection_status, "prototype");
  EXPECT_EQ(codex.hook_status, "managed hook installed");
  EXPECT_TRUE(codex.degraded_reasons.empty());
  EXPECT_FALSE(codex.repair);
}

// The offered repair is one the running user can run: root installs the managed hook
// itself; anyone else may not write the system files and is sent to the administrator's
// activation, while the preview runs for anyone.
TEST(Integrations, CodexRepairIsTheRunningUsersRoute) {
  const struct {
    uid_t user;
    AgentRepairModel repair;
  } cases[] = {
      {0, {"ostrel install codex", "ostrel install codex --dry-run", false}},
      {1000,
       {"pkexec --disable-internal-agent /usr/libexec/ostrel/ostrel-admin activate",
        "ostrel install codex --dry-run", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ReviewHome user;
    user.write(".codex/hooks.json", R"({"hooks": {}})");  // no Ostrel hook installed
    // Passing the user id explicitly keeps both cases independent of the account that runs the
    // tests.
    const auto codex = build_integrations(user.paths, c.user)[1];
    EXPECT_EQ(codex.protection_status, "not protected");
    ASSERT_EQ(codex.degraded_reasons.size(), 1u);
    EXPECT_EQ(codex.degraded_reasons[0].id, "codex_hook_not_installed");
    EXPECT_EQ(codex.degraded_reasons[0].repair_hint,
              "Repair installs the system-managed Codex hook after a dry-run preview; the Codex "
              "hooks file is left as it is.");
    EXPECT_EQ(codex.repair, c.repair);
  }
}

// A managed hook that was changed makes the install command refuse: nothing is offered
// that cannot work, and the changed hook is named.
TEST(Integrations, DriftedManagedCodexHookOffersNoRepair) {
  ReviewHome user;
  user.install_managed_codex();
  // Replaces the hook script after the install, so it no longer matches what was installed. The
  // system root lies inside the scratch home, hence the path through it.
  user.root.write("home/.system-root/usr/libexec/ostrel/codex-hooks/ostrel-codex-hook",
                  "#!/bin/sh\nexit 0\n");
  // User 0 is the one who would otherwise be offered the plain install command, so the absent
  // repair comes from the drift and not from missing rights.
  const auto codex = build_integrations(user.paths, 0)[1];
  EXPECT_EQ(codex.protection_status, "not protected");
  EXPECT_EQ(codex.hook_status, "not found");
  // No user hooks file was written, so that reason comes first and the drift second. The missing
  // file is not marked repairable here, since the install would refuse.
  ASSERT_EQ(codex.degraded_reasons.size(), 2u);
  EXPECT_EQ(codex.degraded_reasons[0].id, "codex_hooks_missing");
  EXPECT_FALSE(codex.degraded_reasons[0].repairable);
  EXPECT_EQ(codex.degraded_reasons[1].id, "codex_managed_hook");
  EXPECT_EQ(codex.degraded_reasons[1].message,
            "Managed Codex hook drifted: root-owned hook executable is missing or changed.");
  EXPECT_FALSE(codex.degraded_reasons[1].repairable);
  EXPECT_FALSE(codex.repair);
}

TEST(Integrations, HookChangedOutsideAddsTheTamperReason) {
  ReviewHome user;
  user.hook_claude_code();
  // The fingerprint has to be taken after wiring and before the edit below; it is the state that
  // the later change is compared with.
  user.record_claude_fingerprint();
  auto settings = nlohmann::json::parse(testing::read_file(user.claude_settings()));
  // Only the matcher changes and the command stays, so the agent still counts as protected and the
  // tamper reason is added beside that status.
  settings["hooks"]["PostToolUse"][0]["matcher"] = "Bash";
  user.write(".claude/settings.json", settings.dump());
  const auto claude = build_integrations(user.paths)[0];
  EXPECT_EQ(claude.protection_status, "protected");
  EXPECT_EQ(claude.hook_status, "hook command present");
  ASSERT_EQ(claude.degraded_reasons.size(), 1u);
  EXPECT_EQ(claude.degraded_reasons[0].id, "claude_hook_tamper_evidence");
  // Only the beginning is compared, as the text goes on after "since " with a part this test does
  // not fix.
  EXPECT_TRUE(claude.degraded_reasons[0].message.starts_with(
      "Claude Code protection settings were modified outside Ostrel since "));
  EXPECT_TRUE(claude.degraded_reasons[0].repairable);
  ASSERT_TRUE(claude.repair);
  EXPECT_EQ(claude.repair->dry_run_command, "ostrel install claude-code --dry-run");
}

}  // namespace
}  // namespace ostrel::appapi
