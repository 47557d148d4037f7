// `daemon start` and `daemon status` act on the fixed socket under /run, so these tests
// run in a child with a private mount namespace and a tmpfs over /run (and, for the
// desktop program, over /usr/libexec): the host's directories are never touched.
#include "commands/daemon_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "decision/audit.hpp"
#include "decision/daemon_harness.hpp"
#include "decision/sqlite.hpp"
#include "support/hook_payloads.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using daemon::testing::DesktopProcess;
using nlohmann::json;
using ostrel::testing::git_reset_payload;

// The daemon gets no path from these tests, so this constant must equal the one it listens on.
// Everything that uses it has to run inside the private mounts, where /run starts out as an empty
// tmpfs.
constexpr const char* kSocket = "/run/ostrel/daemon.sock";

bool wait_for_socket() {
  // 500 looks with 10 ms between them give the daemon about five seconds. Only the path is tested,
  // so true does not promise that a request will be answered in time.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(kSocket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs in the child, where a gtest expectation would be recorded out of the parent's sight.
// Failures are therefore gathered as lines of text and returned, and an empty string means that
// every check held. The environment changes stay in the child as well.
std::string run_commands_in_namespace() {
  std::string failures;
  auto check = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  ostrel::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  ::setenv("OSTREL_DAEMON_NO_TTY_PROMPT", "", 1);
  // Taken after the environment is set, so that the paths come from the temporary home and not
  // from the user's own.
  const auto paths = config::RuntimePaths::from_env();

  const auto idle = run_daemon_command(paths, false);
  check(idle && *idle == std::optional<std::string>(
                             "Ostrel daemon\n"
                             "daemon: not running (local in-process mode)\n"
                             "socket: /run/ostrel/daemon.sock\n"
                             "role: routes approvals when started; hooks otherwise use their local "
                             "approval path\n"
                             "scope: daemon routing does not add enforcement strength\n"
                             "asks: denied while the approval daemon is not running (agents run "
                             "their hooks without a terminal); run `ostrel daemon start` in the "
                             "foreground of a terminal of its own\n"),
        "status without a daemon: " + (idle ? idle->value_or("<none>") : idle.error().message));

  // A successful start keeps serving, so it gets a thread of its own. The thread is never joined
  // and may outlive this function, which is why it holds its own copy of `paths`.
  std::thread([paths] { (void)run_daemon_command(paths, true); }).detach();
  check(wait_for_socket(), "the daemon did not start");
  // Status waits a quarter of a second for the answer, which a loaded machine may not
  // give the daemon's new connection thread: only that time-out is asked again. A socket
  // found refusing connections is reported, not retried.
  auto running = run_daemon_command(paths, false);
  // At most 40 further tries with 50 ms pauses, so about two seconds plus the time of the queries
  // themselves. Any value ends the loop, whatever its text says, and the checks below judge it.
  for (int i = 0; i < 40 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = run_daemon_command(paths, false);
  }
  const std::string text = running && *running ? **running : "<failed>";
  // The daemon is a thread of this process, so the pid it reports must be our own.
  check(text.starts_with("Ostrel daemon\ndaemon: running\nsocket: /run/ostrel/daemon.sock\n"
                         "status: {\"mode\":\"local_development\",\"pending_asks\":0,\"pid\":" +
                         std::to_string(::getpid())),
        "status with a daemon: " + text);
  // Matches one unbroken run of the JSON frame, whose keys stand in alphabetical order. A new key
  // that sorts between these would break the match even if the values stayed right.
  check(text.find("\"registered_channels\":0,\"role\":\"approval-router\",\"state\":\"running\","
                  "\"terminal_prompt\":\"off\",\"type\":\"status\"") != std::string::npos,
        "status frame: " + text);
  check(text.ends_with("asks: denied: the approval daemon runs but can ask no one (its terminal "
                       "prompt is off; no desktop approval program is registered); run `ostrel "
                       "daemon start` in the foreground of a terminal of its own\n"),
        "asks line: " + text);

  const auto second = run_daemon_command(paths, true);
  check(!second && second.error().message ==
                       "failed to run Ostrel daemon: another Ostrel daemon is already listening",
        "second start: " + (second ? std::string("<started>") : second.error().message));
  return failures;
}

TEST(DaemonCommands, StatusStartAndSecondStartOnTheFixedSocket) {
  // Three outcomes: no value means the mounts could not be set up and the test is skipped, an
  // empty string passes, and any other text is the list of failed checks.
  const auto failures = daemon::testing::run_in_private_mounts({"/run"}, run_commands_in_namespace);
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

// The built program started in the background with exactly `env` (and `stderr_fd` as its
// standard error when given); its process id.
pid_t spawn_program(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, int stderr_fd = -1) {
  // All entries must be in place before `envp` takes pointers into them, because a growing vector
  // may move its strings and leave earlier pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // posix_spawn wants arrays of non-const pointers ended by a null, hence the cast and the final
  // nullptr. The first argument must be a path to the program, since this call does not search
  // PATH.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child does not inherit close-on-exec, so standard error stays open
  // in the new program even when `stderr_fd` itself was opened with that flag.
  if (stderr_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// `ostrel daemon start` and `ostrel hook claude-code` as separate programs; the ask is
// answered by the desktop program, and the agent's answer follows it.
std::string hook_ask_answered_through_desktop() {
  std::string failures;
  auto check = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  if (!daemon::testing::install_fake_desktop(OSTREL_FAKE_DESKTOP))
    return "could not install the desktop program";
  ostrel::testing::TempDir scratch;
  // The daemon and both hooks get this same environment. The state directory decides where the
  // audit database read at the end is found, and the 30 seconds come back as `deadline_ms` 30000
  // in the notification.
  const std::map<std::string, std::string> env = {
      {"HOME", (scratch / "home").string()},
      {"XDG_CONFIG_HOME", (scratch / "config").string()},
      {"XDG_STATE_HOME", (scratch / "state").string()},
      {"OSTREL_DAEMON_NO_TTY_PROMPT", ""},
      {"OSTREL_APPROVAL_TIMEOUT_SECS", "30"}};
  // The daemon's standard error is a pipe nobody reads: its error lines must not end it.
  int stderr_pipe[2];
  // O_CLOEXEC keeps the read end out of the daemon. If the daemon inherited it, the pipe would
  // still have a reader after both ends are closed here, and writing to it would not fail as this
  // test needs.
  if (::pipe2(stderr_pipe, O_CLOEXEC) != 0) return "pipe";
  const pid_t daemon_pid =
      spawn_program({ostrel::testing::ostrel_binary(), "daemon", "start"}, env, stderr_pipe[1]);
  ::close(stderr_pipe[0]);
  ::close(stderr_pipe[1]);
  if (daemon_pid <= 0 || !wait_for_socket()) return "the daemon did not start";

  {
    // Registration takes two steps: the daemon's reply to the first frame carries a nonce, and the
    // proof must return it. This finishes before any hook runs, so a channel is there when the
    // first ask arrives.
    DesktopProcess desktop(kSocket);
    desktop.send({{"type", "desktop-register"}, {"v", 1}, {"label", "e2e-desk"}});
    desktop.send(
        {{"type", "desktop-proof"}, {"v", 1}, {"nonce", desktop.read_frame().value("nonce", "")}});
    check(desktop.read_frame().value("type", "") == "registered", "registration");

    const struct {
      std::string tool_use_id;
      std::string response;
      std::string decision;
    } cases[] = {{"t-approved", "approved", "allow"}, {"t-denied", "denied", "deny"}};
    for (const auto& c : cases) {
      // The hook waits for its answer, so it runs on another thread while this one plays the
      // desktop. Capturing by reference holds because `hook.get()` is called within the same
      // iteration.
      auto hook = std::async(std::launch::async, [&] {
        ostrel::testing::RunOptions options;
        options.stdin_data = git_reset_payload(c.tool_use_id);
        options.env = env;
        return ostrel::testing::run_program(ostrel::testing::ostrel_binary(),
                                            {"hook", "claude-code"}, options);
      });
      const json notify = desktop.next_of_type("ask-notify");
      check(notify.value("target", "") == "git reset --hard" &&
                notify.value("effective_decision", "") == "ask" &&
                notify.value("deadline_ms", 0) == 30'000,
            "notify: " + notify.dump());
      desktop.send({{"type", "answer"},
                    {"v", 1},
                    {"ask_id", notify.value("ask_id", "")},
                    {"approval_nonce", notify.value("approval_nonce", "")},
                    {"response", c.response}});
      const auto result = hook.get();
      // A denial also exits with 0; the decision is carried only by the JSON. For "t-denied" the
      // output must begin with the fixed prefix followed by deny and a closing quote.
      check(
          result.exit_code == 0 &&
              result.out.starts_with(
                  R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")" +
                  c.decision + "\""),
          c.response + ": " + result.out + result.err);
      check(desktop.next_of_type("ask-cancel").value("reason", "") == "resolved",
            c.response + ": ask-cancel");
    }
  }
  {
    // A client that leaves the daemon's answer unread resets the connection; the daemon
    // reports that on its standard error, whose reader is gone.
    daemon::testing::Client client(kSocket);
    client.send({{"type", "no-such-frame"}, {"v", 1}});
    // Gives the answer time to arrive before the client closes, since closing with unread data is
    // what causes the reset. The pause after the block lets the daemon notice it and write its
    // error line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // With WNOHANG, 0 means the child is still running, while its pid would mean it had already
  // ended. The blocking wait after SIGTERM makes sure the daemon is gone before its database is
  // read.
  check(::waitpid(daemon_pid, nullptr, WNOHANG) == 0, "the daemon died writing to stderr");
  ::kill(daemon_pid, SIGTERM);
  ::waitpid(daemon_pid, nullptr, 0);

  // One receipt per routed ask, and the recorded event carries the user's answer.
  const auto database = scratch / "state" / "ostrel" / "audit.sqlite3";
  auto store = audit::AuditStore::open(database);
  if (!store) return failures + "audit store: " + store.error().message + "\n";
  // The receipts are no reader's rows: read from the file itself.
  auto raw = sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY, 5000);
  if (!raw) return failures + "audit database: " + raw.error().message + "\n";
  auto rows = raw->prepare(
      "SELECT channel, response, channels_notified FROM approval_routing_receipts ORDER BY "
      "response");
  std::vector<std::string> receipts;
  // A failed prepare or step ends the loop just as the last row does. The receipts then come out
  // short, and the comparison below reports it.
  while (rows && rows->step().value_or(false)) {
    receipts.push_back(std::string(rows->column_text(0)) + " " + std::string(rows->column_text(1)) +
                       " " + std::to_string(rows->column_int64(2)));
  }
  // Each entry joins the label given at registration, the response and the number of channels
  // notified. Sorting by response puts approved before denied, so the order is fixed.
  check(receipts == std::vector<std::string>{"e2e-desk approved 1", "e2e-desk denied 1"},
        "receipts: " + std::to_string(receipts.size()));
  // The event id ends in the `tool_use_id` that the case put into its payload. The check goes
  // through three layers: the lookup worked, an event was found, and it holds the user's decision.
  const auto approved = store->get_event("claude_code:s1:t-approved");
  check(approved && *approved && (*approved)->event.user_decision == event::UserDecision::Approved,
        "recorded approval");
  const auto denied = store->get_event("claude_code:s1:t-denied");
  check(denied && *denied && (*denied)->event.user_decision == event::UserDecision::Denied,
        "recorded denial");
  return failures;
}

TEST(DaemonCommands, HookAskIsAnsweredThroughADesktopChannel) {
  const auto failures = daemon::testing::run_in_private_mounts({"/run", "/usr/libexec"},
                                                               hook_ask_answered_through_desktop);
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace ostrel::commands
