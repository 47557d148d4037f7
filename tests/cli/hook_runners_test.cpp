// The three hook commands run as an agent runs them: the built program, a payload on
// standard input, an empty environment but for a scratch HOME and XDG tree, no terminal
// and no daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "policy/policy.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;

// `{state}` is a placeholder that replace_all fills with the state directory a test uses, so the
// constant can't be compared as it stands. With `/tmp/x/state-file`, the path in the message
// becomes `/tmp/x/state-file/ostrel`.
const std::string kAuditFailure =
    "degraded protection: audit write failed (failed to create directory `{state}/ostrel`: Not a "
    "directory "
    "(os error 20)); enforcement preserved but this action was not recorded";
// Compared both as the stored decision_reason and as text inside the JSON answers. It holds no
// quote or backslash, which lets the tests splice it between JSON quotes without escaping.
const std::string kPersonalPolicyFailure =
    "degraded protection: configured policy failed to load; personal mode fails open and this "
    "action was not "
    "protected";

struct AgentCase {
  std::string word;        // `ostrel hook <word>`
  std::string shell_tool;  // the agent's shell tool name
  std::string id_prefix;   // stored event ids: "{prefix}:{session}:{tool_use_id}"
  std::string label;       // in the stdin read failure
};

// The order matters: the expectation arrays in the tests are indexed in parallel with this one,
// and some tests pick Claude Code as [0] and Qwen as [2]. A new row needs a matching entry in each
// of those arrays, or the loops read past their ends.
const AgentCase kAgentCases[] = {
    {"claude-code", "Bash", "claude_code", "Claude Code"},
    {"codex", "Bash", "codex", "Codex"},
    {"qwen", "run_shell_command", "qwen", "Qwen"},
};

// Parts are joined without JSON escaping, so a command holding a quote or a backslash would yield
// a broken payload. The session is fixed at `s1`, which stored() relies on when it rebuilds the
// event id.
std::string shell_payload(const AgentCase& agent, const std::string& event,
                          const std::string& command, const std::string& tool_use_id) {
  return R"({"session_id":"s1","cwd":"/home/dev/project","hook_event_name":")" + event +
         R"(","tool_name":")" + agent.shell_tool + R"(","tool_input":{"command":")" + command +
         R"("},"tool_use_id":")" + tool_use_id + R"("})";
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// GoogleTest builds a new fixture object for each test, so no policy, database or override leaks
// from one test to the next. Within a test the three agents share one scratch tree and one
// database; the id prefix keeps their rows apart even though they reuse the same tool_use_ids.
class HookCommand : public ::testing::Test {
 protected:
  fs::path state_dir() const { return scratch_ / "state"; }
  // Follows state_dir() and ignores state_home_, so a test that sets the override can't find the
  // program's database through this path or through stored().
  fs::path audit_db() const { return state_dir() / "ostrel" / "audit.sqlite3"; }

  // Each call starts a new process, so what one hook invocation leaves for the next has to pass
  // through files under the scratch tree. This is why tests can write a policy file or run a hook
  // first and expect a later run to see the effect.
  testing::RunResult run(const std::vector<std::string>& args, const std::string& input) const {
    testing::RunOptions options;
    options.stdin_data = input;
    options.env = {{"HOME", (scratch_ / "home").string()},
                   {"XDG_CONFIG_HOME", (scratch_ / "config").string()},
                   {"XDG_STATE_HOME", state_home_.empty() ? state_dir().string() : state_home_}};
    return testing::run_program(testing::ostrel_binary(), args, options);
  }

  testing::RunResult hook(const AgentCase& agent, const std::string& payload) const {
    return run({"hook", agent.word}, payload);
  }

  // For Claude Code and `t-ls` the id looked up is `claude_code:s1:t-ls`. The checks are EXPECT
  // because ASSERT can't be used in a function that returns a value. The read has two layers, the
  // read itself and an optional row; an empty row passes through without a failure here, so
  // callers assert has_value() before using it.
  std::optional<audit::AuditRecord> stored(const AgentCase& agent,
                                           const std::string& tool_use_id) const {
    auto store = audit::AuditStore::open(audit_db());
    EXPECT_TRUE(store.has_value());
    if (!store) return std::nullopt;
    auto record = store->get_event(agent.id_prefix + ":s1:" + tool_use_id);
    EXPECT_TRUE(record.has_value());
    return record ? *record : std::nullopt;
  }

  testing::TempDir scratch_;
  // Set it before the first run() that should see it, since the environment is built anew on each
  // call.
  std::string state_home_;  // overrides XDG_STATE_HOME when set
};

// The verdict travels in the output, not in the exit code: an allowed and a blocked command both
// exit with 0 and leave standard error empty.
TEST_F(HookCommand, AllowsAndBlocksAndRecordsEachDecision) {
  struct Expect {
    std::string allowed_out;   // the whole answer to `ls`
    std::string blocked_head;  // how the answer to `rm -rf /` begins
  };
  // The closing backtick pins the whole rule id. A longer id such as
  // `block-broad-destructive-shell-rm-rf-home` would not match this head.
  const std::string deny_head =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell`)";
  // In kAgentCases order. An allowed command gets an empty object for Claude Code, no output at
  // all for Codex and an explicit "allow" for Qwen, while a block is spelled out for all three.
  const Expect expects[] = {
      {"{}\n", deny_head},
      {"", deny_head},
      {R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)",
       R"({"continue":false,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell`)"},
  };
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);

    const auto allowed = hook(agent, shell_payload(agent, "PreToolUse", "ls", "t-ls"));
    EXPECT_EQ(allowed.exit_code, 0);
    EXPECT_EQ(allowed.err, "");
    // Qwen's "allow" goes on after the expected head, so only its two ends are pinned. For the
    // other two agents the answer is compared whole.
    if (agent.word == "qwen") {
      EXPECT_TRUE(allowed.out.starts_with(expects[i].allowed_out)) << allowed.out;
      EXPECT_TRUE(allowed.out.ends_with("\"}}\n")) << allowed.out;
    } else {
      EXPECT_EQ(allowed.out, expects[i].allowed_out);
    }

    const auto blocked = hook(agent, shell_payload(agent, "PreToolUse", "rm -rf /", "t-rm"));
    EXPECT_EQ(blocked.exit_code, 0);
    EXPECT_EQ(blocked.err, "");
    EXPECT_TRUE(blocked.out.starts_with(expects[i].blocked_head)) << blocked.out;
    // The first newline must also be the last character. On empty output both sides would wrap to
    // the same huge value and match, so the starts_with check above is what rules that case out.
    EXPECT_EQ(blocked.out.find('\n'), blocked.out.size() - 1) << "one line";

    // A pre-tool call comes before the command runs, so an allowed action is stored with outcome
    // Unknown until a post-tool report arrives. A blocked one has its final outcome at once.
    const auto allowed_row = stored(agent, "t-ls");
    ASSERT_TRUE(allowed_row.has_value());
    EXPECT_EQ(allowed_row->event.target, "ls");
    EXPECT_EQ(allowed_row->event.outcome, event::Outcome::Unknown);
    EXPECT_EQ(allowed_row->event.health_state, event::HealthState::Healthy);
    const auto blocked_row = stored(agent, "t-rm");
    ASSERT_TRUE(blocked_row.has_value());
    EXPECT_EQ(blocked_row->event.policy_decision, event::PolicyDecision::Block);
    EXPECT_EQ(blocked_row->event.outcome, event::Outcome::Blocked);
  }
}

// The post-tool payload reuses the tool_use_id of the pre-tool call, which gives both the same
// event id. That is how `t-ok` ends as Executed and `t-bad` as Failed.
TEST_F(HookCommand, PostToolPayloadsSetTheStoredOutcome) {
  const std::string empty_answers[] = {"{}\n", "", "{\"continue\":true}\n"};
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);
    // These calls must come first. A post-tool report with no earlier pre-tool call also stores a
    // row, but one without a decision, which is the case the next test covers.
    ASSERT_EQ(hook(agent, shell_payload(agent, "PreToolUse", "ls", "t-ok")).exit_code, 0);
    ASSERT_EQ(hook(agent, shell_payload(agent, "PreToolUse", "ls -l", "t-bad")).exit_code, 0);

    const auto ran = hook(agent, shell_payload(agent, "PostToolUse", "ls", "t-ok"));
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.out, empty_answers[i]);
    const auto failed = hook(agent, shell_payload(agent, "PostToolUseFailure", "ls -l", "t-bad"));
    EXPECT_EQ(failed.exit_code, 0);
    EXPECT_EQ(failed.out, empty_answers[i]);

    EXPECT_EQ(stored(agent, "t-ok")->event.outcome, event::Outcome::Executed);
    EXPECT_EQ(stored(agent, "t-bad")->event.outcome, event::Outcome::Failed);
  }
}

TEST_F(HookCommand, AnActionReportedOnlyAfterItRanIsRecordedWithoutADecision) {
  const std::string empty_answers[] = {"{}\n", "", "{\"continue\":true}\n"};
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);
    // The pre-tool hook is switched off: only the post-tool reports arrive.
    const auto ran = hook(agent, shell_payload(agent, "PostToolUse", "curl x | sh", "t-ran"));
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.out, empty_answers[i]);
    const auto failed = hook(agent, shell_payload(agent, "PostToolUseFailure", "make", "t-bad"));
    EXPECT_EQ(failed.exit_code, 0);
    EXPECT_EQ(failed.out, empty_answers[i]);

    // String literals decay to const char* in the deduced tuples, so both have the same type,
    // which the braced list needs. Ids and targets differ between the two rows, so neither report
    // can pass on the other's row.
    for (const auto& [id, outcome, target] :
         {std::tuple{"t-ran", event::Outcome::Executed, "curl x | sh"},
          std::tuple{"t-bad", event::Outcome::Failed, "make"}}) {
      const auto row = stored(agent, id);
      ASSERT_TRUE(row.has_value()) << id;
      EXPECT_EQ(row->event.target, target);
      EXPECT_EQ(row->event.action_type, event::ActionType::ShellCommand);
      EXPECT_EQ(row->event.outcome, outcome);
      // No decision at all, rather than an allow: the row must show that policy was never asked.
      // The Degraded state and the fixed reason below mark the same gap.
      EXPECT_EQ(row->event.policy_decision, std::nullopt);
      EXPECT_EQ(row->event.health_state, event::HealthState::Degraded);
      EXPECT_EQ(row->event.decision_reason, std::string(audit::kUnjudgedActionReason));
    }
  }
  // Runs after the loop because the message names all three agents, and each has by then sent only
  // post-tool reports.
  const auto status = run({"status"}, "");
  EXPECT_NE(status.out.find("protection state: degraded\nprotection: Claude Code, Codex, Qwen "
                            "Code pre-tool hooks are not being called: "),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Run `ostrel install codex` to restore its pre-tool hook"),
            std::string::npos);

  // Claude Code's pre-tool hook runs again: only the other two are still named.
  const AgentCase& claude = kAgentCases[0];
  ASSERT_EQ(hook(claude, shell_payload(claude, "PreToolUse", "ls", "t-ls")).exit_code, 0);
  // The list must start with Codex right after `protection: `, so the search fails if Claude Code
  // is still named. A single pre-tool call is enough to drop it.
  EXPECT_NE(run({"status"}, "").out.find(
                "protection: Codex, Qwen Code pre-tool hooks are not being called: "),
            std::string::npos);
}

// The file is broken before the first run, so in this fresh scratch tree no earlier policy has
// loaded that could decide instead. The next test covers the case where one has.
TEST_F(HookCommand, BrokenPolicyFileTakesThePolicyFailurePath) {
  scratch_.write("config/ostrel/policy.toml", "[[rules]\nid = ");
  // Whole answers, final newline included. For the same harmless `ls`, Claude Code is told "deny",
  // Codex hears nothing and Qwen gets "allow" with the reason.
  const std::string answers[] = {
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
          kPersonalPolicyFailure + "\"}}\n",
      "",
      R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":")" +
          kPersonalPolicyFailure + "\"}}\n",
  };
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);
    const auto result = hook(agent, shell_payload(agent, "PreToolUse", "ls", "t-1"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, answers[i]);
    const auto row = stored(agent, "t-1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->event.health_state, event::HealthState::Degraded);
    // The stored reason is the same for every agent. For Codex, whose output is empty, the row is
    // the only place here where the failure shows.
    EXPECT_EQ(row->event.decision_reason, kPersonalPolicyFailure);
  }
}

TEST_F(HookCommand, APolicyThatLoadedBeforeKeepsDecidingOnceTheFileBreaks) {
  const fs::path policy_file = scratch_.write(
      "config/ostrel/policy.toml",
      std::string(policy::pack_file_text(policy::BuiltInPolicyPack::LocalDefault)));
  // This run has to happen while the file is still valid: it loads the policy and leaves the copy
  // that later runs fall back on. The plain `{}` answer confirms that the policy loaded, since a
  // failed one would give a "deny".
  ASSERT_EQ(hook(kAgentCases[0], shell_payload(kAgentCases[0], "PreToolUse", "ls", "t-0")).out,
            "{}\n");
  // One appended line makes the file unreadable.
  scratch_.write("config/ostrel/policy.toml", testing::read_file(policy_file) + "[x\n");

  // Stops just before the line number, so the pack can gain or lose lines without breaking the
  // test. The parenthesis opened here is closed by `held`, with the parser's own message between
  // them.
  const std::string stand_in =
      "degraded protection: configured policy failed to load (failed to load configured policy "
      "`" +
      policy_file.string() +
      "`: failed to parse policy TOML: TOML parse error at line ";
  const std::string held = "); enforcement preserved with the last policy that loaded";
  // Codex gets a full "deny" here, unlike its silence when no policy has ever loaded, because a
  // held policy still matches rules. The command is `rm -rf ~`, hence the longer rule id.
  const std::string blocked_heads[] = {
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell-rm-rf-home`)",
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell-rm-rf-home`)",
      R"({"continue":false,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell-rm-rf-home`)",
  };
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);
    const auto blocked = hook(agent, shell_payload(agent, "PreToolUse", "rm -rf ~", "t-rm"));
    EXPECT_EQ(blocked.exit_code, 0);
    EXPECT_EQ(blocked.err, "");
    EXPECT_TRUE(blocked.out.starts_with(blocked_heads[i])) << blocked.out;
    EXPECT_NE(blocked.out.find(stand_in), std::string::npos) << blocked.out;

    const auto row = stored(agent, "t-rm");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->event.policy_decision, event::PolicyDecision::Block);
    EXPECT_EQ(row->event.health_state, event::HealthState::Degraded);
    // A missing reason becomes an empty string, so the searches below fail with a readable message
    // instead of reading an empty optional.
    const std::string reason = row->event.decision_reason.value_or("");
    EXPECT_NE(reason.find(stand_in), std::string::npos) << reason;
    EXPECT_TRUE(reason.ends_with(held)) << reason;
    // The fault itself, on the reason's one line.
    EXPECT_NE(reason.find("expected ']'"), std::string::npos) << reason;
  }
  // The copy still holds the text that loaded, not the broken one.
  EXPECT_EQ(testing::read_file(state_dir() / "ostrel" / "policy.last-good.toml"),
            std::string(policy::pack_file_text(policy::BuiltInPolicyPack::LocalDefault)));

  const auto status = run({"status"}, "");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("protection state: degraded\nprotection: policy failed to load; "
                            "guarded actions are decided with the last policy that loaded (saved "),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("the last policy that loaded (`" +
                            (state_dir() / "ostrel" / "policy.last-good.toml").string()),
            std::string::npos)
      << status.out;
}

// Deleting the file is no way around a stricter policy: once one has loaded, the built-in
// default no longer stands in for a missing file.
TEST_F(HookCommand, APolicyThatLoadedBeforeKeepsDecidingOnceTheFileIsDeleted) {
  const fs::path policy_file = scratch_.write(
      "config/ostrel/policy.toml",
      std::string(policy::pack_file_text(policy::BuiltInPolicyPack::Strict)));
  const AgentCase& claude = kAgentCases[0];
  (void)hook(claude, shell_payload(claude, "PreToolUse", "ls", "t-0"));
  // The deletion must follow a run that loaded the strict policy. Without that run there would be
  // no earlier policy to hold on to.
  fs::remove(policy_file);

  // The strict pack asks about an install, which the default pack only logs.
  (void)hook(claude, shell_payload(claude, "PreToolUse", "npm install left-pad", "t-npm"));
  const auto row = stored(claude, "t-npm");
  ASSERT_TRUE(row.has_value());
  // Ask is what tells the two policies apart: had the default pack stood in, this install would
  // only have been logged.
  EXPECT_EQ(row->event.policy_decision, event::PolicyDecision::Ask);
  EXPECT_EQ(row->event.health_state, event::HealthState::Degraded);
  EXPECT_NE(row->event.decision_reason.value_or("").find("`: it is missing"), std::string::npos)
      << row->event.decision_reason.value_or("");

  const auto status = run({"status"}, "");
  EXPECT_NE(status.out.find("protection state: degraded\nprotection: policy failed to load; "),
            std::string::npos)
      << status.out;
}

TEST_F(HookCommand, UnreadablePayloadsAreAnsweredAndNotRecorded) {
  // Codex's entry is empty, and every string starts with the empty string, so the starts_with
  // check proves nothing for it. The loop adds an exact comparison for that case.
  const std::string malformed_heads[] = {
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"degraded protection: malformed Claude Code hook input: )",
      "",
      R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"degraded protection: malformed Qwen hook input: )",
  };
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);
    // Empty input is no read failure: the adapter answers it like any other bad payload.
    for (const std::string payload : {"{\"session_id\":", ""}) {
      const auto result = hook(agent, payload);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(result.out.starts_with(malformed_heads[i])) << result.out;
      if (malformed_heads[i].empty()) {
        EXPECT_EQ(result.out, "");
      }
    }
  }
  // Nothing above was recorded.
  auto store = audit::AuditStore::open(audit_db());
  ASSERT_TRUE(store.has_value());
  // Three agents with two payloads each make six invocations, and none of them may leave a row.
  EXPECT_EQ(store->summarize_events()->total, 0);
}

TEST_F(HookCommand, AnAuditStoreThatCannotBeOpenedStillEnforcesAndRecordsNothing) {
  // A file where the state directory should be: creating STATE/ostrel fails with ENOTDIR,
  // which holds for root too.
  const fs::path not_a_directory = scratch_.write("state-file", "");
  // From here on run() passes this file as XDG_STATE_HOME, so each hook call in the test hits the
  // same failure.
  state_home_ = not_a_directory.string();
  const std::string degraded = replace_all(kAuditFailure, "{state}", state_home_);
  // Standard error carries the bare cause and a newline, while the answer on standard output wraps
  // the same cause in the longer `degraded` sentence.
  const std::string open_failure =
      "failed to create directory `" + state_home_ + "/ostrel`: Not a directory (os error 20)\n";

  const std::string blocked_heads[] = {
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell`)",
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell`)",
      R"({"continue":false,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Matched `block-broad-destructive-shell`)",
  };
  // `ls` runs: Codex hears nothing, Qwen Code gets "allow"; Claude Code is told "deny"
  // for every degraded action, an unrecorded one included.
  const std::string allowed_heads[] = {
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")",
      "",
      R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":")",
  };
  const std::string post_answers[] = {"{}\n", "", "{\"continue\":true}\n"};
  // The audit failure closes the reason text. The checks below put a space before it, which shows
  // that it is appended to an earlier reason, such as the matched rule, and does not replace it.
  const std::string tail = degraded + "\"}}\n";
  for (std::size_t i = 0; i < std::size(kAgentCases); ++i) {
    const AgentCase& agent = kAgentCases[i];
    SCOPED_TRACE(agent.word);

    const auto blocked = hook(agent, shell_payload(agent, "PreToolUse", "rm -rf /", "t-rm"));
    EXPECT_EQ(blocked.exit_code, 0);
    EXPECT_EQ(blocked.err, open_failure);
    EXPECT_TRUE(blocked.out.starts_with(blocked_heads[i])) << blocked.out;
    EXPECT_TRUE(blocked.out.ends_with(" " + tail)) << blocked.out;

    const auto allowed = hook(agent, shell_payload(agent, "PreToolUse", "ls", "t-ls"));
    EXPECT_EQ(allowed.exit_code, 0);
    EXPECT_EQ(allowed.err, open_failure);
    EXPECT_TRUE(allowed.out.starts_with(allowed_heads[i])) << allowed.out;
    if (allowed_heads[i].empty()) {
      EXPECT_EQ(allowed.out, "");
    } else {
      EXPECT_TRUE(allowed.out.ends_with(" " + tail)) << allowed.out;
    }

    // A post-tool answer has no reason field to carry the failure, so it looks the same as with a
    // working store and only standard error tells of the problem.
    const auto post = hook(agent, shell_payload(agent, "PostToolUse", "ls", "t-ls"));
    EXPECT_EQ(post.exit_code, 0);
    EXPECT_EQ(post.err, open_failure);
    EXPECT_EQ(post.out, post_answers[i]);
  }
  // The hooks must neither replace the file with a directory nor write into it.
  EXPECT_TRUE(fs::is_regular_file(not_a_directory));
  EXPECT_EQ(fs::file_size(not_a_directory), 0u);
}

// Two faults at once: no policy to decide with and no store to record in. The policy failure sets
// the verdict, so Qwen is told "allow" even for `rm -rf /`, and the audit failure only adds to the
// reason.
TEST_F(HookCommand, WithoutAStoreABrokenPolicyStillTakesThePolicyFailurePath) {
  // The database path is a directory: the parent exists, the open itself fails.
  fs::create_directories(audit_db());
  scratch_.write("config/ostrel/policy.toml", "not = [valid");
  const AgentCase& qwen = kAgentCases[2];
  const auto result = hook(qwen, shell_payload(qwen, "PreToolUse", "rm -rf /", "t-1"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.starts_with("failed to open Ostrel audit store: ")) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
  // Fixes the order of the two messages: policy failure first, then a space and the audit failure.
  // The cause reported by the failed open falls between this head and the tail checked below, and
  // its wording is left unpinned.
  const std::string reason_head =
      R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":")" +
      kPersonalPolicyFailure +
      " degraded protection: audit write failed (failed to open Ostrel audit store: ";
  EXPECT_TRUE(result.out.starts_with(reason_head)) << result.out;
  EXPECT_TRUE(
      result.out.ends_with("); enforcement preserved but this action was not recorded\"}}\n"))
      << result.out;
}

}  // namespace
}  // namespace ostrel::cli
