// The review statistics alone: the 14-day trend and the top rules and targets, each on
// its own read-only connection, over the audit database named by OSTREL_BENCH_AUDIT_DB
// (bench/review-latency seeds 10 000 and 1 000 000 rows with ostrel_audit_seed). Without
// it, a scratch database of 10 000 rows stamped over the last days is seeded here.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "decision/audit.hpp"
#include "review/audit_statistics.hpp"

namespace {

using namespace ostrel;

// Callers use the checked value straight after a failed check would have landed here, so this must
// never return. It aborts, which runs no static destructors.
void die(const std::string& message) {
  std::fprintf(stderr, "review_stats_bench: %s\n", message.c_str());
  std::abort();
}

// Owns the scratch directory and the database in it. The store is local to the constructor, so no
// benchmark starts reading while it still exists.
struct ScratchDatabase {
  std::filesystem::path dir;
  std::filesystem::path database;
  ScratchDatabase() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-review-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the path is taken from the pattern only after the
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a scratch directory");
    dir = pattern;
    database = dir / "audit.sqlite3";
    auto store = audit::AuditStore::open(database);
    if (!store) die(store.error().message);
    // One transaction makes the 10 000 inserts share a single commit. The first failed insert ends
    // the loop and its error comes out as the result.
    auto written = store->in_one_transaction([&]() -> tl::expected<void, audit::AuditError> {
      // One row a minute from ten days ago: the last is 9 999 * 60 = 599 940 seconds later, about
      // three days before now, so every row falls inside the 14-day trend and none in the future.
      const std::time_t first = std::time(nullptr) - 10 * 86400;
      for (int n = 0; n < 10'000; ++n) {
        audit::AuditRecord r;
        r.event.event_id = "e" + std::to_string(n);
        r.event.timestamp = std::to_string(first + n * 60);
        r.event.agent_kind = r.event.integration = "claude_code";
        // 97 different targets, each repeated 103 or 104 times, give the top targets something to
        // group.
        r.event.target = "git status " + std::to_string(n % 97);
        r.event.policy_decision =
            n % 10 == 0 ? event::PolicyDecision::Ask : event::PolicyDecision::Log;
        // Only the 1 000 ask rows name a rule. Multiples of 10 still reach all seven remainders,
        // so row 10 gets ask-rule-3 and each rule has 142 or 143 rows.
        if (n % 10 == 0) r.event.policy_rule_ids = {"ask-rule-" + std::to_string(n % 7)};
        if (auto inserted = store->insert_event(r); !inserted) return inserted;
      }
      return {};
    });
    if (!written) die(written.error().message);
  }
  ~ScratchDatabase() { std::filesystem::remove_all(dir); }
};

const config::RuntimePaths& bench_paths() {
  static const config::RuntimePaths paths = [] {
    config::RuntimePaths p;
    if (const char* given = std::getenv("OSTREL_BENCH_AUDIT_DB")) {
      p.audit_db = given;
    } else {
      // Static, so the directory outlives this initialiser and is removed at normal exit. It is
      // never built when a database is named.
      static const ScratchDatabase scratch;
      p.audit_db = scratch.database;
    }
    return p;
  }();
  return paths;
}

void BM_AuditTrend(benchmark::State& state) {
  for (auto _ : state) {
    auto trend = appapi::load_audit_trend(bench_paths());
    if (!trend) die(trend.error().message);
    benchmark::DoNotOptimize(trend);
  }
}
BENCHMARK(BM_AuditTrend)->Unit(benchmark::kMillisecond);

void BM_AuditInsights(benchmark::State& state) {
  for (auto _ : state) {
    auto insights = appapi::load_audit_insights(bench_paths());
    if (!insights) die(insights.error().message);
    benchmark::DoNotOptimize(insights);
  }
}
BENCHMARK(BM_AuditInsights)->Unit(benchmark::kMillisecond);

// Both loads run back to back in one iteration, so compare this time with the sum of the two
// benchmarks above.
void BM_TrendAndInsights(benchmark::State& state) {
  for (auto _ : state) {
    auto trend = appapi::load_audit_trend(bench_paths());
    auto insights = appapi::load_audit_insights(bench_paths());
    if (!trend || !insights) die("statistics failed");
    benchmark::DoNotOptimize(trend);
    benchmark::DoNotOptimize(insights);
  }
}
BENCHMARK(BM_TrendAndInsights)->Unit(benchmark::kMillisecond);

}  // namespace
