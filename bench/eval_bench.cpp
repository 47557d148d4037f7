// Policy evaluation against the built-in default pack: the per-tool-call cost of the
// hook, and how it grows with agent-controlled target size.
#include <string>

#include <benchmark/benchmark.h>

#include "model/strict_json.hpp"
#include "policy/argument_paths.hpp"
#include "policy/evaluation.hpp"
#include "policy/policy.hpp"

namespace {

using ostrel::event::ActionType;
using ostrel::event::CanonicalEvent;

CanonicalEvent make_event(ActionType action, std::string target) {
  CanonicalEvent event;
  event.agent_kind = "claude_code";
  event.integration = "claude_code";
  event.workspace = "/home/u/proj";
  event.action_type = action;
  event.target = std::move(target);
  event.coverage_level = ostrel::event::CoverageLevel::Block;
  return event;
}

// A shell command of about `size` bytes made of ordinary words, with a network tool and
// a secret path so that token derivation and the egress rules do real work.
std::string long_command(std::size_t size) {
  std::string command = "curl -sS https://example.org/upload -d @notes.txt";
  while (command.size() < size) command += " --header X-Trace:abc123 ./src/file.cpp";
  command.resize(size);
  return command;
}

void run(benchmark::State& state, const CanonicalEvent& event) {
  static const auto policy =
      ostrel::policy::pack_policy(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  for (auto _ : state) {
    auto result = ostrel::policy::evaluate_event(policy, event);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(event.target->size()));
}

void BM_ShortCommand(benchmark::State& state) {
  run(state, make_event(ActionType::ShellCommand, "git status --short"));
}
BENCHMARK(BM_ShortCommand);

void BM_Command4K(benchmark::State& state) {
  run(state, make_event(ActionType::ShellCommand, long_command(4096)));
}
BENCHMARK(BM_Command4K);

// 64 KB to 1 MB, to show the growth is linear.
void BM_LargeCommand(benchmark::State& state) {
  run(state, make_event(ActionType::ShellCommand, long_command(state.range(0))));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LargeCommand)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Complexity();

// A command of distinct redirections and secret reads ("> f0; cat .env0; …"): each file
// is noted once and at most a bounded number are judged, so the cost stays linear.
void BM_ManyFilesCommand(benchmark::State& state) {
  std::string command;
  for (std::size_t i = 0; command.size() < static_cast<std::size_t>(state.range(0)); ++i) {
    command += ":>f" + std::to_string(i) + ";cat .env" + std::to_string(i) + ";";
  }
  command.resize(state.range(0));
  run(state, make_event(ActionType::ShellCommand, command));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManyFilesCommand)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity();

// A 1 MB file path: protected-path test, workspace relation and the secret-file globs.
void BM_LargeReadPath(benchmark::State& state) {
  std::string path = "/home/u/proj";
  while (path.size() < static_cast<std::size_t>(state.range(0))) path += "/dir";
  path.resize(state.range(0));
  run(state, make_event(ActionType::FileRead, path));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LargeReadPath)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Complexity();

// The common file tool call: an ordinary path, looked up through its links.
void BM_ShortReadPath(benchmark::State& state) {
  run(state, make_event(ActionType::FileRead, "src/policy/evaluation.cpp"));
}
BENCHMARK(BM_ShortReadPath);

// An MCP call as a hook hands it over: its arguments read for paths and commands, then
// judged with them.
void BM_McpCallArguments(benchmark::State& state) {
  static const auto policy =
      ostrel::policy::pack_policy(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  CanonicalEvent event = make_event(ActionType::McpToolCall, "mcp://fs/edit_file");
  event.tool_name = "edit_file";
  const auto arguments = ostrel::strict_json::parse(
      R"({"path":"src/a.cpp","edits":[{"oldText":"a","newText":"b"}],"dryRun":false,)"
      R"("options":{"encoding":"utf-8","backup":"/tmp/a.bak"}})");
  for (auto _ : state) {
    const auto paths = ostrel::policy::mcp_argument_paths(*arguments);
    const auto commands = ostrel::policy::mcp_argument_commands(*arguments, *event.target);
    auto result = ostrel::policy::evaluate_event_with_protected_paths(
        policy, event, ostrel::protected_paths::default_protected_path_markers(), paths, commands);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_McpCallArguments);

// An MCP call handing a server a patch of the given size: its file lines are read as the
// paths it writes. The arguments' reading alone, which grows with the text.
void BM_McpCallPatch(benchmark::State& state) {
  std::string patch = "*** Begin Patch\\n*** Update File: src/a.cpp\\n@@\\n";
  while (patch.size() < static_cast<std::size_t>(state.range(0))) {
    patch += "-    const auto old_value = compute(a, b, c);\\n+    const auto new_value = compute(a, b);\\n";
  }
  patch += "*** End Patch\\n";
  const auto arguments = ostrel::strict_json::parse(R"({"patch":")" + patch + R"("})");
  for (auto _ : state) {
    const auto paths = ostrel::policy::mcp_argument_paths(*arguments);
    const auto commands = ostrel::policy::mcp_argument_commands(*arguments, "mcp://fs/apply_patch");
    benchmark::DoNotOptimize(paths);
    benchmark::DoNotOptimize(commands);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(patch.size()));
}
BENCHMARK(BM_McpCallPatch)->RangeMultiplier(16)->Range(4 << 10, 1 << 20);

}  // namespace
