// `ostrel install|uninstall claude-code|qwen` and `ostrel hook … status` run as the built
// program in a scratch home.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using ostrel::testing::TempDir;
namespace stdfs = std::filesystem;

class HookCommandsProgram : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  // The program names itself by its resolved path.
  std::string hook_prefix = stdfs::canonical(ostrel::testing::ostrel_binary()).string() + " hook ";
  stdfs::path claude_settings = home.path() / ".claude/settings.json";
  stdfs::path qwen_settings = home.path() / ".qwen/settings.json";
  stdfs::path fingerprints = home.path() / ".config/ostrel/hook-fingerprints.toml";

  ostrel::testing::RunResult ostrel(const std::vector<std::string>& words) {
    ostrel::testing::RunOptions options;
    options.env = env;
    return ostrel::testing::run_program(ostrel::testing::ostrel_binary(), words, options);
  }

  std::string report(const std::vector<std::string>& words) {
    const auto result = ostrel(words);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(HookCommandsProgram, ClaudeCodeInstallStatusUninstall) {
  const std::string dry = report({"install", "claude-code", "--dry-run"});
  EXPECT_TRUE(dry.starts_with("Ostrel Claude Code install\nmode: dry-run\nsettings: " +
                              claude_settings.string() + "\nhook command: " + hook_prefix +
                              "claude-code\n"
                              "result: would create Claude Code settings\n"
                              "backup: not needed (settings file did not exist)\n"))
      << dry;
  EXPECT_FALSE(stdfs::exists(home.path() / ".claude"));
  EXPECT_FALSE(stdfs::exists(fingerprints));

  EXPECT_TRUE(
      contains(report({"install", "claude-code"}), "\nresult: created Claude Code settings\n"));
  EXPECT_TRUE(stdfs::exists(fingerprints));
  const std::string again = report({"install", "claude-code"});
  EXPECT_TRUE(
      contains(again, "\nresult: hook already installed\nbackup: not created (no write needed)\n"))
      << again;

  const std::string status = report({"hook", "claude-code", "status"});
  EXPECT_TRUE(contains(
      status, "\nClaude Code settings: hook command present (" + claude_settings.string() + ")\n"))
      << status;
  EXPECT_TRUE(contains(status, "\naudit database: ok (" +
                                   (home.path() / ".local/state/ostrel/audit.sqlite3").string() +
                                   ", schema v1)\n"))
      << status;

  // The install created the file and nothing else went into it: it goes again.
  const std::string removed = report({"uninstall", "claude-code"});
  EXPECT_TRUE(contains(removed,
                       "\nresult: removed Ostrel hook entries\nremoved the settings "
                       "file: Ostrel created it and it held nothing else\n"))
      << removed;
  EXPECT_FALSE(stdfs::exists(claude_settings));
  EXPECT_FALSE(contains(ostrel::testing::read_file(fingerprints), "claude_code"));
  EXPECT_TRUE(contains(report({"hook", "claude-code", "status"}),
                       "\nClaude Code settings: not found (" + claude_settings.string() + ")\n"));
}

TEST_F(HookCommandsProgram, QwenInstallAndStatus) {
  const std::string installed = report({"install", "qwen"});
  EXPECT_TRUE(contains(installed, "\nsettings file: " + qwen_settings.string() +
                                      "\nhook command: " + hook_prefix +
                                      "qwen\nresult: created Qwen settings file\n"))
      << installed;
  EXPECT_TRUE(contains(ostrel::testing::read_file(qwen_settings),
                       "\"Bash|WriteFile|ReadFile|Edit|grep_search|glob|read_many_files|"
                       "list_directory|mcp__.*\""));
  EXPECT_FALSE(stdfs::exists(fingerprints));
  EXPECT_TRUE(
      contains(report({"hook", "qwen", "status"}),
               "\nQwen settings file: hook command present (" + qwen_settings.string() + ")\n"));
  EXPECT_TRUE(contains(report({"uninstall", "qwen", "--dry-run"}),
                       "\nresult: would remove Ostrel hook entries\nwould remove the settings "
                       "file: Ostrel created it and it held nothing else\n"));
}

TEST_F(HookCommandsProgram, WithoutHomeQwenInstallFailsButStatusPrints) {
  env.clear();
  const auto failed = ostrel({"install", "qwen"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Qwen Code settings path was not discovered\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(contains(report({"hook", "qwen", "status"}),
                       "\nQwen settings file: not discovered (no settings path discovered)\n"));
}

TEST_F(HookCommandsProgram, SymlinkedSettingsAreRefused) {
  const auto real = home.write("real.json", "{}");
  stdfs::create_directories(claude_settings.parent_path());
  stdfs::create_symlink(real, claude_settings);
  const auto refused = ostrel({"install", "claude-code"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "refusing to replace symlinked Claude Code settings `" +
                             claude_settings.string() + "`\n");
  EXPECT_EQ(ostrel::testing::read_file(real), "{}");
}

}  // namespace
}  // namespace ostrel::commands
