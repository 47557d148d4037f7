#include "policy/configured_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace ostrel::config {
namespace {

using ostrel::testing::read_file;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
using policy::BuiltInPolicyPack;
namespace stdfs = std::filesystem;

// The paths a command would resolve with a scratch home and XDG directories.
struct ScratchHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv state_home{"XDG_STATE_HOME", (dir / "state").string()};
  RuntimePaths paths = RuntimePaths::from_env();
};

TEST(LoadConfiguredPolicy, MissingFileOrDirectoryFallsBackToTheDefaultPack) {
  const ScratchHome scratch;  // not even the directory exists
  const RuntimePaths& paths = scratch.paths;
  auto configured = load_configured_policy(paths);
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_TRUE(configured->used_bundled_default);
  EXPECT_EQ(configured->path, paths.policy_file);
  EXPECT_EQ(configured->policy, policy::pack_policy(BuiltInPolicyPack::LocalDefault));
}

TEST(LoadConfiguredPolicy, AMissingFileAfterAPolicyLoadedIsAReadError) {
  const ScratchHome scratch;
  const RuntimePaths& paths = scratch.paths;
  stdfs::create_directories(paths.audit_db.parent_path());
  remember_last_good_policy(paths, policy::pack_file_text(BuiltInPolicyPack::Strict));
  auto configured = load_configured_policy(paths);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message, "failed to read configured policy `" +
                                            paths.policy_file.string() +
                                            "`: it is missing, while a policy loaded from it before");
}

TEST(LoadConfiguredPolicy, ReadsTheUsersFile) {
  const ScratchHome scratch;
  const TempDir& dir = scratch.dir;
  const RuntimePaths& paths = scratch.paths;
  dir.write("config/ostrel/policy.toml",
            std::string(policy::pack_file_text(BuiltInPolicyPack::Quiet)));
  auto configured = load_configured_policy(paths);
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_FALSE(configured->used_bundled_default);
  EXPECT_EQ(configured->policy.id, "quiet");
}

TEST(LoadConfiguredPolicy, AFileThatDiffersFromAPackIsParsedAsWritten) {
  // One changed reason: the file must be read, not taken for the pack it resembles.
  const ScratchHome scratch;
  std::string text(policy::pack_file_text(BuiltInPolicyPack::LocalDefault));
  const std::string from = "Routine supported actions are logged by default.";
  text.replace(text.find(from), from.size(), "Mine.");
  scratch.dir.write("config/ostrel/policy.toml", text);
  auto configured = load_configured_policy(scratch.paths);
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ(configured->policy, *policy::load_policy_toml(text));
  EXPECT_NE(configured->policy, policy::pack_policy(BuiltInPolicyPack::LocalDefault));
}

TEST(LoadConfiguredPolicy, AFileThatIsThereButBadIsAnErrorNotAFallback) {
  struct Case {
    std::string content;
    std::string message;  // {} is the path
  };
  const Case cases[] = {
      {"[policy]\nid = \" \"\nversion = \"1\"\n",
       "failed to load configured policy `{}`: policy id is required"},
      {"[policy\n",
       "failed to load configured policy `{}`: failed to parse policy TOML: TOML parse error at "
       "line 1, column "},
      {"[policy]\nid = \"\xff\"\n",
       "failed to read configured policy `{}`: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const ScratchHome scratch;
    const TempDir& dir = scratch.dir;
    const RuntimePaths& paths = scratch.paths;
    dir.write("config/ostrel/policy.toml", c.content);
    auto configured = load_configured_policy(paths);
    ASSERT_FALSE(configured) << c.content;
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, paths.policy_file.string());
    EXPECT_EQ(configured.error().message.rfind(expected, 0), 0u) << configured.error().message;
  }
}

TEST(LoadConfiguredPolicy, DirectoryInPlaceOfTheFileIsAReadError) {
  const ScratchHome scratch;
  const RuntimePaths& paths = scratch.paths;
  stdfs::create_directories(paths.policy_file);
  auto configured = load_configured_policy(paths);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message, "failed to read configured policy `" +
                                            paths.policy_file.string() +
                                            "`: Is a directory (os error 21)");
}

TEST(LastGoodPolicy, KeepsTheTextThatLoadedOwnerOnlyAndRewritesItOnlyWhenItChanges) {
  const ScratchHome scratch;
  const RuntimePaths& paths = scratch.paths;
  EXPECT_FALSE(load_last_good_policy(paths).has_value());
  stdfs::create_directories(paths.audit_db.parent_path());
  const std::string quiet(policy::pack_file_text(BuiltInPolicyPack::Quiet));
  remember_last_good_policy(paths, quiet);

  const stdfs::path copy = last_good_policy_path(paths);
  EXPECT_EQ(copy.parent_path(), paths.audit_db.parent_path());
  EXPECT_EQ(read_file(copy), quiet);
  EXPECT_EQ(stdfs::status(copy).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto kept = load_last_good_policy(paths);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->policy.id, "quiet");
  EXPECT_EQ(kept->path, copy);

  // The same text again leaves the file alone (the same inode: nothing was replaced).
  const auto inode = [&] {
    struct stat info {};
    ::stat(copy.c_str(), &info);
    return info.st_ino;
  };
  const auto before = inode();
  remember_last_good_policy(paths, quiet);
  EXPECT_EQ(inode(), before);
  const std::string strict(policy::pack_file_text(BuiltInPolicyPack::Strict));
  remember_last_good_policy(paths, strict);
  EXPECT_EQ(read_file(copy), strict);
  EXPECT_NE(inode(), before);

  // A copy that no longer validates is no last good policy.
  scratch.dir.write("state/ostrel/policy.last-good.toml", "[policy\n");
  EXPECT_FALSE(load_last_good_policy(paths).has_value());
}

TEST(InitLocalFiles, CreatesOnlyWhatIsMissing) {
  const ScratchHome scratch;
  const TempDir& dir = scratch.dir;
  const RuntimePaths& paths = scratch.paths;
  auto first = init_local_files(paths);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->config_created);
  EXPECT_TRUE(first->policy_created);
  EXPECT_EQ(read_file(paths.config_file), initial_config_toml(paths));
  EXPECT_EQ(read_file(paths.policy_file), policy::pack_file_text(BuiltInPolicyPack::LocalDefault));

  // User edits survive a second run, which reports nothing created.
  dir.write("config/ostrel/config.toml", "# mine\n");
  auto second = init_local_files(paths);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->config_created);
  EXPECT_FALSE(second->policy_created);
  EXPECT_EQ(read_file(paths.config_file), "# mine\n");

  stdfs::remove(paths.policy_file);
  auto third = init_local_files(paths);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->config_created);
  EXPECT_TRUE(third->policy_created);
}

TEST(InitLocalFiles, FailuresNameThePathAndKeepWhatWasWritten) {
  const ScratchHome scratch;
  const TempDir& dir = scratch.dir;
  RuntimePaths blocked = scratch.paths;
  const stdfs::path file = dir.write("file", "x");
  blocked.config_dir = file / "ostrel";
  auto no_dir = init_local_files(blocked);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message.rfind(
                "failed to create config directory `" + blocked.config_dir.string() + "`: ", 0),
            0u)
      << no_dir.error().message;

  const RuntimePaths& paths = scratch.paths;
  stdfs::create_directories(paths.config_dir);
  stdfs::create_symlink(dir / "missing/policy.toml", paths.policy_file);
  auto no_policy = init_local_files(paths);
  ASSERT_FALSE(no_policy);
  EXPECT_EQ(no_policy.error().message, "failed to write `" + paths.policy_file.string() +
                                           "`: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(paths.config_file), initial_config_toml(paths));
}

}  // namespace
}  // namespace ostrel::config
