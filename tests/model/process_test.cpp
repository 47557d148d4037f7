/*
 * Starts real child processes and checks what they receive and what comes back. run is the
 * one-call helper: it feeds input, collects output, applies a timeout and returns the ending,
 * while spawn hands the pipes to the caller, who must close the input and read the output before
 * wait. find_program covers the PATH search on its own. The programs are ordinary system tools
 * given by absolute path, and /proc is used to look at descriptors and signal masks from inside
 * the child. Signal settings changed in the test process are put back right after the spawn.
 */
#include "model/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace ostrel::process {
namespace {

RunOptions capture_all() {
  RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  return options;
}

// Uses a different text for each stream and a nonzero exit, so swapped pipes or a lost code would
// show. A child that exits with 3 is still a successful run; the error side of the result is for
// failures of run itself.
TEST(ProcessRun, CapturesBothStreamsAndTheExitCode) {
  const auto result = run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, capture_all());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "out");
  EXPECT_EQ(result->err, "err");
  EXPECT_EQ(result->status, (ExitStatus{3, std::nullopt}));
  EXPECT_FALSE(result->status.success());
  EXPECT_EQ(result->status.shell_code(), 3);
}

TEST(ProcessRun, PassesArgumentsVerbatimWithoutAShell) {
  // printf repeats its format for each argument, so every one ends in a bar and the empty one
  // appears as two bars in a row. A shell in between would have expanded $HOME and the star and
  // removed the quotes.
  const auto result =
      run("/usr/bin/printf", {"%s|", "a b", "$HOME", "", "*", "'q'"}, capture_all());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "a b|$HOME||*|'q'|");
  EXPECT_TRUE(result->status.success());
}

TEST(ProcessRun, FeedsLargeInputWhileDrainingLargeOutput) {
  // Both directions exceed a pipe's buffer: a helper that writes all input before
  // reading any output would deadlock here.
  std::string input;
  // The numbered lines make lost or reordered blocks visible, which a run of one repeated
  // character would not.
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions options = capture_all();
  options.stdin_data = input;
  const auto result = run("/bin/cat", {}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out.size(), input.size());
  EXPECT_TRUE(result->out == input);
}

// The child exits without reading, so writing a megabyte to it ends in a broken pipe. That must
// neither surface as an error nor kill the test process through SIGPIPE.
TEST(ProcessRun, ChildThatIgnoresItsInputIsNotAnError) {
  RunOptions options;
  options.stdin_data = std::string(1024 * 1024, 'x');
  const auto result = run("/bin/true", {}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->status.success());
}

// No input is given, so cat has to see end of file at once. If it inherited the terminal of the
// test, it would wait there.
TEST(ProcessRun, NullStdinReadsEndOfInput) {
  const auto result = run("/bin/cat", {}, capture_all());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "");
  EXPECT_TRUE(result->status.success());
}

// $$ is the shell's own process id, so the direct child dies by the signal and has no exit code.
// shell_code follows the shell convention, which gives 128 + 15 = 143 for SIGTERM.
TEST(ProcessRun, ReportsTheSignalThatKilledTheChild) {
  const auto result = run("/bin/sh", {"-c", "kill -TERM $$"}, capture_all());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, (ExitStatus{std::nullopt, SIGTERM}));
  EXPECT_EQ(result->status.shell_code(), 128 + SIGTERM);
}

TEST(ProcessRun, ReplacesEnvironmentAndDirectoryWhenAsked) {
  testing::TempDir dir;
  RunOptions options = capture_all();
  options.environment = std::vector<std::string>{"ONLY=1"};
  options.working_directory = dir.path().string();
  // The shell sets PWD by itself, so it is filtered out before comparing. As no PWD is passed in,
  // pwd prints the resolved directory, and the expected path is made canonical to match.
  const auto result = run("/bin/sh", {"-c", "env | grep -v '^PWD='; pwd"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "ONLY=1\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// A program that cannot be started gives an error with the errno of the failed step, not a result
// with an exit code such as 127. Callers can thus tell it from a program that ran and failed.
TEST(ProcessRun, StartFailuresCarryTheExecErrno) {
  testing::TempDir dir;
  const auto plain = dir.write("not-executable", "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    int code;
  };
  const Case cases[] = {
      {(dir / "absent").string(), ENOENT},
      {dir.path().string(), EACCES},
      // Even root needs an execute bit to run a file.
      {plain.string(), EACCES},
  };
  for (const auto& c : cases) {
    const auto result = run(c.program, {});
    ASSERT_FALSE(result.has_value()) << c.program;
    EXPECT_EQ(result.error().code, c.code) << c.program;
  }
  // The program exists here and just the directory is missing, yet the code is the same ENOENT.
  // The code alone does not tell which of the two was absent.
  RunOptions in_missing_dir;
  in_missing_dir.working_directory = (dir / "no-such-dir").string();
  const auto result = run("/bin/true", {}, in_missing_dir);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ENOENT);
}

// A timeout is reported in the result and not as an error. The wide gap between the 100 ms limit,
// the 5 s bound and the 10 s sleep keeps the test steady on a slow machine while still proving
// that the child was cut short.
TEST(ProcessRun, TimeoutKillsTheChild) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(100);
  const auto started = std::chrono::steady_clock::now();
  const auto result = run("/bin/sleep", {"10"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Lists the descriptors without the close-on-exec flag, which a child inherits no matter what the
// helper does. A descriptor that fcntl cannot query is passed over.
std::set<std::string> inheritable_descriptors_of_this_process() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) names.insert(std::to_string(fd));
  }
  return names;
}

TEST(ProcessRun, ChildSeesNoDescriptorOfTheHelper) {
  RunOptions options = capture_all();
  options.stdin_data = "x";
  // Prints the number of each open descriptor and what it points to. Input and both outputs are
  // piped, so the helper has as many pipes open as it can and a leaked one would appear in the
  // list.
  const auto result =
      run("/usr/bin/find", {"/proc/self/fd", "-mindepth", "1", "-printf", "%f %l\\n"}, options);
  ASSERT_TRUE(result.has_value());
  std::set<std::string> seen;
  std::istringstream lines(result->out);
  for (std::string fd, target; lines >> fd >> target;) {
    // find's own handles on directories (where it started, what it lists); the helper
    // opens only pipes and /dev/null.
    const bool listed_dir = target.starts_with("/proc/") && target.ends_with("/fd");
    // find has exited by now and its /proc directory is gone, so is_directory cannot recognise
    // that path; it has to be matched by name first.
    if (listed_dir || std::filesystem::is_directory(target)) continue;
    seen.insert(fd);
  }
  // Whatever started the tests may have left descriptors open, so the expected set begins with
  // those and is not fixed to 0, 1 and 2.
  std::set<std::string> expected = inheritable_descriptors_of_this_process();
  expected.insert({"0", "1", "2"});
  EXPECT_EQ(seen, expected) << result->out;
}

TEST(ProcessSpawn, PipesStayWithTheCallerUntilWait) {
  SpawnOptions options;
  options.stdin_stream = Stream::Pipe;
  options.stdout_stream = Stream::Pipe;
  auto child = spawn("/bin/cat", {}, options);
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->pid(), 0);
  ASSERT_EQ(::write(child->stdin_fd(), "ping", 4), 4);
  // cat ends when its input does. Without this the read loop below would wait forever, as the
  // child would still hold its output open.
  child->close_stdin();
  char buffer[16] = {};
  std::string got;
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0)
    got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, "ping");
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // wait gives up the output pipe, so anything still unread has to be fetched before it.
  EXPECT_EQ(child->stdout_fd(), -1);
  // Waiting again returns the same ending; signalling a reaped child does nothing.
  EXPECT_EQ(child->wait(), status);
  EXPECT_TRUE(child->send_signal(SIGKILL).has_value());
}

// The signal has to appear in the status as the cause of death. If it did not arrive, sleep would
// end normally after ten seconds and the comparison would fail.
TEST(ProcessSpawn, SignalsReachTheChild) {
  auto child = spawn("/bin/sleep", {"10"});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->send_signal(SIGINT).has_value());
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGINT);
}

// The hex mask of one "Sig…:" line of /proc/<pid>/status text.
unsigned long long status_mask(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":\t");
  // A missing line gives all bits set, which fails both comparisons below, so a changed format
  // cannot pass for an empty mask.
  if (at == std::string::npos) return ~0ULL;
  // Skips the key, the colon and the tab, then reads 16 hex digits, which make up a 64-bit mask.
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(ProcessSpawn, ArgvZeroAndSignalDispositionsAsAsked) {
  // The caller ignores USR1 and blocks USR2; the child is asked for USR1's default
  // action and to ignore HUP, and always starts with an empty mask.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &saved);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  SpawnOptions options;
  options.stdout_stream = Stream::Pipe;
  options.argv0 = "renamed";
  options.default_signals = {SIGUSR1};
  options.ignored_signals = {SIGHUP};
  // Has to run while the altered action and mask are in force, because the child starts out with
  // what its parent has. Both are restored straight after, ahead of the first assertion.
  auto child = spawn("/bin/cat", {"/proc/self/status", "/proc/self/cmdline"}, options);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_TRUE(child.has_value());
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ASSERT_TRUE(child->wait().has_value());
  // In these masks signal n sits at bit n - 1, so SIGHUP, which is 1, is the lowest bit.
  const auto bit = [](int signal) { return 1ULL << (signal - 1); };
  // Looks at just these two signals, since others may already be ignored by whatever started the
  // tests. HUP must be set and USR1 clear.
  EXPECT_EQ(status_mask(out, "SigIgn") & (bit(SIGUSR1) | bit(SIGHUP)), bit(SIGHUP)) << out;
  EXPECT_EQ(status_mask(out, "SigBlk"), 0u) << out;
  // cmdline separates arguments with NUL bytes, so the length is given: 8 + 18 + 19 = 45, each
  // part counted with its NUL. The first argument is the chosen name and not /bin/cat.
  EXPECT_TRUE(out.ends_with(std::string("renamed\0/proc/self/status\0/proc/self/cmdline\0", 45)))
      << out;
}

TEST(FindProgram, SearchesPathLikeExecvp) {
  testing::TempDir dir;
  const auto tool = dir.write("bin/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  const auto plain = dir.write("plain/only-readable", "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  std::filesystem::create_directories(dir / "plain" / "tool");  // a directory is skipped
  // The two colons leave an empty entry, which by PATH convention means the current directory. The
  // directory named "tool" comes before the real one, so the search has to go past it to find
  // bin/tool.
  testing::ScopedEnv path("PATH", (dir / "plain").string() + "::" + (dir / "bin").string());
  struct Case {
    std::string name;
    tl::expected<std::string, ProcessError> found;
  };
  // A file that is found but cannot be executed gives EACCES in place of ENOENT, even though the
  // search goes on to later entries. A name with a slash is returned as it stands without looking
  // at the disk, so /bin/absent succeeds here and would fail when started.
  const Case cases[] = {
      {"tool", tool.string()},
      {"only-readable", tl::unexpected(ProcessError{EACCES})},
      {"absent", tl::unexpected(ProcessError{ENOENT})},
      {"", tl::unexpected(ProcessError{ENOENT})},
      {"./not/searched", std::string("./not/searched")},
      {"/bin/absent", std::string("/bin/absent")},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program(c.name), c.found) << c.name;
}

}  // namespace
}  // namespace ostrel::process
