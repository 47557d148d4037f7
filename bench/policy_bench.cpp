// Loading the policy a hook call runs with: done once per agent tool call.
#include <benchmark/benchmark.h>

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
