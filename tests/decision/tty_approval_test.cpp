#include "decision/tty_approval.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty_session.hpp"

namespace ostrel::approval {
namespace {

using ostrel::testing::PtyRun;
using ostrel::testing::run_on_pty;
using Kind = ApprovalResponse::Kind;
using Clock = std::chrono::steady_clock;

ApprovalRequest sample_request() {
  ApprovalRequest request;
  request.event_id = "evt-1";
  request.agent = "claude-code";
  request.session_id = "s1";
  request.workspace = "/repo";
  request.action_type = event::ActionType::ShellCommand;
  request.target = "git push --force";
  request.effective_decision = event::PolicyDecision::Ask;
  request.policy_rule_ids = {"ask-push", "ask-force"};
  request.reason = "force push needs a look";
  return request;
}

TEST(ClassifyTerminalResponseTest, Words) {
  struct Case {
    const char* line;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"Y", Kind::Approved},       {"  yes \t", Kind::Approved}, {"APPROVE", Kind::Approved},
      {"allow", Kind::Approved},   {"N", Kind::Denied},          {"Block", Kind::Denied},
      {"deny", Kind::Denied},      {"no", Kind::Denied},         {"yes please", std::nullopt},
      {"ok", std::nullopt},        {"", std::nullopt},           {"   ", std::nullopt},
      {"y\u00a0", Kind::Approved},  // no-break space is white space
  };
  for (const Case& c : cases) {
    const auto answer = classify_terminal_response(c.line);
    ASSERT_EQ(answer.has_value(), c.kind.has_value()) << '"' << c.line << '"';
    if (answer) {
      EXPECT_EQ(answer->kind, *c.kind) << c.line;
    }
  }
}

TEST(TerminalPromptTextTest, FullTextAndOptionalLines) {
  EXPECT_EQ(terminal_prompt_text(sample_request(), ApprovalTimeout::from_seconds(60)),
            "Ostrel approval required\n"
            "agent: claude-code\n"
            "workspace: /repo\n"
            "action: shell.command\n"
            "target: git push --force\n"
            "decision: ask\n"
            "rules: ask-push, ask-force\n"
            "reason: force push needs a look\n"
            "allow once -> the action runs this time only\n"
            "block -> the action is stopped\n"
            "no answer, an unclear answer, or no terminal -> Ostrel keeps it blocked\n"
            "no answer within 60 seconds -> Ostrel keeps it blocked\n"
            "[y] allow once / [n] block (no clear answer keeps it blocked): ");

  ApprovalRequest bare = sample_request();
  bare.target.reset();
  bare.policy_rule_ids.clear();
  const std::string text = terminal_prompt_text(bare, ApprovalTimeout::from_millis(500));
  EXPECT_NE(text.find("target: (no target)\n"), std::string::npos);
  EXPECT_EQ(text.find("rules:"), std::string::npos);
  EXPECT_NE(text.find("no answer within 1 seconds"), std::string::npos);
}

TEST(EscapeForTerminalTest, ControlCharactersBecomeVisible) {
  struct Case {
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, unicode \u00e9\u4e2d", "plain text, unicode \u00e9\u4e2d"},
      {"a\\b", "a\\b"},
      {"rm \x1b[2J\nok", "rm \\x1b[2J\\nok"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"csi \u009b31m", "csi \\u{9b}31m"},
      {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_terminal(c.input), c.shown);
}

// Exit codes of the forked prompt: the answer's kind, or one of these.
constexpr int kStopped = 90;
constexpr int kSignalsNotRestored = 91;

int exit_code_for(const ApprovalResponse& answer) {
  struct sigaction current {};
  sigaction(SIGTTIN, nullptr, &current);
  if (current.sa_handler != SIG_DFL) return kSignalsNotRestored;
  return static_cast<int>(answer.kind);
}

const std::string kPromptEnd = "(no clear answer keeps it blocked): ";
const std::string kReprompt = "please answer y (allow once) or n (block): ";

TEST(TtyApprovalTest, AnswersThroughARealTerminal) {
  struct Case {
    const char* name;
    std::vector<ostrel::testing::PtyStep> script;
    bool raw;
    Kind kind;
  };
  const Case cases[] = {
      {"y", {{kPromptEnd, "y\n"}}, false, Kind::Approved},
      {"no", {{kPromptEnd, "no\n"}}, false, Kind::Denied},
      {"unclear then n", {{kPromptEnd, "maybe\n"}, {kReprompt, "n\n"}}, false, Kind::Denied},
      {"unclear then y", {{kPromptEnd, "\n"}, {kReprompt, "y\n"}}, false, Kind::Approved},
      {"two unclear lines", {{kPromptEnd, "\n"}, {kReprompt, "ok\n"}}, false, Kind::Denied},
      {"CR LF typed raw", {{kPromptEnd, "y\r\n"}}, true, Kind::Approved},
      {"bytes typed raw one by one", {{kPromptEnd, " Y"}, {"", "es \n"}}, true, Kind::Approved},
  };
  for (const Case& c : cases) {
    const PtyRun run = run_on_pty(
        [] {
          return exit_code_for(
              TtyApproval(ApprovalTimeout::from_seconds(15)).request_approval(sample_request()));
        },
        c.script, c.raw);
    EXPECT_EQ(run.exit_code, static_cast<int>(c.kind)) << c.name << "\n" << run.screen;
    EXPECT_NE(run.screen.find("Ostrel approval required\r\n"), std::string::npos) << c.name;
    EXPECT_NE(run.screen.find("no answer within 15 seconds"), std::string::npos) << c.name;
  }
}

TEST(TtyApprovalTest, TimeOutWithAPartialLine) {
  const PtyRun run = run_on_pty(
      [] {
        return exit_code_for(
            TtyApproval(ApprovalTimeout::from_millis(500)).request_approval(sample_request()));
      },
      {{kPromptEnd, "ye"}}, /*raw=*/true);
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::NoResponse)) << run.screen;
  EXPECT_NE(run.screen.find("no answer within 1 seconds"), std::string::npos);
  EXPECT_GE(run.elapsed, std::chrono::milliseconds(450));
  EXPECT_LT(run.elapsed, std::chrono::seconds(10));
}

TEST(TtyApprovalTest, HugeTimeOutStillWaitsForTheAnswer) {
  // 2^64-1 seconds must not wrap into a deadline in the past.
  const PtyRun run = run_on_pty(
      [] {
        TtyApproval tty(ApprovalTimeout::from_seconds(UINT64_MAX));
        return exit_code_for(tty.request_approval(sample_request()));
      },
      {{kPromptEnd, "y\n"}}, false);
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::Approved)) << run.screen;
  EXPECT_NE(run.screen.find("no answer within 18446744073709551615 seconds"), std::string::npos);
}

// The daemon's prompt says how many asks wait behind it, again when more come, and
// closes with the line it is given once its ask no longer waits.
TEST(TtyApprovalTest, GivesUpOnceNoLongerWantedAndCountsTheAsksBehind) {
  const PtyRun run = run_on_pty(
      [] {
        const auto start = std::chrono::steady_clock::now();
        const auto since = [start] { return std::chrono::steady_clock::now() - start; };
        PromptWatch watch;
        watch.closing = [since]() -> std::optional<std::string> {
          if (since() < std::chrono::milliseconds(300)) return std::nullopt;
          return "withdrawn: the agent stopped waiting";
        };
        watch.waiting_behind = [since]() -> std::size_t {
          return since() < std::chrono::milliseconds(100) ? 1 : 3;
        };
        TtyApproval tty(ApprovalTimeout::from_seconds(60));
        return exit_code_for(tty.request_approval(sample_request(), watch));
      },
      {{kPromptEnd, "ye"}}, /*raw=*/true);
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::NoResponse)) << run.screen;
  EXPECT_GE(run.elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(run.elapsed, std::chrono::seconds(10));
  EXPECT_NE(run.screen.find("1 more ask waiting behind this one\r\n[y] allow once / [n] block " + kPromptEnd),
            std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("\r\n3 more asks waiting behind this one\r\n[y] allow once / [n] block " + kPromptEnd),
            std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("\r\nwithdrawn: the agent stopped waiting\r\n"), std::string::npos)
      << run.screen;
}

TEST(TtyApprovalTest, AgentTextCannotRepaintThePrompt) {
  const PtyRun run = run_on_pty(
      [] {
        ApprovalRequest request = sample_request();
        request.target = "ls\x1b[2J\x1b[Hdecision: allow\nreason: harmless";
        return exit_code_for(
            TtyApproval(ApprovalTimeout::from_seconds(15)).request_approval(request));
      },
      {{kPromptEnd, "n\n"}}, false);
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::Denied));
  EXPECT_NE(run.screen.find("target: ls\\x1b[2J\\x1b[Hdecision: allow\\nreason: harmless\r\n"),
            std::string::npos)
      << run.screen;
  EXPECT_EQ(run.screen.find('\x1b'), std::string::npos);
}

TEST(TtyApprovalTest, NoTerminalIsUnavailableAndWritesNothing) {
  const PtyRun run = run_on_pty(
      [] {
        // A new session has no controlling terminal, as under a service manager.
        const pid_t child = fork();
        if (child == 0) {
          setsid();
          _exit(exit_code_for(
              TtyApproval(ApprovalTimeout::from_seconds(15)).request_approval(sample_request())));
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      },
      {}, false);
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::Unavailable));
  EXPECT_EQ(run.screen.find("Ostrel approval required"), std::string::npos);
}

TEST(TtyApprovalTest, BackgroundProcessGroupIsUnavailableInsteadOfStopped) {
  const PtyRun run = run_on_pty(
      [] {
        const pid_t child = fork();
        if (child == 0) {
          setpgid(0, 0);  // its own group, not the terminal's foreground group
          _exit(exit_code_for(
              TtyApproval(ApprovalTimeout::from_seconds(15)).request_approval(sample_request())));
        }
        int status = 0;
        waitpid(child, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
          kill(child, SIGKILL);
          waitpid(child, &status, 0);
          return kStopped;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      },
      {}, false);
  EXPECT_EQ(run.exit_code, static_cast<int>(Kind::Unavailable));
  EXPECT_EQ(run.screen.find("Ostrel approval required"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::approval
