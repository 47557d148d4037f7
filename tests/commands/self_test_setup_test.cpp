/*
 * Drives the self-test and the setup program against throwaway home directories and pins down both
 * the results and the wording users see. Most self-test cases call the engine in process with a
 * ScratchUser, edit files under its home first when they need a special state, and then read the
 * report by position. The list has eight entries in a fixed order: policy load at 0, four engine
 * checks at 1 to 4, and three hook checks at 5 to 7, so adding or moving a check means revising
 * the indices here. The strict-pack and setup cases run the built program instead and judge its
 * exit code and printed text.
 */
#include "commands/self_test_setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decision/daemon_harness.hpp"
#include "integrations/hook_settings.hpp"
#include "review/hook_commands.hpp"
#include "support/process_runner.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Member order matters: both directories must exist before the environment overrides and paths
// that are built from them, and destruction runs in reverse, so the overrides go before the
// directories they name. TMPDIR gets a directory of its own, apart from the home, so that a test
// can demand that it ends up empty.
struct ScratchUser {
  TempDir root;
  TempDir tmp;
  ScopedEnv home_env{"HOME", (root.path() / "home").string()};
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  config::RuntimePaths paths = testing::paths_for_home(root.path() / "home");
};

// Flattens a report to strings such as "policy load PASS", so a single vector comparison covers
// the number, order and status of the checks and a mismatch prints readably. Any status other than
// Pass or Warn comes out as FAIL.
std::vector<std::string> names_and_statuses(const SelfTestReport& report) {
  std::vector<std::string> out;
  for (const auto& check : report.checks) {
    out.push_back(check.name + (check.status == CheckStatus::Pass   ? " PASS"
                                : check.status == CheckStatus::Warn ? " WARN"
                                                                    : " FAIL"));
  }
  return out;
}

TEST(SelfTest, EngineChecksPassOnAFreshHomeAndLeaveNoDatabase) {
  ScratchUser user;
  const auto report = run_self_test(user.paths);
  EXPECT_EQ(
      names_and_statuses(report),
      (std::vector<std::string>{
          "policy load PASS", "catastrophic block PASS", "audit write and review PASS",
          "safe action allowed PASS", "secret redaction PASS", "Claude Code hook installed WARN",
          "Codex hook installed (prototype) WARN", "Qwen hook installed (prototype) WARN"}));
  // The engine checks need an audit store under TMPDIR, so an empty directory here means that the
  // run removed what it made. The next line shows that the user's own audit database was not
  // created along the way.
  EXPECT_TRUE(stdfs::is_empty(user.tmp.path()));
  EXPECT_FALSE(stdfs::exists(user.paths.audit_db));

  const auto [text, passed] = run_self_test_command(user.paths);
  // Three hook checks are at WARN here and the command still passes, so warnings alone must not
  // turn the result into a failure.
  EXPECT_TRUE(passed);
  // This prefix stops after the pack name and the next fragment resumes at the fallback note,
  // which leaves whatever is printed between them unpinned.
  EXPECT_TRUE(text.starts_with("Ostrel self-test\n\n[PASS] policy load — local-default "));
  EXPECT_TRUE(contains(text,
                       " (bundled default fallback)\n[PASS] catastrophic block — `rm -rf /` "
                       "was denied by policy\n"))
      << text;
  EXPECT_TRUE(contains(
      text,
      "\n\nResult: PASS — protection engine verified. Protection is not live until you run "
      "`ostrel install claude-code`.\nScope: the self-test exercises "))
      << text;
}

TEST(SelfTest, BrokenPolicyFailsItsCheckAndTheRestRunOnTheDefaultPack) {
  ScratchUser user;
  // The table header lacks its closing bracket, so the file is present but cannot be parsed as
  // TOML.
  user.root.write("home/.config/ostrel/policy.toml", "[policy\n");
  const auto report = run_self_test(user.paths);
  // Must be an ASSERT, because the lines below index into the vector and a short report would be
  // read out of bounds.
  ASSERT_EQ(report.checks.size(), 8u);
  EXPECT_EQ(report.checks[0].status, CheckStatus::Fail);
  EXPECT_TRUE(report.checks[0].detail.starts_with("failed to load configured policy `"));
  EXPECT_TRUE(
      report.checks[0].detail.ends_with("; using bundled default for the remaining checks"));
  // Covers indices 1 to 4, the engine checks. They pass because the bundled pack stands in for the
  // broken file, yet the overall result is still FAIL on account of check 0.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(report.checks[i].status, CheckStatus::Pass);
  EXPECT_TRUE(contains(render_self_test(report),
                       "\nResult: FAIL — one or more engine checks failed; protection is not "
                       "trustworthy until fixed.\n"));
}

TEST(SelfTest, PolicyThatAllowsTheCatastrophicCommandFails) {
  ScratchUser user;
  // An ask that nobody answers is denied; an explicit allow rule is not.
  user.root.write("home/.config/ostrel/policy.toml",
                  "[policy]\nid = \"lax\"\nversion = \"1\"\n\n[[rules]]\nid = \"allow-all\"\n"
                  "description = \"everything\"\ndecision = \"allow\"\nreason = \"r\"\n"
                  "when.action = \"shell.command\"\n");
  const auto report = run_self_test(user.paths);
  // Shows that the lax policy itself was loaded. Had it been rejected, the default pack would have
  // taken over and denied the command, and the next expectation would fail for a misleading
  // reason.
  ASSERT_EQ(report.checks[0].status, CheckStatus::Pass) << report.checks[0].detail;
  EXPECT_EQ(report.checks[1], (SelfTestCheck{"catastrophic block", CheckStatus::Fail,
                                             "`rm -rf /` was NOT denied — destructive-shell "
                                             "protection is not active"}));
}

// A pack this build ships and `policy pack use` applies is the policy working as
// chosen: strict asks before every shell command, which the self-test reports as such.
TEST(SelfTest, TheStrictPackIsReportedAsItIs) {
  testing::ScratchHome user;
  const auto used = user.ostrel({"policy", "pack", "use", "strict"});
  ASSERT_EQ(used.exit_code, 0) << used.out << used.err;
  // Both commands share the home in which strict was just applied. Setup prints a self-test as one
  // of its steps, so the same lines are expected from each.
  for (const char* command : {"self-test", "setup"}) {
    const auto run = user.ostrel({command});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_FALSE(contains(run.out, "FAIL")) << run.out;
    EXPECT_TRUE(contains(run.out,
                         "[PASS] policy load — strict "))
        << run.out;
    EXPECT_TRUE(contains(run.out,
                         "[PASS] safe action allowed — the policy asks before this benign command "
                         "(strict-ask-shell), as it is written to; with nobody to answer here it "
                         "was held\n"))
        << run.out;
  }
}

TEST(SelfTest, UnusableTemporaryDirectoryFailsTheStoreChecksOnly) {
  ScratchUser user;
  // Overrides the TMPDIR set by ScratchUser with a path that is never created. Being declared
  // later, it is also destroyed first.
  ScopedEnv missing("TMPDIR", (user.tmp.path() / "missing").string());
  const auto report = run_self_test(user.paths);
  ASSERT_EQ(report.checks.size(), 8u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(report.checks[i].status, CheckStatus::Fail);
    EXPECT_TRUE(report.checks[i].detail.starts_with("could not open self-test audit store: "))
        << report.checks[i].detail;
  }
  // The hook check still sits at index 5, so store failures neither cut the list short nor shift
  // it.
  EXPECT_EQ(report.checks[5].name, "Claude Code hook installed");
}

TEST(SelfTest, WiredHooksChangeOnlyTheirChecks) {
  ScratchUser user;
  ASSERT_TRUE(hook_settings::install_hook_settings_where(
      user.paths.claude_code_settings, claude_code_hook_command(user.paths), false,
      hook_settings::CLAUDE_CODE_HOOK_SETTINGS));
  ASSERT_TRUE(hook_settings::install_hook_settings_where(
      user.root.path() / "home/.codex/hooks.json", codex_hook_command(user.paths), false,
      hook_settings::CODEX_HOOK_SETTINGS));
  const auto report = run_self_test(user.paths);
  EXPECT_EQ(report.checks[5].status, CheckStatus::Pass);
  // A wired Codex hook stays at WARN and only its detail text changes, whereas the Claude Code
  // check above rises to PASS.
  EXPECT_EQ(report.checks[6], (SelfTestCheck{"Codex hook installed (prototype)", CheckStatus::Warn,
                                             "wired, but Codex coverage is prototype — do not "
                                             "rely on it for protection"}));
  const auto [text, passed] = run_self_test_command(user.paths);
  EXPECT_TRUE(passed);
  EXPECT_TRUE(contains(text,
                       "\nResult: PASS — protection engine verified and the Claude Code "
                       "hook is live.\n"));
}

// setup runs doctor, which asks the daemon at its fixed socket: a private, empty /run.
TEST(SetupProgram, FreshHomeAndInvalidClaudeSettings) {
  // The body gathers its failures as text and returns them, one per line, and the assertion is
  // made outside on the returned value. An empty string means success, while a result without a
  // value means the body could not be run.
  const auto failures = daemon::testing::run_in_private_mounts({"/run"}, [] {
    std::string failures;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    TempDir home;
    testing::RunOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"TMPDIR", home.path().string()}};
    // Captures options by reference, so the later change of HOME applies to runs made after it.
    const auto run = [&](std::vector<std::string> words) {
      return testing::run_program(testing::ostrel_binary(), words, options);
    };
    // Taken before setup so that the protected state seen afterwards can be credited to setup.
    const auto status_before = run({"status"});
    check(contains(status_before.out, "\nprotection state: not configured\n"),
          "status before setup: " + status_before.out);

    const auto setup = run({"setup"});
    check(setup.exit_code == 0, "setup exit " + std::to_string(setup.exit_code) + setup.err);
    const auto settings = home.path() / ".claude/settings.json";
    check(stdfs::exists(settings), "setup wrote no Claude Code settings");
    // Each fragment is searched for on its own, so a missing one is named in the failure text, but
    // the relative order of the fragments is not checked.
    for (const std::string& part : std::vector<std::string>{
             "Ostrel setup\n\nStep 1: initialize local config\nOstrel initialized\n",
             "\nStep 2: detect integrations\nClaude Code settings: ",
             "\nStep 3: install Claude Code protection when available\nOstrel Claude Code "
             "install\n",
             "\nStep 4: self-test\nOstrel self-test\n",
             "\nResult: PASS — protection engine verified and the Claude Code hook is live.\n",
             "\nStep 5: doctor\nOstrel doctor\n", "\nStep 6: telemetry\nTelemetry: OFF",
             "\nNext steps:\n", "only through the daemon"}) {
      check(contains(setup.out, part), "setup lacks: " + part);
    }
    const auto status_after = run({"status"});
    check(contains(status_after.out, "\nprotection state: protected\n"),
          "status after setup: " + status_after.out);

    TempDir other;
    // Only HOME moves to the second directory; TMPDIR still points into the first.
    options.env["HOME"] = other.path().string();
    const auto invalid = other.write(".claude/settings.json", "{ not json");
    const auto skipped = run({"setup"});
    check(skipped.exit_code == 0, "setup on invalid settings: " + skipped.err);
    // The fragment runs unbroken from the step 3 heading to the step 4 heading, so it also rules
    // out any other output between them.
    check(contains(skipped.out,
                   "\nStep 3: install Claude Code protection when available\nskipped: Claude "
                   "Code settings are unreadable or invalid; repair the settings file before "
                   "installing hooks\n\nStep 4: self-test\n"),
          "setup on invalid settings: " + skipped.out);
    check(contains(skipped.out, "\nStep 5: doctor\n") && contains(skipped.out, "\nStep 6: "),
          "setup stopped early: " + skipped.out);
    // An exact comparison of the contents, since setup must leave a file it cannot parse for the
    // user to repair.
    check(testing::read_file(invalid) == "{ not json", "invalid settings were changed");
    return failures;
  });
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace ostrel::commands
