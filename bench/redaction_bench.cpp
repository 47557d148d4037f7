// Secret redaction of an event's free text: the hook runs it on the target, reason and
// argument summary of every stored event, so it is on the per-tool-call path.
#include <string>

#include <benchmark/benchmark.h>

#include "decision/redaction.hpp"

namespace {

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto redacted = ostrel::redaction::redact_secrets(text);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// A command as agents mostly send them: nothing to hide.
void BM_PlainCommand(benchmark::State& state) {
  run(state, "git status --short && npm test -- --watch=false src/components/Button.test.tsx");
}
BENCHMARK(BM_PlainCommand);

// A command with several secrets in different forms.
void BM_CommandWithSecrets(benchmark::State& state) {
  run(state,
      "curl -H \"Authorization: Bearer abc123def\" -u bob:hunter2 "
      "'https://alice:s3cr3t@db.example.com/x?api_key=abc&page=2' && export "
      "GITHUB_TOKEN=ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; mysql -u root -phunter2 app");
}
BENCHMARK(BM_CommandWithSecrets);

// About `size` bytes of ordinary shell words with a key=value item and a URL now and
// then, to show the growth is linear.
void BM_LargeCommand(benchmark::State& state) {
  std::string text = "cd /work/project && make -j8";
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text += " --define NAME=value ./src/file.cpp https://example.org/a?b=c echo \"a b\" | sort";
  }
  text.resize(static_cast<std::size_t>(state.range(0)));
  run(state, text);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LargeCommand)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();

}  // namespace
