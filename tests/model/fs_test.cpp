#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/fs.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::fs {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Fs, WriteNewFileHasExactModeWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t old = ::umask(0777);
  auto written = write_new_file(dir / "a", "x", 0640);
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(dir / "a"), 0640u);
  EXPECT_EQ(testing::read_file(dir / "a"), "x");
}

TEST(Fs, WriteNewFileRefusesExistingFileAndSymlink) {
  testing::TempDir dir;
  dir.write("existing", "old");
  EXPECT_EQ(write_new_file(dir / "existing", "new", 0600).error().code, EEXIST);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(write_new_file(dir / "link", "new", 0600));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(testing::read_file(dir / "existing"), "old");
}

TEST(Fs, ReplaceAtomicallyReplacesAndRemovesStaleTemp) {
  testing::TempDir dir;
  dir.write("target", "old");
  dir.write("target.tmp", "stale");
  ASSERT_TRUE(replace_atomically(dir / "target", dir / "target.tmp", "new", 0600));
  EXPECT_EQ(testing::read_file(dir / "target"), "new");
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
}

TEST(Fs, ReplaceAtomicallyFailureKeepsOldBytes) {
  testing::TempDir dir;
  dir.write("target", "old");
  // The temporary file cannot be created inside a missing directory.
  EXPECT_EQ(replace_atomically(dir / "target", dir / "missing" / "t", "new", 0600).error().code,
            ENOENT);
  EXPECT_EQ(testing::read_file(dir / "target"), "old");
}

TEST(Fs, ReadFileReportsErrno) {
  testing::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error().code, ENOENT);
  dir.write("present", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir / "present").value(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace ostrel::fs
