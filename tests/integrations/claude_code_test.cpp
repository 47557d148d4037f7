/*
 * Feeds raw JSON payloads to the Claude Code hook adapter and checks both the JSON answer and the
 * record left in the audit store. A fixture supplies the store and runtime paths, a scripted
 * provider stands in for the person who approves or denies, and a policy decides. A pre-tool
 * payload creates a record under an id made of agent, session and tool use id; a post-tool payload
 * finds that record by the same id and sets its outcome, so pre must come before post in a shared
 * store. Unusable pre-tool input is answered with a denial, not an error.
 */
#include "integrations/claude_code.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "integrations/hook_fixture.hpp"

namespace ostrel::claude_code {
namespace {

using namespace hook_test;

const std::string kAgent = "claude_code";

// The reason is pasted in as it stands, so callers pass it already escaped for JSON. Answers are
// compared as whole strings, which makes key order and spacing part of what is checked.
std::string deny(const std::string& reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
         reason + "\"}}";
}
std::string allow(const std::string& reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":")" +
         reason + "\"}}";
}
// Builds the answer for a payload the adapter cannot use: `degraded("x")` is a deny whose reason
// reads "degraded protection: x; Ostrel denied this action". Like `deny`, it needs text that is
// already escaped.
std::string degraded(const std::string& message) {
  return deny("degraded protection: " + message + "; Ostrel denied this action");
}

struct Case {
  std::string name;
  std::string payload;
  // Approval answers handed to the scripted provider. An empty list means the case expects no
  // question, and a listed answer must be used up, since the test checks that none is left over.
  std::vector<ApprovalResponse> answers;
  std::string response;
  std::optional<Stored> stored;  // nothing: no record at all
};

// The id is fixed to session `s1` and tool use id `call-1`, which is what `pre` puts in a payload
// when no other id is given. A case with another session or id has to spell out its own `Stored`.
Stored shell(std::string target, PolicyDecision decision, std::optional<UserDecision> user,
             Outcome outcome) {
  return {"claude_code:s1:call-1",
          ActionType::ShellCommand,
          "Bash",
          std::move(target),
          decision,
          user,
          outcome};
}
// The defaults describe a file action that no rule matched: logged, nobody asked, and the outcome
// still unknown because no post-tool payload has arrived.
Stored file(ActionType action, std::string tool, std::string target,
            PolicyDecision decision = PolicyDecision::Log, Outcome outcome = Outcome::Unknown) {
  return {"claude_code:s1:call-1",
          action,
          std::move(tool),
          std::move(target),
          decision,
          std::nullopt,
          outcome};
}

// One table covers the whole way of a pre-tool payload: parsing, mapping to an action, the
// policy's decision, an approval if asked, the record and the answer. A blocked or denied action
// is stored as `Blocked` at once, while one that may run stays `Unknown`, because only a post-tool
// payload can tell how it ended.
TEST(ClaudeCodeHook, PayloadsBecomeAnswersAndRecords) {
  // Each list holds a single answer, so a case that asked a second time would find the script used
  // up.
  const auto approved = std::vector{ApprovalResponse::approved()};
  const auto denied = std::vector{ApprovalResponse::denied()};
  // The columns in the parse errors count from 1. In the duplicate `cwd` case the second key fills
  // columns 31 to 35, so the fault is reported at its closing quote. Without a tool use id the
  // closing brace stands at 141; with the number 7 there, the comma takes 141, the key 142 to 154,
  // the colon 155 and the digit 156. With `call-1` the payload ends at 164, so after the added
  // space the stray `x` is at 166. Changing the payload's fixed parts shifts these numbers.
  const std::vector<Case> cases = {
      // Allowed or logged without asking: the empty object.
      {"allow",
       pre("Bash", R"({"command":"git status","description":"x"})"),
       {},
       "{}",
       shell("git status", PolicyDecision::Allow, std::nullopt, Outcome::Unknown)},
      {"log",
       pre("Bash", R"({"command":"  ls -la"})"),
       {},
       "{}",
       shell("  ls -la", PolicyDecision::Log, std::nullopt, Outcome::Unknown)},
      {"ask approved", pre("Bash", R"({"command":"git push"})"), approved,
       allow("Matched `ask-push`: pushing publishes work"),
       shell("git push", PolicyDecision::Ask, UserDecision::Approved, Outcome::Unknown)},
      {"ask denied", pre("Bash", R"({"command":"git push"})"), denied,
       deny("Matched `ask-push`: pushing publishes work"),
       shell("git push", PolicyDecision::Ask, UserDecision::Denied, Outcome::Blocked)},
      {"block",
       pre("Bash", R"({"command":"rm -rf /"})"),
       {},
       deny("Matched `block-rm`: deletes everything"),
       shell("rm -rf /", PolicyDecision::Block, std::nullopt, Outcome::Blocked)},
      {"Read",
       pre("Read", R"({"file_path":"/work/repo/a.txt"})"),
       {},
       "{}",
       file(ActionType::FileRead, "Read", "/work/repo/a.txt")},
      {"Edit",
       pre("Edit", R"({"file_path":"/work/repo/a.txt","old_string":"a"})"),
       {},
       "{}",
       file(ActionType::FileWrite, "Edit", "/work/repo/a.txt")},
      {"Write blocked",
       pre("Write", R"({"file_path":"/work/repo/.env"})"),
       {},
       deny("Matched `block-env-write`: secrets file"),
       file(ActionType::FileWrite, "Write", "/work/repo/.env", PolicyDecision::Block,
            Outcome::Blocked)},
      {"MultiEdit",
       pre("MultiEdit", R"({"file_path":"/work/repo/a.txt","edits":[]})"),
       {},
       "{}",
       file(ActionType::FileWrite, "MultiEdit", "/work/repo/a.txt")},
      {"NotebookEdit notebook_path",
       pre("NotebookEdit", R"({"notebook_path":"/work/repo/n.ipynb","file_path":"x"})"),
       {},
       "{}",
       file(ActionType::FileWrite, "NotebookEdit", "/work/repo/n.ipynb")},
      {"NotebookEdit blank notebook_path",
       pre("NotebookEdit", R"({"notebook_path":" ","file_path":"/work/repo/f"})"),
       {},
       "{}",
       file(ActionType::FileWrite, "NotebookEdit", "/work/repo/f")},
      {"empty session id",
       tool_payload("PreToolUse", "Bash", R"({"command":"ls"})", "\" t 1\"", ""),
       {},
       "{}",
       Stored{"claude_code:: t 1", ActionType::ShellCommand, "Bash", "ls", PolicyDecision::Log,
              std::nullopt, Outcome::Unknown, HealthState::Healthy, ""}},

      // Faults: a degraded "deny" and no record.
      {"NotebookEdit without path",
       pre("NotebookEdit", R"({"notebook_path":1})"),
       {},
       degraded("missing required tool_input field (one of: notebook_path, file_path)"),
       std::nullopt},
      {"blank command",
       pre("Bash", R"({"command":" \t "})"),
       {},
       degraded("missing required tool_input.command"),
       std::nullopt},
      {"command not text",
       pre("Bash", R"({"command":["ls"]})"),
       {},
       degraded("missing required tool_input.command"),
       std::nullopt},
      {"tool_input null",
       pre("Read", "null"),
       {},
       degraded("missing required tool_input.file_path"),
       std::nullopt},
      // An MCP call is decided as the proxy and the other hooks decide it.
      {"mcp tool",
       pre("mcp__fs__read_file", R"({"path":"x"})"),
       denied,
       deny("Matched `ask-fs-mcp`: filesystem server"),
       Stored{"claude_code:s1:call-1", ActionType::McpToolCall, "mcp__fs__read_file",
              "mcp://fs/read_file", PolicyDecision::Ask, UserDecision::Denied, Outcome::Blocked}},
      {"tool name that needs escaping in the answer",
       pre("a\\\"b\\u0001", R"({"command":"ls"})"),
       {},
       degraded("unsupported Claude Code tool `a\\\"b\\u0001`"),
       std::nullopt},
      {"lower-case tool",
       pre("bash", R"({"command":"ls"})"),
       {},
       degraded("unsupported Claude Code tool `bash`"),
       std::nullopt},
      {"other event",
       tool_payload("SessionStart", "Bash", R"({"command":"ls"})"),
       {},
       degraded("unsupported Claude Code hook event `SessionStart`"),
       std::nullopt},
      {"event name case",
       tool_payload("pretooluse", "Bash", R"({"command":"ls"})"),
       {},
       degraded("unsupported Claude Code hook event `pretooluse`"),
       std::nullopt},
      {"top-level array", "[]", {}, degraded("missing Claude Code hook_event_name"), std::nullopt},
      {"event name a number",
       R"({"hook_event_name":5})",
       {},
       degraded("missing Claude Code hook_event_name"),
       std::nullopt},
      {"not JSON",
       "{\"hook_event_name\":",
       {},
       degraded("malformed Claude Code hook input: syntax error while parsing value - unexpected "
                "end of input; expected '[', '{', or a literal at line 1 column 19"),
       std::nullopt},
      {"trailing text",
       pre("Bash", R"({"command":"ls"})") + " x",
       {},
       degraded("malformed Claude Code hook input: trailing characters at line 1 column 166"),
       std::nullopt},
      {"duplicate cwd",
       R"({"session_id":"s1","cwd":"/a","cwd":"/b","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{},"tool_use_id":"c"})",
       {},
       degraded("malformed Claude Code hook input: duplicate field `cwd` at line 1 column 35"),
       std::nullopt},
      {"missing tool_use_id",
       pre("Bash", R"({"command":"ls"})", ""),
       {},
       degraded(
           "malformed Claude Code hook input: missing field `tool_use_id` at line 1 column 141"),
       std::nullopt},
      {"tool_use_id a number",
       pre("Bash", R"({"command":"ls"})", "7"),
       {},
       degraded("malformed Claude Code hook input: invalid type: integer `7`, expected a string at "
                "line 1 column 156"),
       std::nullopt},
      {"transcript_path a number",
       R"({"session_id":"s1","transcript_path":3,"cwd":"/a","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{},"tool_use_id":"c"})",
       {},
       degraded("malformed Claude Code hook input: invalid type: integer `3`, expected a string at "
                "line 1 column 38"),
       std::nullopt},
      {"blank tool_use_id",
       pre("Bash", R"({"command":"ls"})", "\" \""),
       {},
       degraded("missing required Claude Code tool_use_id for pre-action hook"),
       std::nullopt},
      {"nesting past the limit",
       pre("Bash", nested_input(128)),
       {},
       degraded("malformed Claude Code hook input: recursion limit exceeded at line 1 column 252"),
       std::nullopt},
      {"nesting at the limit",
       pre("Bash", nested_input(127)),
       {},
       degraded("missing required tool_input.command"),
       std::nullopt},
  };
  // The policy is the same for all cases, so it is built once; the store and the provider are made
  // anew inside the loop. Nearly all cases share the id `claude_code:s1:call-1`, and a shared
  // store would let one case's record pass for another's.
  const policy::Policy policy = hook_test_policy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookFixture fixture;
    ScriptedProvider provider(c.answers);
    // The null runtime means no paths of an install are known here. The test on runtime markers
    // below covers the call with them.
    auto response =
        handle_claude_code_hook_with_runtime(c.payload, fixture.store(), provider, policy, nullptr);
    // Faulty payloads must succeed at this level too: the fault is carried inside the answer, as a
    // denial. An error result would leave the agent without an answer to read.
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(to_json(*response), c.response);
    // Catches a question that was expected but never put. The answer alone might not show it,
    // since a block rule also ends in a deny.
    EXPECT_EQ(provider.unused(), 0u);
    if (c.stored) {
      fixture.expect_stored(*c.stored, kAgent, kAgent);
    } else {
      // The store must be empty, not just lack this id: a payload that cannot be mapped has no
      // sound event id to be stored under.
      EXPECT_TRUE(fixture.all_stored().empty());
    }
  }
}

// `git status` is allowed by the policy, so the denial here can come only from the failed audit
// write. An action that cannot be recorded must not run unnoticed.
TEST(ClaudeCodeHook, DegradedAllowedActionIsDenied) {
  HookFixture fixture;
  ScriptedProvider provider;
  // Broken before the first call, so the write of the decision itself fails and not some later
  // update.
  fixture.break_audit();
  auto response =
      handle_claude_code_hook_with_runtime(pre("Bash", R"({"command":"git status"})"),
                                           fixture.store(), provider, hook_test_policy(), nullptr);
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->hook_specific_output);
  EXPECT_EQ(response->hook_specific_output->permission_decision, "deny");
  const std::string& reason = response->hook_specific_output->permission_decision_reason;
  // `rfind` with position 0 matches only at the very start, so this is a prefix test. The text
  // between this prefix and the ending checked below comes from the storage error and is left
  // open. The policy's own reason must come first, with the degraded notice after it.
  EXPECT_EQ(
      reason.rfind(
          "Matched `allow-status`: status is harmless degraded protection: audit write failed (",
          0),
      0u)
      << reason;
  EXPECT_TRUE(reason.ends_with("); enforcement preserved but this action was not recorded"))
      << reason;
}

// Follows records from creation to outcome in a single store. The records made first are found
// again by id, so the pre-tool calls have to succeed before a post-tool call means anything.
TEST(ClaudeCodeHook, PostToolPayloadsSetTheOutcome) {
  HookFixture fixture;
  ScriptedProvider provider;
  const policy::Policy policy = hook_test_policy();
  // Turns a failed call into the text "error", which no comparison below expects. The caller's
  // check then fails as well, and a missing response is never dereferenced.
  const auto handle = [&](const std::string& payload) {
    auto response =
        handle_claude_code_hook_with_runtime(payload, fixture.store(), provider, policy, nullptr);
    EXPECT_TRUE(response.has_value());
    return response ? to_json(*response) : "error";
  };
  // Two records with different ids, `ok` and `bad`, show that each post-tool payload changes its
  // own record and leaves the other alone.
  ASSERT_EQ(handle(pre("Read", R"({"file_path":"/work/repo/a"})", "\"ok\"")), "{}");
  ASSERT_EQ(handle(pre("Read", R"({"file_path":"/work/repo/b"})", "\"bad\"")), "{}");

  // The tool input is empty on purpose: the record is found through session and tool use id, not
  // through the path. The event name alone picks the outcome, `Executed` for `PostToolUse` and
  // `Failed` for `PostToolUseFailure`.
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Read", "{}", "\"ok\"")), "{}");
  EXPECT_EQ(handle(tool_payload("PostToolUseFailure", "Read", "{}", "\"bad\"")), "{}");
  EXPECT_EQ(fixture.stored_outcome("claude_code:s1:ok"), Outcome::Executed);
  EXPECT_EQ(fixture.stored_outcome("claude_code:s1:bad"), Outcome::Failed);

  // Unreadable post-tool payloads and unknown ids change nothing and answer "{}".
  ASSERT_EQ(handle(pre("Read", R"({"file_path":"/work/repo/c"})", "\"c\"")), "{}");
  // Three ways to miss the record `c`: no tool use id, a blank one, and the right id under session
  // `other`, which leads to `claude_code:other:c`. By the time a post-tool payload arrives the
  // action is over, so there is nothing left to deny.
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Read", "{}", "")), "{}");
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Read", "{}", "\" \"")), "{}");
  EXPECT_EQ(handle(tool_payload("PostToolUseFailure", "Read", "{}", "\"c\"", "other")), "{}");
  EXPECT_EQ(fixture.stored_outcome("claude_code:s1:c"), Outcome::Unknown);
  // Still `ok`, `bad` and `c`. An unknown id must not create a record, or the store would show an
  // action that was never decided.
  EXPECT_EQ(fixture.all_stored().size(), 3u);

  // A failed update is the adapter's only error.
  fixture.break_audit();
  // This payload names the existing record `c` correctly, so the broken store is the only thing
  // that can make it fail.
  auto failed =
      handle_claude_code_hook_with_runtime(tool_payload("PostToolUse", "Read", "{}", "\"c\""),
                                           fixture.store(), provider, policy, nullptr);
  ASSERT_FALSE(failed.has_value());
  // The message has to name the table, so that whoever reads it can tell a storage fault from a
  // payload fault.
  EXPECT_NE(failed.error().message.find("audit_events"), std::string::npos)
      << failed.error().message;
}

// With runtime paths given, a write to the agent's own settings file is blocked. Otherwise a tool
// call could edit the settings that put the hook in place.
TEST(ClaudeCodeHook, RuntimeMarkersProtectTheAgentSettings) {
  HookFixture fixture;
  ScriptedProvider provider;
  // HOME points into the fixture's directory for the length of the test, so nothing resolved from
  // it reaches the home of the person running the tests.
  testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
  const std::string settings = fixture.runtime().claude_code_settings->string();
  // The path goes into the JSON without escaping. That holds as long as the temporary directory's
  // name has no quote or backslash in it.
  const std::string payload = pre("Write", "{\"file_path\":\"" + settings + "\"}");
  auto response = handle_claude_code_hook_with_runtime(payload, fixture.store(), provider,
                                                       hook_test_policy(), &fixture.runtime());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(to_json(*response), deny("Matched `block-self-write`: own files"));
}

// Covers the entry point used when the configured policy could not be loaded. Where the executable
// stands picks the mode: under `/usr/libexec/ostrel` the install counts as protected, while
// another place, or no runtime at all, counts as personal.
TEST(ClaudeCodeHook, PolicyLoadFailureDependsOnTheInstall) {
  struct Mode {
    std::optional<std::string> executable;  // nothing: no runtime paths
    // Expected word for word both in the answer and in the stored decision reason.
    std::string reason;
    Outcome outcome;
  };
  const std::vector<Mode> modes = {
      {std::nullopt,
       "degraded protection: configured policy failed to load; personal mode fails open and this "
       "action was not "
       "protected",
       Outcome::Unknown},
      {"/opt/ostrel/bin/ostrel",
       "degraded protection: configured policy failed to load; personal mode fails open and this "
       "action was not "
       "protected",
       Outcome::Unknown},
      {"/usr/libexec/ostrel/ostrel",
       "degraded protection: configured policy failed to load; protected mode denied this action",
       Outcome::Blocked},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.executable.value_or("no runtime"));
    HookFixture fixture;
    testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
    ScriptedProvider provider;
    // The executable has to be replaced before the call, because the adapter reads the mode from
    // the runtime it is handed.
    if (mode.executable) fixture.runtime().executable = *mode.executable;
    auto response = handle_claude_code_hook_on_policy_load_failure(
        pre("Bash", R"({"command":"git status"})"), fixture.store(), provider,
        mode.executable ? &fixture.runtime() : nullptr);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(to_json(*response), deny(mode.reason));
    const auto records = fixture.all_stored();
    // An assertion, not an expectation, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event.health_state, HealthState::Degraded);
    EXPECT_EQ(records[0].event.outcome, mode.outcome);
    EXPECT_EQ(records[0].event.decision_reason, mode.reason);

    // Post-tool payloads and faults take the normal roads.
    auto post = handle_claude_code_hook_on_policy_load_failure(
        tool_payload("PostToolUseFailure", "Bash", "{}"), fixture.store(), provider, nullptr);
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(to_json(*post), "{}");
    // A failure report moves an `Unknown` outcome to `Failed` but leaves `Blocked` as it is. A
    // post-tool payload must not overwrite the fact that the action was stopped.
    EXPECT_EQ(fixture.stored_outcome("claude_code:s1:call-1"),
              mode.outcome == Outcome::Blocked ? Outcome::Blocked : Outcome::Failed);
    // An array is valid JSON without an event name. It gets the same answer as on the normal road,
    // so a payload fault is not hidden behind the policy failure.
    auto fault =
        handle_claude_code_hook_on_policy_load_failure("[]", fixture.store(), provider, nullptr);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(to_json(*fault), degraded("missing Claude Code hook_event_name"));
  }
}

TEST(ClaudeCodeHook, SelfTestEntryPointsNeverAsk) {
  HookFixture fixture;
  approval::NonInteractiveApproval nobody;
  // The built-in pack asks before reading the audit database; nobody answers, so the
  // unanswered ask is denied under coverage "block".
  const std::string read_audit =
      pre("Read", R"({"file_path":"/home/u/.local/share/ostrel/audit.sqlite3"})");
  // This entry point takes no policy and returns the response itself, not a result that may hold
  // an error. Faults can therefore show only in the answer.
  const ClaudeHookResponse pack = handle_pre_tool_use_hook(read_audit, fixture.store(), nobody);
  ASSERT_TRUE(pack.hook_specific_output);
  EXPECT_EQ(pack.hook_specific_output->permission_decision, "deny");

  // Uses the id `two`, so this record does not share an id with the first call's `call-1`. The
  // last argument passes no markers.
  const ClaudeHookResponse given = handle_pre_tool_use_hook_with_policy_and_markers(
      pre("Bash", R"({"command":"git status"})", "\"two\""), fixture.store(), nobody,
      hook_test_policy(), {});
  // A response equal to a default one carries no hook output, which is the silent "go ahead" that
  // prints as `{}`.
  EXPECT_EQ(given, ClaudeHookResponse{});
  EXPECT_EQ(fixture.all_stored().size(), 2u);

  // The `n` could still begin `null`, and the `o` after it rules that out, hence the fault at
  // column 2 with 'no' as the last text read.
  EXPECT_EQ(to_json(handle_pre_tool_use_hook("nope", fixture.store(), nobody)),
            degraded("malformed Claude Code hook input: syntax error while parsing value - invalid "
                     "literal; last read: 'no' at line 1 column 2"));
}

// Every payload captured from the real agent, in capture order against one store.
TEST(ClaudeCodeHook, RealPayloadsAreMapped) {
  // What one captured payload must lead to. Pre-tool and post-tool captures share the type, and an
  // unset `action` marks the post-tool ones.
  struct Expect {
    std::string response;
    std::string event_id;
    std::optional<ActionType> action;  // pre-tool: the mapped action; nothing for post-tool
    // Left empty for post-tool payloads, where it is not compared.
    std::string target;
    std::optional<Outcome> outcome;  // the stored outcome after this payload
  };
  // Event ids are this prefix plus the tool use id. The two captures come from different sessions
  // and both use `toolu_fake_1`, so only the session part keeps their records apart.
  const std::string session = "claude_code:1ef4a8d0-2b23-4dc8-9997-30b506274b91:";
  const std::string mcp_session = "claude_code:8ddce5e0-16f2-4312-89b5-27e7d40ce423:";
  // The map's sorted keys give the replay order: `01` to `12`, then the `mcp-` names. The
  // two-digit numbers matter, because `10` would sort before `2`, and a post-tool payload replayed
  // before its pre-tool one would find no record.
  const std::map<std::string, Expect> expected = {
      {"01-PreToolUse-Bash.json",
       {"{}", session + "toolu_fake_1", ActionType::ShellCommand,
        "echo hello > /home/dev/project/bash-out.txt", Outcome::Unknown}},
      {"02-PostToolUse-Bash.json",
       {"{}", session + "toolu_fake_1", std::nullopt, "", Outcome::Executed}},
      {"03-PreToolUse-Write.json",
       {"{}", session + "toolu_fake_2", ActionType::FileWrite, "/home/dev/project/written.txt",
        Outcome::Unknown}},
      {"04-PostToolUse-Write.json",
       {"{}", session + "toolu_fake_2", std::nullopt, "", Outcome::Executed}},
      {"05-PreToolUse-Edit.json",
       {"{}", session + "toolu_fake_3", ActionType::FileWrite, "/home/dev/project/written.txt",
        Outcome::Unknown}},
      {"06-PostToolUse-Edit.json",
       {"{}", session + "toolu_fake_3", std::nullopt, "", Outcome::Executed}},
      {"07-PreToolUse-Read.json",
       {"{}", session + "toolu_fake_4", ActionType::FileRead, "/home/dev/project/written.txt",
        Outcome::Unknown}},
      {"08-PostToolUse-Read.json",
       {"{}", session + "toolu_fake_4", std::nullopt, "", Outcome::Executed}},
      {"09-PreToolUse-Bash.json",
       {"{}", session + "toolu_fake_5", ActionType::ShellCommand,
        "ls /home/dev/project/no-such-file", Outcome::Unknown}},
      {"10-PostToolUseFailure-Bash.json",
       {"{}", session + "toolu_fake_5", std::nullopt, "", Outcome::Failed}},
      {"11-PreToolUse-Read.json",
       {"{}", session + "toolu_fake_6", ActionType::FileRead, "/home/dev/project/no-such-file",
        Outcome::Unknown}},
      {"12-PostToolUseFailure-Read.json",
       {"{}", session + "toolu_fake_6", std::nullopt, "", Outcome::Failed}},
      // An MCP call is decided like any other: logged, then its outcome recorded.
      {"mcp-01-PreToolUse-mcp__everything__echo.json",
       {"{}", mcp_session + "toolu_fake_1", ActionType::McpToolCall, "mcp://everything/echo",
        Outcome::Unknown}},
      {"mcp-02-PostToolUse-mcp__everything__echo.json",
       {"{}", mcp_session + "toolu_fake_1", std::nullopt, "", Outcome::Executed}},
  };

  // Both sides are collected as sets, since a directory is listed in no fixed order. Comparing
  // them makes a new capture without an expectation fail, just as an expectation without its file
  // does.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(agent_payload_dir("claude-code"))) {
    // The captures of calls that once got past the hook are decided end to end in
    // tests/cli/hook_hostile_payloads_test.cpp.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("erase-") && !name.starts_with("switch-off-")) files.insert(name);
  }
  std::set<std::string> listed;
  for (const auto& [name, _] : expected) listed.insert(name);
  ASSERT_EQ(files, listed);

  // One fixture serves the whole loop, unlike in the table test above, because each post-tool
  // payload needs the record its pre-tool payload left.
  HookFixture fixture;
  testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
  ScriptedProvider provider;
  const policy::Policy pack = policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault);
  for (const auto& [name, expect] : expected) {
    SCOPED_TRACE(name);
    const std::string payload = testing::read_file(agent_payload_dir("claude-code") / name);
    auto response = handle_claude_code_hook_with_runtime(payload, fixture.store(), provider, pack,
                                                         &fixture.runtime());
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(to_json(*response), expect.response);
    // Pre-tool captures are also parsed and mapped directly. This checks the event as it stands
    // before a policy touches it, which the stored record can no longer show.
    if (expect.action) {
      auto hook = parse_pre_tool_use_hook(payload);
      ASSERT_TRUE(hook.has_value()) << hook.error().message;
      auto event = map_pre_tool_use_to_event(*hook);
      ASSERT_TRUE(event.has_value()) << event.error().message;
      EXPECT_EQ(event->event_id, expect.event_id);
      expect_undecided(*event, kAgent, kAgent);
      EXPECT_EQ(event->action_type, *expect.action);
      EXPECT_EQ(event->target, expect.target);
    } else if (name.find("Post") != std::string::npos) {
      // Parsing alone is checked here; the effect of the payload shows in the stored outcome
      // below.
      EXPECT_TRUE(parse_post_tool_use_hook(payload).has_value());
    }
    if (expect.outcome) {
      EXPECT_EQ(fixture.stored_outcome(expect.event_id), *expect.outcome);
    }
  }
  // Fourteen payloads make seven records, one for each pre-tool capture. The seven post-tool ones
  // update a record and add none.
  EXPECT_EQ(fixture.all_stored().size(), 7u);
}

}  // namespace
}  // namespace ostrel::claude_code
