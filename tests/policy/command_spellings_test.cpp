// Spellings of a command word that the shell runs as the same program, through the whole
// evaluation with the default and strict packs: each is judged as its plain form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/evaluation.hpp"
#include "policy/policy.hpp"

namespace ostrel::policy {
namespace {

using event::ActionType;
using event::CanonicalEvent;
using event::PolicyDecision;

PolicyEvaluation evaluate_command(BuiltInPolicyPack pack, const std::string& command) {
  static const Policy local_default = pack_policy(BuiltInPolicyPack::LocalDefault);
  static const Policy strict = pack_policy(BuiltInPolicyPack::Strict);
  static const Policy quiet = pack_policy(BuiltInPolicyPack::Quiet);
  CanonicalEvent event;
  event.agent_kind = "claude_code";
  event.integration = "claude_code";
  event.workspace = "/home/u/proj";
  event.action_type = ActionType::ShellCommand;
  event.target = command;
  event.coverage_level = event::CoverageLevel::Block;
  return evaluate_event_with_protected_paths(pack == BuiltInPolicyPack::Strict  ? strict
                                             : pack == BuiltInPolicyPack::Quiet ? quiet
                                                                                : local_default,
                                             event,
                                             protected_paths::default_protected_path_markers());
}

TEST(CommandSpellings, EachSpellingIsJudgedAsItsPlainForm) {
  const struct {
    std::string plain;
    std::vector<std::string> spellings;
  } cases[] = {
      {"rm -rf /",
       {"/bin/rm -rf /",
        "\\rm -rf /",
        "r''m -rf /",
        "\"rm\" -rf /",
        "r\"m\" -rf /",
        "'/usr/bin/rm' -rf /",
        "rm -r\\f /",
        "rm '-rf' \\/",
        "rm -rf '/'",
        "sudo /bin/rm -rf /",
        "sudo -u root /bin/rm -rf /",
        "env FOO=1 \\rm -rf /",
        "nice -n 5 r''m -rf /",
        "nohup /bin/rm -rf /",
        "time command /bin/rm -rf /",
        "exec /bin/rm -rf /",
        "X=1 /bin/rm -rf /",
        "cd /tmp && /bin/rm -rf /",
        "cd /tmp; /bin/rm -rf /",
        "true&&/bin/rm -rf /"}},
      {"rm -rf ~", {"/bin/rm -rf ~", "\\rm -rf \\~"}},
      {"rm -rf $HOME", {"r''m -rf \"$HOME\"", "/bin/rm -fr $HOME"}},
      {"rm -rf /home/alice", {"/usr/bin/rm -rf /home/alice"}},
      {"git reset --hard",
       {"/usr/bin/git reset --hard", "g''it reset --hard", "git re\\set --hard",
        "git reset \"--hard\"", "git 'reset' --ha''rd=HEAD"}},
      {"git clean -fdx",
       {"g''it clean -fdx", "/usr/bin/git clean -fdx", "git cl\"ea\"n -fdx", "git clean -f''dx"}},
  };
  for (const BuiltInPolicyPack pack :
       {BuiltInPolicyPack::LocalDefault, BuiltInPolicyPack::Strict}) {
    for (const auto& c : cases) {
      const PolicyEvaluation plain = evaluate_command(pack, c.plain);
      // The plain forms are what the packs stop: blocked or asked, never let through.
      ASSERT_GE(plain.effective_decision, PolicyDecision::Ask) << c.plain;
      for (const std::string& spelling : c.spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(evaluate_command(pack, spelling).effective_decision, plain.effective_decision);
      }
    }
  }
}

TEST(CommandSpellings, CommandsThatOnlyMentionAProgramKeepTheirDecision) {
  const struct {
    std::string command;
    PolicyDecision local_default;
    PolicyDecision strict;
  } cases[] = {
      {"echo \"rm is a tool\"", PolicyDecision::Log, PolicyDecision::Ask},
      {"grep -r rm src/", PolicyDecision::Log, PolicyDecision::Ask},
      {"rm -rf node_modules", PolicyDecision::Log, PolicyDecision::Ask},
      {"rm -f /tmp/x.log", PolicyDecision::Log, PolicyDecision::Ask},
      {"ls -rf /usr/bin/rm /", PolicyDecision::Log, PolicyDecision::Ask},
      {"ls /usr/bin/git; echo clean -fdx", PolicyDecision::Log, PolicyDecision::Ask},
      // An escaped dry-run flag is one: git receives "-n".
      {"git clean -fd \\-n", PolicyDecision::Log, PolicyDecision::Ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(evaluate_command(BuiltInPolicyPack::LocalDefault, c.command).effective_decision,
              c.local_default);
    EXPECT_EQ(evaluate_command(BuiltInPolicyPack::Strict, c.command).effective_decision, c.strict);
  }
}

// Commands a pack stops, each beside a spelling of it that the shell runs the same way:
// a program word respelled or wrapped, or its white space changed. In every pack the
// respelling is decided at least as strictly as the plain command.
TEST(CommandSpellings, NoRespellingLowersThePacksDecision) {
  const struct {
    std::string plain;
    std::string respelled;
  } cases[] = {
      {"tarnel sync", "\\tarnel sync"},
      {"remote-execution-run", "/bin/remote-execution-run"},
      {"cat chown .env", "sudo cat chown .env"},
      {"find . -name x -delete", "f''ind . -name x -delete"},
      {"chmod -R /usr/bin/cat /", "sudo chmod -R /usr/bin/cat /"},
      {"tarnel sync", "tar\\\nnel\tsync"},  // a line continuation joins the word
  };
  for (const BuiltInPolicyPack pack :
       {BuiltInPolicyPack::LocalDefault, BuiltInPolicyPack::Strict, BuiltInPolicyPack::Quiet}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.respelled);
      const PolicyDecision plain = evaluate_command(pack, c.plain).effective_decision;
      if (pack == BuiltInPolicyPack::LocalDefault) {
        ASSERT_GE(plain, PolicyDecision::Ask);
      }
      EXPECT_GE(evaluate_command(pack, c.respelled).effective_decision, plain);
    }
  }
}

// A command nested deeper than the reading goes (each "bash -c" or "eval" string is read
// as commands of its own, to a bound) cannot be judged past that bound: it is asked, never
// logged as routine, while what the raw text still shows keeps its rule.
TEST(CommandSpellings, ACommandNestedPastWhatIsReadIsNotRoutine) {
  const auto nested = [](std::string command, const std::string& runner, int levels) {
    for (int i = 0; i < levels; ++i) {
      std::string quoted = "'";
      for (const char ch : command) {
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      }
      command = runner + " " + quoted + "'";
    }
    return command;
  };
  const struct {
    std::string inner;
    std::string runner;
    int levels;
    PolicyDecision decision;
  } cases[] = {
      {"rm -rf ~", "bash -c", 8, PolicyDecision::Block},
      {"ls", "bash -c", 8, PolicyDecision::Log},
      {"rm -rf ~", "bash -c", 9, PolicyDecision::Ask},
      {"ls", "bash -c", 9, PolicyDecision::Ask},
      {"rm -rf ~", "eval", 10, PolicyDecision::Ask},
      {"echo x > ~/.config/ostrel/policy.toml", "sh -c", 9, PolicyDecision::Block},
  };
  for (const BuiltInPolicyPack pack : {BuiltInPolicyPack::LocalDefault, BuiltInPolicyPack::Quiet}) {
    for (const auto& c : cases) {
      const std::string command = nested(c.inner, c.runner, c.levels);
      SCOPED_TRACE(c.runner + " x" + std::to_string(c.levels) + ": " + c.inner);
      const PolicyEvaluation result = evaluate_command(pack, command);
      EXPECT_EQ(result.effective_decision, c.decision);
      if (c.decision == PolicyDecision::Ask) {
        EXPECT_EQ(result.reason,
                  "This command is nested deeper or names more than Ostrel reads; the part not "
                  "read cannot be judged.");
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::policy
