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
      {R"({"paths":["/a","b",3,{"path":"/c"}]})", {"/a", "/c", "b"}},
      {R"({"source":"/s","destination":"/d"})", {"/d", "/s"}},
      {R"({"edits":[{"file":"x.txt"}],"options":{"deep":{"path":"/deep"}}})", {"/deep", "x.txt"}},
      {R"({"uri":"file:///home/u/.ssh/id_rsa"})", {"/home/u/.ssh/id_rsa"}},
      {R"({"uri":"file://localhost/etc/x"})", {"/etc/x"}},
      {R"({"uri":"file://other-host/etc/x"})", {}},
      {R"({"uri":"https://example.org/a"})", {}},
      {R"({"Path":"/a","filepath":"/b","path":7})", {}},
      {R"(["/a",{"path":"/b"}])", {"/b"}},
      {R"("/a")", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(c.arguments), c.paths) << c.arguments;
  }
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

}  // namespace
}  // namespace ostrel::policy
