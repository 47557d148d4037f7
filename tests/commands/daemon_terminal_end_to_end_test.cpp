// `ostrel daemon start` on a terminal of its own, as the README has users run it: the
// prompt on its terminal, the one-line start message, asks from hooks run elsewhere,
// and the daemon started as a background job. Each session runs in a private mount
// namespace with a tmpfs over /run, so the fixed socket never touches the host's;
// hooks and status queries enter that namespace through nsenter.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hook_payloads.hpp"
#include "support/process_runner.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using ostrel::testing::git_reset_payload;
using ostrel::testing::PtyRun;
using ostrel::testing::PtyStep;
using ostrel::testing::RunResult;

constexpr const char* kPromptEnd = "[y] allow once / [n] block (no clear answer keeps it blocked): ";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DaemonTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    env_ = {{"HOME", (scratch_ / "home").string()},
            {"XDG_STATE_HOME", (scratch_ / "state").string()},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Runs `argv` on a fresh terminal, in a new mount namespace with its own /run; the
  // session's process id is kept for in_session.
  PtyRun run_session(const std::vector<std::string>& argv, const std::vector<PtyStep>& script) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
    const std::string pid_file = (scratch_ / "session.pid").string();
    return ostrel::testing::run_on_pty(
        [&] {
          const std::string pid = std::to_string(::getpid());
          if (!scratch_.write("session.pid", pid).empty() && ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0) {
            std::vector<char*> args, envp;
            for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
            for (std::string& entry : env_text) envp.push_back(entry.data());
            args.push_back(nullptr);
            envp.push_back(nullptr);
            // What an interactive shell gives its foreground job.
            for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
            ::execve(args[0], args.data(), envp.data());
          }
          return 99;
        },
        script);
  }

  // `ostrel <words>` in the session's mount namespace, with no terminal.
  RunResult in_session(const std::vector<std::string>& words, const std::string& input = "",
                       const std::map<std::string, std::string>& extra_env = {}) const {
    const std::string pid = ostrel::testing::read_file(scratch_ / "session.pid");
    std::vector<std::string> args = {"--mount=/proc/" + pid + "/ns/mnt", "--",
                                     ostrel::testing::ostrel_binary()};
    args.insert(args.end(), words.begin(), words.end());
    ostrel::testing::RunOptions options;
    options.env = env_;
    for (const auto& [name, value] : extra_env) options.env[name] = value;
    options.stdin_data = input;
    options.timeout_seconds = 30;
    return ostrel::testing::run_program("/usr/bin/nsenter", args, options);
  }

  // The hook's answer for `tool_use_id`, asked with `timeout_secs` to answer.
  std::future<RunResult> hook_async(const std::string& tool_use_id, int timeout_secs) const {
    return std::async(std::launch::async, [this, tool_use_id, timeout_secs] {
      return in_session({"hook", "claude-code"}, git_reset_payload(tool_use_id),
                        {{"OSTREL_APPROVAL_TIMEOUT_SECS", std::to_string(timeout_secs)}});
    });
  }

  // The hook for `tool_use_id` as an agent runs it that stops its hook after
  // `killed_after` seconds (SIGKILL, as at its own hook time-out).
  std::future<RunResult> hook_killed_async(const std::string& tool_use_id, int killed_after,
                                           int timeout_secs) const {
    return std::async(std::launch::async, [=, this] {
      const std::string pid = ostrel::testing::read_file(scratch_ / "session.pid");
      ostrel::testing::RunOptions options;
      options.env = env_;
      options.env["OSTREL_APPROVAL_TIMEOUT_SECS"] = std::to_string(timeout_secs);
      options.stdin_data = git_reset_payload(tool_use_id);
      options.timeout_seconds = 30;
      return ostrel::testing::run_program(
          "/usr/bin/nsenter",
          {"--mount=/proc/" + pid + "/ns/mnt", "--", "/usr/bin/timeout", "-s", "KILL",
           std::to_string(killed_after), ostrel::testing::ostrel_binary(), "hook", "claude-code"},
          options);
    });
  }

  // Every stored event, as `events export` writes them.
  std::string exported_events() const {
    ostrel::testing::RunOptions options;
    options.env = env_;
    return ostrel::testing::run_program(ostrel::testing::ostrel_binary(),
                                        {"events", "export", "--format", "jsonl"}, options)
        .out;
  }

  std::vector<std::string> daemon_in_a_shell() const {
    // The shell stays to look for the socket once the daemon has been interrupted.
    return {"/bin/sh", "-c",
            "trap 'true' INT; " + ostrel::testing::ostrel_binary() +
                " daemon start; [ -e /run/ostrel/daemon.sock ] || echo socket-removed"};
  }

  ostrel::testing::TempDir scratch_;
  std::map<std::string, std::string> env_;
};

// The README's way: `ostrel daemon start` in a terminal of its own, the agent's hook
// elsewhere; the ask is answered at the daemon's prompt and Ctrl+C stops the daemon.
TEST_F(DaemonTerminal, ReadmeInstructionsRunAsWritten) {
  std::future<RunResult> hook;
  RunResult status;
  const PtyRun run = run_session(
      daemon_in_a_shell(),
      {{"asks are prompted on this terminal (/dev/pts/", "", 0,
        [&] { hook = hook_async("t-readme", 30); }},
       {kPromptEnd, "y\n"},
       {"allowed once: the action runs this time only\r\n", "\x03", 0,
        [&] { status = in_session({"daemon", "status"}); }},
       {"socket-removed", ""}});
  EXPECT_NE(run.screen.find("ostrel daemon: listening on /run/ostrel/daemon.sock; asks are "
                            "prompted on this terminal"),
            std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("; stop with Ctrl+C\r\n"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("target: git reset --hard\r\n"), std::string::npos) << run.screen;
  ASSERT_TRUE(hook.valid());
  const RunResult answered = hook.get();
  EXPECT_NE(answered.out.find(R"("permissionDecision":"allow")"), std::string::npos)
      << answered.out << answered.err;
  EXPECT_NE(status.out.find("\"registered_channels\":1,"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nasks: routed to the approval daemon (its terminal prompt)\n"),
            std::string::npos)
      << status.out << status.err;
}

// A "y" typed after a prompt timed out is not taken as the answer to the next ask.
TEST_F(DaemonTerminal, LateKeystrokeDoesNotAnswerTheNextAsk) {
  std::future<RunResult> first;
  std::future<RunResult> second;
  RunResult first_answer;
  const PtyRun run = run_session(
      daemon_in_a_shell(),
      {{"stop with Ctrl+C", "", 0, [&] { first = hook_async("t-first", 1); }},
       {"seconds: Ostrel keeps it blocked\r\n", "y\n", 0, [&] { first_answer = first.get(); }},
       // The late "y" is echoed by the terminal; only then does the next ask come.
       {"y\r\n", "", 0, [&] { second = hook_async("t-second", 2); }},
       {"seconds: Ostrel keeps it blocked\r\n", "\x03", 0, [&] { second.wait(); }},
       {"socket-removed", ""}});
  EXPECT_NE(first_answer.out.find(R"("permissionDecision":"deny")"), std::string::npos)
      << first_answer.out << first_answer.err;
  ASSERT_TRUE(second.valid());
  const RunResult second_answer = second.get();
  EXPECT_NE(second_answer.out.find(R"("permissionDecision":"deny")"), std::string::npos)
      << second_answer.out << second_answer.err;
  EXPECT_EQ(count_of(run.screen, "Ostrel approval required"), 2u) << run.screen;
  EXPECT_EQ(run.screen.find("allowed once"), std::string::npos) << run.screen;
}

// Two asks at once: the second prompt shows only once the first is answered.
TEST_F(DaemonTerminal, TwoAsksAtOnceArePromptedOneAfterTheOther) {
  std::future<RunResult> first;
  std::future<RunResult> second;
  const PtyRun run = run_session(
      daemon_in_a_shell(),
      {{"stop with Ctrl+C", "", 0,
        [&] {
          first = hook_async("t-one", 20);
          second = hook_async("t-two", 20);
        }},
       // Time for both asks to reach the daemon before the first is answered.
       {kPromptEnd, "n\n", 0, [] { ::usleep(500'000); }},
       {"blocked: the action is stopped\r\n", ""},
       {kPromptEnd, "y\n"},
       // Both answers are written before the daemon is stopped.
       {"allowed once: the action runs this time only\r\n", "\x03", 0,
        [&] {
          first.wait();
          second.wait();
        }},
       {"socket-removed", ""}});
  const std::string& screen = run.screen;
  EXPECT_EQ(count_of(screen, "Ostrel approval required"), 2u) << screen;
  const auto second_prompt =
      screen.find("Ostrel approval required", screen.find("Ostrel approval required") + 1);
  EXPECT_GT(second_prompt, screen.find("blocked: the action is stopped")) << screen;
  ASSERT_TRUE(first.valid() && second.valid());
  std::vector<std::string> decisions;
  for (auto* answer : {&first, &second}) {
    const RunResult result = answer->get();
    const std::string out = result.out + result.err;
    decisions.push_back(out.find(R"("permissionDecision":"allow")") != std::string::npos ? "allow"
                        : out.find(R"("permissionDecision":"deny")") != std::string::npos
                            ? "deny"
                            : out);
  }
  std::sort(decisions.begin(), decisions.end());
  EXPECT_EQ(decisions, (std::vector<std::string>{"allow", "deny"})) << screen;
}

// The agent stops its hook while the prompt shows: the prompt is withdrawn, the next ask
// shows at once with its whole time, and the stopped hook's action is on record. The
// hook's own ask ends ten seconds before the agent's hook time-out Ostrel installs.
TEST_F(DaemonTerminal, AskerKilledWhileItsPromptShowsFreesTheTerminal) {
  std::future<RunResult> killed;
  std::future<RunResult> next;
  const PtyRun run = run_session(
      daemon_in_a_shell(),
      {{"stop with Ctrl+C", "", 0, [&] { killed = hook_killed_async("t-killed", 3, 600); }},
       {"withdrawn: the agent stopped waiting\r\n", "", 0,
        [&] { next = hook_async("t-next", 20); }},
       {kPromptEnd, "y\n"},
       {"allowed once: the action runs this time only\r\n", "\x03", 0, [&] { next.wait(); }},
       {"socket-removed", ""}});
  const std::string& screen = run.screen;
  // 600 s asked for; the ask gets 290 of them, less what its hook took to start.
  const auto shown = screen.find("no answer within ");
  ASSERT_NE(shown, std::string::npos) << screen;
  const int seconds = std::atoi(screen.c_str() + shown + std::strlen("no answer within "));
  EXPECT_GE(seconds, 280) << screen;
  EXPECT_LE(seconds, 290) << screen;
  // The next ask's prompt shows with nearly all of its 20 seconds.
  const auto next_shown = screen.find("no answer within ", screen.find("withdrawn:"));
  ASSERT_NE(next_shown, std::string::npos) << screen;
  EXPECT_GE(std::atoi(screen.c_str() + next_shown + std::strlen("no answer within ")), 17) << screen;
  EXPECT_EQ(count_of(screen, "Ostrel approval required"), 2u) << screen;
  ASSERT_TRUE(killed.valid() && next.valid());
  EXPECT_EQ(killed.get().out, "");
  const RunResult answered = next.get();
  EXPECT_NE(answered.out.find(R"("permissionDecision":"allow")"), std::string::npos)
      << answered.out << answered.err;
  const std::string events = exported_events();
  const auto killed_row = events.find("t-killed");
  ASSERT_NE(killed_row, std::string::npos) << events;
  const std::string row = events.substr(events.rfind('\n', killed_row) + 1,
                                        events.find('\n', killed_row) - events.rfind('\n', killed_row));
  EXPECT_NE(row.find("the guard ended while this action waited for an answer"), std::string::npos)
      << row;
  EXPECT_NE(row.find(R"("health_state":"degraded")"), std::string::npos) << row;
}

// 700 connections that each hold half a frame do not keep the daemon from answering: a
// status right after them, and an ask answered on the terminal, both within seconds.
TEST_F(DaemonTerminal, HalfFrameFloodThenStatusAndAnAsk) {
  std::vector<int> flood;
  RunResult status;
  std::future<RunResult> asked;
  std::chrono::steady_clock::duration took{};
  const PtyRun run = run_session(
      daemon_in_a_shell(),
      {{"stop with Ctrl+C", "", 0,
        [&] {
          // Through the session's own root: its /run is not this process's.
          const std::string pid = ostrel::testing::read_file(scratch_ / "session.pid");
          const std::string path = "/proc/" + pid + "/root/run/ostrel/daemon.sock";
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
          for (int i = 0; i < 700; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            flood.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
              (void)::send(fd, R"({"v":1)", 6, MSG_NOSIGNAL);
          }
          const auto started = std::chrono::steady_clock::now();
          status = in_session({"daemon", "status"});
          asked = hook_async("t-flood", 20);
          took = std::chrono::steady_clock::now() - started;
        }},
       {kPromptEnd, "y\n"},
       {"allowed once: the action runs this time only\r\n", "\x03", 0, [&] { asked.wait(); }},
       {"socket-removed", ""}});
  for (const int fd : flood) ::close(fd);
  EXPECT_EQ(flood.size(), 700u);
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("daemon: running\n"), std::string::npos) << status.out << status.err;
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_TRUE(asked.valid());
  const RunResult answered = asked.get();
  EXPECT_NE(answered.out.find(R"("permissionDecision":"allow")"), std::string::npos)
      << answered.out << answered.err << run.screen;
}

// `ostrel daemon start &` from a shell with job control: the daemon is not in the
// terminal's foreground group, says so at once, counts no channel, and its asks are
// denied for that stated reason; SIGTERM removes its socket.
TEST_F(DaemonTerminal, BackgroundDaemonReportsNoTerminalChannel) {
  scratch_.write("payload.json", git_reset_payload("t-background"));
  const std::string ostrel = ostrel::testing::ostrel_binary();
  const std::string script =
      "set -m; " + ostrel + " daemon start & " +
      "while [ ! -S /run/ostrel/daemon.sock ]; do sleep 0.05; done; " + ostrel +
      " daemon status; " + ostrel + " hook claude-code < " + (scratch_ / "payload.json").string() +
      "; echo; kill $!; wait $!; [ -e /run/ostrel/daemon.sock ] || echo socket-removed";
  const PtyRun run = run_session({"/bin/sh", "-c", script}, {{"socket-removed", ""}});
  const std::string& screen = run.screen;
  EXPECT_NE(screen.find("ostrel daemon: listening on /run/ostrel/daemon.sock; asks cannot be "
                        "prompted here (not in the terminal's foreground process group): they "
                        "are denied unless a desktop approval program registers; run it in the "
                        "foreground of a terminal of its own; stop with kill "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\"registered_channels\":0,"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\"terminal_prompt\":\"unavailable\",\"terminal_prompt_reason\":\"not "
                        "in the terminal's foreground process group\""),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("asks: denied: the approval daemon runs but can ask no one (its terminal "
                        "cannot be read: not in the terminal's foreground process group; no "
                        "desktop approval program is registered)"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(R"("permissionDecision":"deny")"), std::string::npos) << screen;
  EXPECT_NE(screen.find("approval channel unavailable"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Ostrel approval required"), std::string::npos) << screen;
}

}  // namespace
}  // namespace ostrel::commands
