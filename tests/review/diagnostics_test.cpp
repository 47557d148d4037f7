/*
 * Checks how the protection state, the audit health summary and the doctor self-test are derived
 * from what is on disk. Each case builds its own home directory with settings, policy and database
 * files, then asks for a snapshot and compares the state, the summary and the repair steps word
 * for word where they are fixed. The order of the rules matters most: several faults can hold at
 * once, and the tests fix which one is reported. The tamper tests also depend on order, since a
 * hook's fingerprint must be recorded before its settings are edited.
 */
#include "review/diagnostics.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "review/review_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using review_test::ReviewHome;
using review_test::stored_event;

// Lists one level only, in whatever order the file system gives, so compare the result as a set
// or, as here, check it for emptiness.
std::vector<std::string> directory_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A list with a single entry, so that concat() can append it to the repair steps of the cases that
// end with it.
const std::vector<std::string> kUninstallNote = {
    "Uninstall: `ostrel uninstall claude-code` removes Ostrel hook entries; deleting the config "
    "and state directories (by default ~/.config/ostrel and ~/.local/state/ostrel) is optional "
    "and removes local config, policy, and audit data only"};

// This summary and the steps below belong together: they are expected when the config exists but
// no agent has an Ostrel hook, whether its settings file is absent or simply has no entry.
const std::string kNothingInstalled =
    "no agent hook is installed; Claude Code, Codex and Qwen Code actions are not guarded";
const std::vector<std::string> kInstallSteps = {
    "Preview hook changes: `ostrel install claude-code --dry-run`",
    "Install supported protection: `ostrel install claude-code`",
    "Verify wiring: `ostrel doctor` then `ostrel status`",
    "Review guarded events: `ostrel events tail` or open the local viewer with `ostrel viewer`"};

// Takes the first list by value, so a braced list can be passed in and extended without touching
// the shared constants.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ProtectionSnapshot, NoHomeIsUnsupportedEvenWithABrokenPolicy) {
  ReviewHome user;
  user.write(".config/ostrel/policy.toml", "not toml [");
  // HOME is cleared after ReviewHome has set up its files and is restored before that object is
  // destroyed, because locals go in reverse order.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  auto paths = user.paths;
  // Clearing HOME does not change a path that was already worked out, so the copied settings path
  // has to be dropped as well. The broken policy written above must not turn the result into
  // Degraded.
  paths.claude_code_settings.reset();
  const auto snapshot = build_protection_snapshot(paths);
  EXPECT_EQ(snapshot.state, ProtectionState::Unsupported);
  EXPECT_EQ(snapshot.summary,
            "Claude Code, Codex, and Qwen hook paths were not discovered on this system");
  EXPECT_EQ(snapshot.repair_steps.size(), 2u);
}

// The managed hook is found without any agent path.
TEST(ProtectionSnapshot, NoHomeWithTheManagedCodexHookIsPrototype) {
  ReviewHome user;
  user.install_managed_codex();
  testing::ScopedEnv no_home("HOME", std::nullopt);
  auto paths = user.paths;
  paths.claude_code_settings.reset();
  const auto snapshot = build_protection_snapshot(paths);
  EXPECT_EQ(to_word(snapshot.state), "prototype");
  EXPECT_EQ(snapshot.summary, "Codex hook is wired, but Codex coverage is ask-block-prototype only");
}

// Runs one table of disk states through build_protection_snapshot(). Rows that combine two
// conditions fix the precedence: for example, a broken policy together with an unreadable database
// must give the policy text, not the database one.
TEST(ProtectionSnapshot, FirstMatchingRuleDecides) {
  struct Case {
    std::string name;
    // Puts a fresh home into the state under test. It returns void because some rows use
    // ASSERT_TRUE, which needs a plain return; such a failure leaves the lambda, and the checks
    // for that row still run.
    std::function<void(ReviewHome&)> arrange;
    ProtectionState state;
    std::string summary;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"nothing set up", [](ReviewHome&) {}, ProtectionState::NotConfigured,
       "local config and Claude Code hook are not set up yet", first_run_repair_steps()},
      {"config but no Claude Code settings", [](ReviewHome& u) { u.write_config(); },
       ProtectionState::NotConfigured, kNothingInstalled, kInstallSteps},
      // Left so by an uninstall, or never wired: neither is a fault.
      {"settings files without any Ostrel entry",
       [](ReviewHome& u) {
         u.write_config();
         u.write(".claude/settings.json", R"({"model": "opus", "hooks": {}})");
         u.write(".codex/hooks.json", R"({"hooks": {"PreToolUse": []}})");
         u.write(".qwen/settings.json", "{}");
       },
       ProtectionState::NotConfigured, kNothingInstalled, kInstallSteps},
      {"Claude Code hook on one event only",
       [](ReviewHome& u) {
         u.write_config();
         // With PreToolUse alone, the hook command is present but the PostToolUse half is missing.
         // That counts as incomplete wiring, unlike the previous row, where no Ostrel entry exists
         // and nothing is considered wrong.
         u.hook_pre_tool_use_only(".claude/settings.json",
                                  commands::claude_code_hook_command(u.paths));
       },
       ProtectionState::Degraded,
       "Claude Code settings exist but the Ostrel hook command is missing or incomplete",
       concat({"Run `ostrel install claude-code --dry-run` to preview hook wiring",
               "Run `ostrel install claude-code` to restore PreToolUse and PostToolUse hooks"},
              kUninstallNote)},
      {"Qwen Code hook on one event only, Claude Code not installed",
       [](ReviewHome& u) {
         u.write_config();
         // The partial Qwen Code hook makes the state Degraded rather than NotConfigured, while
         // the summary and the steps speak of the missing Claude Code settings.
         u.hook_pre_tool_use_only(".qwen/settings.json", commands::qwen_hook_command(u.paths));
       },
       ProtectionState::Degraded, "Claude Code settings file is missing; the hook is not wired yet",
       concat(first_run_repair_steps(), kUninstallNote)},
      {"invalid Claude Code settings",
       [](ReviewHome& u) {
         u.write_config();
         // A lone brace is not valid JSON, so whether a hook is present cannot be decided. The
         // first step is therefore to repair the file, not to reinstall.
         u.write(".claude/settings.json", "{");
       },
       ProtectionState::Degraded,
       "Claude Code settings JSON is invalid; hook install cannot be verified",
       concat({"Repair Claude Code settings JSON or restore from Claude Code backup before "
               "reinstalling hooks",
               "Run `ostrel hook claude-code status` to inspect the configured path"},
              kUninstallNote)},
      {"hooked, no audit database yet",
       [](ReviewHome& u) { u.hook_claude_code(); },
       ProtectionState::Protected,
       "Claude Code hook is live; run a normal Claude Code session to create the local audit "
       "database",
       {}},
      {"hooked with an audit database",
       [](ReviewHome& u) {
         u.hook_claude_code();
         // Opening the store is enough to create the database; no event is needed. The state stays
         // Protected, and only the summary changes from the row before.
         u.open_store();
       },
       ProtectionState::Protected,
       "Claude Code hook is live for routed tool-call events",
       {}},
      {"hooked with a failed event recorded",
       [](ReviewHome& u) {
         u.hook_claude_code();
         // One failed event outweighs a fully wired hook. No install step is offered here, because
         // Claude Code is already hooked.
         ASSERT_TRUE(u.open_store().insert_event(stored_event("e1", event::HealthState::Failed)));
       },
       ProtectionState::Degraded,
       "recent guarded actions recorded degraded or failed health events",
       {"Review recent events: `ostrel events tail --health degraded`",
        "Run `ostrel doctor` and fix hook or policy issues before trusting protection"}},
      {"degraded event, Claude Code not hooked",
       [](ReviewHome& u) {
         u.hook_qwen();
         // Same state and summary as the row before, but Claude Code has no hook in this home, so
         // a third step proposes installing it.
         ASSERT_TRUE(u.open_store().insert_event(stored_event("e1", event::HealthState::Degraded)));
       },
       ProtectionState::Degraded,
       "recent guarded actions recorded degraded or failed health events",
       {"Review recent events: `ostrel events tail --health degraded`",
        "Run `ostrel doctor` and fix hook or policy issues before trusting protection",
        "Run `ostrel install claude-code` to wire Claude Code protection"}},
      {"broken policy outranks an unreadable database",
       [](ReviewHome& u) {
         u.hook_claude_code();
         u.write(".config/ostrel/policy.toml", "[policy\n");
         // A directory at the database path is a simple way to make the database impossible to
         // open. The policy rule is still the one that must win.
         std::filesystem::create_directories(u.paths.audit_db);
       },
       ProtectionState::Degraded,
       "policy failed to load; routed events may not be evaluated correctly",
       {"Run `ostrel policy check` and repair or restore the configured policy file",
        "If import failed midway, restore from `policy.toml.bak` in the same directory"}},
      {"audit database path is a directory",
       [](ReviewHome& u) {
         u.hook_claude_code();
         std::filesystem::create_directories(u.paths.audit_db);
       },
       ProtectionState::Degraded,
       "local audit store is unreadable; protection history cannot be verified",
       {"Check permissions on the configured audit database path",
        "Run `ostrel doctor` after fixing the path; archive or remove a corrupt database only if "
        "you accept losing local review history"}},
      {"Codex and Qwen Code hooked: the Codex texts",
       [](ReviewHome& u) {
         u.hook_codex();
         // Both hooks are in place and either would give Prototype; the Codex wording is the one
         // chosen.
         u.hook_qwen();
       },
       ProtectionState::Prototype,
       "Codex hook is wired, but Codex coverage is ask-block-prototype only",
       {"Do not rely on Codex for primary protection",
        "Run `ostrel install claude-code` for the primary Claude Code integration"}},
      {"managed Codex hook installed: the Codex texts",
       [](ReviewHome& u) {
         u.write_config();
         u.install_managed_codex();
       },
       ProtectionState::Prototype,
       "Codex hook is wired, but Codex coverage is ask-block-prototype only",
       {"Do not rely on Codex for primary protection",
        "Run `ostrel install claude-code` for the primary Claude Code integration"}},
      {"managed Codex hook installed beside a live Claude Code hook",
       [](ReviewHome& u) {
         u.hook_claude_code();
         // The prototype rule must not apply once the Claude Code hook is live, so the result
         // equals that of the row with the Claude Code hook alone.
         u.install_managed_codex();
       },
       ProtectionState::Protected,
       "Claude Code hook is live; run a normal Claude Code session to create the local audit "
       "database",
       {}},
      {"Qwen Code hooked",
       [](ReviewHome& u) { u.hook_qwen(); },
       ProtectionState::Prototype,
       "Qwen Code hook is wired, but Qwen coverage is ask-block-prototype only with no live app "
       "validation",
       {"Do not rely on Qwen Code for primary protection",
        "Run `ostrel install claude-code` for the primary Claude Code integration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps files of one case from deciding the next. The trace names the
    // row, since all failures come from the same lines.
    ReviewHome user;
    c.arrange(user);
    const auto snapshot = build_protection_snapshot(user.paths);
    // Comparing the words rather than the enum values makes a failure print something readable.
    EXPECT_EQ(to_word(snapshot.state), to_word(c.state));
    EXPECT_EQ(snapshot.summary, c.summary);
    EXPECT_EQ(snapshot.repair_steps, c.steps);
  }
}

// Follows one home through three stages: hook recorded and unchanged, settings edited by someone
// else, then repeated snapshots. The warning must come back on every run, while the audit log gets
// a single event for the change.
TEST(ProtectionSnapshot, HookChangedOutsideIsRecordedOnceAndReportedEveryTime) {
  ReviewHome user;
  user.hook_claude_code();
  // This fingerprint is the baseline. It has to be taken before the edit below, or the edited
  // settings would count as the original ones.
  user.record_claude_fingerprint();
  user.open_store();
  EXPECT_EQ(build_protection_snapshot(user.paths).state, ProtectionState::Protected);

  // Another hook added beside ours: still hooked, but the sections changed.
  auto settings = nlohmann::json::parse(testing::read_file(user.claude_settings()));
  // In nlohmann::json a braced list of pairs that start with a string becomes an object. The extra
  // pair of braces around the type and command pairs makes "hooks" an array holding one such
  // object.
  settings["hooks"]["PreToolUse"].push_back(
      {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "true"}}}}});
  user.write(".claude/settings.json", settings.dump());

  const auto fingerprints = user.paths.config_dir / "hook-fingerprints.toml";
  for (int run = 0; run < 3; ++run) {
    const auto snapshot = build_protection_snapshot(user.paths);
    EXPECT_EQ(snapshot.state, ProtectionState::Degraded);
    // Only the start is compared, because the text goes on with the time of the change.
    EXPECT_TRUE(snapshot.summary.starts_with(
        "Claude Code protection settings were modified outside Ostrel since "))
        << snapshot.summary;
    EXPECT_EQ(snapshot.repair_steps.size(), 2u);
    EXPECT_NE(testing::read_file(fingerprints).find("changed_outside"), std::string::npos);
  }
  auto store = user.open_store();
  // The limit of 10 leaves room for duplicates, so a size of 1 shows that three changed snapshots
  // wrote one event between them.
  const auto events = store.recent_events(10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_TRUE(events->front().event.event_id.starts_with("ostrel:tamper:claude_code:"));
}

TEST(ProtectionSnapshot, HookRemovedOutsideNamesTheRemoval) {
  ReviewHome user;
  user.write_config();
  user.hook_claude_code();
  user.record_claude_fingerprint();
  // The same empty file gives NotConfigured in the table above. The recorded fingerprint is what
  // tells a removed hook from one that was never installed.
  user.write(".claude/settings.json", "{}");
  const auto snapshot = build_protection_snapshot(user.paths);
  EXPECT_EQ(snapshot.state, ProtectionState::Degraded);
  EXPECT_TRUE(snapshot.summary.starts_with("Claude Code hook was removed outside Ostrel since "))
      << snapshot.summary;
  EXPECT_EQ(snapshot.repair_steps, concat({"Run `ostrel install claude-code --dry-run` to preview "
                                           "hook wiring",
                                           "Run `ostrel install claude-code` to restore "
                                           "PreToolUse and PostToolUse hooks"},
                                          kUninstallNote));
}

// Takes one database through its possible conditions in turn: absent, healthy, with failed events,
// readable by others. A directory in place of the file comes last.
TEST(AuditHealth, ReportsMissingUnreadableAndRecordedHealth) {
  ReviewHome user;
  // All fields but the message keep their defaults: a database that does not exist yet is neither
  // unreadable nor degraded. Asking about it must not create it, as the check two lines below
  // confirms.
  AuditHealthSummary missing;
  missing.message = "audit database not created yet; no local event history to inspect";
  EXPECT_EQ(summarize_audit_health(user.paths.audit_db), missing);
  EXPECT_FALSE(std::filesystem::exists(user.paths.audit_db));

  {
    // The inner block closes the store before the later checks. The summary inside it shows that
    // the database can also be read while a writer has it open.
    auto store = user.open_store();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(store.insert_event(stored_event("h" + std::to_string(i))));
    EXPECT_EQ(summarize_audit_health(user.paths.audit_db).message,
              "no degraded or failed health events in local audit records");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          store.insert_event(stored_event("f" + std::to_string(i), event::HealthState::Failed)));
    }
  }
  // The degraded count is 0 here, so failed events alone are enough for the warning. The empty
  // optional means that the store's own file permissions raise no warning before the mode is
  // changed below.
  EXPECT_EQ(summarize_audit_health(user.paths.audit_db),
            (AuditHealthSummary{"degraded events recorded (healthy 3, degraded 0, failed 2); "
                                "recent actions may have been unprotected",
                                std::nullopt, false, true, false, {}}));

  ::chmod(user.paths.audit_db.c_str(), 0644);
  // Mode 0644 gives read access to group and others, which adds a warning next to the health
  // message.
  const auto readable = summarize_audit_health(user.paths.audit_db);
  ASSERT_TRUE(readable.permission_warning);
  EXPECT_TRUE(readable.permission_warning->starts_with("audit log is readable by other users"));

  testing::TempDir other;
  const auto directory = summarize_audit_health(other.path());
  EXPECT_TRUE(directory.message.starts_with("audit database unreadable (")) << directory.message;
  EXPECT_TRUE(directory.message.ends_with("); protection state unknown"));
  EXPECT_TRUE(directory.unreadable);
  // An unreadable database says nothing about recorded health, so neither health flag may be set.
  EXPECT_FALSE(directory.degraded_recorded || directory.failed_recorded);
}

TEST(DoctorSelfTest, PassesAndLeavesNothingInTheTemporaryDirectory) {
  testing::TempDir tmp;
  // TMPDIR points to a private directory, so anything the self-test leaves behind can be seen
  // without noise from other programs.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The second run shows that the first one left nothing that gets in its way.
  for (int run = 0; run < 2; ++run) {
    const auto result = run_doctor_self_test();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result,
              "Claude Code hook self-test: ok\nrisky command block: ok\naudit write: ok\n"
              "secret redaction: ok\n");
  }
  EXPECT_TRUE(directory_names(tmp.path()).empty());

  const auto first = self_test_database_path("ostrel-doctor");
  const auto second = self_test_database_path("ostrel-doctor");
  // The same prefix must give a new name on each call, so that two runs do not share a database
  // file.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), tmp.path());
  EXPECT_TRUE(first.filename().string().starts_with("ostrel-doctor-"));
}

TEST(DoctorSelfTest, UnusableTemporaryDirectoryFailsTheOpen) {
  testing::TempDir tmp;
  // The directory named here does not exist, and the self-test is expected to fail on opening its
  // store rather than create it.
  testing::ScopedEnv tmpdir("TMPDIR", (tmp.path() / "missing").string());
  const auto result = run_doctor_self_test();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("failed to open doctor audit store: "))
      << result.error().message;
}

}  // namespace
}  // namespace ostrel::commands
