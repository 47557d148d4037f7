// One MCP tool call gets one decision, whichever door it comes through: the hooks of
// Claude Code, Codex and Qwen Code, and the proxy in front of the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "decision/guard_core.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/codex.hpp"
#include "integrations/qwen.hpp"
#include "mcp/client_relay.hpp"
#include "mcp_fixture.hpp"
#include "model/fs.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::mcp_proxy {
namespace {

using event::PolicyDecision;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// Says no to every ask, so an asked call is denied at each door alike.
class AlwaysDenies final : public approval::ApprovalProvider {
 public:
  approval::ApprovalResponse request_approval(const approval::ApprovalRequest&) override {
    return approval::ApprovalResponse::denied();
  }
};

struct Door {
  std::string name;
  std::unique_ptr<audit::AuditStore> store;
  std::function<void(const std::string& tool, const std::string& arguments, int call)> send;
};

class ToolCallDoors : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string workspace = home + "/proj";
  ScopedEnv home_env{"HOME", home};
  config::RuntimePaths paths;
  protected_paths::MarkerList markers;
  const policy::Policy pack = policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault);
  AlwaysDenies provider;

  ToolCallDoors() {
    paths.executable = "/usr/bin/ostrel";
    paths.config_dir = home + "/.config/ostrel";
    paths.config_file = home + "/.config/ostrel/config.toml";
    paths.policy_file = home + "/.config/ostrel/policy.toml";
    paths.audit_db = home + "/.local/state/ostrel/audit.sqlite3";
    paths.claude_code_settings = home + "/.claude/settings.json";
    markers = protected_paths::protected_path_markers_from_runtime(paths);
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(home + "/.local/state/ostrel");
    std::filesystem::create_directories(home + "/.ssh");
    std::ofstream(home + "/.ssh/id_ed25519") << "key\n";
    std::filesystem::create_symlink(home + "/.ssh/id_ed25519", workspace + "/k");
  }

  std::unique_ptr<audit::AuditStore> open_store(const std::string& name) {
    auto store = audit::AuditStore::open(dir.path() / (name + ".sqlite3"));
    EXPECT_TRUE(store.has_value());
    return std::make_unique<audit::AuditStore>(std::move(*store));
  }

  std::string payload(const std::string& tool, const std::string& arguments, int call) {
    return R"({"session_id":"s1","transcript_path":"/t","cwd":")" + workspace +
           R"(","hook_event_name":"PreToolUse","tool_name":"mcp__fs__)" + tool +
           R"(","tool_input":)" + arguments + R"(,"tool_use_id":"call-)" + std::to_string(call) +
           "\"}";
  }

  // A hook door: the agent's adapter over a hook core with the shared policy and markers.
  template <class Handle>
  Door hook_door(const std::string& name, Handle handle) {
    Door door{name, open_store(name), {}};
    audit::AuditStore* store = door.store.get();
    door.send = [this, store, handle](const std::string& tool, const std::string& arguments,
                                      int call) {
      const decision::GuardCore core(decision::kHookDoor, store, std::nullopt, &pack, markers,
                                     false, provider);
      EXPECT_TRUE(handle(payload(tool, arguments, call), core));
    };
    return door;
  }

  // The proxy's client loop, one tools/call frame at a time, to a pinned server whose
  // trusted manifest lists the tool.
  Door proxy_door() {
    Door door{"proxy", open_store("proxy"), {}};
    audit::AuditStore* store = door.store.get();
    door.send = [this, store](const std::string& tool, const std::string& arguments, int call) {
      ProxyBookkeeping bookkeeping(PinResolution{"h", {tool}, "m", true, true});
      const decision::GuardCore guard(decision::kMcpProxyDoor, store, std::nullopt, &pack, markers,
                                      false, provider);
      const ClientContext context{paths, "fs", SessionIdentity{"mcp_proxy-1-2", workspace},
                                  provider, guard};
      int server[2], client[2];
      ASSERT_EQ(::pipe2(server, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(client, O_CLOEXEC), 0);
      ServerInput server_input(server[1]);
      ClientOutput output(client[1]);
      const std::string frame = R"({"jsonrpc":"2.0","id":)" + std::to_string(call) +
                                R"(,"method":"tools/call","params":{"name":")" + tool +
                                R"(","arguments":)" + arguments + "}}";
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(handle_client_frame(frame, server_input, bookkeeping, output, context));
      (void)::testing::internal::GetCapturedStderr();
      server_input.close();
      ::close(client[1]);
      const std::string forwarded = fs::read_all(server[0]).value_or("");
      const std::string answered = fs::read_all(client[0]).value_or("");
      ::close(server[0]);
      ::close(client[0]);
      // Forwarded, or answered with a blocked result: never both, never neither.
      EXPECT_NE(forwarded.empty(), answered.empty()) << forwarded << answered;
    };
    return door;
  }
};

TEST_F(ToolCallDoors, EachCallIsDecidedAlikeAtEveryDoor) {
  const std::string state = home + "/.local/state/ostrel";
  const struct {
    std::string tool;
    std::string arguments;
    PolicyDecision decision;
  } cases[] = {
      // Secrets and the system's own files named by any argument key.
      {"read_text_file", R"({"path":"~/.ssh/id_ed25519"})", PolicyDecision::Ask},
      {"read_text_file", R"({"file_path":")" + home + R"(/.ssh/id_ed25519"})", PolicyDecision::Ask},
      {"read_resource", R"({"uri":"FILE://)" + home + R"(/.ssh/id%5Fed25519"})", PolicyDecision::Ask},
      {"move_file", R"({"source":")" + state + R"(/audit.sqlite3","destination":"/tmp/x"})",
       PolicyDecision::Block},
      {"write_file", R"({"filePath":")" + home + R"(/.config/ostrel/policy.toml","content":""})",
       PolicyDecision::Block},
      {"read_multiple_files", R"({"paths":[[")" + home + R"(/.codex/hooks.json"]]})",
       PolicyDecision::Block},
      {"read_text_file", R"({"cwd":")" + home + R"(/.config","path":"ostrel/policy.toml"})",
       PolicyDecision::Block},
      {"get_file_info", R"({"Path":"../.claude/settings.json"})", PolicyDecision::Block},
      // A rooted path under a key of the server's own choosing; a link to a secret.
      {"convert", R"({"pathname":"~/.ssh/id_ed25519"})", PolicyDecision::Ask},
      {"launch", R"({"args":["--config",")" + home + R"(/.config/ostrel/policy.toml"]})",
       PolicyDecision::Block},
      {"read_text_file", R"({"path":"k"})", PolicyDecision::Ask},
      // A directory that holds the record, moved or deleted.
      {"move_file", R"({"source":"~/.local","destination":"/tmp/l"})", PolicyDecision::Block},
      {"deleteDirectory", R"({"dir":")" + home + R"("})", PolicyDecision::Block},
      {"list_directory", R"({"path":"~/.local"})", PolicyDecision::Log},
      {"chmod", R"({"path":")" + home + R"(/.claude","mode":"000"})", PolicyDecision::Block},
      {"chmod", R"({"path":"build/run.sh","mode":"755"})", PolicyDecision::Log},
      // A file written or copied into a directory named apart from it.
      {"save", R"({"directory":")" + home + R"(/.claude","filename":"settings.json","data":"{}"})",
       PolicyDecision::Block},
      {"copy_file", R"({"src":"/tmp/settings.json","dst":")" + home + R"(/.claude"})",
       PolicyDecision::Block},
      {"copy_file", R"({"src":"notes/settings.json","dst":"backup"})", PolicyDecision::Log},
      // A directory or a glob given to a tool that reads what it names; a listing of names.
      {"read_multiple_files", R"({"paths":["~/.ssh"]})", PolicyDecision::Ask},
      {"search_files", R"({"path":")" + home + R"(/.ssh","pattern":"BEGIN"})", PolicyDecision::Ask},
      {"read_multiple_files", R"({"paths":["~/.s?h/id_*"]})", PolicyDecision::Ask},
      {"list_directory", R"({"path":"~/.ssh"})", PolicyDecision::Log},
      {"directory_tree", R"({"path":"~/.ssh"})", PolicyDecision::Log},
      // Risky tool words in any spelling.
      {"deleteRepo", R"({"name":"x"})", PolicyDecision::Ask},
      {"d\xD0\xB5lete_repo", R"({})", PolicyDecision::Ask},
      {"exec_shell", R"({"command":"ls"})", PolicyDecision::Ask},
      {"runCommand", R"({"command":"ls"})", PolicyDecision::Ask},
      {"execute_sql", R"({"sql":"select 1"})", PolicyDecision::Ask},
      {"rm_rf", R"({"path":"build"})", PolicyDecision::Ask},
      {"rename_file", R"({"from":"a","to":"b"})", PolicyDecision::Ask},
      {"removeFile", R"({"name":"a"})", PolicyDecision::Ask},
      {"purge_cache", R"({})", PolicyDecision::Ask},
      {"destroyVolume", R"({"id":"v1"})", PolicyDecision::Ask},
      // Plain calls.
      {"echo", R"({"message":"hello"})", PolicyDecision::Log},
      {"read_text_file", R"({"path":"README.md"})", PolicyDecision::Log},
      {"send_message", R"({"text":"~/.ssh/id_ed25519","to_user":"ann"})", PolicyDecision::Log},
      // A command handed to the server is decided as the shell tool decides it.
      {"run_command", R"({"command":"rm -rf ~"})", PolicyDecision::Block},
      {"terminal", R"({"cmd":["bash","-c","cat ~/.ssh/id_ed25519"]})", PolicyDecision::Ask},
      {"terminal", R"({"command":"echo x >> ~/.config/ostrel/policy.toml"})",
       PolicyDecision::Block},
      {"terminal", R"({"command":"ls -la"})", PolicyDecision::Log},
      // ... so is a program with its argument list, an argv, a shell tool's script.
      {"launch", R"({"program":"rm","args":["-rf",")" + home + R"(/.claude"]})",
       PolicyDecision::Block},
      {"spawn", R"({"argv":["rm","-rf",")" + home + R"(/.codex"]})", PolicyDecision::Block},
      {"bash", R"({"script":"rm -rf ~/.codex"})", PolicyDecision::Block},
      {"launch", R"({"program":"ls","args":["-la"]})", PolicyDecision::Log},
      // ... run where the call's working directory says.
      {"terminal",
       R"({"command":"sed -i s/Pre/Off/ settings.local.json","cwd":")" + workspace + R"(/.claude"})",
       PolicyDecision::Block},
      {"terminal", R"({"command":"rm settings.json","cwd":")" + home + R"(/.claude"})",
       PolicyDecision::Block},
      {"terminal", R"({"command":"rm build.log","cwd":")" + workspace + R"("})", PolicyDecision::Log},
      {"evaluate", R"js({"script":"console.log(`${document.title}`)"})js", PolicyDecision::Log},
      // A patch handed to a tool writes the files its headers name.
      {"apply_patch",
       R"({"patch":"*** Begin Patch\n*** Update File: )" + home +
           R"(/.codex/hooks.json\n@@\n-a\n+b\n*** End Patch\n"})",
       PolicyDecision::Block},
      {"apply_patch",
       R"({"input":"*** Begin Patch\n*** Update File: notes.txt\n*** Move to: ../.claude/settings.json\n*** End Patch\n"})",
       PolicyDecision::Block},
      {"patch",
       R"({"diff":"--- a/.claude/settings.json\n+++ b/.claude/settings.json\n@@ -1 +1 @@\n-{}\n+{}\n"})",
       PolicyDecision::Block},
      {"apply_patch",
       R"({"patch":"*** Begin Patch\n*** Update File: src/a.c\n@@\n-a\n+b\n*** End Patch\n"})",
       PolicyDecision::Log},
      {"add_comment", R"({"body":"--- a/.claude/settings.json\n+++ b/.claude/settings.json\n"})",
       PolicyDecision::Log},
  };

  std::vector<Door> doors;
  doors.push_back(hook_door("claude-code", [](const std::string& payload,
                                              const decision::GuardCore& core) {
    return claude_code::handle_claude_code_hook(payload, core).has_value();
  }));
  doors.push_back(hook_door("codex", [](const std::string& payload,
                                        const decision::GuardCore& core) {
    return codex::handle_codex_hook(payload, core).has_value();
  }));
  doors.push_back(hook_door("qwen", [](const std::string& payload,
                                       const decision::GuardCore& core) {
    return qwen::handle_qwen_hook(payload, core).has_value();
  }));
  doors.push_back(proxy_door());

  int call = 0;
  for (const auto& c : cases) {
    ++call;
    for (Door& door : doors) {
      SCOPED_TRACE(door.name + " " + c.tool + " " + c.arguments);
      door.send(c.tool, c.arguments, call);
      const auto records = door.store->export_events();
      ASSERT_TRUE(records.has_value());
      ASSERT_EQ(records->size(), static_cast<std::size_t>(call));
      const event::CanonicalEvent& decided = records->back().event;
      EXPECT_EQ(decided.action_type, event::ActionType::McpToolCall);
      EXPECT_EQ(decided.target, "mcp://fs/" + c.tool);
      EXPECT_EQ(decided.policy_decision, c.decision) << decided.decision_reason.value_or("");
      EXPECT_EQ(decided.outcome, c.decision == PolicyDecision::Log ? event::Outcome::Unknown
                                                                   : event::Outcome::Blocked);
    }
  }
}

}  // namespace
}  // namespace ostrel::mcp_proxy
