#include "admin/activation_preflight.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::activation_preflight {
namespace {

namespace stdfs = std::filesystem;
using admin_test::Machine;
using admin_test::write_file;
using testing::read_file;

std::string unroot(std::string text, const stdfs::path& root) {
  for (std::size_t at; (at = text.find(root.native())) != std::string::npos;) {
    text.replace(at, root.native().size(), "@ROOT@");
  }
  return text;
}

// The changes of the nine rows as letters: c create, s structural_edit, x conflict,
// u untouched.
std::string changes(const ActivationPreflight& preview) {
  std::string letters;
  for (const auto& row : preview.system_files) {
    letters += "csxu"[static_cast<int>(row.change)];
  }
  return letters;
}

ActivationPreflight discover(const ActivationPreflightPaths& paths, bool codex = true,
                             bool claude = true) {
  return discover_activation_preflight(paths, codex, claude, std::nullopt, std::nullopt);
}

TEST(ActivationPreflight, FreshMachineGolden) {
  Machine machine;
  write_file(machine.at("/etc/codex/requirements.toml"), "model = \"o3\"\n");
  write_file(machine.paths.home / ".claude.json", "{}");
  write_file(machine.at("/outside.toml"), "secret");
  stdfs::create_directories(machine.paths.home / ".codex");
  stdfs::create_symlink(machine.at("/outside.toml"), machine.paths.home / ".codex/config.toml");
  ASSERT_EQ(::mkfifo((machine.paths.home / ".codex/hooks.json").c_str(), 0600), 0);

  const auto preview = discover(machine.paths);
  const auto json = serialize_preflight(preview);
  ASSERT_TRUE(json) << json.error().message;
  std::string golden =
      read_file(stdfs::path(OSTREL_SOURCE_DIR) / "tests/admin/golden/fresh_preflight.json");
  EXPECT_EQ(unroot(*json, machine.root.path()), golden);
  // Nothing is written, and an unchanged machine gives the same bytes again.
  EXPECT_FALSE(admin_test::present(machine.paths.state_dir));
  EXPECT_EQ(serialize_preflight(discover(machine.paths)).value(), *json);
}

TEST(ActivationPreflight, RowsAndBlockers) {
  const std::string hooks_conflict =
      "Claude Code managed-hook conflict: higher-precedence managed Claude policy "
      "`@ROOT@/etc/claude-code/managed-settings.d/60-site.json` configures hooks; activation is "
      "unverified until an administrator resolves the conflict";
  struct Case {
    const char* name;
    std::function<void(const Machine&)> set_up;
    bool codex_passed;
    bool claude_passed;
    std::string changes;
    std::vector<std::string> blockers;
  };
  const Case cases[] = {
      {"fresh, no requirements file", [](const Machine&) {}, true, true, "ccccucuuu", {}},
      {"missing daemon executable",
       [](const Machine& m) { stdfs::remove(m.paths.daemon_executable); }, true, true, "ccccucuxu",
       {"required package-owned file is unavailable: @ROOT@/usr/libexec/ostrel/ostreld"}},
      {"one conformance run failed", [](const Machine&) {}, true, false, "ccccucuuu",
       {"isolated Codex and Claude Code conformance must pass before activation is offered"}},
      {"foreign hooks in a later drop-in",
       [](const Machine& m) {
         write_file(m.paths.claude.settings_dir / "60-site.json", R"({"hooks":{}})");
       },
       true, true, "cccxuxuuu", {hooks_conflict}},
      {"hook helper missing, unit a link",
       [](const Machine& m) {
         stdfs::remove(m.paths.claude.hook_helper);
         stdfs::remove(m.paths.service_unit);
         stdfs::create_symlink(m.paths.daemon_executable, m.paths.service_unit);
       },
       true, true, "cccxxxxuu",
       {"Claude Code managed-hook conflict: managed Claude hook helper "
        "`@ROOT@/usr/libexec/ostrel/ostrel-hook` is unavailable: No such file or directory (os error 2)",
        "required package-owned file is unavailable: @ROOT@/lib/systemd/system/ostreld.service"}},
      {"requirements path is a directory",
       [](const Machine& m) { stdfs::create_directories(m.paths.codex.requirements); }, true, true,
       "xxxcucuuu",
       {"Codex managed-hook conflict: requirements.toml "
        "`@ROOT@/etc/codex/requirements.toml` is not a regular file"}},
      {"changed Codex wrapper",
       [](const Machine& m) {
         ASSERT_TRUE(codex_managed::install_managed_codex_hook(m.paths.codex, false));
         write_file(m.paths.codex.hook_executable, "#!/bin/sh\n", 0755);
       },
       true, true, "xxxcucuuu",
       {"Codex managed-hook conflict: root-owned hook executable is missing or changed"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Machine machine;
    test.set_up(machine);
    const auto preview = discover(machine.paths, test.codex_passed, test.claude_passed);
    EXPECT_EQ(changes(preview), test.changes);
    std::vector<std::string> blockers;
    for (const auto& blocker : preview.blockers) blockers.push_back(unroot(blocker, machine.root.path()));
    EXPECT_EQ(blockers, test.blockers);
    EXPECT_EQ(preview.activation_offered, test.blockers.empty());
    EXPECT_EQ(preview.conformance, (Conformance{test.codex_passed, test.claude_passed}));
  }
}

TEST(ActivationPreflight, BothHooksInstalled) {
  Machine machine;
  ASSERT_TRUE(codex_managed::install_managed_codex_hook(machine.paths.codex, false));
  ASSERT_TRUE(claude_managed_install::install_managed_claude_hook(machine.paths.claude, false));
  const auto preview = discover(machine.paths);
  EXPECT_EQ(changes(preview), "uuuuuuuuu");
  EXPECT_EQ(preview.system_files[0].reason,
            "matching Ostrel managed Codex hook is already installed; managed configuration is a "
            "structural addition when the file already exists");
  EXPECT_EQ(preview.system_files[1].reason, "owned Codex hook wrapper");
  EXPECT_EQ(preview.system_files[3].reason, "matching Ostrel managed Claude hook is already installed");
  EXPECT_TRUE(preview.activation_offered);
}

TEST(ActivationPreflight, ClientVersionsAndInvalidPaths) {
  Machine machine;
  const auto client = discover_client("codex", machine.paths.home, "1.2.3", ".codex/config.toml",
                                      ".codex/hooks.json");
  EXPECT_TRUE(client.installed);
  EXPECT_TRUE(client.preservation_hashes.empty());

  auto preview = discover(machine.paths);
  preview.data_paths.push_back(stdfs::path("/bad\xff"));
  EXPECT_EQ(serialize_preflight(preview).error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ostrel::activation_preflight
