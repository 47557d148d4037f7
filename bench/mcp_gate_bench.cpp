// The MCP proxy's own costs per frame: the tool-call gate for an allowed call (parse,
// tool event, policy evaluation; the audit insert measured on its own), the manifest
// hash of a 100-tool listing, and the argument summary of a 256 KiB argument object.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "decision/approval.hpp"
#include "decision/guard_core.hpp"
#include "mcp/client_relay.hpp"
#include "mcp/frame_json.hpp"
#include "mcp/pin_store.hpp"
#include "policy/policy.hpp"

namespace {

namespace mcp = ostrel::mcp_proxy;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/user/project/src/main.cpp","head":200}}})";

struct GateSetup {
  std::filesystem::path root;
  ostrel::config::RuntimePaths paths;
  ostrel::policy::Policy policy =
      ostrel::policy::pack_policy(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  ostrel::approval::NonInteractiveApproval provider;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  GateSetup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    paths.config_dir = root / "config";
    paths.audit_db = root / "state/audit.sqlite3";
  }
  ~GateSetup() {
    ::close(null_fd);
    std::filesystem::remove_all(root);
  }
  std::optional<ostrel::decision::GuardCore> guard;

  // The context lasts until the next call.
  mcp::ClientContext context(ostrel::audit::AuditStore* store) {
    guard.emplace(ostrel::decision::kMcpProxyDoor, store, std::nullopt, &policy,
                  ostrel::protected_paths::default_protected_path_markers(), false, provider);
    return mcp::ClientContext{
        paths, "fs", mcp::SessionIdentity{"mcp_proxy-1-1", "/home/user/project"}, provider, *guard};
  }
};

mcp::PinResolution trusted_pin() { return {std::string(64, 'a'), {"read_file"}, "m", true, true}; }

// Parse, tool event, evaluation and the write to the server; nothing recorded.
void BM_GateAllowedCall(benchmark::State& state) {
  GateSetup setup;
  mcp::ProxyBookkeeping bookkeeping(trusted_pin());
  mcp::ClientOutput output(setup.null_fd);
  mcp::ServerInput server_input(::dup(setup.null_fd));
  const mcp::ClientContext context = setup.context(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mcp::handle_client_frame(kCall, server_input, bookkeeping, output, context));
  }
}
BENCHMARK(BM_GateAllowedCall)->Unit(benchmark::kMicrosecond);

// The same call decided by the decision service and recorded in a real audit store.
void BM_GateAllowedCallRecorded(benchmark::State& state) {
  GateSetup setup;
  auto store = mcp::open_audit_store(setup.paths);
  if (!store) std::abort();
  mcp::ProxyBookkeeping bookkeeping(trusted_pin());
  mcp::ClientOutput output(setup.null_fd);
  mcp::ServerInput server_input(::dup(setup.null_fd));
  const mcp::ClientContext context = setup.context(&*store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mcp::handle_client_frame(kCall, server_input, bookkeeping, output, context));
  }
}
BENCHMARK(BM_GateAllowedCallRecorded)->Unit(benchmark::kMicrosecond);

std::string listing(int tools) {
  std::string text = "[";
  for (int i = 0; i < tools; ++i) {
    if (i > 0) text += ',';
    text +=
        R"({"name":"tool_)" + std::to_string(tools - i) +
        R"(","description":"Reads a file from the workspace and returns its content with line numbers.",)"
        R"("inputSchema":{"type":"object","properties":{"path":{"type":"string","description":"File path"},)"
        R"("head":{"type":"number"},"tail":{"type":"number"}},"required":["path"],"additionalProperties":false}})";
  }
  return text + "]";
}

void BM_ToolManifestHash100(benchmark::State& state) {
  const auto tools = mcp::parse_frame(listing(100));
  if (!tools) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::tool_manifest_hash(*tools));
}
BENCHMARK(BM_ToolManifestHash100)->Unit(benchmark::kMicrosecond);

void BM_ParseAndHashListing100(benchmark::State& state) {
  const std::string text = listing(100);
  for (auto _ : state) {
    const auto tools = mcp::parse_frame(text);
    benchmark::DoNotOptimize(mcp::tool_manifest_hash(*tools));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndHashListing100)->Unit(benchmark::kMicrosecond);

void BM_SummarizeArguments256K(benchmark::State& state) {
  std::string arguments = "{";
  for (int i = 0; arguments.size() < 256 * 1024 - 64; ++i) {
    if (i > 0) arguments += ',';
    arguments += R"("key_)" + std::to_string(i) + R"(":{"values":[1,2.5,"text",null,true]})";
  }
  arguments += "}";
  const auto request = mcp::parse_frame(R"({"params":{"name":"t","arguments":)" + arguments + "}}");
  if (!request) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::summarize_arguments(*request));
}
BENCHMARK(BM_SummarizeArguments256K)->Unit(benchmark::kMicrosecond);

}  // namespace
