// The built `ostrel run` with a scratch HOME: from a script (pipes) and from a terminal
// (a pseudo-terminal, with real signals), and what each run leaves in the audit database.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "support/process_runner.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::wrapper {
namespace {

using event::Outcome;
using event::PolicyDecision;

// Blocks launches that mention "forbidden"; everything else is logged.
constexpr std::string_view kPolicy =
    "[policy]\nid = \"run-test\"\nversion = \"1\"\n\n"
    "[[rules]]\nid = \"block-forbidden\"\ndescription = \"d\"\ndecision = \"block\"\n"
    "reason = \"Not this one.\"\nwhen.action = \"shell.command\"\n"
    "when.command_contains = [\"forbidden\"]\n";

struct Rows {
  std::optional<audit::AuditRecord> launch;
  std::optional<audit::AuditRecord> start;
  std::optional<audit::AuditRecord> end;
  std::size_t count = 0;
};

class RunCommand : public ::testing::Test {
 protected:
  RunCommand() {
    env_ = {{"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
    dir_.write("home/.config/ostrel/policy.toml", std::string(kPolicy));
  }

  std::filesystem::path audit_db() const {
    return dir_ / "home" / ".local" / "state" / "ostrel" / "audit.sqlite3";
  }

  // A first run for the next case: removing the database alone is an erased record,
  // which the next run reports with a tamper event of its own.
  void forget_store() {
    std::filesystem::remove(audit_db());
    std::filesystem::remove(dir_ / "home" / ".config" / "ostrel" / "audit-store.toml");
  }

  testing::RunResult run(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), words.begin(), words.end());
    testing::RunOptions options;
    options.env = env_;
    options.timeout_seconds = 20;
    return testing::run_program(testing::ostrel_binary(), args, options);
  }

  // `ostrel run` as the body of a terminal session.
  testing::PtyRun run_on_terminal(const std::vector<std::string>& words,
                                  const std::vector<testing::PtyStep>& script,
                                  std::optional<int> ignored = std::nullopt) {
    std::vector<std::string> argv_text = {testing::ostrel_binary(), "run"};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
    return testing::run_on_pty(
        [&] {
          std::vector<char*> argv, envp;
          for (auto& word : argv_text) argv.push_back(word.data());
          for (auto& entry : env_text) envp.push_back(entry.data());
          argv.push_back(nullptr);
          envp.push_back(nullptr);
          // A foreground job of an interactive shell: whatever the test runner ignores,
          // these signals have their default action here.
          for (const int signal : {SIGHUP, SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
          if (ignored) ::signal(*ignored, SIG_IGN);
          ::execve(argv[0], argv.data(), envp.data());
          return 99;
        },
        script);
  }

  Rows rows() const {
    Rows rows;
    if (!std::filesystem::exists(audit_db())) return rows;
    auto store = audit::AuditStore::open(audit_db());
    EXPECT_TRUE(store.has_value());
    if (!store) return rows;
    auto records = store->export_events();
    EXPECT_TRUE(records.has_value());
    if (!records) return rows;
    rows.count = records->size();
    for (auto& record : *records) {
      const std::string& id = record.event.event_id;
      if (id.ends_with(":launch")) rows.launch = record;
      if (id.ends_with(":start")) rows.start = record;
      if (id.ends_with(":end")) rows.end = record;
    }
    return rows;
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(RunCommand, ExitStatusesAndTheRecordedSession) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string end_target;  // without the duration
    Outcome launch_outcome;
  };
  const Case cases[] = {
      {{"--", "true"}, 0, "end exit=0", Outcome::Executed},
      {{"--", "sh", "-c", "exit 3"}, 3, "end exit=3", Outcome::Failed},
      {{"--", "sh", "-c", "kill -USR1 $$"}, 138, "end signal=sig10", Outcome::Failed},
      {{"--", "sh", "-c", "kill -TERM $$"}, 143, "end signal=SIGTERM", Outcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end_target);
    forget_store();
    const auto result = run(c.words);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_EQ(result.err, "");
    const auto stored = rows();
    EXPECT_EQ(stored.count, 3u);
    ASSERT_TRUE(stored.launch && stored.start && stored.end);
    EXPECT_EQ(stored.launch->event.policy_decision, PolicyDecision::Log);
    EXPECT_EQ(stored.launch->event.outcome, c.launch_outcome);
    EXPECT_EQ(stored.launch->event.agent_kind, "unknown-wrapped");
    EXPECT_TRUE(stored.start->event.target->starts_with("start pid="));
    EXPECT_TRUE(stored.end->event.target->starts_with(c.end_target + " duration_s="))
        << *stored.end->event.target;
    EXPECT_EQ(stored.start->event.session_id, stored.launch->event.session_id);
    EXPECT_EQ(stored.end->event.session_id, stored.launch->event.session_id);
  }
}

TEST_F(RunCommand, LaunchRecordsAgentWorkspaceAndCommandLine) {
  // The workspace is the canonical directory, here reached through a symbolic link.
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
  testing::RunOptions options;
  options.env = env_;
  options.working_directory = (dir_ / "link").string();
  const auto result = testing::run_program(
      testing::ostrel_binary(), {"run", "--agent", " Aider ", "--", "echo", "a  b", "c"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "a  b c\n");
  const auto stored = rows();
  ASSERT_TRUE(stored.launch.has_value());
  EXPECT_EQ(stored.launch->event.target, "echo a  b c");
  EXPECT_EQ(stored.launch->event.agent_kind, "aider");
  EXPECT_EQ(stored.launch->event.workspace, std::filesystem::canonical(dir_ / "real").string());
  EXPECT_EQ(stored.launch->event.integration, "shell_wrapper");
  EXPECT_TRUE(stored.launch->event.session_id.starts_with("wrap-"));
}

TEST_F(RunCommand, BlockedLaunchStartsNothing) {
  const auto marker = dir_ / "ran";
  const auto result = run({"--", "touch", marker.string(), "forbidden"});
  EXPECT_EQ(result.exit_code, 126);
  EXPECT_EQ(result.err,
            "ostrel: launch blocked by block-forbidden; nothing was executed\n"
            "ostrel: Matched `block-forbidden`: Not this one.\n"
            "ostrel: non-interactive use needs either a policy allow or an interactive terminal\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const auto stored = rows();
  EXPECT_EQ(stored.count, 1u);
  ASSERT_TRUE(stored.launch.has_value());
  EXPECT_EQ(stored.launch->event.policy_decision, PolicyDecision::Block);
  EXPECT_EQ(stored.launch->event.outcome, Outcome::Blocked);
  EXPECT_EQ(stored.launch->event.policy_rule_ids, std::vector<std::string>{"block-forbidden"});
}

TEST_F(RunCommand, ProgramThatCannotStartExits127) {
  dir_.write("not-executable", "#!/bin/sh\n");
  env_["PATH"] = dir_.path().string() + ":/usr/bin:/bin";
  struct Case {
    std::string word;
    std::string error;
  };
  const Case cases[] = {
      {"no-such-program-here", "No such file or directory (os error 2)"},
      {"not-executable", "Permission denied (os error 13)"},
      {(dir_ / "missing" / "tool").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    forget_store();
    const auto result = run({"--", c.word, "arg"});
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_EQ(result.err, "ostrel: failed to launch `" + c.word + "`: " + c.error + "\n");
    const auto stored = rows();
    EXPECT_EQ(stored.count, 1u) << "no session event for a command that never started";
    ASSERT_TRUE(stored.launch.has_value());
    EXPECT_EQ(stored.launch->event.outcome, Outcome::Failed);
  }
}

TEST_F(RunCommand, EnvCleanRemovesSensitiveNamesButTheKeptOnes) {
  env_["GITHUB_TOKEN"] = "kept";
  env_["github_token"] = "lower";
  env_["AWS_REGION"] = "eu";
  env_["MY_TOKEN"] = "t";
  env_["PASSWORD_FILE"] = "/p";
  env_["PGPASSWORD"] = "pw";
  env_["DATABASE_URL"] = "postgres://app:pw@db.example.com/app";
  const auto result = run({"--env-clean", "--env-keep", "GITHUB_TOKEN", "--", "env"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // env prints the child's environment in the order it was given: ours minus five.
  EXPECT_EQ(result.out,
            "GITHUB_TOKEN=kept\nHOME=" + env_["HOME"] + "\nPASSWORD_FILE=/p\nPATH=/usr/bin:/bin\n");
  auto stored = rows();
  ASSERT_TRUE(stored.start.has_value());
  EXPECT_TRUE(stored.start->event.target->ends_with(" env_removed=5"));
  EXPECT_EQ(stored.start->event.risk_tags, std::vector<std::string>{"env-cleaned"});

  // Nothing sensitive left to remove: still counted, as 0.
  forget_store();
  for (const char* name :
       {"GITHUB_TOKEN", "github_token", "AWS_REGION", "MY_TOKEN", "PGPASSWORD", "DATABASE_URL"}) {
    env_.erase(name);
  }
  EXPECT_EQ(run({"--env-clean", "--", "true"}).exit_code, 0);
  stored = rows();
  ASSERT_TRUE(stored.start.has_value());
  EXPECT_TRUE(stored.start->event.target->ends_with(" env_removed=0"));
}

TEST_F(RunCommand, DegradedRunsWarnAndGoOn) {
  // No audit store and a policy that does not load: personal mode runs it unrecorded.
  dir_.write("home/.config/ostrel/policy.toml", "[policy\n");
  dir_.write("state-file", "");
  env_["XDG_STATE_HOME"] = (dir_ / "state-file").string();
  const auto result = run({"--", "sh", "-c", "exit 5"});
  EXPECT_EQ(result.exit_code, 5);
  const std::string store_warning =
      "ostrel: degraded protection: audit store unavailable (failed to create directory `" +
      (dir_ / "state-file" / "ostrel").string() +
      "`: Not a directory (os error 20)); this session will run unrecorded\n";
  EXPECT_TRUE(result.err.starts_with(store_warning +
                                     "ostrel: degraded protection: configured policy failed to "
                                     "load (failed to load configured policy `"))
      << result.err;
  EXPECT_TRUE(
      result.err.ends_with("); personal mode fails open and this launch was not policy-checked\n"))
      << result.err;

  // With the store back: decided by the policy-failure path, recorded degraded. The
  // decision's own warning is not given: the start-up line said it all.
  env_.erase("XDG_STATE_HOME");
  const auto recorded = run({"--", "true"});
  EXPECT_EQ(recorded.exit_code, 0);
  EXPECT_EQ(store_warning + recorded.err, result.err);
  const auto stored = rows();
  ASSERT_TRUE(stored.launch.has_value());
  EXPECT_EQ(stored.launch->event.health_state, event::HealthState::Degraded);
  EXPECT_EQ(stored.launch->event.outcome, Outcome::Executed);
  EXPECT_EQ(stored.launch->event.policy_decision, PolicyDecision::Allow);
  EXPECT_EQ(stored.launch->event.decision_reason,
            "degraded protection: configured policy failed to load; personal mode fails open and "
            "this action was not protected");
  EXPECT_EQ(stored.count, 3u);
}

// The signals a user sends from a terminal, and those sent to the wrapper itself.
TEST_F(RunCommand, SignalsReachTheChildAndTheWrapperOutlivesIt) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<testing::PtyStep> script;
    int status;
    std::string end_target;
  };
  const std::string loop = "while :; do sleep 0.05; done";
  const Case cases[] = {
      {"ctrl-c",
       {"--", "sh", "-c", "echo ready; exec sleep 10"},
       {{"ready", "\x03"}},
       130,
       "end signal=SIGINT"},
      {"term to the wrapper",
       {"--", "sh", "-c", "echo ready; exec sleep 10"},
       {{"ready", "", SIGTERM}},
       143,
       "end signal=SIGTERM"},
      {"hup to the wrapper",
       {"--", "sh", "-c", "echo ready; exec sleep 10"},
       {{"ready", "", SIGHUP}},
       129,
       "end signal=SIGHUP"},
      {"child traps term",
       {"--", "sh", "-c", "trap 'exit 0' TERM; echo ready; " + loop},
       {{"ready", "", SIGTERM}},
       0,
       "end exit=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_store();
    const auto run = run_on_terminal(c.words, c.script);
    EXPECT_EQ(run.exit_code, c.status) << run.screen;
    const auto stored = rows();
    ASSERT_TRUE(stored.end.has_value()) << run.screen;
    EXPECT_TRUE(stored.end->event.target->starts_with(c.end_target + " duration_s="))
        << *stored.end->event.target;
  }
}

// The terminal already sends Ctrl+C and Ctrl+\ to the child: it gets each once, from the
// kernel, never a second copy from the wrapper. A signal sent to the wrapper alone
// (the user signals, TERM) is passed on.
TEST_F(RunCommand, CtrlCReachesTheChildOnceAndSignalsSentToTheWrapperArePassedOn) {
  const auto run = run_on_terminal({"--", OSTREL_SIGNAL_PROBE},
                                   {{"ready\r\n", "\x03"},
                                    {"got INT from kernel\r\n", "", SIGUSR1},
                                    {"got USR1 from parent\r\n", "\x1c"},
                                    {"got QUIT from kernel\r\n", "", SIGUSR2},
                                    {"got USR2 from parent\r\n", "", SIGTERM},
                                    {"got TERM from parent\r\n", ""}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  for (const char* signal : {"got INT", "got QUIT", "got USR1", "got USR2", "got TERM"}) {
    std::size_t count = 0;
    for (auto at = run.screen.find(signal); at != std::string::npos;
         at = run.screen.find(signal, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << signal << "\n" << run.screen;
  }
}

TEST_F(RunCommand, SignalIgnoredByTheCallerStaysIgnoredInTheChild) {
  // As under nohup: the hang-up reaches the child, which ignores it like it would have
  // without the wrapper.
  const auto run = run_on_terminal({"--", "sh", "-c", "echo ready; sleep 0.3; echo alive"},
                                   {{"ready", "", SIGHUP}}, SIGHUP);
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_NE(run.screen.find("alive"), std::string::npos) << run.screen;
}

TEST_F(RunCommand, TermsRightAfterTheStartNeverEndTheWrapper) {
  // The child sends 300 TERMs to the wrapper the moment it runs, then ends by itself;
  // each one is forwarded back to the child, which ignores it.
  const auto pid_file = dir_ / "child.pid";
  const std::string script = "trap '' TERM; echo $$ > " + pid_file.string() +
                             "; i=0; while [ $i -lt 300 ]; do kill -TERM $PPID; i=$((i+1)); "
                             "done; echo done";
  const auto run = run_on_terminal({"--", "sh", "-c", script}, {});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_NE(run.screen.find("done"), std::string::npos) << run.screen;
  const auto stored = rows();
  ASSERT_TRUE(stored.end.has_value());
  EXPECT_TRUE(stored.end->event.target->starts_with("end exit=0 duration_s="));
  // The child was waited for: no orphan is left running.
  const pid_t child = std::stoi(testing::read_file(pid_file));
  EXPECT_NE(::kill(child, 0), 0);
}

}  // namespace
}  // namespace ostrel::wrapper
