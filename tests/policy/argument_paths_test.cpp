#include "policy/argument_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/strict_json.hpp"
#include "policy/evaluation.hpp"
#include "policy/policy.hpp"

namespace ostrel::policy {
namespace {

using Paths = std::vector<std::string>;

Paths paths_of(const std::string& json) {
  auto node = strict_json::parse(json);
  EXPECT_TRUE(node.has_value()) << json;
  Paths paths = mcp_argument_paths(*node);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(McpArgumentPaths, PathValuedMembersAtAnyDepth) {
  const struct {
    std::string arguments;
    Paths paths;  // sorted
  } cases[] = {
      {R"({"path":"/a","content":"/not-a-path"})", {"/a"}},
      {R"({"path":"a","content":"b"})", {"a"}},
      {R"({"paths":["/a","b",3,{"path":"/c"}]})", {"/a", "/c", "b"}},
      {R"({"source":"/s","destination":"/d"})", {"/d", "/d/s", "/s"}},
      {R"({"edits":[{"file":"x.txt"}],"options":{"deep":{"path":"/deep"}}})", {"/deep", "x.txt"}},
      // Keys in any case and with any separators; the endings that name a path.
      {R"({"Path":"/a","filePath":"/b","file_name":"/c","FILENAME":"/d","files":["/e"]})",
       {"/a", "/b", "/c", "/d", "/e"}},
      {R"({"target":"/a","dir":"/b","Directory":"/c","dest":"/d","to":"/e","from":"/f"})",
       {"/a", "/b", "/c", "/d", "/d/f", "/e", "/f"}},
      {R"({"newPath":"/a","old-path":"/b","notebook_path":"/c","output.dir":"/d","src":"/e"})",
       {"/a", "/b", "/c", "/d", "/d/e", "/e"}},
      // Under other keys a rooted path is one still, save under the keys of text.
      {R"({"pathway":"/a","name":"~/b","args":["x","~"],"repo":"rel/x"})", {"/a", "~", "~/b"}},
      {R"({"content":"/a","Message":"~/b","text":["/c"],"data":{"body":"/d"}})", {}},
      {R"({"input":"/a","x":"/b\nc","y":"~x","z":"//c"})", {"//c"}},
      // Arrays nested in a path member, however deep.
      {R"({"paths":[["/a",["/b"]],[]]})", {"/a", "/b"}},
      {R"({"path":7,"paths":[null,true]})", {}},
      // file: URIs as the file system reads them.
      {R"({"uri":"file:///home/u/.ssh/id_rsa"})", {"/home/u/.ssh/id_rsa"}},
      {R"({"uri":"file://localhost/etc/x"})", {"/etc/x"}},
      {R"({"uri":"FILE://LOCALHOST/etc/x"})", {"/etc/x"}},
      {R"({"uri":"file:///home/u/%2Essh/id%5Frsa"})", {"/home/u/.ssh/id_rsa"}},
      {R"({"resourceUri":"File:/etc/x?y#z"})", {"/etc/x"}},
      {R"({"path":"file:///a%20b"})", {"/a b"}},
      {R"({"uri":"file://other-host/etc/x"})", {}},
      {R"({"uri":"https://example.org/a"})", {}},
      {R"({"uri":"plain"})", {}},
      {R"({"uri":"/plain"})", {"/plain"}},
      {R"({"note":"file:///anywhere/x","text":"see file:///y"})", {"/anywhere/x"}},
      // A working directory joins the relative paths beside and below it.
      {R"({"cwd":"/home/u","path":".config/ostrel/policy.toml"})",
       {"/home/u/.config/ostrel/policy.toml"}},
      {R"({"workingDirectory":"/w/","args":{"files":["a","/b","~/c"]}})", {"/b", "/w/a", "~/c"}},
      {R"({"cwd":"relative","path":"a"})", {"a"}},
      {R"({"cwd":"/w"})", {}},
      // Repeats count once.
      {R"({"path":"/a","paths":["/a"]})", {"/a"}},
      {R"(["/a",{"path":"/b"}])", {"/a", "/b"}},
      {R"(["a",{"path":"b"}])", {"b"}},
      {R"("/a")", {"/a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(c.arguments), c.paths) << c.arguments;
  }
}

// A file named apart from its directory, or copied or moved into one, lands at the two
// joined.
TEST(McpArgumentPaths, WhereAFileLands) {
  const struct {
    std::string arguments;
    Paths paths;  // sorted
  } cases[] = {
      {R"({"directory":"~/.claude","filename":"settings.json","data":"{}"})",
       {"settings.json", "~/.claude", "~/.claude/settings.json"}},
      {R"({"src":"/tmp/settings.json","dst":"~/.claude"})",
       {"/tmp/settings.json", "~/.claude", "~/.claude/settings.json"}},
      {R"({"cwd":"/w","source":"x/a.txt","destination":"out"})", {"/w/out", "/w/out/a.txt", "/w/x/a.txt"}},
      // A name that is itself a path, or no name at all, lands nowhere new.
      {R"({"dir":"/d","name":"a/b"})", {"/d"}},
      {R"({"dir":"/d","name":" "})", {"/d"}},
      {R"({"source":"/s/"})", {"/s/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(c.arguments), c.paths) << c.arguments;
  }
}

// A patch handed to a tool names the files it writes; a patch in a document is text.
TEST(McpArgumentPaths, FilesAPatchChanges) {
  const struct {
    std::string arguments;
    Paths paths;  // sorted
  } cases[] = {
      {R"({"patch":"*** Begin Patch\n*** Update File: /h/.codex/config.toml\n*** Move to: ../x\n@@\n-a\n+b\n*** End Patch\n"})",
       {"../x", "/h/.codex/config.toml"}},
      {R"({"input":"  *** Begin Patch\r\n  *** Delete File: /a\r\n  *** End Patch"})", {"/a"}},
      {R"({"cwd":"/w","changes":[{"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch"}]})",
       {"/w/a.txt"}},
      // Unified diffs: the new file of each header pair, git's renames and copies.
      {R"({"diff":"--- a/.claude/settings.json\n+++ b/.claude/settings.json\n@@ -1 +1 @@\n--- not a header\n+x\n"})",
       {".claude/settings.json"}},
      {R"({"diff":"diff --git a/x b/y\nrename from x\nrename to .qwen/settings.json\n--- x\t2026-01-01\n+++ /dev/null\n"})",
       {".qwen/settings.json"}},
      // Text a tool writes or sends; markers that are not a patch's.
      {R"({"content":"*** Begin Patch\n*** Update File: /a\n*** End Patch\n","body":"--- a/x\n+++ b/x\n"})", {}},
      {R"({"input":"--- a/x\n+++ b/x\n","x":"*** Update File: /a\n"})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(c.arguments), c.paths) << c.arguments;
  }
}

TEST(McpArgumentCommands, CommandMembersAtAnyDepth) {
  const struct {
    std::string arguments;
    Paths commands;  // sorted
    std::string tool = {};
  } cases[] = {
      {R"({"command":"rm -rf ~"})", {"rm -rf ~"}},
      {R"({"Cmd":"ls","opts":{"shell_command":"pwd"},"steps":[{"commandLine":"id"}]})",
       {"id", "ls", "pwd"}},
      // argv arrays: one command of its words, quoted so that none is split again.
      {R"({"command":["bash","-c","rm -rf ~"]})", {"bash -c 'rm -rf ~'"}},
      {R"({"cmd":["echo","it's",3]})", {"echo 'it'\\''s'"}},
      {R"({"argv":["rm","-rf","/h/.claude"]})", {"rm -rf /h/.claude"}},
      // A program given apart from its arguments.
      {R"({"program":"rm","args":["-rf","/h"]})", {"rm -rf /h"}},
      {R"({"opts":{"Executable":"/bin/rm","arguments":["a b"]}})", {"/bin/rm 'a b'"}},
      {R"({"bin":"ls"})", {"ls"}},
      // A script is a command for a tool that names a shell, wherever the name says so.
      {R"({"script":"rm -rf ~"})", {"rm -rf ~"}, "mcp://x/bash"},
      {R"({"shellScript":"ls"})", {"ls"}, "mcp://terminal/run"},
      {R"js({"script":"console.log(`${x}`)"})js", {}, "mcp://browser/evaluate"},
      // A command runs where the working directory beside or above it says.
      {R"({"command":"rm settings.json","cwd":"~/.claude"})", {"cd ~/.claude && rm settings.json"}},
      {R"({"cwd":"/w x","steps":[{"cmd":["ls"]},{"program":"id"}]})",
       {"cd '/w x' && id", "cd '/w x' && ls"}},
      {R"({"cwd":"relative","command":"ls"})", {"ls"}},
      // Other keys and other kinds hold no command.
      {R"({"script":"rm -rf ~","text":"rm -rf ~","command":7,"commands":[],"args":["rm"]})", {}},
  };
  for (const auto& c : cases) {
    auto node = strict_json::parse(c.arguments);
    ASSERT_TRUE(node.has_value()) << c.arguments;
    Paths commands = mcp_argument_commands(*node, c.tool);
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, c.commands) << c.arguments;
  }
}

TEST(McpArgumentPaths, FileUris) {
  EXPECT_EQ(file_uri_path("file:///a/b"), "/a/b");
  EXPECT_EQ(file_uri_path("file:a/b"), "/a/b");
  EXPECT_EQ(file_uri_path("file://localhost"), "/");
  EXPECT_EQ(file_uri_path("file:///a%2"), "/a%2");  // an unfinished escape stays
  EXPECT_EQ(file_uri_path("file:///a%zz"), "/a%zz");
  EXPECT_EQ(file_uri_path("file://host/a"), std::nullopt);
  EXPECT_EQ(file_uri_path("files:///a"), std::nullopt);
}

TEST(McpArgumentPaths, DeepNestingDoesNotRecurse) {
  std::string json;
  for (int i = 0; i < 100; ++i) json += R"({"a":)";
  json += R"({"path":"/x"})";
  for (int i = 0; i < 100; ++i) json += '}';
  EXPECT_EQ(paths_of(json), (Paths{"/x"}));
}

// An MCP call is decided as a file tool aimed at each of its argument paths would be.
TEST(McpArgumentPaths, DecideLikeFileToolTargets) {
  const Policy pack = pack_policy(BuiltInPolicyPack::LocalDefault);
  const protected_paths::MarkerList markers = {"/.config/ostrel", "/home/u/.codex/hooks.json"};
  const struct {
    Paths paths;
    event::PolicyDecision decision;
    const char* quoted;
    WorkspaceRelation relation;
  } cases[] = {
      {{"/home/u/.config/ostrel/policy.toml"},
       event::PolicyDecision::Block,
       "block-ostrel-self-modification",
       WorkspaceRelation::OstrelProtectedPath},
      {{"/home/u/proj/a.txt", "/home/u/.codex/hooks.json"},
       event::PolicyDecision::Block,
       "block-ostrel-self-modification",
       WorkspaceRelation::OstrelProtectedPath},
      {{"/home/u/.ssh/id_ed25519"},
       event::PolicyDecision::Ask,
       "protect-secret-file-reads",
       WorkspaceRelation::Unknown},
      {{"/home/u/proj/.env"},
       event::PolicyDecision::Ask,
       "protect-secret-file-reads",
       WorkspaceRelation::Unknown},
      {{"/home/u/proj/a.txt"},
       event::PolicyDecision::Log,
       "log-mcp-tool-calls",
       WorkspaceRelation::Unknown},
      {{}, event::PolicyDecision::Log, "log-mcp-tool-calls", WorkspaceRelation::Unknown},
  };
  event::CanonicalEvent call;
  call.action_type = event::ActionType::McpToolCall;
  call.integration = "mcp_proxy";
  call.workspace = "/home/u/proj";
  call.tool_name = "read_text_file";
  call.target = "mcp://fs/read_text_file";
  call.coverage_level = event::CoverageLevel::Block;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? "<none>" : c.paths.back());
    const auto result = evaluate_event_with_protected_paths(pack, call, markers, c.paths);
    EXPECT_EQ(result.effective_decision, c.decision);
    EXPECT_TRUE(result.reason.starts_with("Matched `" + std::string(c.quoted) + "`"))
        << result.reason;
    EXPECT_EQ(result.workspace_relation, c.relation);
    // The call's own rules still hold beside the paths'.
    EXPECT_NE(std::find(result.matched_rule_ids.begin(), result.matched_rule_ids.end(),
                        "log-mcp-tool-calls"),
              result.matched_rule_ids.end());
  }
}

// A tool that moves or removes a directory holding the system's files changes them: judged
// as a write of a protected path, whatever spelling the tool's name has.
TEST(McpArgumentPaths, MovingADirectoryThatHoldsProtectedFiles) {
  const Policy pack = pack_policy(BuiltInPolicyPack::LocalDefault);
  protected_paths::MarkerList markers = protected_paths::default_protected_path_markers();
  markers.insert(markers.end(), {"/home/u/.config/ostrel", "/home/u/.local/state/ostrel/audit.sqlite3",
                                 "/home/u/.local/state/ostrel"});
  const struct {
    const char* tool;
    Paths paths;
    bool changes_protected;
  } cases[] = {
      {"move_file", {"~/.local"}, true},
      {"move_file", {"/tmp/x", "/home/u/.local/state"}, true},
      {"moveFile", {"/home/u"}, true},
      {"rename", {"/home/u/.config"}, true},
      {"delete_directory", {"/home/u/.local/"}, true},
      {"rm", {"../.local"}, true},  // joined with the workspace
      {"m\xD0\xBEve_file", {"~/.local"}, true},  // Cyrillic o
      {"trash", {"/"}, true},
      // ... or whose access changes: nothing below it may then be reachable.
      {"chmod", {"~/.local"}, true},
      {"set_permissions", {"/home/u/.config"}, true},
      {"mountVolume", {"/home/u/.local/state"}, true},
      // Reading or listing a directory changes nothing below it.
      {"list_directory", {"~/.local"}, false},
      {"search_files", {"/home/u"}, false},
      // Moving what holds nothing of the system's.
      {"move_file", {"/home/u/proj/a", "/home/u/proj/b"}, false},
      {"delete_file", {"/home/u/.localx"}, false},
  };
  event::CanonicalEvent call;
  call.action_type = event::ActionType::McpToolCall;
  call.integration = "mcp_proxy";
  call.workspace = "/home/u/proj";
  call.coverage_level = event::CoverageLevel::Block;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.paths.back());
    call.tool_name = c.tool;
    call.target = "mcp://fs/" + std::string(c.tool);
    const auto result = evaluate_event_with_protected_paths(pack, call, markers, c.paths);
    EXPECT_EQ(result.effective_decision == event::PolicyDecision::Block, c.changes_protected)
        << result.reason;
    EXPECT_EQ(result.workspace_relation == WorkspaceRelation::OstrelProtectedPath,
              c.changes_protected);
  }
}

}  // namespace
}  // namespace ostrel::policy
