#include "commands/hook_install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/hook_settings.hpp"
#include "integrations/tamper.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using ostrel::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kClaudeCoverage =
    "Coverage: installation wires Claude Code PreToolUse events for supported pre-action decisions "
    "and "
    "PostToolUse/PostToolUseFailure events for local audit outcome updates. Unsupported agents, "
    "direct shell "
    "commands, child process internals, and unsupported Claude Code events remain outside this MVP "
    "boundary.\n";

class HookCommands : public ::testing::Test {
 protected:
  TempDir home;
  config::RuntimePaths paths{"/opt/my tools/ostrel",
                             home.path() / ".local/state/ostrel/audit.sqlite3",
                             home.path() / ".config/ostrel",
                             home.path() / ".config/ostrel/config.toml",
                             home.path() / ".config/ostrel/policy.toml",
                             home.path() / ".claude/settings.json",
                             home.path() / "system-root"};
  stdfs::path settings = *paths.claude_code_settings;
  stdfs::path qwen_settings = home.path() / ".qwen/settings.json";
  stdfs::path fingerprints = paths.config_dir / "hook-fingerprints.toml";
  std::string claude_command = "'/opt/my tools/ostrel' hook claude-code";

  std::string run(tl::expected<std::string, CommandError> result) {
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : "";
  }
};

TEST_F(HookCommands, ClaudeCodeInstallReportsAndRecordsTheFingerprintInWriteModeOnly) {
  EXPECT_EQ(claude_code_hook_command(paths), claude_command);
  EXPECT_EQ(run(run_install_claude_code_command(paths, true)),
            "Ostrel Claude Code install\n"
            "mode: dry-run\n"
            "settings: " +
                settings.string() +
                "\n"
                "hook command: " +
                claude_command +
                "\n"
                "result: would create Claude Code settings\n"
                "backup: not needed (settings file did not exist)\n"
                "restart: restart Claude Code if it does not reload settings automatically\n" +
                std::string(kClaudeCoverage));
  EXPECT_FALSE(stdfs::exists(settings));
  EXPECT_FALSE(stdfs::exists(fingerprints));

  const std::string created = run(run_install_claude_code_command(paths, false));
  EXPECT_NE(created.find("\nmode: write\n"), std::string::npos) << created;
  EXPECT_NE(created.find("\nresult: created Claude Code settings\nbackup: not needed (settings "
                         "file did not exist)\n"),
            std::string::npos)
      << created;
  EXPECT_TRUE(tamper::load(paths.config_dir).contains("claude_code"));

  // Already installed: nothing written, but the fingerprint is recorded again.
  stdfs::remove(fingerprints);
  const std::string again = run(run_install_claude_code_command(paths, false));
  EXPECT_NE(again.find("\nresult: hook already installed\nbackup: not created (no write needed)\n"),
            std::string::npos)
      << again;
  EXPECT_TRUE(tamper::load(paths.config_dir).contains("claude_code"));
  EXPECT_FALSE(stdfs::exists(settings.string() + ".ostrel.bak"));

  // An existing file changed: the backup path is reported.
  home.write(".claude/settings.json", "{}");
  const std::string updated = run(run_install_claude_code_command(paths, false));
  EXPECT_NE(updated.find("\nresult: updated Claude Code settings\nbackup: " + settings.string() +
                         ".ostrel.bak\n"),
            std::string::npos)
      << updated;
}

TEST_F(HookCommands, ClaudeCodeUninstallClearsTheFingerprintInWriteModeOnly) {
  // The user's own file, in the user's own layout.
  const std::string own = "{\n    \"model\": \"opus\",\n    \"env\": {\"A\": \"1\"}\n}\n";
  home.write(".claude/settings.json", own);
  run(run_install_claude_code_command(paths, false));
  const std::string backup = settings.string() + ".ostrel.bak";
  const std::string dry = run(run_uninstall_claude_code_command(paths, true));
  EXPECT_EQ(dry,
            "Ostrel Claude Code uninstall\n"
            "mode: dry-run\n"
            "settings: " +
                settings.string() +
                "\n"
                "hook command: " +
                claude_command +
                "\n"
                "result: would remove Ostrel hook entries\n"
                "backup: not created (dry-run)\n"
                "left in place: Ostrel's backup copies of the settings file (delete them when no "
                "longer needed): `" +
                backup +
                "`\n"
                "restart: restart Claude Code if it does not reload settings automatically\n"
                "note: deleting the config and state directories (by default ~/.config/ostrel and "
                "~/.local/state/ostrel) is optional and removes local config, policy, and audit "
                "data only \u2014 it "
                "does not uninstall Claude Code\n"
                "Coverage: only Ostrel hook entries for the configured hook command are removed; "
                "other Claude Code "
                "settings and hooks are preserved.\n");
  EXPECT_TRUE(tamper::load(paths.config_dir).contains("claude_code"));

  home.write(".config/ostrel/mcp/servers.toml", "schema_version = 1\n");
  const std::string removed = run(run_uninstall_claude_code_command(paths, false));
  EXPECT_NE(removed.find("\nresult: removed Ostrel hook entries\nbackup: " + backup +
                         ".1\nleft in place: Ostrel's backup copies of the settings file (delete "
                         "them when no longer needed): `" +
                         backup + "` `" + backup + ".1`\nleft in place: MCP server pins `" +
                         (paths.config_dir / "mcp/servers.toml").string() +
                         "`, used by every MCP server started through `ostrel mcp proxy`\n"),
            std::string::npos)
      << removed;
  EXPECT_FALSE(tamper::load(paths.config_dir).contains("claude_code"));
  EXPECT_EQ(ostrel::testing::read_file(settings), own);
}

// A file the install created, holding nothing else when the hook goes, goes with it: no
// "{}" and no backup are left behind, and the record of it is dropped.
TEST_F(HookCommands, UninstallRemovesTheSettingsFileItCreated) {
  for (const bool qwen : {false, true}) {
    SCOPED_TRACE(qwen ? "Qwen Code" : "Claude Code");
    const stdfs::path file = qwen ? qwen_settings : settings;
    const auto install = [&] {
      return qwen ? run_install_qwen_command(paths, qwen_settings, false)
                  : run_install_claude_code_command(paths, false);
    };
    const auto uninstall = [&](bool dry_run) {
      return qwen ? run_uninstall_qwen_command(paths, qwen_settings, dry_run)
                  : run_uninstall_claude_code_command(paths, dry_run);
    };
    run(install());
    const std::string dry = run(uninstall(true));
    EXPECT_NE(dry.find("\nresult: would remove Ostrel hook entries\nwould remove the settings "
                       "file: Ostrel created it and it held nothing else\nbackup: not needed "
                       "(the file held only Ostrel hook entries)\nrestart: "),
              std::string::npos)
        << dry;
    EXPECT_TRUE(stdfs::exists(file));

    const std::string removed = run(uninstall(false));
    EXPECT_NE(removed.find("\nresult: removed Ostrel hook entries\nremoved the settings file: "
                           "Ostrel created it and it held nothing else\n"),
              std::string::npos)
        << removed;
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_TRUE(hook_settings::existing_backups(file).empty());
  }
  EXPECT_FALSE(stdfs::exists(paths.config_dir / "created-settings.toml"));
}

TEST_F(HookCommands, QwenCommandsUseTheGivenPath) {
  const std::string absent = run(run_uninstall_qwen_command(paths, qwen_settings, false));
  EXPECT_NE(
      absent.find(
          "\nresult: Ostrel hooks already absent\nbackup: not needed (no Ostrel hooks found)\n"),
      std::string::npos)
      << absent;
  EXPECT_TRUE(absent.starts_with(
      "Ostrel Qwen uninstall\nmode: write\nsettings file: " + qwen_settings.string() +
      "\nhook command: '/opt/my tools/ostrel' hook qwen\n"))
      << absent;

  const std::string installed = run(run_install_qwen_command(paths, qwen_settings, false));
  EXPECT_EQ(
      installed,
      "Ostrel Qwen install\n"
      "mode: write\n"
      "settings file: " +
          qwen_settings.string() +
          "\n"
          "hook command: '/opt/my tools/ostrel' hook qwen\n"
          "result: created Qwen settings file\n"
          "backup: not needed (settings file did not exist)\n"
          "trust: restart Qwen Code if it does not reload settings automatically\n"
          "Coverage: installation wires Qwen PreToolUse events for supported pre-action decisions "
          "and "
          "PostToolUse events for local audit outcome updates. This is an ask-block-prototype with "
          "local_automated_cli_tests evidence only; no live Qwen Code app validation has been "
          "recorded.\n");
  // Qwen Code keeps no fingerprint.
  EXPECT_FALSE(stdfs::exists(fingerprints));

  const std::string removed = run(run_uninstall_qwen_command(paths, qwen_settings, true));
  EXPECT_NE(removed.find("\nresult: would remove Ostrel hook entries\n"), std::string::npos)
      << removed;

  auto no_path = run_install_qwen_command(paths, std::nullopt, false);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message, "Qwen Code settings path was not discovered");
}

TEST_F(HookCommands, RefusalsBecomeTheCommandError) {
  const auto real = home.write("real.json", "{}");
  stdfs::create_directories(settings.parent_path());
  stdfs::create_symlink(real, settings);
  auto install = run_install_claude_code_command(paths, true);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message,
            "refusing to replace symlinked Claude Code settings `" + settings.string() + "`");
  auto uninstall = run_uninstall_claude_code_command(paths, false);
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error().message,
            "refusing to modify symlinked Claude Code settings `" + settings.string() + "`");
  EXPECT_FALSE(stdfs::exists(fingerprints));
}

TEST_F(HookCommands, StatusLinesCarryTheSymlinkNoteOrTheDrift) {
  const std::string codex_command = codex_hook_command(paths);
  const std::string qwen_command = qwen_hook_command(paths);
  // Partial: one Claude Code event lacks the hook.
  auto partial = nlohmann::json::parse(hook_settings::render_hook_settings_snippet(
      claude_command, hook_settings::CLAUDE_CODE_HOOK_SETTINGS));
  partial["hooks"].erase("PostToolUseFailure");
  partial["hooks"]["PostToolUse"][0]["hooks"][0]["command"] = "/old/ostrel hook claude-code";
  home.write(".claude/settings.json", partial.dump());
  EXPECT_EQ(render_settings_status(paths, 4),
            "partial or drifted install (" + settings.string() +
                "); drift: hook event `PostToolUse` points at a stale Ostrel hook command from "
                "another binary "
                "path; rerun install to repair; missing hook event `PostToolUseFailure`");

  // A symbolic link to a valid file: the note, and no drift list.
  const auto codex_real = home.write("codex-real.json", "{}");
  const auto codex_link = home.path() / ".codex/hooks.json";
  stdfs::create_directories(codex_link.parent_path());
  stdfs::create_symlink(codex_real, codex_link);
  EXPECT_EQ(render_codex_hooks_status(codex_link, 4, codex_command),
            "partial or drifted install (" + codex_link.string() +
                "); drift: hooks file is a symlink (unsafe for automated install)");

  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {render_qwen_hooks_status(std::nullopt, 0, qwen_command),
       "not discovered (no settings path discovered)"},
      {render_codex_hooks_status(std::nullopt, 0, codex_command),
       "not discovered (no hooks path discovered)"},
      {render_qwen_hooks_status(qwen_settings, 1, qwen_command),
       "not found (" + qwen_settings.string() + ")"},
      {render_qwen_hooks_status(qwen_settings, 2, qwen_command),
       "unreadable (" + qwen_settings.string() + ")"},
      {render_qwen_hooks_status(qwen_settings, 3, qwen_command),
       "invalid JSON (" + qwen_settings.string() + ")"},
      {render_qwen_hooks_status(qwen_settings, 5, qwen_command),
       "hook command present (" + qwen_settings.string() + ")"},
      // Unreadable file: the drift list is left out.
      {render_qwen_hooks_status(qwen_settings, 4, qwen_command),
       "partial or drifted install (" + qwen_settings.string() + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST_F(HookCommands, ClaudeCodeStatusOpensTheAuditDatabase) {
  const std::string report = run(render_claude_code_hook_status(paths));
  EXPECT_TRUE(stdfs::exists(paths.audit_db));
  const std::string snippet = hook_settings::render_hook_settings_snippet(
      claude_command, hook_settings::CLAUDE_CODE_HOOK_SETTINGS);
  EXPECT_EQ(report,
            "Ostrel Claude Code hook status\n"
            "hook command: " +
                claude_command +
                "\n"
                "executable: /opt/my tools/ostrel\n"
                "config file: " +
                paths.config_file.string() +
                "\n"
                "policy file: " +
                paths.policy_file.string() +
                "\n"
                "audit database: ok (" +
                paths.audit_db.string() +
                ", schema v1)\n"
                "Claude Code settings: not found (" +
                settings.string() +
                ")\n"
                "audit override: set OSTREL_AUDIT_DB to use a different local audit database\n"
                "install snippet:\n" +
                snippet +
                "\n"
                "\n"
                "Coverage: only Claude Code events routed through this hook are governed. "
                "Unsupported agents, direct "
                "shell commands, and child process internals are outside this MVP boundary.\n");

  // A directory where the database should be: the store cannot be opened.
  const auto taken = home.path() / "state" / "audit.sqlite3";
  stdfs::create_directories(taken);
  paths.audit_db = taken;
  auto unopened = render_claude_code_hook_status(paths);
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().message.starts_with("failed to open configured audit database `" +
                                                   taken.string() + "`: "))
      << unopened.error().message;

  // The state directory cannot be created: its error is the command's.
  home.write("blocker", "");
  paths.audit_db = home.path() / "blocker" / "ostrel" / "audit.sqlite3";
  auto blocked = render_claude_code_hook_status(paths);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("failed to create directory `"))
      << blocked.error().message;
}

TEST_F(HookCommands, QwenStatusWithoutPathStillPrints) {
  const std::string report = render_qwen_hook_status(paths, std::nullopt);
  EXPECT_TRUE(report.starts_with(
      "Ostrel Qwen hook status\nhook command: '/opt/my tools/ostrel' hook qwen\n"
      "executable: /opt/my tools/ostrel\npolicy file: " +
      paths.policy_file.string() +
      "\nQwen settings file: not discovered (no settings path discovered)\n"
      "settings override: set OSTREL_QWEN_SETTINGS to use a different settings file\n"
      "install snippet:\n{\n"))
      << report;
  EXPECT_TRUE(report.ends_with(
      "}\n\nCoverage: only Qwen Code events routed through this hook are governed. This is "
      "an ask-block-prototype with local_automated_cli_tests evidence only; no live Qwen "
      "Code app validation has been recorded. Unsupported agents, direct shell commands, "
      "and child process internals are outside this MVP boundary.\n"))
      << report;
}

}  // namespace
}  // namespace ostrel::commands
