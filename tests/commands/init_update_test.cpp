// `ostrel init [--pack <name>]` end to end, and the gate before a pack replaces an
// existing policy in process (the program uses the fixed pkexec path).
#include "commands/init_update.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "model/config.hpp"
#include "policy/policy.hpp"
#include "support/scratch_home.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::entry_names;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScratchHome;
using ::testing::StartsWith;

// The smallest pack these tests need: one rule and no description. The `team 3` and `rules: 1` in
// the seeding output come from here, and the files on disk are compared with these exact bytes.
constexpr const char* kTeamPack = R"([policy]
id = "team"
version = "3"

[[rules]]
id = "log-git"
description = "Git"
decision = "log"
reason = "git"
when.command_tokens = ["git"]
)";

// Builds the whole expected stdout, so an extra or missing line fails the test. The flags are
// separate because the config file and the policy are each created or kept on their own. The audit
// database path is printed even when that file does not exist yet.
std::string init_text(const ScratchHome& user, bool config_created, bool policy_created) {
  return "Ostrel initialized\nconfig: " +
         std::string(config_created ? "created config" : "kept existing config") + " (" +
         (user.config_dir() / "config.toml").string() +
         ")\npolicy: " + (policy_created ? "created default policy" : "kept existing policy") +
         " (" + user.policy_file().string() +
         ")\naudit database: " + (user.home / ".local/state/ostrel/audit.sqlite3").string() +
         "\nClaude Code hook status: run `ostrel hook claude-code status`\n"
         "Coverage: local policy affects supported events routed through configured Ostrel hooks "
         "only.\n";
}

TEST(Init, CreatesMissingFilesAndKeepsExistingOnes) {
  ScratchHome user;
  const auto first = user.ostrel({"init"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, init_text(user, true, true));
  EXPECT_EQ(read_file(user.policy_file()),
            policy::pack_file_text(policy::BuiltInPolicyPack::LocalDefault));
  EXPECT_FALSE(stdfs::exists(user.home / ".local"));  // the audit database is not created here

  // These bytes differ from the default policy, so the second run shows that `init` leaves an
  // existing file alone. config.toml is still there from the first run, hence false for both
  // flags.
  user.root.write("home/.config/ostrel/policy.toml", kTeamPack);
  EXPECT_EQ(user.ostrel({"init"}).out, init_text(user, false, false));
  EXPECT_EQ(read_file(user.policy_file()), kTeamPack);
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask 07777
// keeps the setuid, setgid and sticky bits: a directory with mode 02700 would not pass as 0700.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Init, ConfigurationAndStateAreOwnerOnlyWhateverTheUmask) {
  ScratchHome user;
  // A umask of 0 takes nothing away, so a directory made with 0777 would stay 0777; with 022 it
  // would become 0755. Neither is 0700, so the program has to restrict the modes itself. Both
  // trees are removed first so that each round creates them anew.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    stdfs::remove_all(user.home / ".config");
    stdfs::remove_all(user.home / ".local");
    // Child processes inherit the umask, so setting it here reaches both runs of the program. It
    // is put back before the ASSERT lines, which can leave the test early.
    const mode_t old = ::umask(mask);
    const auto init = user.ostrel({"init"});
    // `init` alone creates nothing under .local, so one hook event is sent to bring the state
    // directories and the audit database into being.
    testing::RunOptions options;
    options.env = user.env;
    options.stdin_data =
        R"({"session_id":"s","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",)"
        R"("tool_input":{"command":"ls"},"tool_use_id":"t"})";
    const auto hook =
        testing::run_program(testing::ostrel_binary(), {"hook", "claude-code"}, options);
    ::umask(old);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    ASSERT_EQ(hook.exit_code, 0) << hook.err;
    const stdfs::path state = user.home / ".local/state/ostrel";
    for (const stdfs::path& dir : {user.home / ".config", user.config_dir(), user.home / ".local",
                                   user.home / ".local/state", state}) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    for (const stdfs::path& file :
         {user.config_dir() / "config.toml", user.policy_file(), state / "audit.sqlite3"}) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
}

TEST(Init, SeedingAPackOnAFreshInstallNeedsNoAuthorization) {
  ScratchHome user;
  user.write_in_cwd("policies/packs/team.toml", kTeamPack);
  const auto seeded = user.ostrel({"init", "--pack", "team"});
  EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
  const std::string policy = user.policy_file().string();
  // A fresh install still reports a backup: `init` first writes the default policy, then the pack
  // replaces it and the default is kept as policy.toml.bak.
  EXPECT_EQ(
      seeded.out,
      init_text(user, true, true) +
          "\nSeeded policy pack `team` as the active policy:\n"
          "Ostrel policy import\nmode: write\nsource: policies/packs/team.toml\ndestination: " +
          policy + "\npolicy: team 3\nrules: 1\nbackup: previous policy saved to " + policy +
          ".bak\nresult: imported to " + policy +
          "\nscope: Local policy import affects supported events routed through configured Ostrel "
          "hooks "
          "only. It is not whole-machine or unsupported-agent enforcement.\n");
  EXPECT_EQ(read_file(user.policy_file()), kTeamPack);
  EXPECT_EQ(read_file(user.config_dir() / "active_pack"), "team\n");
}

TEST(Init, AnUnknownPackFailsBeforeAnythingIsWritten) {
  ScratchHome user;
  // The name holds a path step and is refused with the pack list in the error. The missing .config
  // directory shows that the name is resolved before the config and the default policy are
  // written.
  const auto result = user.ostrel({"init", "--pack", "../team"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, StartsWith("unknown policy pack `../team`.\n\nOstrel policy packs\n"));
  EXPECT_FALSE(stdfs::exists(user.home / ".config"));
}

TEST(Init, ReplacingAnExistingPolicyWithoutPkexecChangesNothing) {
  // A real pkexec could open a dialog and would not give the error expected below.
  if (stdfs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "this machine has a real pkexec";
  ScratchHome user;
  user.root.write("home/.config/ostrel/policy.toml", kTeamPack);
  const auto result = user.ostrel({"init", "--pack", "quiet"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "could not request interactive authorization to apply a policy that may weaken Ostrel "
            "protection; protection was not changed: /usr/bin/pkexec is not installed; install "
            "Polkit (its pkexec program) and a Polkit authentication agent, then retry\n");
  EXPECT_EQ(read_file(user.policy_file()), kTeamPack);
  // No config.toml, backup or active_pack either: the gate comes before the ordinary `init`
  // writes, not just before the policy is replaced.
  EXPECT_EQ(entry_names(user.config_dir()), std::vector<std::string>{"policy.toml"});
}

// A stand-in for pkexec that counts its runs and ends as told.
stdfs::path fake_pkexec(const testing::TempDir& dir, const std::string& ending) {
  // The third argument is the action word, after the agent option and the admin program path.
  // Appending gives one line per run, so a second prompt would show as a second line. `ending` is
  // the last command and sets the exit status.
  const auto program = dir.write(
      "pkexec", "#!/bin/sh\necho \"$3\" >> '" + (dir / "ran").string() + "'\n" + ending + "\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST(Init, ReplacingAnExistingPolicyGoesThroughTheGate) {
  ScratchHome user;
  const auto paths = user.paths();
  const auto pack_dir = user.write_in_cwd("policies/packs/team.toml", kTeamPack).parent_path();
  const std::string existing =
      "# mine\n" + std::string(policy::pack_file_text(policy::BuiltInPolicyPack::Strict));
  user.root.write("home/.config/ostrel/policy.toml", existing);

  testing::TempDir refusing_dir;
  const auto refusing = fake_pkexec(refusing_dir, "exit 126");
  const auto refused =
      run_init_command_with_pack(paths, pack_dir, std::string("team"), refusing.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "authorization was cancelled or rejected for apply a policy that may weaken Ostrel "
            "protection; "
            "protection was not changed");
  EXPECT_EQ(read_file(refusing_dir / "ran"), "relax-policy\n");
  const auto absent = run_init_command_with_pack(paths, pack_dir, std::string("team"),
                                                 (user.root / "none").string());
  ASSERT_FALSE(absent.has_value());
  EXPECT_THAT(absent.error().message,
              HasSubstr((user.root / "none").string() + " is not installed; install Polkit"));
  EXPECT_EQ(read_file(paths.policy_file), existing);
  EXPECT_EQ(entry_names(paths.config_dir), std::vector<std::string>{"policy.toml"});

  // The strict pack only tightens: no prompt, as for `policy pack use strict`.
  testing::TempDir watching_dir;
  // Exit 1 would refuse if the script ran, so success and the missing `ran` file both show that
  // nobody was asked.
  const auto watching = fake_pkexec(watching_dir, "exit 1");
  ASSERT_TRUE(run_init_command_with_pack(paths, pack_dir, std::string("strict"), watching.string())
                  .has_value());
  EXPECT_FALSE(stdfs::exists(watching_dir / "ran"));
  EXPECT_EQ(read_file(paths.policy_file),
            policy::pack_file_text(policy::BuiltInPolicyPack::Strict));

  testing::TempDir granting_dir;
  const auto granting = fake_pkexec(granting_dir, "exit 0");
  const auto granted =
      run_init_command_with_pack(paths, pack_dir, std::string("team"), granting.string());
  ASSERT_TRUE(granted.has_value()) << granted.error().message;
  EXPECT_THAT(*granted, HasSubstr("\nSeeded policy pack `team` as the active policy:\n"));
  EXPECT_EQ(read_file(paths.policy_file), kTeamPack);
  EXPECT_EQ(read_file(paths.config_dir / "active_pack"), "team\n");
  // One line only: the import behind the gate does not ask a second time.
  EXPECT_EQ(read_file(granting_dir / "ran"), "relax-policy\n");
}

}  // namespace
}  // namespace ostrel::commands
