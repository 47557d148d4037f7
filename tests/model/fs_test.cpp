/*
 * Tests the low-level file helpers against the real kernel: exact modes, atomic replacement, whole
 * reads and writes over descriptors, and path resolution through links. Failures are provoked with
 * real means, such as a missing directory, a file size limit, the wrong end of a pipe or a closed
 * socket peer, and the errno is then compared. Several tests change the umask, a resource limit or
 * a signal handler, which belong to the whole process, so they restore it before any assertion
 * that could leave the test early.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "model/fs.hpp"
#include "model/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::fs {
namespace {

// Looks at the path itself without following a link, and drops the file type so the result can be
// compared with a plain octal mode.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Fs, WriteNewFileHasExactModeWhateverTheUmask) {
  testing::TempDir dir;
  // This umask strips every permission bit, so a mode passed to open alone would come out as 0.
  // Getting 0640 requires setting the mode on the file after it is made.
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
  // The link dangles on purpose. Opening it with plain creation would make "elsewhere" through the
  // link, so the last check on that name shows that creation is exclusive.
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

// The target is touched by nothing but the final rename, so a failure before that leaves its old
// bytes in place.
TEST(Fs, ReplaceAtomicallyFailureKeepsOldBytes) {
  testing::TempDir dir;
  dir.write("target", "old");
  // The temporary file cannot be created inside a missing directory.
  EXPECT_EQ(replace_atomically(dir / "target", dir / "missing" / "t", "new", 0600).error().code,
            ENOENT);
  EXPECT_EQ(testing::read_file(dir / "target"), "old");
}

TEST(Fs, ReplaceAtomicallyNamesTheFailedStep) {
  testing::TempDir dir;
  dir.write("target", "old");
  dir.write("taken.tmp", "someone's");
  std::filesystem::create_directories(dir / "busy" / "child");
  // With this option a file already at the temporary path is an error and is not removed, unlike
  // the default used in the stale-file test.
  const ReplaceOptions keep_leftover{.remove_leftover_temp = false};

  const auto taken = replace_atomically(dir / "target", dir / "taken.tmp", "new", 0600, keep_leftover);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, ReplaceStep::CreateTemp);
  EXPECT_EQ(taken.error().code, EEXIST);
  // Cleaning up after a failure must not delete a temporary file that the call did not create
  // itself.
  EXPECT_EQ(testing::read_file(dir / "taken.tmp"), "someone's");

  // A directory with entries cannot be renamed over; the temporary file goes again.
  const auto busy = replace_atomically(dir / "busy", dir / "busy.tmp", "new", 0600);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().step, ReplaceStep::Rename);
  // Systems differ in which of the two codes they give when a file is renamed over a filled
  // directory, so both are accepted.
  EXPECT_TRUE(busy.error().code == ENOTEMPTY || busy.error().code == EISDIR) << busy.error().code;
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));

  // A file size limit of one byte lets the first byte through, then refuses the rest.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default. While it is ignored, the write that passes the limit
  // fails with EFBIG and the helper can report it.
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit one_byte = saved;
  // Lowers the soft limit and leaves the hard one alone, so the old value can be restored without
  // privileges.
  one_byte.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &one_byte), 0);
  // The three bytes of "new" need more than one write: one byte fits and the next attempt fails,
  // so the error belongs to WriteTemp and not to CreateTemp. The limit is lifted before the
  // assertions because it would also cut off test output sent to a file.
  const auto too_big = replace_atomically(dir / "target", dir / "target.tmp", "new", 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().step, ReplaceStep::WriteTemp);
  EXPECT_EQ(too_big.error().code, EFBIG);
  EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
  EXPECT_EQ(testing::read_file(dir / "target"), "old");
}

// By default the mode is exact; with honour_umask it is masked as for an ordinary new file. Here
// 0666 without the bits of 027 leaves 0640.
TEST(Fs, ReplaceAtomicallyHonoursTheUmaskWhenAsked) {
  testing::TempDir dir;
  const mode_t old = ::umask(027);
  auto replaced =
      replace_atomically(dir / "target", dir / "target.tmp", "new", 0666, {.honour_umask = true});
  ::umask(old);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(mode_of(dir / "target"), 0640u);
}

TEST(Fs, ReadFileReportsErrno) {
  testing::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error().code, ENOENT);
  // The length is given because a string built from the bare literal would end at the NUL and hide
  // whether the reader keeps it.
  dir.write("present", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir / "present").value(), std::string("a\0b", 3));
}

// Owns both ends, so they are closed even when an assertion leaves the test early. Resetting
// write_end is how a test signals end of file to the reader.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(Fs, WholeWritesAndReadsCrossAPipeInPieces) {
  // Far more than a pipe holds, so both sides see short writes and reads.
  std::string bytes(1 << 20, '\0');
  // Neighbouring bytes differ, running 0, 7, 14 and so on modulo 256, so a slip by one byte shows,
  // and a dropped piece changes the total length.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  Pipe pipe = make_pipe();
  // Writing and reading must happen at the same time: on one thread, write_all would block on the
  // full pipe before read_all had begun.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe.write_end.get(), bytes));
    // read_all runs until end of file, which arrives when the last write end is closed. Without
    // this both threads would stay stuck, the main one in read_all.
    pipe.write_end.reset();
  });
  const auto read = read_all(pipe.read_end.get());
  writer.join();
  ASSERT_TRUE(read);
  // Compares inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(*read == bytes);
}

TEST(Fs, ReadFullStopsShortOnlyAtEndOfFile) {
  Pipe pipe = make_pipe();
  ASSERT_TRUE(write_all(pipe.write_end.get(), "abc"));
  // Just 3 of the 16 bytes asked for have been sent. With the write end still open, read_full
  // would wait for the other 13.
  pipe.write_end.reset();
  unsigned char into[16];
  EXPECT_EQ(read_full(pipe.read_end.get(), into).value(), 3u);
  EXPECT_EQ(std::string(into, into + 3), "abc");
}

// Each end of a pipe works in one direction, so using the wrong one fails with EBADF without any
// special setup.
TEST(Fs, WholeWritesReportTheErrno) {
  Pipe pipe = make_pipe();
  EXPECT_EQ(write_all(pipe.read_end.get(), "x").error().code, EBADF);
  EXPECT_EQ(read_all(pipe.write_end.get()).error().code, EBADF);
  // A socket whose peer is gone fails with EPIPE; SIGPIPE would end this test binary.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd ours(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(send_all(ours.get(), "frame\n").error().code, EPIPE);
}

// A privileged reader must not follow a link or block on a FIFO someone put in place.
TEST(Fs, ReadRegularFileRefusesEverythingButARegularFile) {
  testing::TempDir dir;
  dir.write("file", "bytes");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");

  EXPECT_EQ(read_regular_file(dir / "file").value(), "bytes");
  // The link points at the very file that was just read, so ELOOP shows that the link is refused
  // and not its target. kNotRegularFile stands where the other cases have an errno, for paths that
  // exist but are of the wrong kind.
  const std::pair<const char*, int> refused[] = {
      {"link", ELOOP}, {"fifo", kNotRegularFile}, {"dir", kNotRegularFile}, {"missing", ENOENT}};
  for (const auto& [name, code] : refused) {
    auto read = read_regular_file(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().code, code) << name;
  }
}

TEST(Fs, RealPathFollowsLinksToMissingFiles) {
  namespace stdfs = std::filesystem;
  const testing::TempDir dir;
  // The temporary directory may itself lie behind a link. Since the function resolves links, the
  // expected paths have to start from the resolved root.
  const std::string root = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(dir / "home/.ssh");
  stdfs::create_directories(dir / "proj");
  stdfs::create_symlink(root + "/home/.ssh/authorized_keys", dir / "proj/ak");  // missing target
  stdfs::create_symlink("../home/.ssh/new", dir / "proj/rel");                 // relative
  stdfs::create_symlink("ak", dir / "proj/chain");                              // to a link
  stdfs::create_symlink(root + "/home/gone/dir", dir / "proj/deep");            // missing dir
  stdfs::create_symlink("loop", dir / "proj/loop");
  // A relative link target counts from the link's own directory, so proj/rel leads to
  // home/.ssh/new. In proj/deep/x/../y the link gives home/gone/dir, then x and .. cancel out even
  // though neither exists, leaving home/gone/dir/y. A relative input path has no answer and gives
  // nullopt.
  const struct {
    std::string path;
    std::optional<std::string> real;
  } cases[] = {
      {root + "/proj/ak", root + "/home/.ssh/authorized_keys"},
      {root + "/proj/rel", root + "/home/.ssh/new"},
      {root + "/proj/chain", root + "/home/.ssh/authorized_keys"},
      {root + "/proj/deep/x/../y", root + "/home/gone/dir/y"},
      {root + "/proj/missing/../z", root + "/proj/z"},
      {root + "/proj/loop/x", root + "/proj/loop/x"},  // a loop stops where it began
      {"relative/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(real_path_through_existing_ancestor(c.path), c.real) << c.path;
  }
}

}  // namespace
}  // namespace ostrel::fs
