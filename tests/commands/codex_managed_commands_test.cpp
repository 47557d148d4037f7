/*
 * Runs the managed Codex install, uninstall and status commands against a throwaway directory tree
 * and compares the text they return with whole expected reports. The fixture holds the paths and
 * builds the expected text, so a changed word in a report fails here. One test covers the root
 * gate. The other walks a single install through its states, and each step relies on the files the
 * previous one left.
 */
#include "commands/codex_managed_commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/packaged_program.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using codex_managed::CodexManagedPaths;
using ostrel::testing::read_file;
using ostrel::testing::TempDir;

constexpr uid_t kRoot = 0;
// Any non-zero id would do for the gate; the id is passed as an argument, so the tests need not
// run as root.
constexpr uid_t kUser = 1000;

class CodexManagedCommandsTest : public ::testing::Test {
 protected:
  TempDir root;
  // Built from `root`, so it must stay declared after it: members are initialized in declaration
  // order.
  CodexManagedPaths paths{
      root / "etc/codex/requirements.toml",
      root / "hooks",
      root / "hooks/ostrel-codex-hook",
      root / "var/receipt.json",
      testing::install_packaged_program(root.path()),
  };

  std::string lines(const std::string& kind, const char* mode, const std::string& result) const {
    return "Ostrel Codex managed " + kind + "\nmode: " + mode +
           "\nrequirements: " + paths.requirements.native() +
           "\nhook executable: " + paths.hook_executable.native() + "\nresult: " + result + "\n";
  }
  std::string install_report(const char* mode, const std::string& result) const {
    return lines("install", mode, result) +
           "preservation: no user Codex config, project config, hook file, MCP server, process, "
           "reload, or restart was changed\n"
           "Coverage: only supported Codex PreToolUse actions routed through this managed hook "
           "are governed; direct shell commands and child-process internals remain outside "
           "this boundary.\n";
  }
  // `entries_removed` adds the "left in place" line. It is true for a real removal and also for a
  // dry run that would remove entries, and stays false when the entries are absent or preserved.
  std::string uninstall_report(const char* mode, const std::string& result,
                               bool entries_removed = false) const {
    return lines("uninstall", mode, result) +
           (entries_removed ? "left in place: `" + paths.requirements.native() +
                                  "` without Ostrel's entries (its `[features]` and `[hooks]` "
                                  "tables stay, even when left empty)\n"
                            : std::string()) +
           "preservation: user Codex config, project config, hook file, MCP server, and running "
           "processes were not changed\n";
  }
  std::string status_report(const std::string& status) const {
    return "Ostrel Codex managed hook status\nrequirements: " + paths.requirements.native() +
           "\nhook executable: " + paths.hook_executable.native() + "\nstatus: " + status +
           "\npreservation: this status does not inspect or modify user Codex configuration or "
           "MCP servers\n";
  }
};

TEST_F(CodexManagedCommandsTest, WritesNeedRootBeforeAnythingIsRead) {
  // A symbolic link that any read would refuse: the gate must answer first.
  std::filesystem::create_directories(paths.requirements.parent_path());
  // The target is never created, so the link dangles; it is the link itself that gets refused.
  std::filesystem::create_symlink(root / "elsewhere", paths.requirements);
  // Both are real writes (`false` is the dry-run flag). Had either looked at the requirements path
  // first, the symlink message would come back instead of the root one.
  for (const auto& result : {run_install_managed_codex_command(false, paths, kUser),
                             run_uninstall_managed_codex_command(false, paths, kUser)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kCodexManagedNeedsRoot);
  }
  // A dry run needs no root, so the same user gets past the gate and meets the link. This also
  // proves that the link is a real obstacle for the loop above.
  auto dry = run_install_managed_codex_command(true, paths, kUser);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().message,
            "refusing symlinked requirements.toml `" + paths.requirements.native() + "`");
}

TEST_F(CodexManagedCommandsTest, ReportsFollowTheInstallState) {
  EXPECT_EQ(render_managed_codex_hook_status(paths), status_report("not installed"));
  EXPECT_EQ(run_install_managed_codex_command(true, paths, kUser),
            install_report("dry-run", "would install managed Codex hook"));
  EXPECT_FALSE(std::filesystem::exists(paths.requirements));
  // Nothing to uninstall is a normal report, not an error.
  EXPECT_EQ(run_uninstall_managed_codex_command(true, paths, kUser),
            uninstall_report("dry-run", "managed Codex hook already absent"));

  EXPECT_EQ(run_install_managed_codex_command(false, paths, kRoot),
            install_report("write", "installed managed Codex hook"));
  EXPECT_EQ(render_managed_codex_hook_status(paths), status_report("installed"));
  EXPECT_EQ(run_install_managed_codex_command(true, paths, kUser),
            install_report("dry-run", "managed Codex hook already installed"));
  EXPECT_EQ(run_uninstall_managed_codex_command(true, paths, kUser),
            uninstall_report("dry-run", "would remove unchanged managed Codex hook entries", true));

  // Different bytes at the hook path are enough for drift, though the requirements and receipt are
  // untouched. Uninstall then succeeds but keeps the entries, while install returns an error.
  root.write("hooks/ostrel-codex-hook", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(render_managed_codex_hook_status(paths),
            status_report("drifted: root-owned hook executable is missing or changed"));
  EXPECT_EQ(run_uninstall_managed_codex_command(false, paths, kRoot),
            uninstall_report("write", "preserved modified managed Codex entries"));
  auto refused = run_install_managed_codex_command(false, paths, kRoot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "existing Ostrel managed-hook state is incomplete or modified; refuse to overwrite it");

  // A changed executable blocks removal, a missing one does not: with the file gone, the uninstall
  // below takes the entries out.
  std::filesystem::remove(paths.hook_executable);
  const std::string installed = read_file(paths.requirements);
  // The key goes in front because a TOML key written after a table header would belong to that
  // table.
  root.write("etc/codex/requirements.toml", "allow_managed_hooks_only = true\n" + installed);
  EXPECT_EQ(render_managed_codex_hook_status(paths),
            status_report(
                "conflict: existing allow_managed_hooks_only policy is incompatible with Ostrel; "
                "refusing to overwrite it"));
  // Puts back the exact installed text, so that uninstall sees unchanged entries again.
  root.write("etc/codex/requirements.toml", installed);
  EXPECT_EQ(run_uninstall_managed_codex_command(false, paths, kRoot),
            uninstall_report("write", "removed unchanged managed Codex hook entries", true));
  // Well-formed JSON with no fields still counts as an invalid receipt, and status then returns an
  // error instead of a report.
  root.write("var/receipt.json", "{}");
  auto invalid = render_managed_codex_hook_status(paths);
  ASSERT_FALSE(invalid);
  // `rfind` with position 0 can match at the start alone, so this is a prefix check; the detail
  // after the colon is left open.
  EXPECT_EQ(invalid.error().message.rfind(
                "invalid managed-hook receipt `" + paths.receipt.native() + "`: ", 0),
            0u);
}

}  // namespace
}  // namespace ostrel::commands
