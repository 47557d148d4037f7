// How the review surfaces scale with the stored events: `status`, `status --json`,
// `doctor`, `events summary` (each the real program, a process per run) and the viewer's
// /api/summary and /api/status (in a child process each), on audit databases of several
// sizes. Each database holds what the captured agent payloads
// (tests/fixtures/agent-payloads) leave when fed through `ostrel hook`, copied over and
// over with fresh ids and timestamps spread over the days before now (5 000 a day). Prints
// each surface's median time and peak resident memory per size, and the ratio of the
// largest size to the smallest.
//
// Sizes: OSTREL_REVIEW_SCALE_ROWS, comma-separated (default 1000,10000, small enough for
// the smoke run; the figures are 10000,1000000,5000000). Runs per surface and
// size: OSTREL_REVIEW_SCALE_RUNS (default 3). Databases live in OSTREL_REVIEW_SCALE_DIR
// (default a scratch directory removed at the end; a given directory keeps them, and a
// database already there is reused). The first review of a copied database counts its
// rows into the kept review counts once; that run is reported apart ("first review")
// and not among the timed runs.
#include <fcntl.h>
#include <sqlite3.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/config.hpp"
#include "review/viewer_audit.hpp"
#include "review/viewer_status.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "review_scale_bench: %s\n", message.c_str());
  std::exit(1);
}

std::vector<std::int64_t> sizes() {
  const char* given = std::getenv("OSTREL_REVIEW_SCALE_ROWS");
  std::string text = given != nullptr ? given : "1000,10000";
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.push_back(std::stoll(text.substr(at, comma - at)));
    at = comma + 1;
  }
  if (out.empty()) die("no sizes in OSTREL_REVIEW_SCALE_ROWS");
  return out;
}

int runs() {
  const char* given = std::getenv("OSTREL_REVIEW_SCALE_RUNS");
  return given != nullptr ? std::max(1, std::atoi(given)) : 3;
}

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path ostrel_binary() {
  const fs::path path = self_dir() / ".." / "src" / "cli" / "ostrel";
  if (!fs::exists(path)) die("no ostrel program at " + path.string());
  return path;
}

fs::path source_dir() {
  for (fs::path dir = self_dir(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "tests" / "fixtures" / "agent-payloads")) return dir;
  }
  die("cannot find tests/fixtures/agent-payloads above " + self_dir().string());
}

// A scratch home: nothing of the user's reaches the program.
struct Home {
  fs::path root;
  fs::path state() const { return root / "state"; }
  fs::path database() const { return state() / "ostrel" / "audit.sqlite3"; }
  std::vector<std::string> environment() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (root / "home").string(),
            "XDG_CONFIG_HOME=" + (root / "home" / ".config").string(),
            "XDG_STATE_HOME=" + state().string(),
            "OSTREL_NO_PING=1"};
  }
};

struct Measured {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs `child` in a process of its own with `home`'s environment, standard input from
// `input` and output thrown away; its wall time and peak resident memory.
template <class Child>
Measured measure(const Home& home, const fs::path& input, Child&& child) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::clearenv();
    for (const auto& entry : home.environment()) ::putenv(::strdup(entry.c_str()));
    ::_exit(child());
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

Measured run_program(const Home& home, const std::vector<std::string>& words,
                     const fs::path& input = "/dev/null") {
  static const std::string program = ostrel_binary().string();
  return measure(home, input, [&]() {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    return 127;
  });
}

void exec_sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    die(text + " in " + sql.substr(0, 120));
  }
}

// The rows every payload leaves, then copies of them up to `rows`, stamped 5 000 a day and
// ending now.
void seed(const Home& home, std::int64_t rows) {
  fs::create_directories(home.root / "home" / ".config");
  fs::create_directories(home.state() / "ostrel");
  const fs::path payloads = source_dir() / "tests" / "fixtures" / "agent-payloads";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(payloads)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    (void)run_program(home, {"hook", file.parent_path().filename().string()}, file);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(home.database().c_str(), &db) != SQLITE_OK) die("cannot open the seeded database");
  exec_sql(db, "CREATE TEMP TABLE base AS SELECT * FROM audit_events ORDER BY rowid");
  exec_sql(db, "DELETE FROM audit_events");
  const std::int64_t base = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM temp.base", -1, &s, nullptr);
    sqlite3_step(s);
    const auto n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }();
  if (base == 0) die("the payloads left no rows");
  const std::int64_t copies = (rows + base - 1) / base;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  exec_sql(db, "BEGIN");
  exec_sql(db,
           "INSERT INTO audit_events (event_id, timestamp, agent_kind, integration, session_id, "
           "workspace, action_type, target, policy_decision, desired_policy_decision, "
           "policy_rule_ids, policy_id, policy_version, decision_reason, coverage_limitation, "
           "user_decision, outcome, coverage_level, health_state, raw_payload_redacted, "
           "event_json) "
           "WITH RECURSIVE copy(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM copy WHERE k < " +
               std::to_string(copies - 1) +
               ") SELECT event_id || ':' || copy.k, CAST(" + std::to_string(now) + " - (" +
               std::to_string(copies * base) +
               " - (copy.k * " + std::to_string(base) +
               " + base.rn)) * 86400 / 5000 AS TEXT), agent_kind, integration, "
               "session_id || '-' || (copy.k % 500), workspace, action_type, target, "
               "policy_decision, desired_policy_decision, policy_rule_ids, policy_id, "
               "policy_version, decision_reason, coverage_limitation, user_decision, outcome, "
               "coverage_level, health_state, raw_payload_redacted, event_json "
               "FROM copy CROSS JOIN (SELECT ROW_NUMBER() OVER (ORDER BY rowid) - 1 AS rn, * "
               "FROM temp.base) AS base LIMIT " +
               std::to_string(rows));
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
}

struct Surface {
  std::string name;
  std::vector<std::string> words;  // empty: a viewer document
  std::string (*viewer)(const config::RuntimePaths&) = nullptr;
};

std::string viewer_summary(const config::RuntimePaths& paths) {
  auto document = viewer::load_viewer_audit_summary_json(paths);
  return document ? *document : std::string();
}

std::string viewer_status(const config::RuntimePaths& paths) {
  return viewer::load_viewer_status_json(paths);
}

const std::vector<Surface>& surfaces() {
  static const std::vector<Surface> list = {
      {"status", {"status"}},
      {"status --json", {"status", "--json"}},
      {"doctor", {"doctor"}},
      {"events summary", {"events", "summary"}},
      {"viewer /api/summary", {}, viewer_summary},
      {"viewer /api/status", {}, viewer_status},
  };
  return list;
}

Measured run_surface(const Home& home, const Surface& surface) {
  if (!surface.words.empty()) return run_program(home, surface.words);
  return measure(home, "/dev/null", [&]() {
    const auto paths = config::RuntimePaths::from_env();
    const std::string document = surface.viewer(paths);
    return document.empty() ? 1 : 0;
  });
}

struct Figures {
  std::vector<double> seconds;
  long peak_kib = 0;
};

std::map<std::pair<std::string, std::int64_t>, Figures>& results() {
  static std::map<std::pair<std::string, std::int64_t>, Figures> all;
  return all;
}

struct Databases {
  fs::path dir;
  bool scratch = false;
  std::map<std::int64_t, Home> homes;
  std::map<std::int64_t, double> first_review;

  Databases() {
    if (const char* given = std::getenv("OSTREL_REVIEW_SCALE_DIR")) {
      dir = given;
      fs::create_directories(dir);
    } else {
      std::string pattern = (fs::temp_directory_path() / "ostrel-review-scale-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a scratch directory");
      dir = pattern;
      scratch = true;
    }
  }
  ~Databases() {
    if (scratch) fs::remove_all(dir);
  }

  const Home& home(std::int64_t rows) {
    auto found = homes.find(rows);
    if (found != homes.end()) return found->second;
    Home home{dir / ("rows-" + std::to_string(rows))};
    if (!fs::exists(home.database())) {
      std::fprintf(stderr, "seeding %lld rows ...\n", static_cast<long long>(rows));
      fs::remove_all(home.root);
      seed(home, rows);
    }
    // The first review counts what copying wrote behind the store's back.
    first_review[rows] = run_program(home, {"events", "summary"}).seconds;
    return homes.emplace(rows, home).first->second;
  }
};

Databases& databases() {
  static Databases all;
  return all;
}

void BM_Surface(benchmark::State& state, const Surface* surface, std::int64_t rows) {
  const Home& home = databases().home(rows);
  auto& figures = results()[{surface->name, rows}];
  for (auto _ : state) {
    const Measured m = run_surface(home, *surface);
    // A scratch home has no agent wired, so `doctor` may end with 1; 125 and above is the
    // program not running or crashing.
    if (m.status >= 125) {
      state.SkipWithError(("exit status " + std::to_string(m.status)).c_str());
      return;
    }
    state.SetIterationTime(m.seconds);
    figures.seconds.push_back(m.seconds);
    figures.peak_kib = std::max(figures.peak_kib, m.peak_kib);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(figures.peak_kib);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void print_table(const std::vector<std::int64_t>& sized) {
  std::printf("\n%-22s", "surface");
  for (const auto rows : sized) std::printf(" %9lld rows ms / MiB", static_cast<long long>(rows));
  std::printf("   time x  memory x\n");
  for (const auto& surface : surfaces()) {
    std::printf("%-22s", surface.name.c_str());
    for (const auto rows : sized) {
      const auto& f = results()[{surface.name, rows}];
      std::printf(" %13.1f / %6.1f", median(f.seconds) * 1000, f.peak_kib / 1024.0);
    }
    const auto& first = results()[{surface.name, sized.front()}];
    const auto& last = results()[{surface.name, sized.back()}];
    const double time_ratio = median(last.seconds) / std::max(median(first.seconds), 1e-9);
    const double memory_ratio = static_cast<double>(last.peak_kib) / std::max(first.peak_kib, 1L);
    std::printf("   %6.2f  %8.2f\n", time_ratio, memory_ratio);
  }
  std::printf("%-22s", "first review (once)");
  for (const auto rows : sized) {
    std::printf(" %13.1f ms        ", databases().first_review[rows] * 1000);
  }
  std::printf("\nratios: the largest size over the smallest; targets 3x time, 2x memory\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto sized = sizes();
  for (const auto rows : sized) {
    for (const auto& surface : surfaces()) {
      benchmark::RegisterBenchmark(
          ("BM_Surface/" + surface.name + "/" + std::to_string(rows)).c_str(), BM_Surface,
          &surface, rows)
          ->UseManualTime()
          ->Iterations(runs())
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table(sized);
  return 0;
}
