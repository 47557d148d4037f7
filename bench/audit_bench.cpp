// The audit store on the hook path (open, the check of the store marker, one insert,
// one outcome update) and the review path (filtered listing over 100 000 rows). Time is wall clock, CPU is this
// process: an insert waits mostly on its commit's fsync, which costs wall time only.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "decision/audit.hpp"
#include "decision/store_marker.hpp"

namespace {

using namespace ostrel;
using audit::AuditRecord;
using audit::AuditStore;

constexpr int kLargeRows = 100'000;

void die(const std::string& message) {
  std::fprintf(stderr, "audit_bench: %s\n", message.c_str());
  std::abort();
}

// A scratch directory for the whole run, removed at exit.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-audit-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a scratch directory");
    path = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

AuditRecord typical_record(const std::string& id, int n) {
  AuditRecord r;
  auto& e = r.event;
  e.event_id = id;
  e.timestamp = std::to_string(1767225600 + n);
  e.agent_kind = "claude_code";
  e.integration = n % 3 == 0 ? "codex" : "claude_code";
  e.session_id = "session-" + std::to_string(n % 500);
  e.workspace = "/home/dev/project";
  e.action_type = event::ActionType::ShellCommand;
  e.tool_name = "Bash";
  e.target =
      "curl -H 'Authorization: Bearer abc123' https://api.example.com/v1?page=" + std::to_string(n);
  e.policy_decision = n % 10 == 0 ? event::PolicyDecision::Ask : event::PolicyDecision::Allow;
  e.policy_rule_ids = {"ask-network"};
  e.policy_match_details = {{"ask-network", {"when.tool_names", "when.command_contains"}}};
  e.decision_reason = "Network access from the shell.";
  e.outcome = event::Outcome::Unknown;
  e.coverage_level = event::CoverageLevel::Block;
  e.health_state = n % 50 == 0 ? event::HealthState::Degraded : event::HealthState::Healthy;
  r.policy_id = "local-default";
  r.policy_version = "1";
  return r;
}

AuditStore open_or_die(const std::filesystem::path& path) {
  auto store = AuditStore::open(path);
  if (!store) die(store.error().message);
  return std::move(*store);
}

// A database of kLargeRows rows, written once in one transaction.
const std::filesystem::path& large_database() {
  static const std::filesystem::path path = [] {
    const auto db = scratch_dir() / "large.sqlite3";
    auto store = open_or_die(db);
    auto written = store.in_one_transaction([&]() -> tl::expected<void, audit::AuditError> {
      for (int n = 0; n < kLargeRows; ++n) {
        if (auto done = store.insert_event(typical_record("e" + std::to_string(n), n)); !done) {
          return done;
        }
      }
      return {};
    });
    if (!written) die(written.error().message);
    return db;
  }();
  return path;
}

void BM_OpenExisting(benchmark::State& state) {
  const auto db = scratch_dir() / "open.sqlite3";
  { open_or_die(db); }
  for (auto _ : state) {
    auto store = AuditStore::open(db);
    if (!store) die(store.error().message);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenExisting);

// What a hook's open costs with the marker check after it: an untouched store, so the
// marker is read and matches.
void BM_OpenExistingAndCheckMarker(benchmark::State& state) {
  config::RuntimePaths paths;
  paths.audit_db = scratch_dir() / "checked.sqlite3";
  paths.config_dir = scratch_dir() / "config";
  {
    auto store = open_or_die(paths.audit_db);
    audit::check_store_identity(store, paths);
  }
  for (auto _ : state) {
    auto store = AuditStore::open(paths.audit_db);
    if (!store) die(store.error().message);
    audit::check_store_identity(*store, paths);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenExistingAndCheckMarker);

void BM_InsertEvent(benchmark::State& state) {
  auto store = open_or_die(scratch_dir() / "insert.sqlite3");
  int n = 0;
  for (auto _ : state) {
    if (auto done = store.insert_event(typical_record("i" + std::to_string(n), n)); !done) {
      die(done.error().message);
    }
    ++n;
  }
}
BENCHMARK(BM_InsertEvent);

void BM_UpdateOutcome(benchmark::State& state) {
  auto store = open_or_die(scratch_dir() / "update.sqlite3");
  constexpr int kRows = 1000;
  for (int n = 0; n < kRows; ++n) {
    if (!store.insert_event(typical_record("u" + std::to_string(n), 1 + n * 10))) die("insert");
  }
  int n = 0;
  for (auto _ : state) {
    // Rows are allowed with an "executed" outcome after the first pass: always rewritten.
    auto updated = store.update_outcome_if_present("u" + std::to_string(n++ % kRows),
                                                   event::Outcome::Executed);
    if (!updated || !*updated) die("update failed");
  }
}
BENCHMARK(BM_UpdateOutcome);

void BM_RecentEventsFiltered(benchmark::State& state, audit::EventFilter filter) {
  auto store = open_or_die(large_database());
  std::size_t rows = 0;
  for (auto _ : state) {
    auto found = store.recent_events_filtered(filter, 50);
    if (!found) die(found.error().message);
    rows = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_RecentEventsFiltered, no_filter, audit::EventFilter{});
BENCHMARK_CAPTURE(BM_RecentEventsFiltered, session, audit::EventFilter{{}, {}, "session-7", {}});
BENCHMARK_CAPTURE(BM_RecentEventsFiltered, ask_degraded,
                  audit::EventFilter{
                      event::PolicyDecision::Ask, event::HealthState::Degraded, {}, {}});
BENCHMARK_CAPTURE(BM_RecentEventsFiltered, integration, audit::EventFilter{{}, {}, {}, "codex"});

}  // namespace
