// The viewer as a browser sees it: whole HTTP exchanges over loopback, one request per
// connection, against an in-process server thread. The audit database holds
// OSTREL_VIEWER_BENCH_ROWS rows (default 1 000 000), seeded once per run in one
// transaction; /health measures the connection cost alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "decision/audit.hpp"
#include "model/decimal.hpp"
#include "review/viewer_server.hpp"

namespace {

using namespace ostrel;

void die(const std::string& message) {
  std::fprintf(stderr, "viewer_bench: %s\n", message.c_str());
  std::abort();
}

// Only an unset variable gives the default; text that does not parse stops the run instead of
// quietly measuring another size.
std::uint64_t row_count() {
  const char* text = std::getenv("OSTREL_VIEWER_BENCH_ROWS");
  if (text == nullptr) return 1'000'000;
  const auto rows = text::parse_unsigned_decimal(text);
  if (!rows) die(std::string("not a row count: ") + text);
  return *rows;
}

// Mostly logged shell commands over 40 days, some asks and blocks, a few degraded.
audit::AuditRecord bench_row(std::uint64_t n, std::int64_t now) {
  audit::AuditRecord r;
  auto& e = r.event;
  // The row number keeps ids unique, while the session part repeats over 300 sessions and matches
  // session_id below.
  e.event_id = "claude_code:bench-" + std::to_string(n % 300) + ":toolu_" + std::to_string(n);
  // Each row lies one second further back, wrapping after 40 * 86400 = 3 456 000 rows. Row 86 400
  // is a day old, and the default million rows reach about 11.6 days back.
  e.timestamp = std::to_string(now - static_cast<std::int64_t>(n % (40 * 86400)));
  e.agent_kind = "claude_code";
  e.integration = n % 7 == 0 ? "mcp_proxy" : "claude_code";
  e.session_id = "bench-" + std::to_string(n % 300);
  e.workspace = "/home/dev/project";
  e.tool_name = "Bash";
  // Asks and blocks fall on multiples of 10, which are multiples of 5 too, so all of them are file
  // writes.
  e.action_type = n % 5 == 0 ? event::ActionType::FileWrite : event::ActionType::ShellCommand;
  e.target = "git diff --stat src/file_" + std::to_string(n % 997) + ".cpp";
  // 50 is tested before 10 because its multiples are also multiples of 10: row 100 is a block, row
  // 110 an ask and row 111 a log, which makes 2% blocks, 8% asks and 90% logs.
  e.policy_decision = n % 50 == 0   ? event::PolicyDecision::Block
                      : n % 10 == 0 ? event::PolicyDecision::Ask
                                    : event::PolicyDecision::Log;
  if (n % 10 == 0) e.policy_rule_ids = {"rule-" + std::to_string(n % 13)};
  e.decision_reason = "No policy rule matched; default log decision applies.";
  e.outcome = event::Outcome::Executed;
  e.coverage_level = event::CoverageLevel::Block;
  e.health_state = n % 1000 == 0 ? event::HealthState::Degraded : event::HealthState::Healthy;
  r.policy_id = "local-default";
  r.policy_version = "2026.06.26";
  return r;
}

// A scratch HOME with a seeded database and a viewer serving it, for the whole run.
struct BenchViewer {
  std::filesystem::path root;
  config::RuntimePaths paths;
  UniqueFd listener;
  std::uint16_t port = 0;
  std::thread loop;

  // The order matters: the environment is set before the paths are read from it, and the database
  // is filled before the server thread starts.
  BenchViewer() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-viewer-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a scratch directory");
    root = pattern;
    ::setenv("HOME", (root / "home").c_str(), 1);
    paths = config::RuntimePaths::from_env();
    seed();
    auto bound = bind_viewer_listener_or_die();
    listener = std::move(bound);
    // The listener was bound to port 0, so the port the system picked has to be read back. It
    // arrives in network byte order and is kept in host order; get() converts it again.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The thread works on this object's listener and paths, so the object must stay in place and
    // both must outlive the thread.
    loop =
        std::thread([this] { viewer::serve_viewer_connections(listener.get(), paths, "bench"); });
  }
  // The listener is shut down first to end the serving loop, since join waits for it. The files go
  // only after the thread has finished with them.
  ~BenchViewer() {
    ::shutdown(listener.get(), SHUT_RDWR);
    loop.join();
    std::filesystem::remove_all(root);
  }

  static UniqueFd bind_viewer_listener_or_die() {
    auto bound = viewer::bind_viewer_listener(0);
    if (!bound) die(bound.error().message);
    return std::move(*bound);
  }

  void seed() {
    // Only the scratch root exists at this point, so opening the store has to create the
    // directories above the database.
    auto store = audit::AuditStore::open(paths.audit_db, {.mode = audit::OpenMode::CreateParents});
    if (!store) die(store.error().message);
    // Read once, so that all rows count back from the same moment however long seeding takes.
    const std::int64_t now = std::stoll(event::current_timestamp());
    const std::uint64_t rows = row_count();
    auto written = store->in_one_transaction([&]() -> tl::expected<void, audit::AuditError> {
      for (std::uint64_t n = 0; n < rows; ++n) {
        if (auto inserted = store->insert_event(bench_row(n, now)); !inserted) return inserted;
      }
      return {};
    });
    if (!written) die(written.error().message);
  }

  // One whole exchange; returns the number of bytes received.
  std::size_t get(const std::string& target) const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      die("connect failed");
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
    // that would kill the run. A partial send counts as a failure too.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      die("send failed");
    }
    std::size_t received = 0;
    char buffer[65536];
    // The end of the answer is the server closing the connection, as no length is parsed. A server
    // that kept it open would leave this loop waiting.
    for (;;) {
      const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (got < 0) die("recv failed");
      if (got == 0) break;
      if (received == 0 && std::string_view(buffer, 12) != "HTTP/1.1 200") {
        die("not answered 200: " + std::string(buffer, static_cast<std::size_t>(got)));
      }
      received += static_cast<std::size_t>(got);
    }
    return received;
  }
};

// Built on first use and shared by all the benchmarks, so seeding happens once.
const BenchViewer& viewer_under_test() {
  static const BenchViewer viewer;
  return viewer;
}

void run_exchanges(benchmark::State& state, const std::string& target) {
  // Fetched before the timed loop, which keeps seeding and server start out of the figures.
  const BenchViewer& viewer = viewer_under_test();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += viewer.get(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // kIsRate divides the count by the elapsed time, which is wall time for the benchmarks here.
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ViewerHealth(benchmark::State& state) { run_exchanges(state, "/health"); }
// The server works on another thread, so the CPU time of this one would miss most of an exchange;
// wall time covers it.
BENCHMARK(BM_ViewerHealth)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ViewerEventsDefaultList(benchmark::State& state) { run_exchanges(state, "/api/events"); }
BENCHMARK(BM_ViewerEventsDefaultList)->UseRealTime()->Unit(benchmark::kMillisecond);

// Blocks are the multiples of 50, and file_5 occurs in the names of files 5, 50 to 59 and 500 to
// 599. Row 550, a block on file_550, fits both filters.
void BM_ViewerEventsSearch(benchmark::State& state) {
  run_exchanges(state, "/api/events?q=file_5&decision=block&limit=20");
}
BENCHMARK(BM_ViewerEventsSearch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ViewerSummary(benchmark::State& state) { run_exchanges(state, "/api/summary"); }
BENCHMARK(BM_ViewerSummary)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
