// Loading the policy a hook call runs with: done once per agent tool call.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "model/fs.hpp"

#include "policy/configured_policy.hpp"
#include "policy/policy.hpp"

namespace {

// No policy file: the built-in default pack is parsed and validated.
void BM_LoadConfiguredPolicyDefaultPack(benchmark::State& state) {
  ostrel::config::RuntimePaths paths;
  paths.policy_file = "/nonexistent/ostrel-bench/policy.toml";
  for (auto _ : state) {
    auto configured = ostrel::config::load_configured_policy(paths);
    benchmark::DoNotOptimize(configured);
  }
}
BENCHMARK(BM_LoadConfiguredPolicyDefaultPack)->Unit(benchmark::kMicrosecond);

// After `ostrel init`: the user's policy.toml holds the default text and is read from disk.
void BM_LoadConfiguredPolicyUserFile(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  ostrel::config::RuntimePaths paths;
  paths.policy_file = std::filesystem::path(dir) / "policy.toml";
  const auto text = ostrel::policy::pack_file_text(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  if (!ostrel::fs::write_in_place(paths.policy_file, text, 0600)) std::abort();
  for (auto _ : state) {
    auto configured = ostrel::config::load_configured_policy(paths);
    if (!configured || configured->used_bundled_default) std::abort();
    benchmark::DoNotOptimize(configured);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_LoadConfiguredPolicyUserFile)->Unit(benchmark::kMicrosecond);

// The reader alone on the default text, for comparison with a user file of that size.
void BM_LoadPolicyTomlDefaultText(benchmark::State& state) {
  const std::string_view text =
      ostrel::policy::pack_text(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  for (auto _ : state) {
    auto policy = ostrel::policy::load_policy_toml(text);
    benchmark::DoNotOptimize(policy);
  }
}
BENCHMARK(BM_LoadPolicyTomlDefaultText)->Unit(benchmark::kMicrosecond);

}  // namespace
