#include "integrations/codex.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "integrations/hook_fixture.hpp"

namespace ostrel::codex {
namespace {

using namespace hook_test;

const std::string kAgent = "codex";

std::string deny(const std::string& reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
         reason + "\"}}";
}

// A JSON tool input holding `patch` as its command; "\n" in `patch` becomes "\\n".
std::string patch_input(const std::string& patch) {
  std::string escaped;
  for (char c : patch) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "{\"command\":\"" + escaped + "\"}";
}

struct Case {
  std::string name;
  std::string payload;
  std::vector<ApprovalResponse> answers;
  std::string text;  // exactly what the hook command prints before its newline
  std::optional<Stored> stored;
};

Stored shell(std::string target, PolicyDecision decision, std::optional<UserDecision> user,
             Outcome outcome) {
  return {"codex:s1:call-1",
          ActionType::ShellCommand,
          "Bash",
          std::move(target),
          decision,
          user,
          outcome};
}
Stored write(std::string tool, std::string target, PolicyDecision decision = PolicyDecision::Log,
             std::optional<UserDecision> user = std::nullopt, Outcome outcome = Outcome::Unknown) {
  return {"codex:s1:call-1",
          ActionType::FileWrite,
          std::move(tool),
          std::move(target),
          decision,
          user,
          outcome};
}

TEST(CodexHook, PayloadsBecomeAnswersAndRecords) {
  const auto approved = std::vector{ApprovalResponse::approved()};
  const auto denied = std::vector{ApprovalResponse::denied()};
  const std::vector<Case> cases = {
      // No objection: no bytes at all.
      {"allow",
       pre("Bash", R"({"command":"git status"})"),
       {},
       "",
       shell("git status", PolicyDecision::Allow, std::nullopt, Outcome::Unknown)},
      {"log keeps blanks",
       pre("Bash", R"({"command":" ls "})"),
       {},
       "",
       shell(" ls ", PolicyDecision::Log, std::nullopt, Outcome::Unknown)},
      {"ask approved", pre("Bash", R"({"command":"git push"})"), approved, "",
       shell("git push", PolicyDecision::Ask, UserDecision::Approved, Outcome::Unknown)},
      {"ask denied", pre("Bash", R"({"command":"git push"})"), denied,
       deny("Matched `ask-push`: pushing publishes work"),
       shell("git push", PolicyDecision::Ask, UserDecision::Denied, Outcome::Blocked)},
      {"block",
       pre("Bash", R"({"command":"rm -rf /"})"),
       {},
       deny("Matched `block-rm`: deletes everything"),
       shell("rm -rf /", PolicyDecision::Block, std::nullopt, Outcome::Blocked)},
      {"Read", pre("Read", R"({"file_path":"/work/repo/secret.txt"})"), approved, "",
       Stored{"codex:s1:call-1", ActionType::FileRead, "Read", "/work/repo/secret.txt",
              PolicyDecision::Ask, UserDecision::Approved, Outcome::Unknown}},
      {"Edit",
       pre("Edit", R"({"file_path":"/work/repo/a.txt"})"),
       {},
       "",
       write("Edit", "/work/repo/a.txt")},
      {"Write",
       pre("Write", R"({"file_path":"/work/repo/.env"})"),
       {},
       deny("Matched `block-env-write`: secrets file"),
       write("Write", "/work/repo/.env", PolicyDecision::Block, std::nullopt, Outcome::Blocked)},
      {"mcp", pre("mcp__fs__read_file", R"({"path":"x"})"), denied,
       deny("Matched `ask-fs-mcp`: filesystem server"),
       Stored{"codex:s1:call-1", ActionType::McpToolCall, "mcp__fs__read_file",
              "mcp://fs/read_file", PolicyDecision::Ask, UserDecision::Denied, Outcome::Blocked}},

      // apply_patch: the first patched path, escalated to the most restrictive one.
      {"patch one path",
       pre("apply_patch",
           patch_input("*** Begin Patch\n*** Update File:docs/x.md\n@@\n*** End Patch\n")),
       {},
       "",
       write("apply_patch", "docs/x.md")},
      {"patch log then block",
       pre("apply_patch",
           patch_input(
               "*** Add File: /work/repo/docs/a.md\n+x\n*** Update File: /work/repo/.env\n")),
       {},
       deny("Matched `block-env-write`: secrets file"),
       write("apply_patch", "/work/repo/.env", PolicyDecision::Block, std::nullopt,
             Outcome::Blocked)},
      {"patch block then log",
       pre("apply_patch",
           patch_input("*** Delete File: /work/repo/.env\n*** Add File: /work/repo/docs/a.md\n")),
       {},
       deny("Matched `block-env-write`: secrets file"),
       write("apply_patch", "/work/repo/.env", PolicyDecision::Block, std::nullopt,
             Outcome::Blocked)},
      {"patch two asks: the later wins",
       pre("apply_patch",
           patch_input("*** Update File: /work/repo/a.lock\n*** Update File: /work/repo/b.lock\n")),
       approved, "",
       write("apply_patch", "/work/repo/b.lock", PolicyDecision::Ask, UserDecision::Approved)},
      {"patch allow then log: log wins",
       pre("apply_patch",
           patch_input("*** Update File: /work/repo/notes.md\n*** Add File: /work/repo/x.txt\n")),
       {},
       "",
       write("apply_patch", "/work/repo/x.txt")},
      {"patch log then allow: log wins",
       pre("apply_patch",
           patch_input("*** Add File: /work/repo/x.txt\n*** Update File: /work/repo/notes.md\n")),
       {},
       "",
       write("apply_patch", "/work/repo/x.txt")},
      {"patch rename onto a protected file",
       pre("apply_patch",
           patch_input("*** Update File: /work/repo/docs/a.md\n*** Move to: /work/repo/.env\n")),
       {},
       deny("Matched `block-env-write`: secrets file"),
       write("apply_patch", "/work/repo/.env", PolicyDecision::Block, std::nullopt,
             Outcome::Blocked)},
      {"patch CRLF lines",
       pre("apply_patch",
           R"({"command":"*** Add File: a.txt\r\n*** Add File: /work/repo/notes.md\r"})"),
       {},
       "",
       write("apply_patch", "a.txt")},

      // Blank id: the one fault that is denied; nothing stored.
      {"blank tool_use_id",
       pre("Bash", R"({"command":"ls"})", "\" \\t\""),
       {},
       deny("missing required Codex tool_use_id for pre-action hook"),
       std::nullopt},

      // Everything else that cannot be read or mapped: silence and no record.
      {"other event",
       tool_payload("Notification", "Bash", R"({"command":"ls"})"),
       {},
       "",
       std::nullopt},
      {"event name with a blank",
       tool_payload(" PreToolUse", "Bash", R"({"command":"ls"})"),
       {},
       "",
       std::nullopt},
      {"not JSON", "{", {}, "", std::nullopt},
      {"top-level array", "[{\"hook_event_name\":\"PreToolUse\"}]", {}, "", std::nullopt},
      {"nesting past the limit", pre("Bash", nested_input(128)), {}, "", std::nullopt},
      {"duplicate key",
       R"({"session_id":"s1","session_id":"s2","cwd":"/a","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"c"})",
       {},
       "",
       std::nullopt},
      {"null tool_use_id", pre("Bash", R"({"command":"ls"})", "null"), {}, "", std::nullopt},
      {"missing tool_use_id", pre("Bash", R"({"command":"ls"})", ""), {}, "", std::nullopt},
      {"missing command", pre("Bash", R"({"cmd":"ls"})"), {}, "", std::nullopt},
      {"empty command", pre("Bash", R"({"command":""})"), {}, "", std::nullopt},
      {"unsupported tool", pre("Grep", R"({"pattern":"x"})"), {}, "", std::nullopt},
      {"patch marker without path",
       pre("apply_patch", patch_input("*** Begin Patch\n*** Update File:   \n")),
       {},
       "",
       std::nullopt},
  };
  const policy::Policy policy = hook_test_policy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookFixture fixture;
    ScriptedProvider provider(c.answers);
    auto response =
        handle_codex_hook_with_runtime(c.payload, fixture.store(), provider, policy, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response_text(*response), c.text);
    EXPECT_EQ(provider.unused(), 0u);
    if (c.stored) {
      fixture.expect_stored(*c.stored, kAgent, kAgent);
    } else {
      EXPECT_TRUE(fixture.all_stored().empty());
    }
  }
}

TEST(CodexHook, SilenceIsNoBytesWhileTheRecordSaysEmptyObject) {
  EXPECT_EQ(response_text(CodexHookResponse{}), "");
  EXPECT_EQ(to_json(CodexHookResponse{}), "{}");
}

// A patch that adds a harmless file and updates the agent's own settings file is judged
// by the settings file, also when that path comes first and only the runtime paths
// mark it as protected.
TEST(CodexHook, PatchTouchingAProtectedFileIsDeniedWithThatTarget) {
  for (const bool protected_first : {true, false}) {
    SCOPED_TRACE(protected_first ? "protected path first" : "protected path last");
    HookFixture fixture;
    testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
    ScriptedProvider provider;
    const std::string settings = fixture.runtime().claude_code_settings->string();
    const std::string update = "*** Update File: " + settings + "\n@@\n-a\n+b\n";
    const std::string add = "*** Add File: /work/repo/docs/a.md\n+x\n";
    const std::string patch =
        "*** Begin Patch\n" + (protected_first ? update + add : add + update) + "*** End Patch\n";
    auto response =
        handle_codex_hook_with_runtime(pre("apply_patch", patch_input(patch)), fixture.store(),
                                       provider, hook_test_policy(), &fixture.runtime());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response_text(*response), deny("Matched `block-self-write`: own files"));
    fixture.expect_stored(
        write("apply_patch", settings, PolicyDecision::Block, std::nullopt, Outcome::Blocked),
        kAgent, kAgent);
  }
}

TEST(CodexHook, DegradedAllowedActionStaysSilent) {
  HookFixture fixture;
  ScriptedProvider provider;
  fixture.break_audit();
  auto response =
      handle_codex_hook_with_runtime(pre("Bash", R"({"command":"git status"})"), fixture.store(),
                                     provider, hook_test_policy(), nullptr);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response_text(*response), "");
}

TEST(CodexHook, PostToolPayloadsSetTheOutcome) {
  HookFixture fixture;
  ScriptedProvider provider;
  const policy::Policy policy = hook_test_policy();
  const auto handle = [&](const std::string& payload) {
    auto response =
        handle_codex_hook_with_runtime(payload, fixture.store(), provider, policy, nullptr);
    EXPECT_TRUE(response.has_value());
    return response ? response_text(*response) : "error";
  };
  ASSERT_EQ(handle(pre("Bash", R"({"command":"ls"})", "\"ok\"")), "");
  ASSERT_EQ(handle(pre("Bash", R"({"command":"ls"})", "\"bad\"")), "");
  ASSERT_EQ(handle(pre("Bash", R"({"command":"ls"})", "\"c\"")), "");

  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\"ok\"")), "");
  EXPECT_EQ(handle(tool_payload("PostToolUseFailure", "Bash", "{}", "\"bad\"")), "");
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\" \"")), "");
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\"nobody\"")), "");
  EXPECT_EQ(handle(tool_payload("PostToolUse", "Bash", "{}", "\"c\"", "other-session")), "");
  EXPECT_EQ(fixture.stored_outcome("codex:s1:ok"), Outcome::Executed);
  EXPECT_EQ(fixture.stored_outcome("codex:s1:bad"), Outcome::Failed);
  EXPECT_EQ(fixture.stored_outcome("codex:s1:c"), Outcome::Unknown);
  EXPECT_EQ(fixture.all_stored().size(), 3u);

  fixture.break_audit();
  auto failed = handle_codex_hook_with_runtime(tool_payload("PostToolUse", "Bash", "{}", "\"c\""),
                                               fixture.store(), provider, policy, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("audit_events"), std::string::npos)
      << failed.error().message;
}

TEST(CodexHook, PolicyLoadFailureDependsOnTheInstall) {
  const std::string patch =
      patch_input("*** Add File: /work/repo/docs/a.md\n*** Update File: /work/repo/.env\n");
  for (const bool protected_install : {false, true}) {
    SCOPED_TRACE(protected_install ? "protected" : "personal");
    HookFixture fixture;
    testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
    ScriptedProvider provider;
    fixture.runtime().executable =
        protected_install ? "/usr/libexec/ostrel/ostrel" : "/usr/libexec/ostrelx/ostrel";
    auto response = handle_codex_hook_on_policy_load_failure(
        pre("apply_patch", patch), fixture.store(), provider, &fixture.runtime());
    ASSERT_TRUE(response.has_value());
    const std::string reason = protected_install
                                   ? "degraded protection: configured policy failed to load; "
                                     "protected mode denied this action"
                                   : "degraded protection: configured policy failed to load; "
                                     "personal mode fails open and this action was "
                                     "not protected";
    EXPECT_EQ(response_text(*response), protected_install ? deny(reason) : "");
    // No escalation on this path: the first patched path stays the target.
    Stored stored = write("apply_patch", "/work/repo/docs/a.md",
                          protected_install ? PolicyDecision::Block : PolicyDecision::Allow,
                          std::nullopt, protected_install ? Outcome::Blocked : Outcome::Unknown);
    stored.health = HealthState::Degraded;
    fixture.expect_stored(stored, kAgent, kAgent);
  }
}

TEST(CodexHook, PatchLinesAndPaths) {
  struct LineCase {
    std::string line;
    std::optional<std::string> path;
  };
  const std::vector<LineCase> lines = {
      {"*** Update File: a.txt", "a.txt"},
      {"*** Update File:docs/x.md", "docs/x.md"},
      {"*** Add File:\t b c \t", "b c"},
      {"*** Delete File: d", "d"},
      {" *** Update File: a.txt", "a.txt"},
      {"*** Update File: \u3000", std::nullopt},
      {"\t *** Delete File: d", "d"},
      {"\u3000*** Add File: x", "x"},
      {"- *** Add File: x", std::nullopt},
      {"*** Move to: e", std::nullopt},
      {"*** update file: a", std::nullopt},
      {"*** Update File", std::nullopt},
      {"", std::nullopt},
  };
  for (const LineCase& c : lines) {
    EXPECT_EQ(patched_path_from_line(c.line), c.path) << c.line;
  }
  EXPECT_EQ(patch_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(patch_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(patch_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_EQ(patch_candidate_paths("*** Update File: a\n*** Move to: b\n*** Add File: a\n"),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(patch_candidate_paths(" *** Update File: a\n\t*** Move to: b\n  *** Delete File: c\n"),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CodexHook, McpTargets) {
  const std::map<std::string, std::string> targets = {
      {"mcp__fs__read_file", "mcp://fs/read_file"},
      {"mcp__a__b__c", "mcp://a/b__c"},
      {"mcp__fs", "mcp://fs/"},
      {"mcp____x", "mcp://__x/"},
      {"mcp__", "mcp:///"},
      {"mcp__fs__", "mcp://fs__/"},
  };
  for (const auto& [tool, target] : targets) {
    CodexPreToolUseHook hook{"s", "/w", "PreToolUse", tool, "id", {}};
    auto event = map_codex_pre_tool_use_to_event(hook);
    ASSERT_TRUE(event.has_value()) << tool;
    EXPECT_EQ(event->target, target) << tool;
    EXPECT_EQ(event->action_type, ActionType::McpToolCall);
  }
}

// Every payload captured from the real agent, in capture order against one store.
TEST(CodexHook, RealPayloadsAreMapped) {
  struct Expect {
    std::string event_id;
    std::optional<ActionType> action;  // pre-tool only
    std::string mapped_target;         // the mapping's first path
    std::string decided_target;        // after escalation
    Outcome outcome;                   // stored after this payload
  };
  const std::string session = "codex:01a26aa0-531c-7153-a08e-b235587add23:";
  const std::string mcp_session = "codex:01a26aa0-62db-7c10-a488-7d61e3c1cab4:";
  const std::string written = "/home/dev/project/written.txt";
  const std::map<std::string, Expect> expected = {
      {"01-PreToolUse-Bash.json",
       {session + "call_fake_1", ActionType::ShellCommand,
        "echo hello > /home/dev/project/bash-out.txt",
        "echo hello > /home/dev/project/bash-out.txt", Outcome::Unknown}},
      {"02-PostToolUse-Bash.json",
       {session + "call_fake_1", std::nullopt, "", "", Outcome::Executed}},
      {"03-PreToolUse-apply_patch.json",
       {session + "call_fake_2", ActionType::FileWrite, written, written, Outcome::Unknown}},
      {"04-PostToolUse-apply_patch.json",
       {session + "call_fake_2", std::nullopt, "", "", Outcome::Executed}},
      // Both paths are logged alike: the later one is decided.
      {"05-PreToolUse-apply_patch.json",
       {session + "call_fake_3", ActionType::FileWrite, written, "/home/dev/project/second.md",
        Outcome::Unknown}},
      {"06-PostToolUse-apply_patch.json",
       {session + "call_fake_3", std::nullopt, "", "", Outcome::Executed}},
      {"07-PreToolUse-Bash.json",
       {session + "call_fake_4", ActionType::ShellCommand, "cat " + written, "cat " + written,
        Outcome::Unknown}},
      {"08-PostToolUse-Bash.json",
       {session + "call_fake_4", std::nullopt, "", "", Outcome::Executed}},
      {"09-PreToolUse-Bash.json",
       {session + "call_fake_5", ActionType::ShellCommand, "ls /home/dev/project/no-such-file",
        "ls /home/dev/project/no-such-file", Outcome::Unknown}},
      // Codex reports the failing command with PostToolUse: it is recorded as executed.
      {"10-PostToolUse-Bash.json",
       {session + "call_fake_5", std::nullopt, "", "", Outcome::Executed}},
      {"mcp-01-PreToolUse-mcp__everything__echo.json",
       {mcp_session + "call_fake_1", ActionType::McpToolCall, "mcp://everything/echo",
        "mcp://everything/echo", Outcome::Unknown}},
      {"mcp-02-PostToolUse-mcp__everything__echo.json",
       {mcp_session + "call_fake_1", std::nullopt, "", "", Outcome::Executed}},
  };

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(agent_payload_dir("codex"))) {
    // The captures of calls that once got past the hook are decided end to end in
    // tests/cli/hook_hostile_payloads_test.cpp.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("surrogate-") && !name.starts_with("indented-patch-") &&
        !name.starts_with("switch-off-") && !name.starts_with("shell-patch-")) {
      files.insert(name);
    }
  }
  std::set<std::string> listed;
  for (const auto& [name, _] : expected) listed.insert(name);
  ASSERT_EQ(files, listed);

  HookFixture fixture;
  testing::ScopedEnv home("HOME", (fixture.dir() / "home").string());
  ScriptedProvider provider;
  const policy::Policy pack = policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault);
  for (const auto& [name, expect] : expected) {
    SCOPED_TRACE(name);
    const std::string payload = testing::read_file(agent_payload_dir("codex") / name);
    auto response = handle_codex_hook_with_runtime(payload, fixture.store(), provider, pack,
                                                   &fixture.runtime());
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response_text(*response), "");
    if (expect.action) {
      auto hook = parse_codex_pre_tool_use_hook(payload);
      ASSERT_TRUE(hook.has_value()) << hook.error().message;
      auto event = map_codex_pre_tool_use_to_event(*hook);
      ASSERT_TRUE(event.has_value()) << event.error().message;
      EXPECT_EQ(event->event_id, expect.event_id);
      expect_undecided(*event, kAgent, kAgent);
      EXPECT_EQ(event->action_type, *expect.action);
      EXPECT_EQ(event->target, expect.mapped_target);
      auto stored = fixture.store().get_event(expect.event_id);
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      EXPECT_EQ((*stored)->event.target, expect.decided_target);
    } else {
      EXPECT_TRUE(parse_codex_post_tool_use_hook(payload).has_value());
    }
    EXPECT_EQ(fixture.stored_outcome(expect.event_id), expect.outcome);
  }
  EXPECT_EQ(fixture.all_stored().size(), 6u);
}

}  // namespace
}  // namespace ostrel::codex
