// `daemon start` and `daemon status` act on the fixed socket under /run, so the test
// runs them in a child with a private mount namespace and a tmpfs over /run: the
// host's /run is never touched.
#include "commands/daemon_commands.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

constexpr int kSkipExit = 77;

bool private_run_directory() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
}

std::string run_commands_in_namespace() {
  std::string failures;
  auto check = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  ostrel::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  ::setenv("OSTREL_DAEMON_NO_TTY_PROMPT", "", 1);
  const auto paths = config::RuntimePaths::from_env();

  const auto idle = run_daemon_command(paths, false);
  check(idle && *idle ==
                    std::optional<std::string>(
                        "Ostrel daemon\n"
                        "daemon: not running (local in-process mode)\n"
                        "socket: /run/ostrel/daemon.sock\n"
                        "role: routes approvals when started; hooks otherwise use their local approval path\n"
                        "scope: daemon routing does not add enforcement strength\n"),
        "status without a daemon: " + (idle ? idle->value_or("<none>") : idle.error().message));

  std::thread([paths] { (void)run_daemon_command(paths, true); }).detach();
  for (int i = 0; i < 500 && !std::filesystem::exists("/run/ostrel/daemon.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto running = run_daemon_command(paths, false);
  const std::string text = running && *running ? **running : "<failed>";
  check(text.starts_with("Ostrel daemon\ndaemon: running\nsocket: /run/ostrel/daemon.sock\n"
                         "status: {\"mode\":\"local_development\",\"pending_asks\":0,\"pid\":" +
                         std::to_string(::getpid())),
        "status with a daemon: " + text);
  check(text.find("\"registered_channels\":0,\"role\":\"approval-router\",\"state\":\"running\",\"type\":\"status\"") !=
            std::string::npos,
        "status frame: " + text);

  const auto second = run_daemon_command(paths, true);
  check(!second && second.error().message == "failed to run Ostrel daemon: another Ostrel daemon is already listening",
        "second start: " + (second ? std::string("<started>") : second.error().message));
  return failures;
}

TEST(DaemonCommands, StatusStartAndSecondStartOnTheFixedSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /run needs root";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (!private_run_directory()) ::_exit(kSkipExit);
    const std::string failures = run_commands_in_namespace();
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failures;
  char chunk[1024];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) {
    failures.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipExit) GTEST_SKIP() << "no private mount namespace here (unshare -m refused)";
  EXPECT_EQ(failures, "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrel::commands
