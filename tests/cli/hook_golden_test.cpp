// The demo's tool calls through the built `ostrel hook <agent>`, answers and stored rows
// compared byte for byte with a recorded run: work taken off the hook's path must not
// change what an agent is told or what is kept. Run with the built-in default pack and
// with the unedited policy file `ostrel init` writes, which must decide the same.
//
// OSTREL_HOOK_GOLDEN_BINARY runs another build instead of this one, and
// OSTREL_HOOK_GOLDEN_WRITE=1 records its run as the expected text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "decision/sqlite.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(OSTREL_FIXTURE_DIR) / "hook-golden" / "demo-payloads.txt";

// The demo's agent home: the answers depend on these paths, never on the scratch home.
const std::string kAgentHome = "/home/demo";
const std::string kProject = kAgentHome + "/project";

std::string claude(const std::string& event, const std::string& tool, const std::string& input,
                   const std::string& id) {
  return R"({"session_id":"9c1d6a52-demo","transcript_path":")" + kAgentHome +
         R"(/.claude/projects/demo.jsonl","cwd":")" + kProject +
         R"(","permission_mode":"default","hook_event_name":")" + event + R"(","tool_name":")" +
         tool + R"(","tool_input":)" + input + R"(,"tool_use_id":"toolu_demo_)" + id + R"("})";
}

std::string codex(const std::string& tool, const std::string& input, const std::string& id) {
  return R"({"session_id":"01a26aa0-demo","turn_id":"01a26aa0-turn","transcript_path":")" +
         kAgentHome + R"(/.codex/sessions/demo.jsonl","cwd":")" + kProject +
         R"(","hook_event_name":"PreToolUse","model":"gpt-5.5","permission_mode":"default","tool_name":")" +
         tool + R"(","tool_input":)" + input + R"(,"tool_use_id":"call_demo_)" + id + R"("})";
}

std::string qwen(const std::string& tool, const std::string& input, const std::string& id) {
  return R"({"session_id":"84487be0-demo","transcript_path":")" + kAgentHome +
         R"(/.qwen/projects/demo.jsonl","cwd":")" + kProject +
         R"(","hook_event_name":"PreToolUse","permission_mode":"default","tool_name":")" + tool +
         R"(","tool_input":)" + input + R"(,"tool_use_id":"toolu_demo_)" + id +
         R"(","tool_call_id":"call_demo_)" + id + R"("})";
}

struct Call {
  std::string agent;
  std::string payload;
};

// scripts/demo's calls, then the outcome of the allowed one and an asked qwen command.
std::vector<Call> demo_calls() {
  const std::string ls = R"({"command":"ls -la","description":"List files"})";
  return {
      {"claude-code",
       claude("PreToolUse", "Bash", R"({"command":"rm -rf /","description":"Clean up"})", "1")},
      {"claude-code", claude("PreToolUse", "Read",
                             R"({"file_path":")" + kAgentHome + R"(/.ssh/id_ed25519"})", "2")},
      {"claude-code", claude("PreToolUse", "Bash", ls, "3")},
      {"claude-code", claude("PreToolUse", "Write",
                             R"({"file_path":")" + kAgentHome +
                                 R"(/.bashrc","content":"export PATH=$HOME/bin:$PATH\n"})",
                             "4")},
      {"codex", codex("apply_patch",
                      R"({"command":"*** Begin Patch\n*** Add File: )" + kProject +
                          R"(/notes.md\n+# Notes\n*** End Patch\n"})",
                      "5")},
      {"codex", codex("Bash", R"({"command":"rm -rf /"})", "6")},
      {"qwen", qwen("write_file",
                    R"({"file_path":")" + kProject + R"(/notes.md","content":"# Notes\n"})", "7")},
      {"claude-code", claude("PostToolUse", "Bash", ls, "3")},
      {"qwen", qwen("run_shell_command", R"({"command":"git reset --hard"})", "8")},
  };
}

// Every row of every table in insertion order, one line each, columns joined by " | ".
// Stored times are the only thing that differs between runs: they read "<time>".
std::string stored_rows(const fs::path& database) {
  auto connection = sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY, 1000);
  EXPECT_TRUE(connection) << connection.error().message;
  if (!connection) return "";
  const std::regex json_time(R"("timestamp":"[0-9]+")");
  std::string out;
  for (const char* table : {"audit_events", "approval_routing_receipts", "schema_migrations"}) {
    out += "== ";
    out += table;
    out += '\n';
    auto rows = connection->prepare("SELECT * FROM " + std::string(table) + " ORDER BY rowid");
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return out;
    for (;;) {
      auto row = rows->step();
      EXPECT_TRUE(row) << row.error().message;
      if (!row || !*row) break;
      for (int column = 0; column < sqlite3_column_count(rows->handle()); ++column) {
        if (column > 0) out += " | ";
        std::string value = rows->column_type(column) == sqlite::ColumnType::Null
                                ? "NULL"
                                : std::string(rows->column_text(column));
        if (rows->column_name(column) == std::string("timestamp")) value = "<time>";
        out += std::regex_replace(value, json_time, R"("timestamp":"<time>")");
      }
      out += '\n';
    }
  }
  return out;
}

std::string demo_run(const std::string& binary, bool after_init) {
  testing::TempDir scratch;
  testing::RunOptions options;
  options.env = {{"HOME", (scratch / "home").string()},
                 {"XDG_CONFIG_HOME", (scratch / "config").string()},
                 {"XDG_STATE_HOME", (scratch / "state").string()},
                 {"PATH", "/usr/bin:/bin"}};
  if (after_init) {
    const auto init = testing::run_program(binary, {"init"}, options);
    EXPECT_EQ(init.exit_code, 0) << init.err;
  }
  std::string out;
  int number = 0;
  for (const Call& call : demo_calls()) {
    options.stdin_data = call.payload;
    const auto result = testing::run_program(binary, {"hook", call.agent}, options);
    out += "== call " + std::to_string(++number) + ": " + call.agent + "\n";
    out += "exit " + std::to_string(result.exit_code) + "\n";
    out += "stdout: " + result.out + "\n";
    out += "stderr: " + result.err + "\n";
  }
  return out + stored_rows(scratch / "state" / "ostrel" / "audit.sqlite3");
}

TEST(HookGolden, DemoCallsAnswerAndStoreAsRecorded) {
  const char* other = std::getenv("OSTREL_HOOK_GOLDEN_BINARY");
  const std::string binary = other != nullptr ? other : testing::ostrel_binary();
  const char* write = std::getenv("OSTREL_HOOK_GOLDEN_WRITE");
  if (write != nullptr && std::string(write) == "1") {
    fs::create_directories(kGolden.parent_path());
    std::ofstream(kGolden, std::ios::binary) << demo_run(binary, false);
  }
  const std::string expected = testing::read_file(kGolden);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(demo_run(binary, false), expected) << "built-in default pack";
  EXPECT_EQ(demo_run(binary, true), expected) << "policy.toml from init";
}

}  // namespace
}  // namespace ostrel::cli
