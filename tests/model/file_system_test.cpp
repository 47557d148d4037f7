/*
 * Tests file replacement, directory creation and the symbolic link check on real temporary
 * directories, with faults and races injected where needed. HookedFileSystem stands between the
 * functions and the disk: it can fail a numbered change or run a callback just before one, while
 * real_file_system is used where no interference is wanted. Each test builds its own TempDir, but
 * the umask belongs to the whole process and is put back by the test that changes it.
 */
#include "model/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/hooked_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::fs {
namespace {

namespace stdfs = std::filesystem;

using testing::HookedFileSystem;

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Uses lstat, so a link is described itself and not its target. The mask drops the file type and
// keeps the permission bits together with set-user-id, set-group-id and sticky, which the 02750
// test needs.
Stat stat_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_mode & 07777, info.st_uid, info.st_gid};
}

// Each round starts from a fresh directory with a leftover in place, because without one the
// removal would have nothing to do and the numbering of the steps could shift. The caller must get
// both the step and the injected EIO.
TEST(FileSystem, ReplaceFileReportsTheFailedStepAndKeepsTheTarget) {
  // Changes in order: remove the leftover, write the temporary file, rename it.
  const struct {
    int fail_at;
    ReplaceStep step;
  } cases[] = {{1, ReplaceStep::RemoveLeftover}, {2, ReplaceStep::CreateTemp}, {3, ReplaceStep::Rename}};
  for (const auto& c : cases) {
    // Adds the step number to failure messages, which would otherwise look the same in all three
    // rounds.
    SCOPED_TRACE(c.fail_at);
    testing::TempDir dir;
    dir.write("target", "old");
    dir.write("target.tmp", "leftover");
    auto files = HookedFileSystem::failing_at(c.fail_at);
    auto replaced = replace_file(files, dir / "target", dir / "target.tmp", "new", 0600);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, c.step);
    EXPECT_EQ(replaced.error().code, EIO);
    EXPECT_EQ(testing::read_file(dir / "target"), "old");
    // After the leftover is gone, a failed step takes its own temporary file along.
    EXPECT_EQ(stdfs::exists(dir / "target.tmp"), c.step == ReplaceStep::RemoveLeftover);
  }
}

// Opening the temporary path for plain writing would follow the link and overwrite the victim. The
// link itself has to be removed and a new file created in its place.
TEST(FileSystem, ReplaceFileNeverWritesThroughALinkAtTheTemporaryPath) {
  testing::TempDir dir;
  dir.write("target", "old");
  dir.write("victim", "keep");
  stdfs::create_symlink(dir / "victim", dir / "target.tmp");
  ASSERT_TRUE(replace_file(real_file_system(), dir / "target", dir / "target.tmp", "new", 0640));
  EXPECT_EQ(testing::read_file(dir / "target"), "new");
  EXPECT_EQ(stat_of(dir / "target").mode, 0640u);
  EXPECT_EQ(testing::read_file(dir / "victim"), "keep");
}

TEST(FileSystem, ReplaceFileGivesTheOwnerAndKeepsTheMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  testing::TempDir dir;
  dir.write("target", "old");
  // chown clears the set-group-id bit; the mode asked for is set again after it.
  ASSERT_TRUE(replace_file(real_file_system(), dir / "target", dir / "target.tmp", "new", 02750,
                           Owner{1, 4}));
  // The ids 1 and 4 differ from root's 0, so a skipped chown shows. If the mode were not set again
  // after it, this would read 0750.
  const Stat after = stat_of(dir / "target");
  EXPECT_EQ(after.uid, 1u);
  EXPECT_EQ(after.gid, 4u);
  EXPECT_EQ(after.mode, 02750u);
}

TEST(FileSystem, CreateDirectoriesMakesEachMissingAncestorWithTheMode) {
  testing::TempDir dir;
  // Under this umask a plain mkdir with 0755 would give 0700, so the expected mode proves that it
  // is set explicitly. The old umask returns before the first assertion, since a failed one leaves
  // the test at once.
  const mode_t old = ::umask(0077);
  auto created = create_directories(real_file_system(), dir / "a/b/c", 0755);
  ::umask(old);
  ASSERT_TRUE(created);
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(stat_of(dir / sub).mode, 0755u) << sub;
}

TEST(FileSystem, CreateDirectoriesTakesADirectoryMadeMeanwhileButNotAFile) {
  testing::TempDir dir;
  // Another process makes "a" right before our mkdir of it: EEXIST, and a directory.
  HookedFileSystem racing([&](int, const stdfs::path& path) {
    // The hook acts on "a" alone, so "a/b" is still made in the ordinary way. Returning 0 lets the
    // real call go ahead and meet the directory that now exists.
    if (path == dir / "a") stdfs::create_directory(path);
    return 0;
  });
  EXPECT_TRUE(create_directories(racing, dir / "a/b", 0700));
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b"));

  // The same race with a regular file in place of the directory. EEXIST must then reach the
  // caller, because "y" cannot be created below a file.
  HookedFileSystem file_in_the_way([&](int, const stdfs::path& path) {
    if (path == dir / "x") dir.write("x", "");
    return 0;
  });
  auto created = create_directories(file_in_the_way, dir / "x/y", 0700);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, EEXIST);
}

// A link counts even if its target is missing, so the check cannot follow it. A path that does not
// exist gives false and not an error.
TEST(FileSystem, IsSymbolicLinkLooksAtThePathItself) {
  testing::TempDir dir;
  dir.write("file", "");
  stdfs::create_symlink(dir / "file", dir / "link");
  stdfs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(is_symbolic_link(dir / "link"));
  EXPECT_TRUE(is_symbolic_link(dir / "dangling"));
  EXPECT_FALSE(is_symbolic_link(dir / "file"));
  EXPECT_FALSE(is_symbolic_link(dir / "missing"));
}

}  // namespace
}  // namespace ostrel::fs
