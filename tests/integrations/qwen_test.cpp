/*
 * Feeds Qwen hook payloads to the handlers as raw JSON text and checks two results: the exact JSON
 * answer sent back, and the audit record left in the fixture's store. Pre-tool payloads are
 * matched against a policy, may consume a scripted user answer, and create a record whose outcome
 * is `Unknown` or `Blocked`. Post-tool payloads find that record through the same event id and set
 * its outcome, so a pre-tool call has to come first. Further tests break the audit store or the
 * policy load and check what is still answered, and the last one replays captured payloads in
 * sequence.
 */
#include "integrations/qwen.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "integrations/hook_fixture.hpp"

namespace ostrel::qwen {
namespace {

using namespace hook_test;

// Answers are compared as whole strings, so field order and spacing here must match what `to_json`
// emits. The reason is pasted in without JSON escaping; a reason holding a double quote or
// backslash would have to be passed already escaped.
std::string answer(bool go_on, const std::string& decision, const std::string& reason) {
  return std::string("{\"continue\":") + (go_on ? "true" : "false") +
         R"(,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")" +
         decision + R"(","permissionDecisionReason":")" + reason + "\"}}";
}
// An allow goes with `continue` true and a deny with `continue` false; the tests expect no other
// pairing in a pre-tool answer.
std::string allow(const std::string& reason) { return answer(true, "allow", reason); }
std::string deny(const std::string& reason) { return answer(false, "deny", reason); }
// A payload that cannot be understood is still answered with an allow, and the fault is reported
// only in the reason. `message` is the part that differs from fault to fault, so the fixed text
// around it is kept in one place.
std::string degraded(const std::string& message) {
  return allow("degraded protection: " + message +
               "; personal mode fails open and this action was not protected");
}

// One payload with everything expected of it. `answers` are the user replies the provider can hand
// out; the test later requires that none is left over, so listing one also asserts that the user
// was asked. An empty `stored` means that no record at all may be written.
struct Case {
  std::string name;
  std::string payload;
  std::vector<ApprovalResponse> answers;
  std::string response;
  std::optional<Stored> stored;
};

// Builds the expected record of a pre-tool call. The outcome defaults to `Unknown` because an
// allowed action has not run yet when the hook answers; denied cases pass `Blocked` explicitly.
Stored stored(ActionType action, std::string tool, std::string target, PolicyDecision decision,
              std::optional<UserDecision> user = std::nullopt, Outcome outcome = Outcome::Unknown) {
  // The id is made of the agent, the session and the tool call id, so it holds only for payloads
  // with session `s1` and call `call-1`. Health is left at its default here, and a test that
  // expects degraded health sets it afterwards.
  return {"qwen:s1:call-1", action, std::move(tool), std::move(target), decision, user, outcome};
}

// Runs each case on a fresh store and checks answer, prompting and record together, since a right
// answer with a wrong record would otherwise go unnoticed.
TEST(QwenHook, PayloadsBecomeAnswersAndRecords) {
  // Exactly one reply, so a case using it expects a single prompt. That holds for
  // `read_many_files` too: a list of several paths is settled by one question.
  const auto approved = std::vector{ApprovalResponse::approved()};
  const auto denied = std::vector{ApprovalResponse::denied()};
  // Targets are derived from the tool input. `grep_search` joins path `/a/` and glob `secret.txt`
  // into `/a/secret.txt`, while `glob` without a path records the workspace `/work/repo`.
  // `read_many_files` skips the number 7 and records the path with the strictest decision,
  // `/a/secret.env`; when none stands out it records the last, `/a/y`. Columns in parse errors
  // count from 1: the second `tool_name` key ends at column 91, and the object lacking
  // `tool_input` closes at column 80. Nesting of 127 still parses and fails only for want of a
  // command; 128 is refused by the parser.
  const std::vector<Case> cases = {
      {"allow",
       pre("Bash", R"({"command":"git status"})"),
       {},
       allow("Matched `allow-status`: status is harmless"),
       stored(ActionType::ShellCommand, "Bash", "git status", PolicyDecision::Allow)},
      {"log",
       pre("run_shell_command", R"({"command":"ls","description":"d"})"),
       {},
       allow(kNoMatch),
       stored(ActionType::ShellCommand, "run_shell_command", "ls", PolicyDecision::Log)},
      {"ask approved", pre("run_shell_command", R"({"command":"git push"})"), approved,
       allow("Matched `ask-push`: pushing publishes work"),
       stored(ActionType::ShellCommand, "run_shell_command", "git push", PolicyDecision::Ask,
              UserDecision::Approved)},
      {"ask denied", pre("Bash", R"({"command":"git push"})"), denied,
       deny("Matched `ask-push`: pushing publishes work"),
       stored(ActionType::ShellCommand, "Bash", "git push", PolicyDecision::Ask,
              UserDecision::Denied, Outcome::Blocked)},
      {"block",
       pre("Bash", R"({"command":"rm -rf /"})"),
       {},
       deny("Matched `block-rm`: deletes everything"),
       stored(ActionType::ShellCommand, "Bash", "rm -rf /", PolicyDecision::Block, std::nullopt,
              Outcome::Blocked)},
      {"ReadFile",
       pre("ReadFile", R"({"file_path":"/work/repo/a"})"),
       {},
       allow(kNoMatch),
       stored(ActionType::FileRead, "ReadFile", "/work/repo/a", PolicyDecision::Log)},
      {"read_file", pre("read_file", R"({"file_path":"/work/repo/secret"})"), denied,
       deny("Matched `ask-secret-read`: may hold secrets"),
       stored(ActionType::FileRead, "read_file", "/work/repo/secret", PolicyDecision::Ask,
              UserDecision::Denied, Outcome::Blocked)},
      {"WriteFile",
       pre("WriteFile", R"({"file_path":"/work/repo/.env"})"),
       {},
       deny("Matched `block-env-write`: secrets file"),
       stored(ActionType::FileWrite, "WriteFile", "/work/repo/.env", PolicyDecision::Block,
              std::nullopt, Outcome::Blocked)},
      {"write_file",
       pre("write_file", R"({"file_path":"/work/repo/.env","content":"x"})"),
       {},
       deny("Matched `block-env-write`: secrets file"),
       stored(ActionType::FileWrite, "write_file", "/work/repo/.env", PolicyDecision::Block,
              std::nullopt, Outcome::Blocked)},
      {"edit",
       pre("edit", R"({"file_path":"/work/repo/.env","old_string":"a"})"),
       {},
       deny("Matched `block-env-write`: secrets file"),
       stored(ActionType::FileWrite, "edit", "/work/repo/.env", PolicyDecision::Block, std::nullopt,
              Outcome::Blocked)},
      {"mcp", pre("mcp__fs__read_file", "{}"), approved,
       allow("Matched `ask-fs-mcp`: filesystem server"),
       stored(ActionType::McpToolCall, "mcp__fs__read_file", "mcp://fs/read_file",
              PolicyDecision::Ask, UserDecision::Approved)},
      {"mcp without tool", pre("mcp__fs", "{}"), approved,
       allow("Matched `ask-fs-mcp`: filesystem server"),
       stored(ActionType::McpToolCall, "mcp__fs", "mcp://fs/", PolicyDecision::Ask,
              UserDecision::Approved)},

      {"list_directory", pre("list_directory", R"({"path":"/work/repo/secrets"})"), denied,
       deny("Matched `ask-secret-read`: may hold secrets"),
       stored(ActionType::FileRead, "list_directory", "/work/repo/secrets", PolicyDecision::Ask,
              UserDecision::Denied, Outcome::Blocked)},
      {"glob in the workspace",
       pre("glob", R"({"pattern":"**/secret*"})"),
       {},
       allow(kNoMatch),
       stored(ActionType::FileRead, "glob", "/work/repo", PolicyDecision::Log)},
      {"grep_search filter", pre("grep_search", R"({"pattern":"k","path":"/a/","glob":"secret.txt"})"),
       denied, deny("Matched `ask-secret-read`: may hold secrets"),
       stored(ActionType::FileRead, "grep_search", "/a/secret.txt", PolicyDecision::Ask,
              UserDecision::Denied, Outcome::Blocked)},
      {"read_many_files riskiest",
       pre("read_many_files", R"({"paths":["/a/x","/a/secret.env",7,"/a/y"]})"), denied,
       deny("Matched `ask-secret-read`: may hold secrets"),
       stored(ActionType::FileRead, "read_many_files", "/a/secret.env", PolicyDecision::Ask,
              UserDecision::Denied, Outcome::Blocked)},
      {"read_many_files none risky",
       pre("read_many_files", R"({"paths":["/a/x","/a/y"]})"),
       {},
       allow(kNoMatch),
       stored(ActionType::FileRead, "read_many_files", "/a/y", PolicyDecision::Log)},

      // Faults: a degraded "allow" and no record.
      {"list_directory without path",
       pre("list_directory", R"({"dir":"/a"})"),
       {},
       degraded("missing required tool_input.path"),
       std::nullopt},
      {"read_many_files without paths",
       pre("read_many_files", R"({"paths":[" ",null]})"),
       {},
       degraded("missing required tool_input.paths"),
       std::nullopt},
      {"Claude Code Read",
       pre("Read", R"({"file_path":"/a"})"),
       {},
       degraded("unsupported Qwen tool `Read`"),
       std::nullopt},
      {"Claude Code Edit",
       pre("Edit", R"({"file_path":"/a"})"),
       {},
       degraded("unsupported Qwen tool `Edit`"),
       std::nullopt},
      {"WriteFile without file_path",
       pre("WriteFile", R"({"path":"/a"})"),
       {},
       degraded("missing required tool_input.file_path"),
       std::nullopt},
      {"blank command",
       pre("run_shell_command", R"({"command":"  "})"),
       {},
       degraded("missing required tool_input.command"),
       std::nullopt},
      {"other event",
       tool_payload("Notification", "Bash", "{}"),
       {},
       degraded("unsupported Qwen hook event `Notification`"),
       std::nullopt},
      {"not JSON",
       "nul",
       {},
       degraded("malformed Qwen hook input: syntax error while parsing value - invalid literal; "
                "last read: 'nul' at line 1 "
                "column 3"),
       std::nullopt},
      {"top-level array", "[]", {}, degraded("missing Qwen hook_event_name"), std::nullopt},
      {"duplicate key",
       R"({"session_id":"s1","cwd":"/a","hook_event_name":"PreToolUse","tool_name":"Bash","tool_name":"Bash","tool_input":{}})",
       {},
       degraded("malformed Qwen hook input: duplicate field `tool_name` at line 1 column 91"),
       std::nullopt},
      {"missing tool_input",
       R"({"session_id":"s1","cwd":"/a","hook_event_name":"PreToolUse","tool_name":"Bash"})",
       {},
       degraded("malformed Qwen hook input: missing field `tool_input` at line 1 column 80"),
       std::nullopt},
      {"tool_use_id a number",
       pre("Bash", R"({"command":"ls"})", "1"),
       {},
       degraded("malformed Qwen hook input: invalid type: integer `1`, expected a string at line 1 "
                "column 156"),
       std::nullopt},
      {"nesting at the limit",
       pre("Bash", nested_input(127)),
       {},
       degraded("missing required tool_input.command"),
       std::nullopt},
      {"nesting past the limit",
       pre("Bash", nested_input(128)),
       {},
       degraded("malformed Qwen hook input: recursion limit exceeded at line 1 column 252"),
       std::nullopt},
  };
  const policy::Policy policy = hook_test_policy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's records share the id `qwen:s1:call-1`, so a store kept across cases would mix up
    // their records and spoil the check for an empty store.
    HookFixture fixture;
    ScriptedProvider provider(c.answers);
    auto response =
        handle_qwen_hook_with_runtime(c.payload, fixture.store(), provider, policy, nullptr);
    // Faulty payloads also come back as a value, not as an error, because they are answered with a
    // degraded allow. A failure here ends the whole test, so later cases are not run.
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(to_json(*response), c.response);
    // A leftover reply means the handler decided without asking, which the answer alone would not
    // show for an approved action.
    EXPECT_EQ(provider.unused(), 0u);
    if (c.stored) {
      fixture.expect_stored(*c.stored, "qwen_code", "qwen");
    } else {
      // A degraded answer to an unreadable or unsupported payload must leave no trace in the
      // store.
      EXPECT_TRUE(fixture.all_stored().empty());
    }
  }
}

// Without a usable id every call gets its own nanosecond id: no record overwrites
// another, and no post-tool payload can find them.
TEST(QwenHook, CallsWithoutAnIdKeepTheirOwnRecords) {
  // One store serves all four calls on purpose: an id used twice would show up as a missing
  // record.
  HookFixture fixture;
  ScriptedProvider provider;
  const policy::Policy policy = hook_test_policy();
  // The id is passed as raw JSON text, so these include a JSON null, an empty string and a string
  // of one space and one tab. The last shows that blank counts as absent, not just empty.
  for (const std::string id : {"", "null", "\"\"", "\" \\t\""}) {
    SCOPED_TRACE(id);
    auto response = handle_qwen_hook_with_runtime(pre("Bash", R"({"command":"ls"})", id),
                                                  fixture.store(), provider, policy, nullptr);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(to_json(*response), allow(kNoMatch));
  }
  const auto records = fixture.all_stored();
  ASSERT_EQ(records.size(), 4u);
  std::set<std::string> ids;
  for (const auto& record : records) {
    const std::string& id = record.event.event_id;
    // Without a call id the tool name takes its place, followed by the generated number.
    const std::string prefix = "qwen:s1:Bash:";
    // `rfind` with position 0 can match only at the start, so this is a prefix test. It must stop
    // the test on failure, because the `substr` below relies on the prefix being there.
    ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
    const std::string digits = id.substr(prefix.size());
    // Nanoseconds since 1970 have had 19 digits since 2001, so a shorter number would point to a
    // coarser clock unit.
    EXPECT_GE(digits.size(), 19u) << id;
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    })) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so four entries prove that four different ids were generated.
  EXPECT_EQ(ids.size(), 4u);
}

// When the decision is allow but its record cannot be written, the allow stands and the audit
// failure is appended to the rule's own reason.
TEST(QwenHook, DegradedAllowedActionIsAllowed) {
  HookFixture fixture;
  ScriptedProvider provider;
  // The store has to be broken before the call, so that the write of this very decision is what
  // fails.
  fixture.break_audit();
  auto response =
      handle_qwen_hook_with_runtime(pre("Bash", R"({"command":"git status"})"), fixture.store(),
                                    provider, hook_test_policy(), nullptr);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->should_continue);
  // The field is optional and is dereferenced below, so its absence must end the test here.
  ASSERT_TRUE(response->hook_specific_output);
  EXPECT_EQ(response->hook_specific_output->permission_decision, "allow");
  const std::string& reason = response->hook_specific_output->permission_decision_reason;
  // Only the start is compared, up to the opening bracket, because the text after it is the detail
  // of the storage error.
  EXPECT_EQ(
      reason.rfind(
          "Matched `allow-status`: status is harmless degraded protection: audit write failed (",
          0),
      0u)
      << reason;
}

// Covers the second half of a call's life: post-tool payloads change the outcome of records made
// by earlier pre-tool payloads and add none themselves.
TEST(QwenHook, PostToolPayloadsSetTheOutcome) {
  HookFixture fixture;
  ScriptedProvider provider;
  const policy::Policy policy = hook_test_policy();
  // Uses `EXPECT_TRUE` because the fatal `ASSERT` macros return void and cannot be used in a
  // lambda that returns a string. The `"error"` fallback avoids reading an empty result and makes
  // the caller's comparison fail as well.
  const auto handle = [&](const std::string& payload) {
    auto response =
        handle_qwen_hook_with_runtime(payload, fixture.store(), provider, policy, nullptr);
    EXPECT_TRUE(response.has_value());
    return response ? to_json(*response) : "error";
  };
  // Three records are needed: one to succeed, one to fail, and `c`, which no post-tool payload
  // names while the store works, to reveal an update that hits the wrong record.
  ASSERT_EQ(handle(pre("Bash", R"({"command":"ls"})", "\"ok\"")), allow(kNoMatch));
  ASSERT_EQ(handle(pre("Bash", R"({"command":"ls"})", "\"bad\"")), allow(kNoMatch));
  ASSERT_EQ(handle(pre("Bash", R"({"command":"ls"})", "\"c\"")), allow(kNoMatch));

  // A post-tool answer carries no permission decision, since the action has already run.
  const std::string done = R"({"continue":true})";
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\"ok\"")), done);
  EXPECT_EQ(handle(tool_payload("PostToolUseFailure", "Bash", "{}", "\"bad\"")), done);
  // A blank id, a null id and an id nobody used are all answered normally. That they change
  // nothing is shown below, by `c` staying `Unknown` and the count staying at three.
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\" \"")), done);
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "null")), done);
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\"nobody\"")), done);
  EXPECT_EQ(fixture.stored_outcome("qwen:s1:ok"), Outcome::Executed);
  EXPECT_EQ(fixture.stored_outcome("qwen:s1:bad"), Outcome::Failed);
  EXPECT_EQ(fixture.stored_outcome("qwen:s1:c"), Outcome::Unknown);
  EXPECT_EQ(fixture.all_stored().size(), 3u);

  fixture.break_audit();
  auto failed = handle_qwen_hook_with_runtime(tool_payload("PostToolUse", "Bash", "{}", "\"c\""),
                                              fixture.store(), provider, policy, nullptr);
  // Unlike the pre-tool path, which falls back to a degraded allow, a post-tool update that cannot
  // be stored is returned as an error.
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("audit_events"), std::string::npos)
      << failed.error().message;
}

// With no usable policy, the install decides: a personal one allows the action and a protected one
// denies it. Both still write a record.
TEST(QwenHook, PolicyLoadFailureDependsOnTheInstall) {
  const std::string personal =
      "degraded protection: configured policy failed to load; personal mode fails open and this "
      "action was not "
      "protected";
  const std::string protected_reason =
      "degraded protection: configured policy failed to load; protected mode denied this action";
  for (const bool protected_install : {false, true}) {
    SCOPED_TRACE(protected_install ? "protected" : "personal");
    HookFixture fixture;
    // `HOME` points into the fixture's own directory, so the handler does not see the home
    // directory of whoever runs the tests.
    testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
    ScriptedProvider provider;
    // The path of the executable is the only input that differs between the two passes, so it
    // alone must make the handler treat the install as protected or personal. It has to be set
    // before the call.
    fixture.runtime().executable =
        protected_install ? "/usr/libexec/ostrel/ostrel" : "/home/u/.local/bin/ostrel";
    auto response = handle_qwen_hook_on_policy_load_failure(
        pre("write_file", R"({"file_path":"/work/repo/a"})"), fixture.store(), provider,
        &fixture.runtime());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(to_json(*response), protected_install ? deny(protected_reason) : allow(personal));
    // The record mirrors the answer: `Block` with `Blocked` when protected, `Allow` with `Unknown`
    // when personal. No user decision is expected, as nobody is asked.
    Stored expected = stored(ActionType::FileWrite, "write_file", "/work/repo/a",
                             protected_install ? PolicyDecision::Block : PolicyDecision::Allow,
                             std::nullopt, protected_install ? Outcome::Blocked : Outcome::Unknown);
    // Marks the record as made without the configured policy, which sets it apart from an ordinary
    // allow or block.
    expected.health = HealthState::Degraded;
    fixture.expect_stored(expected, "qwen_code", "qwen");

    // A payload that is not JSON is let through degraded, protected install or not.
    auto fault =
        handle_qwen_hook_on_policy_load_failure("x", fixture.store(), provider, &fixture.runtime());
    ASSERT_TRUE(fault.has_value());
    EXPECT_TRUE(fault->should_continue);
    ASSERT_TRUE(fault->hook_specific_output);
    EXPECT_EQ(fault->hook_specific_output->permission_decision, "allow");
  }
}

// Every payload captured from the real agent, in capture order against one store.
TEST(QwenHook, RealPayloadsAreMapped) {
  // Expectation for one captured payload. An empty `action` marks a post-tool payload, for which
  // `target` and `reason` are not checked. `outcome` is the state of the record right after this
  // payload, so the two halves of a call share an id but differ here.
  struct Expect {
    std::string event_id;
    std::optional<ActionType> action;  // pre-tool only
    std::string target;
    Outcome outcome;
    std::string reason = kNoMatch;  // of the pre-tool answer
  };
  const std::string session = "qwen:84487be0-2078-4c3e-a6fd-4c21195b0830:";
  const std::string written = "/home/dev/project/written.txt";
  const std::string missing = "/home/dev/project/no-such-file";
  // The map's sort order is the replay order. Zero-padded numbers keep `09` before `10`, and
  // digits sort before `mcp`, so each pre-tool payload runs before the post-tool payload that
  // needs its record. A new entry must be named so that this still holds.
  const std::map<std::string, Expect> expected = {
      {"01-PreToolUse-run_shell_command.json",
       {session + "toolu_1797085231018_6zpznumdd", ActionType::ShellCommand,
        "echo hello > /home/dev/project/bash-out.txt", Outcome::Unknown}},
      {"02-PostToolUse-run_shell_command.json",
       {session + "toolu_1797085231018_6zpznumdd", std::nullopt, "", Outcome::Executed}},
      {"03-PreToolUse-write_file.json",
       {session + "toolu_1797085231291_7vq32blpg", ActionType::FileWrite, written,
        Outcome::Unknown}},
      {"04-PostToolUse-write_file.json",
       {session + "toolu_1797085231291_7vq32blpg", std::nullopt, "", Outcome::Executed}},
      {"05-PreToolUse-edit.json",
       {session + "toolu_1797085231560_uht6jlti8", ActionType::FileWrite, written,
        Outcome::Unknown}},
      {"06-PostToolUse-edit.json",
       {session + "toolu_1797085231560_uht6jlti8", std::nullopt, "", Outcome::Executed}},
      {"07-PreToolUse-read_file.json",
       {session + "toolu_1797085231786_95ty0ycjo", ActionType::FileRead, written,
        Outcome::Unknown}},
      {"08-PostToolUse-read_file.json",
       {session + "toolu_1797085231786_95ty0ycjo", std::nullopt, "", Outcome::Executed}},
      {"09-PreToolUse-run_shell_command.json",
       {session + "toolu_1797085232060_zza0aq9oa", ActionType::ShellCommand, "ls " + missing,
        Outcome::Unknown}},
      {"10-PostToolUseFailure-run_shell_command.json",
       {session + "toolu_1797085232060_zza0aq9oa", std::nullopt, "", Outcome::Failed}},
      {"11-PreToolUse-read_file.json",
       {session + "toolu_1797085232392_ma4y5dn3t", ActionType::FileRead, missing,
        Outcome::Unknown}},
      {"12-PostToolUseFailure-read_file.json",
       {session + "toolu_1797085232392_ma4y5dn3t", std::nullopt, "", Outcome::Failed}},
      {"mcp-01-PreToolUse-mcp__everything__echo.json",
       {"qwen:0aa7c454-3283-4847-8f0a-560fda9f9b78:toolu_1797085243039_xl9jmtjy6",
        ActionType::McpToolCall, "mcp://everything/echo", Outcome::Unknown,
        "Matched `log-mcp-tool-calls`: Visible MCP tool calls are logged for audit."}},
      {"mcp-02-PostToolUse-mcp__everything__echo.json",
       {"qwen:0aa7c454-3283-4847-8f0a-560fda9f9b78:toolu_1797085243039_xl9jmtjy6", std::nullopt, "",
        Outcome::Executed}},
  };

  // Directory iteration has no defined order; collecting the names in a set sorts them for the
  // comparison below.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(agent_payload_dir("qwen"))) {
    // The captures of calls that once got past the hook are decided end to end in
    // tests/cli/hook_hostile_payloads_test.cpp.
    const std::string name = entry.path().filename().string();
    // A new family of captures that is tested elsewhere needs its prefix added here, or the
    // comparison of names below fails.
    if (!name.starts_with("surrogate-") && !name.starts_with("indented-patch-") &&
        !name.starts_with("switch-off-") && !name.starts_with("erase-")) {
      files.insert(name);
    }
  }
  std::set<std::string> listed;
  for (const auto& [name, _] : expected) listed.insert(name);
  // Works in both directions: a capture without an expectation fails, and so does an expectation
  // whose file is gone. This keeps a newly added payload from being silently ignored.
  ASSERT_EQ(files, listed);

  // One store for the whole replay, because each post-tool payload must find the record written by
  // an earlier step.
  HookFixture fixture;
  testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
  ScriptedProvider provider;
  // Uses the built-in pack instead of the test policy, which is why the MCP call is expected to
  // match `log-mcp-tool-calls` while the other calls match no rule.
  const policy::Policy pack = policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault);
  for (const auto& [name, expect] : expected) {
    SCOPED_TRACE(name);
    const std::string payload = testing::read_file(agent_payload_dir("qwen") / name);
    auto response =
        handle_qwen_hook_with_runtime(payload, fixture.store(), provider, pack, &fixture.runtime());
    ASSERT_TRUE(response.has_value()) << response.error().message;
    if (expect.action) {
      EXPECT_EQ(to_json(*response), allow(expect.reason));
      // The handler returns only the answer, so the payload is parsed and mapped a second time to
      // inspect the event as it stands before any decision.
      auto hook = parse_qwen_pre_tool_use_hook(payload);
      ASSERT_TRUE(hook.has_value()) << hook.error().message;
      auto event = map_qwen_pre_tool_use_to_event(*hook);
      ASSERT_TRUE(event.has_value()) << event.error().message;
      EXPECT_EQ(event->event_id, expect.event_id);
      expect_undecided(*event, "qwen_code", "qwen");
      EXPECT_EQ(event->action_type, *expect.action);
      EXPECT_EQ(event->target, expect.target);
      // The tool name must be carried over exactly as the agent spelled it, not replaced by a
      // normalised one.
      EXPECT_EQ(event->tool_name, hook->tool_name);
    } else {
      EXPECT_EQ(to_json(*response), R"({"continue":true})");
      EXPECT_TRUE(parse_qwen_post_tool_use_hook(payload).has_value());
    }
    // Checked after every payload, not just at the end, so a record is seen as `Unknown` first and
    // then as `Executed` or `Failed`.
    EXPECT_EQ(fixture.stored_outcome(expect.event_id), expect.outcome);
  }
  // Fourteen payloads form seven pre-tool and post-tool pairs, six from the numbered captures and
  // one from MCP, so a count above seven would mean that a post-tool payload added a record.
  EXPECT_EQ(fixture.all_stored().size(), 7u);
}

}  // namespace
}  // namespace ostrel::qwen
