// `ostrel policy …` end to end in a scratch HOME and working directory, and the
// write-mode import and the authorization gate in process (the program itself always
// uses the fixed pkexec path, which this machine does not have).
#include "commands/policy_commands.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "policy/policy.hpp"
#include "support/hooked_file_system.hpp"
#include "support/scratch_home.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::entry_names;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScratchHome;
using ::testing::StartsWith;

// Four rules chosen for the reports: an enabled and a disabled block, an ask with a
// recommendation, and a log rule with hosts only. The counts `rules: 4` and `2 of 4` follow from
// them. The leading comment would be lost if `export` rebuilt the text from the parsed policy.
constexpr const char* kUserPolicy = R"(# the team's policy
[policy]
id = "team"
version = "7"
description = "Team policy"

[[rules]]
id = "block-curl"
description = "No curl"
decision = "block"
reason = "egress"
when.action = "shell.command"
when.command_tokens = ["curl"]

[[rules]]
id = "block-off"
description = "Disabled block"
decision = "block"
reason = "off"
enabled = false
when.integrations = ["codex"]

[[rules]]
id = "ask-ports"
description = "Ports only"
decision = "ask"
reason = "ssh ports"
recommendation = "use the bastion"
when.network_port_in = [22, 2222]
when.path_not_globs = ["/tmp/*"]

[[rules]]
id = "log-hosts"
description = "Hosts only"
decision = "log"
reason = "known hosts"
when.network_host_in = ["example.com"]
when.network_host_suffix = [".corp", ".lan"]
)";

// Shares no policy id, version or rule with kUserPolicy, so the bytes on disk tell which of the
// two is active and which is the backup.
constexpr const char* kOtherPolicy = R"([policy]
id = "other"
version = "1"

[[rules]]
id = "ask-git"
description = "Git"
decision = "ask"
reason = "git"
when.command_tokens = ["git"]
)";

constexpr const char* kScope =
    "scope: This explains deterministic local policy only. It is not whole-machine or "
    "unsupported-agent "
    "enforcement.\n";

// googletest builds a new fixture for each test, so each one starts with its own ScratchHome and
// no policy file.
class PolicyCommands : public ::testing::Test {
 protected:
  ScratchHome user;

  // Puts the file in place without the import code, so no backup or active_pack comes with it.
  // Other files already in the directory are left there.
  void write_policy(const std::string& text) const {
    stdfs::create_directories(user.config_dir());
    user.root.write("home/.config/ostrel/policy.toml", text);
  }
};

// Steps from one newline to the next and compares at each line start. In "a\n- b\n" with prefix "-
// " it looks at offsets 0 and 2, counts one, then stops at 6, the size; a final newline adds no
// empty line.
std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa". Unlike the function above, it ignores line starts.
std::size_t count_occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

TEST_F(PolicyCommands, ReportsOnTheDefaultPackWhenThereIsNoPolicyFile) {
  const std::string path = user.policy_file().string();
  // `check` and `rules` print the same three lines, so one string serves both. The source line
  // tells the bundled policy from a file on disk.
  const std::string heading =
      "policy: local-default 2026.06.26\nsource: bundled default fallback; no local policy "
      "file found\npath: " +
      path + "\n";

  const auto check = user.ostrel({"policy", "check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "policy check: ok\n" + heading + "rules: 43\n");

  const auto all = user.ostrel({"policy", "rules"});
  EXPECT_THAT(all.out, StartsWith("Ostrel policy rules\n" + heading + "rules: 43\n- "));
  EXPECT_EQ(count_lines_starting(all.out, "- "), 43u);

  const auto blocks = user.ostrel({"policy", "rules", "--decision", "block"});
  EXPECT_THAT(blocks.out, StartsWith("Ostrel policy rules\n" + heading +
                                     "rules: 9 of 43\nfilter: decision=block\n"));
  // Nine listed lines and nine decision fields: with the filter on, no line with another decision
  // gets in.
  EXPECT_EQ(count_lines_starting(blocks.out, "- "), 9u);
  EXPECT_EQ(count_occurrences(blocks.out, " decision=block enabled="), 9u);

  const auto exported = user.ostrel({"policy", "export"});
  EXPECT_EQ(exported.out, policy::pack_file_text(policy::BuiltInPolicyPack::LocalDefault));
  EXPECT_THAT(exported.out, StartsWith("[policy]\n"));

  const auto explained = user.ostrel({"policy", "explain", "block-ostrel-self-modification"});
  EXPECT_EQ(explained.exit_code, 0) << explained.err;
  EXPECT_THAT(explained.out,
              HasSubstr("rule: block-ostrel-self-modification\ndecision: block\nenabled: true\n"
                        "effect: deny before execution where the supported integration exposes a "
                        "block-capable pre-action boundary\n"));
  // The two conditions run straight into `coverage: `, so a further condition listed after them
  // would fail here.
  EXPECT_THAT(
      explained.out,
      HasSubstr(
          "when.action: file.write\nwhen.workspace_relation: ostrel_protected_path\ncoverage: "));
  // Reports only: nothing was created.
  EXPECT_FALSE(stdfs::exists(user.home / ".config"));
}

TEST_F(PolicyCommands, ReportsOnTheUserPolicyFile) {
  write_policy(kUserPolicy);
  const std::string heading =
      "policy: team 7\nsource: local policy file\npath: " + user.policy_file().string() + "\n";

  EXPECT_EQ(user.ostrel({"policy", "check"}).out, "policy check: ok\n" + heading + "rules: 4\n");
  // The filter looks at the decision alone: a disabled rule is still listed and counted, with
  // enabled=false.
  EXPECT_EQ(user.ostrel({"policy", "rules", "--decision", "block"}).out,
            "Ostrel policy rules\n" + heading +
                "rules: 2 of 4\nfilter: decision=block\n"
                "- block-curl decision=block enabled=true - No curl\n"
                "- block-off decision=block enabled=false - Disabled block\n");
  // A filter without matches still prints the heading and the `0 of 4` count, so an empty result
  // can be told from a failure.
  EXPECT_EQ(user.ostrel({"policy", "rules", "--decision", "allow"}).out,
            "Ostrel policy rules\n" + heading + "rules: 0 of 4\nfilter: decision=allow\n");
  // Byte for byte, comment included.
  EXPECT_EQ(user.ostrel({"policy", "export"}).out, kUserPolicy);
}

TEST_F(PolicyCommands, ExplainListsEveryConditionTheRuleStates) {
  write_policy(kUserPolicy);
  const auto ports = user.ostrel({"policy", "explain", "ask-ports"});
  EXPECT_EQ(ports.exit_code, 0) << ports.err;
  // when.path_not_globs comes before when.network_port_in although the file states them the other
  // way round: conditions are printed in an order of their own, not the file's. List values are
  // joined with a comma and a space.
  EXPECT_EQ(ports.out,
            "Ostrel policy rule\npolicy: team 7\nsource: local policy file\npath: " +
                user.policy_file().string() +
                "\nrule: ask-ports\ndecision: ask\nenabled: true\n"
                "effect: ask before execution where the supported integration exposes an "
                "approval-capable "
                "pre-action boundary\n"
                "description: Ports only\nreason: ssh ports\nrecommendation: use the bastion\n"
                "precedence: block > ask > allow > log when multiple enabled rules match\n"
                "matching: all populated when.* conditions must match; most list values are "
                "alternatives, while "
                "*_all/token/tag lists require every listed value\n"
                "when.path_not_globs: /tmp/*\nwhen.network_port_in: 22, 2222\n"
                "coverage: desired ask/block decisions can downgrade when integration coverage "
                "cannot enforce "
                "before execution\n" +
                std::string(kScope));

  struct Case {
    std::string rule;
    std::string conditions;
  };
  // Where a text ends in `coverage: `, the conditions it lists must be the last ones printed, so
  // one too many after them fails the case.
  const Case cases[] = {
      {"block-off", "enabled: false\n"},
      {"block-off", "reason: off\nprecedence: "},  // no recommendation line
      {"block-off", "\nwhen.integrations: codex\ncoverage: "},
      {"log-hosts",
       "\nwhen.network_host_in: example.com\nwhen.network_host_suffix: .corp, .lan\ncoverage: "},
      {"block-curl", "\nwhen.action: shell.command\nwhen.command_tokens: curl\ncoverage: "},
  };
  for (const auto& c : cases) {
    const auto result = user.ostrel({"policy", "explain", c.rule});
    EXPECT_THAT(result.out, HasSubstr(c.conditions)) << c.rule;
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("when: always"))) << c.rule;
  }

  // Differs from `block-curl` only in case, so rule ids are matched exactly. The error goes to
  // stderr and stdout stays empty.
  const auto unknown = user.ostrel({"policy", "explain", "Block-Curl"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err,
            "policy rule `Block-Curl` not found; run `ostrel policy rules` to list active rules\n");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(PolicyCommands, AnInvalidPolicyFileFailsEveryReportWithItsVerb) {
  // There is no version, so the policy does not load. A file that exists but is invalid is an
  // error in each report; the default pack stands in only when there is no file.
  write_policy("[policy]\nid = \"x\"\n");
  const std::string path = user.policy_file().string();
  for (const std::string verb : {"check", "rules", "export"}) {
    const auto result = user.ostrel({"policy", verb});
    EXPECT_EQ(result.exit_code, 1) << verb;
    EXPECT_THAT(result.err, StartsWith("policy " + verb + " failed for `" + path +
                                       "`: failed to load configured policy `" + path + "`: "));
  }
  EXPECT_THAT(user.ostrel({"policy", "explain", "x"}).err,
              StartsWith("policy explain failed for `" + path + "`"));
}

TEST_F(PolicyCommands, PolicyTestEvaluatesWithoutRecordingAnything) {
  // The words after `--` are joined with spaces and evaluated as one command. A BLOCK decision
  // still exits with 0, since the report itself succeeded.
  const auto blocked = user.ostrel({"policy", "test", "--", "rm", "-rf", "/"});
  EXPECT_EQ(blocked.exit_code, 0) << blocked.err;
  EXPECT_EQ(blocked.out,
            "Ostrel policy test (dry-run)\ncommand: rm -rf /\npolicy: active\ndecision: BLOCK\n"
            "matched rules: block-broad-destructive-shell\n"
            "reason: Matched `block-broad-destructive-shell`: This command appears destructive "
            "against a broad "
            "filesystem target.\n"
            "note: dry-run only. This evaluates hook-routed policy and did not run the command. It "
            "is not a "
            "whole-machine check.\n");

  // The JSON form writes the decision in lower case where the text form uses capitals. `active`
  // stands for the policy in force, here the bundled default because no file exists.
  const auto json = user.ostrel({"policy", "test", "--json", "--", "ls"});
  EXPECT_EQ(json.out,
            "{\"command\":\"ls\",\"decision\":\"log\",\"matched_rules\":[],"
            "\"reason\":\"No policy rule matched; default log decision "
            "applies.\",\"pack\":\"active\"}\n");
  // Words that are not text cannot be written as JSON.
  const auto not_text = user.ostrel({"policy", "test", "--json", "--", "\xff"});
  // The byte 0xff never occurs in UTF-8. The command fails instead of printing a replacement
  // character or broken JSON.
  EXPECT_EQ(not_text.exit_code, 1);
  EXPECT_THAT(not_text.err, StartsWith("policy test failed to serialize JSON: "));

  write_policy(kUserPolicy);
  EXPECT_EQ(
      user.ostrel({"policy", "test", "--", "curl", "https://x"}).out,
      "Ostrel policy test (dry-run)\ncommand: curl https://x\npolicy: active\ndecision: BLOCK\n"
      "matched rules: block-curl\nreason: Matched `block-curl`: egress\n"
      "note: dry-run only. This evaluates hook-routed policy and did not run the command. It is "
      "not a "
      "whole-machine check.\n");
  // No rule in kUserPolicy matches this command, so the default decides: log, with no rule listed.
  EXPECT_THAT(user.ostrel({"policy", "test", "--", "echo", "hi"}).out,
              HasSubstr("\ndecision: LOG\nmatched rules: (none; default log decision)\n"));
  EXPECT_FALSE(stdfs::exists(user.home / ".local"));
}

TEST_F(PolicyCommands, ImportDryRunValidatesAndWritesNothing) {
  const auto source = user.write_in_cwd("team.toml", kUserPolicy);
  const auto valid = user.ostrel({"policy", "import", "team.toml", "--dry-run"});
  EXPECT_EQ(valid.exit_code, 0) << valid.err;
  // The source is shown as typed, not as an absolute path. The end of the expected text depends on
  // whether this machine has pkexec, so the test looks for the program too and passes either way.
  EXPECT_EQ(valid.out,
            "Ostrel policy import\nmode: dry-run\nsource: team.toml\ndestination: " +
                user.policy_file().string() +
                "\npolicy: team 7\nrules: 4\nbackup: none (dry-run; active policy not changed)\n"
                "result: valid; active policy not changed\n"
                "scope: Local policy import affects supported events routed through configured "
                "Ostrel hooks only. "
                "It is not whole-machine or unsupported-agent enforcement.\n" +
                "authorization: applying this will ask for administrator authorization through "
                "Polkit (/usr/bin/pkexec)" +
                (stdfs::exists("/usr/bin/pkexec")
                     ? std::string()
                     : ", which is not installed here: install Polkit (its pkexec program) and a "
                       "Polkit authentication agent first") +
                "\n");

  // Valid TOML, but the rule has an id and nothing else, so validation refuses it. The error names
  // the file as typed.
  user.write_in_cwd("broken.toml",
                    "[policy]\nid = \"b\"\nversion = \"1\"\n[[rules]]\nid = \"r\"\n");
  const auto invalid = user.ostrel({"policy", "import", "broken.toml", "--dry-run"});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_THAT(invalid.err, StartsWith("policy import validation failed for `broken.toml`: "));
  EXPECT_THAT(invalid.err,
              ::testing::EndsWith(
                  ". Fix the TOML and rule definitions, then retry with `--dry-run` first.\n"));

  const auto missing = user.ostrel({"policy", "import", "nope.toml", "--dry-run"});
  EXPECT_EQ(missing.err,
            "policy import failed reading `nope.toml`: No such file or directory (os error 2). "
            "Check the path and "
            "file permissions.\n");
  EXPECT_FALSE(stdfs::exists(user.home / ".config"));
}

TEST_F(PolicyCommands, ImportWithoutPkexecChangesNothing) {
  if (stdfs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "this machine has a real pkexec";
  write_policy(kOtherPolicy);
  user.write_in_cwd("team.toml", kUserPolicy);
  // Both ways to a new policy have to stop at the gate. `quiet` is a built-in pack, so its lookup
  // succeeds and the refusal comes from authorization, not from an unknown name.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"policy", "import", "team.toml"},
        {"policy", "pack", "use", "quiet"}}) {
    const auto result = user.ostrel(words);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "could not request interactive authorization to apply a policy that may weaken "
              "Ostrel protection; protection was not changed: /usr/bin/pkexec is not installed; "
              "install Polkit (its pkexec program) and a Polkit authentication agent, then "
              "retry\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(read_file(user.policy_file()), kOtherPolicy);
  // No backup: the gate comes before the copy that normally precedes a replacement.
  EXPECT_EQ(entry_names(user.config_dir()), std::vector<std::string>{"policy.toml"});
}

TEST_F(PolicyCommands, WriteModeImportKeepsThePreviousPolicyAsBackup) {
  const auto paths = user.paths();
  const auto first = user.write_in_cwd("first.toml", kOtherPolicy);
  const auto second = user.write_in_cwd("second.toml", kUserPolicy);

  const auto fresh = run_policy_import_command(paths, first.string(), false);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_THAT(*fresh, HasSubstr("\nmode: write\n"));
  EXPECT_THAT(*fresh,
              HasSubstr("\nbackup: none (no existing policy to replace)\nresult: imported to " +
                        paths.policy_file.string() + "\n"));
  ASSERT_TRUE(run_policy_import_command(paths, second.string(), false).has_value());
  ::chmod(paths.policy_file.c_str(), 0640);
  // At this point the policy is kUserPolicy with mode 0640 and the backup is kOtherPolicy. This
  // third import has to overwrite the backup, so only one older policy remains.
  const auto again = run_policy_import_command(paths, first.string(), false);
  ASSERT_TRUE(again.has_value());
  const auto backup = paths.policy_file.string() + ".bak";
  EXPECT_THAT(*again, HasSubstr("\nbackup: previous policy saved to " + backup + "\n"));
  // Only the most recent previous policy is kept, with its permissions.
  EXPECT_EQ(read_file(paths.policy_file), kOtherPolicy);
  EXPECT_EQ(read_file(backup), kUserPolicy);
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(entry_names(paths.config_dir),
            (std::vector<std::string>{"policy.toml", "policy.toml.bak"}));
}

TEST_F(PolicyCommands, AnInvalidImportLeavesTheOldBytesAndNoOtherFile) {
  const auto paths = user.paths();
  write_policy(kOtherPolicy);
  // The rule's only condition is an exclusion. when.path_not_globs does not count as a condition
  // by itself, hence the error that at least one is required.
  const std::string invalid =
      "[policy]\nid = \"x\"\nversion = \"1\"\n[[rules]]\nid = \"r\"\ndescription = \"d\"\n"
      "decision = \"block\"\nreason = \"r\"\nwhen.path_not_globs = [\"/tmp/*\"]\n";
  // Both modes give the same message, because validation comes before anything that differs
  // between them. In write mode that also means before the backup, as the directory listing below
  // shows.
  for (const bool dry_run : {true, false}) {
    const auto result = import_policy_input(paths, "x.toml", invalid, dry_run);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "policy import validation failed for `x.toml`: rule `r` at least one when.* "
              "condition is required. "
              "Fix the TOML and rule definitions, then retry with `--dry-run` first.");
  }
  EXPECT_EQ(read_file(paths.policy_file), kOtherPolicy);
  EXPECT_EQ(entry_names(paths.config_dir), std::vector<std::string>{"policy.toml"});
}

TEST_F(PolicyCommands, AFailedReplaceKeepsThePolicyAndLeavesNoTemporaryFile) {
  auto paths = user.paths();
  // The destination is a directory: the backup copy fails before any temporary file.
  stdfs::create_directories(paths.policy_file);
  const auto result = import_policy_input(paths, "x", kOtherPolicy, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message,
              StartsWith("policy import failed backing up `" + paths.policy_file.string() +
                         "` to `" + paths.policy_file.string() + ".bak`: "));
  EXPECT_EQ(entry_names(paths.config_dir), std::vector<std::string>{"policy.toml"});

  // A name so long that the temporary sibling's name is too long: the backup is made,
  // the temporary file is not, and the policy keeps its bytes.
  paths.policy_file = user.root / std::string(240, 'p');
  user.root.write(std::string(240, 'p'), kUserPolicy);
  const auto too_long = import_policy_input(paths, "x", kOtherPolicy, false);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().message,
              StartsWith("policy import failed creating temporary policy `" +
                         paths.policy_file.string() + ".tmp."));
  EXPECT_THAT(too_long.error().message, ::testing::EndsWith("`: File name too long (os error 36)"));
  EXPECT_EQ(read_file(paths.policy_file), kUserPolicy);
  EXPECT_EQ(read_file(paths.policy_file.string() + ".bak"), kUserPolicy);
  EXPECT_EQ(entry_names(user.root.path()).size(), 4u);  // home, work, the policy and its backup
}

// Every change of a write-mode import failing, or the process dying right before it: the
// policy holds its old bytes or the whole new text, a failure takes its temporary file
// along, and a temporary name someone else holds is skipped, never removed.
TEST_F(PolicyCommands, ImportSurvivesAFailureOrACrashAtEveryChange) {
  using testing::HookedFileSystem;
  const auto paths = user.paths();
  const std::string policy = paths.policy_file.string();
  const std::string temp_prefix = "`" + policy + ".tmp.";
  const std::string eio = "`: Input/output error (os error 5)";
  // Changes in order: create the temporary policy, rename it over the policy file.
  const struct {
    // Counts from 1 and names the change that is made to fail. 3 lies past the last change, so
    // that import succeeds, which shows that there are just two. The backup copy is not counted:
    // it exists already when change 1 fails.
    int change;
    std::string message;  // empty: the import gets through
  } cases[] = {{1, "policy import failed creating temporary policy " + temp_prefix},
               {2, "policy import failed replacing `" + policy + "` with " + temp_prefix},
               {3, ""}};
  const std::vector<std::string> policy_and_backup{"policy.toml", "policy.toml.bak"};
  for (const auto& c : cases) {
    SCOPED_TRACE("change " + std::to_string(c.change));
    // Each round starts from the same old bytes; otherwise its result would depend on what the
    // round before left in the file.
    write_policy(kUserPolicy);
    auto failing = HookedFileSystem::failing_at(c.change);
    const auto imported = import_policy_input(paths, "x", kOtherPolicy, false, failing);
    if (c.message.empty()) {
      ASSERT_TRUE(imported.has_value()) << imported.error().message;
      EXPECT_EQ(read_file(paths.policy_file), kOtherPolicy);
    } else {
      ASSERT_FALSE(imported.has_value());
      EXPECT_THAT(imported.error().message, StartsWith(c.message));
      EXPECT_THAT(imported.error().message, ::testing::EndsWith(eio));
      EXPECT_EQ(read_file(paths.policy_file), kUserPolicy);
    }
    EXPECT_EQ(read_file(policy + ".bak"), kUserPolicy);
    // When the rename fails in round 2 there is a temporary file to clean up; in round 1 none was
    // created yet.
    EXPECT_EQ(entry_names(paths.config_dir), policy_and_backup);
    // Nothing is left to crash at in the last round: change 3 never comes, so the child would end
    // normally.
    if (c.message.empty()) continue;

    write_policy(kUserPolicy);
    // The crash has to happen in a child process, or it would take the test program with it. A
    // child killed by a signal is reported as the negative signal number, -9 for SIGKILL; the
    // returned bool matters only if the crash does not come.
    const int ended = testing::run_in_child([&] {
      auto crashing = HookedFileSystem::crashing_at(c.change);
      return import_policy_input(paths, "x", kOtherPolicy, false, crashing).has_value();
    });
    ASSERT_EQ(ended, -SIGKILL);
    // Both crash points lie before the rename is done, so the old policy must still be in place:
    // at change 1 there is no temporary file yet, at change 2 a complete one.
    EXPECT_EQ(read_file(paths.policy_file), kUserPolicy);
    // A temporary policy the crash left behind is whole.
    for (const auto& name : entry_names(paths.config_dir)) {
      if (name != "policy.toml" && name != "policy.toml.bak") {
        EXPECT_EQ(read_file(paths.config_dir / name), kOtherPolicy) << name;
        // Nothing cleans up after a killed process, so the leftover is removed here; otherwise the
        // next round's directory listing would find it.
        stdfs::remove(paths.config_dir / name);
      }
    }
  }

  // A taken temporary name is skipped for the next one.
  write_policy(kUserPolicy);
  // The hook gets the number of the call and returns an error number, or 0 to let it through. Only
  // the first call, the creation of the temporary policy, gets EEXIST, so the import has to try
  // once more under another name.
  HookedFileSystem taken_once([](int call, const stdfs::path&) { return call == 1 ? EEXIST : 0; });
  ASSERT_TRUE(import_policy_input(paths, "x", kOtherPolicy, false, taken_once).has_value());
  EXPECT_EQ(taken_once.failures(), 1);
  EXPECT_EQ(read_file(paths.policy_file), kOtherPolicy);
  EXPECT_EQ(entry_names(paths.config_dir), policy_and_backup);
}

TEST_F(PolicyCommands, PackListShowsBuiltInsAndThePackFilesSortedByName) {
  // The built-in part is the same whatever the current directory holds. It stops just before the
  // pack files, which the three listings below vary.
  const std::string builtins =
      "Ostrel policy packs\n\nbuilt-in packs (embedded in the binary, available from any "
      "directory):\n"
      "  default: balanced default: blocks catastrophic deletes and Ostrel self-modification, asks "
      "on secret "
      "reads, sensitive egress, repository-destructive commands, out-of-workspace writes, and "
      "risky MCP calls, logs "
      "the rest\n"
      "  strict: most prompts: blocks out-of-workspace writes and catastrophic deletes, asks "
      "before shell commands, "
      "network requests, secret reads, and MCP calls, logs routine reads and writes\n"
      "  quiet: fewer prompts: blocks catastrophic deletes and Ostrel self-modification, asks on "
      "secret reads, "
      "sensitive egress, and repository-destructive commands, logs everything else including MCP "
      "calls\n"
      "\npack files (looked up in `policies/packs` relative to the current directory):\n";
  // A missing directory and an empty one give different texts: only the first explains where pack
  // files come from.
  EXPECT_EQ(user.ostrel({"policy", "pack", "list"}).out,
            builtins +
                "  none: `policies/packs` does not exist here. Pack files ship with the "
                "repository; run from a "
                "checkout, or use `ostrel policy import <path>` with a pack file you have. "
                "Built-in packs work "
                "regardless.\n");

  stdfs::create_directories(user.cwd / "policies" / "packs");
  EXPECT_EQ(user.ostrel({"policy", "pack", "list"}).out, builtins + "  none found\n");

  // b is written before a, so the listing is ordered by name and not by creation. notes.txt does
  // not end in .toml and is left out.
  user.write_in_cwd("policies/packs/b.toml", kUserPolicy);
  user.write_in_cwd("policies/packs/a.toml", kOtherPolicy);
  user.write_in_cwd("policies/packs/notes.txt", "not a pack");
  // The version is a single space, which counts as missing. The pack is listed with the reason and
  // does not stop the packs after it.
  user.write_in_cwd("policies/packs/c.toml", "[policy]\nid = \"c\"\nversion = \" \"\n");
  // Shares its name with a built-in pack and is listed all the same, though `policy pack use
  // strict` takes the built-in one.
  user.write_in_cwd("policies/packs/strict.toml",
                    "[policy]\nid = \"s\"\nversion = \"1\"\ndescription = \"Repo\"\n");
  EXPECT_EQ(user.ostrel({"policy", "pack", "list"}).out,
            builtins +
                "  a: (no description in pack file)\n  b: Team policy\n"
                "  c: (invalid pack file, will not import: policy version is required)\n  strict: "
                "Repo\n");
}

TEST_F(PolicyCommands, PackUseFindsBuiltInsFirstAndNeverLeavesThePackDirectory) {
  user.write_in_cwd("policies/packs/team.toml", kUserPolicy);
  // An invalid strict.toml in the checkout: the built-in strict pack wins anyway.
  user.write_in_cwd("policies/packs/strict.toml", "not toml [");
  // policies/packs/../x.toml would be this file.
  user.write_in_cwd("policies/x.toml", kOtherPolicy);

  // `--dry-run` keeps the lookup apart from authorization and writing. The source line tells which
  // pack was found: a built-in name here, a relative path for `team` below.
  const auto strict = user.ostrel({"policy", "pack", "use", "strict", "--dry-run"});
  EXPECT_EQ(strict.exit_code, 0) << strict.err;
  EXPECT_THAT(strict.out,
              StartsWith("Ostrel policy import\nmode: dry-run\nsource: built-in pack `strict`\n"));
  EXPECT_THAT(strict.out, HasSubstr("\npolicy: strict 2026.06.26\n"));
  EXPECT_THAT(user.ostrel({"policy", "test", "--pack", "strict", "--", "ls"}).out,
              HasSubstr("\npolicy: strict\n"));

  const auto team = user.ostrel({"policy", "pack", "use", "team", "--dry-run"});
  EXPECT_THAT(team.out, HasSubstr("\nsource: policies/packs/team.toml\n"));
  EXPECT_EQ(user.ostrel({"policy", "test", "--json", "--pack", "team", "--", "curl", "x"}).out,
            "{\"command\":\"curl x\",\"decision\":\"block\",\"matched_rules\":[\"block-curl\"],"
            "\"reason\":\"Matched `block-curl`: egress\",\"pack\":\"team\"}\n");

  // Taken here, after the pack files are in place, because each error repeats the full list.
  const std::string list = user.ostrel({"policy", "pack", "list"}).out;
  // `../x` would reach a valid policy file one level up, so it has to be refused for its name.
  // `Strict` shows that names are case-sensitive. All four give the same error, in both commands.
  for (const std::string name : {"../x", "..\\x", "nope", "Strict"}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"policy", "pack", "use", name, "--dry-run"},
          {"policy", "test", "--pack", name, "--", "ls"}}) {
      const auto result = user.ostrel(words);
      EXPECT_EQ(result.exit_code, 1) << name;
      EXPECT_EQ(result.err, "unknown policy pack `" + name + "`.\n\n" + list + "\n") << name;
    }
  }
  EXPECT_FALSE(stdfs::exists(user.home / ".config"));
}

TEST_F(PolicyCommands, PackUseStrictNeedsNoAuthorizationAndRecordsThePack) {
  user.write_in_cwd("policies/packs/team.toml", kUserPolicy);
  // Runs the program with its fixed pkexec path, and succeeds whether or not pkexec is installed,
  // because the gate is skipped for strict.
  const auto used = user.ostrel({"policy", "pack", "use", "strict"});
  EXPECT_EQ(used.exit_code, 0) << used.err;
  EXPECT_THAT(used.out, HasSubstr("\nmode: write\n"));
  EXPECT_EQ(read_file(user.policy_file()),
            policy::pack_file_text(policy::BuiltInPolicyPack::Strict));
  EXPECT_EQ(read_file(user.config_dir() / "active_pack"), "strict\n");

  // A later import clears the record: the file no longer holds that pack.
  ASSERT_TRUE(run_policy_import_command(user.paths(),
                                        (user.cwd / "policies/packs/team.toml").string(), false));
  EXPECT_FALSE(stdfs::exists(user.config_dir() / "active_pack"));
  EXPECT_EQ(read_file(user.policy_file().string() + ".bak"),
            policy::pack_file_text(policy::BuiltInPolicyPack::Strict));
}

TEST_F(PolicyCommands, PolicyTestOfABrokenPackFileNamesIt) {
  user.write_in_cwd("policies/packs/c.toml", "[policy]\nid = \"c\"\nversion = \" \"\n");
  const auto result = user.ostrel({"policy", "test", "--pack", "c", "--", "ls"});
  // A version of one space is rejected here too; the message names the pack and not its path.
  EXPECT_EQ(result.err, "policy test failed to parse pack `c`: policy version is required\n");
}

// A stand-in for pkexec that records that it ran and ends as told.
class RecordingPkexec {
 public:
  // Appends the third argument, the action word, on each run, so the file counts the prompts as
  // well as naming them.
  explicit RecordingPkexec(const std::string& ending) {
    program_ = dir_.write(
        "pkexec", "#!/bin/sh\necho \"$3\" >> '" + (dir_ / "ran").string() + "'\n" + ending + "\n");
    ::chmod(program_.c_str(), 0755);
  }
  std::string program() const { return program_.string(); }
  // Empty text means the script never ran, which the test can compare against directly.
  std::string actions() const { return stdfs::exists(dir_ / "ran") ? read_file(dir_ / "ran") : ""; }

 private:
  testing::TempDir dir_;
  stdfs::path program_;
};

TEST_F(PolicyCommands, TheGateComesBeforeAnyChange) {
  const auto paths = user.paths();
  write_policy(kOtherPolicy);
  const auto source = user.write_in_cwd("team.toml", kUserPolicy).string();
  // This directory is not created. `quiet` and `strict` are built in and are found without it.
  const auto pack_dir = user.cwd / "policies" / "packs";

  const std::string rejected =
      "authorization was cancelled or rejected for apply a policy that may weaken Ostrel "
      "protection; protection "
      "was not changed";
  {
    RecordingPkexec refusing("exit 126");
    const auto imported = run_authorized_policy_import(paths, source, false, refusing.program());
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().message, rejected);
    const auto quiet =
        run_authorized_policy_pack_use(paths, pack_dir, "quiet", false, refusing.program());
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error().message, rejected);
    // One prompt for each command, none repeated. Using a pack asks for the same action as an
    // import.
    EXPECT_EQ(refusing.actions(), "relax-policy\nrelax-policy\n");
  }
  {
    const auto absent =
        run_authorized_policy_import(paths, source, false, (user.root / "no-pkexec").string());
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message,
              "could not request interactive authorization to apply a policy that may weaken "
              "Ostrel protection; protection was not changed: " +
                  (user.root / "no-pkexec").string() +
                  " is not installed; install Polkit (its pkexec program) and a Polkit "
                  "authentication agent, then retry");
    // The dry runs say beforehand what applying will need.
    const std::string needs =
        "authorization: applying this will ask for administrator "
        "authorization through Polkit (" +
        (user.root / "no-pkexec").string() + ")";
    // A missing program does not fail a dry run: nothing has to be authorized yet, so it is only
    // reported in the closing line.
    const auto preview =
        run_authorized_policy_import(paths, source, true, (user.root / "no-pkexec").string());
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    EXPECT_TRUE(preview->ends_with(needs +
                                   ", which is not installed here: install Polkit (its pkexec "
                                   "program) and a Polkit authentication agent first\n"))
        << *preview;
  }
  EXPECT_EQ(read_file(paths.policy_file), kOtherPolicy);
  EXPECT_EQ(entry_names(paths.config_dir), std::vector<std::string>{"policy.toml"});

  {
    // Dry runs and the strict pack ask nothing.
    RecordingPkexec watching("exit 1");
    // Ends right after the path, so ends_with fails if the note about a missing program is added
    // although the program is there.
    const std::string needs =
        "authorization: applying this will ask for administrator "
        "authorization through Polkit (" +
        watching.program() + ")\n";
    const auto imported = run_authorized_policy_import(paths, source, true, watching.program());
    ASSERT_TRUE(imported.has_value());
    EXPECT_TRUE(imported->ends_with(needs)) << *imported;
    const auto quiet =
        run_authorized_policy_pack_use(paths, pack_dir, "quiet", true, watching.program());
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->ends_with(needs)) << *quiet;
    const auto strict =
        run_authorized_policy_pack_use(paths, pack_dir, "strict", true, watching.program());
    ASSERT_TRUE(strict.has_value());
    // Applying strict will not ask, so its preview must not announce a prompt.
    EXPECT_EQ(strict->find("authorization:"), std::string::npos) << *strict;
    // The first real write in this test. The script would refuse with exit 1, so success shows
    // that it was not consulted.
    EXPECT_TRUE(run_authorized_policy_pack_use(paths, pack_dir, "strict", false, watching.program())
                    .has_value());
    EXPECT_EQ(watching.actions(), "");
    EXPECT_EQ(read_file(paths.policy_file),
              policy::pack_file_text(policy::BuiltInPolicyPack::Strict));
  }
  RecordingPkexec granting("exit 0");
  // The strict pack is in force now, and replacing it with a file asks once.
  const auto imported = run_authorized_policy_import(paths, source, false, granting.program());
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  EXPECT_EQ(read_file(paths.policy_file), kUserPolicy);
  EXPECT_EQ(granting.actions(), "relax-policy\n");
}

}  // namespace
}  // namespace ostrel::commands
