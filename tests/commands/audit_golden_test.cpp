// What the audit database gives back to its readers, compared byte for byte with a
// recorded run: the export lines, the purge and summary texts, the viewer's list, search,
// detail and summary documents, the statistics and the routing receipts. Moving the
// statements that produce them must change none of these bytes.
//
// OSTREL_AUDIT_GOLDEN_WRITE=1 records this run as the expected text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/events_commands.hpp"
#include "decision/daemon_routing.hpp"
#include "decision/sqlite.hpp"
#include "review/audit_statistics.hpp"
#include "review/event_review.hpp"
#include "review/viewer_audit.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using event::ActionType;
using event::PolicyDecision;
using nlohmann::json;

const stdfs::path kGolden = stdfs::path(OSTREL_FIXTURE_DIR) / "audit-golden" / "outputs.txt";

audit::AuditRecord record(std::string id, std::string timestamp, ActionType action,
                          std::optional<std::string> target,
                          std::optional<PolicyDecision> decision) {
  audit::AuditRecord r;
  r.event.event_id = std::move(id);
  r.event.timestamp = std::move(timestamp);
  r.event.agent_kind = r.event.integration = "claude_code";
  r.event.session_id = "s1";
  r.event.workspace = "/w";
  r.event.action_type = action;
  r.event.target = std::move(target);
  r.event.policy_decision = decision;
  return r;
}

// Rows of every kind a reader meets: nulls, a desired decision, rule ids, hostile and
// secret texts, a repeated id, the demo's marks, another session and integration.
std::vector<audit::AuditRecord> fixed_records() {
  std::vector<audit::AuditRecord> rows;
  auto allowed = record("e1", "1714564800", ActionType::ShellCommand, "ls -la", PolicyDecision::Allow);
  allowed.policy_id = "local-default";
  allowed.policy_version = "3";
  rows.push_back(allowed);

  auto asked = record("e2", "2024-05-02T23:30:00-02:00", ActionType::FileRead, "/etc/hosts",
                      PolicyDecision::Ask);
  asked.event.tool_name = "Read";
  asked.event.policy_rule_ids = {"ask-system-files"};
  asked.event.user_decision = event::UserDecision::Approved;
  asked.event.outcome = event::Outcome::Executed;
  asked.desired_policy_decision = PolicyDecision::Block;
  asked.coverage_limitation = "observe \"only\"";
  rows.push_back(asked);

  auto blocked = record("e3", "1714737600", ActionType::ShellCommand, "rm -rf /",
                        PolicyDecision::Block);
  blocked.event.policy_rule_ids = {"block-rm", "block-root"};
  blocked.event.decision_reason = "recursive delete of the root";
  blocked.event.risk_tags = {"destructive"};
  blocked.event.outcome = event::Outcome::Blocked;
  rows.push_back(blocked);

  auto tool = record("e4", "not a time", ActionType::McpToolCall, std::nullopt, std::nullopt);
  tool.event.session_id = "s2";
  tool.event.integration = "mcp_proxy";
  tool.event.health_state = event::HealthState::Degraded;
  rows.push_back(tool);

  rows.push_back(record("e5", "1714737601", ActionType::ShellCommand,
                        "echo \x1b[31m \xc3\xa9 50% a_b \\ \"q\" <b>", PolicyDecision::Log));
  rows.push_back(record("e6", "1714737602", ActionType::ShellCommand,
                        "gh auth login --with-token ghp_0123456789abcdefghijABCDEFGHIJ012345",
                        PolicyDecision::Ask));

  auto demo = record("demo-1", "1714737603", ActionType::ShellCommand, "rm -rf ~/demo",
                     PolicyDecision::Block);
  demo.event.session_id = std::string(audit::kDemoSession);
  demo.event.integration = std::string(audit::kDemoIntegration);
  demo.event.policy_rule_ids = {"block-rm"};
  rows.push_back(demo);

  rows.push_back(record("e1", "1714737604", ActionType::FileWrite, "/w/notes.txt",
                        PolicyDecision::Allow));
  rows.push_back(record("e9", "1714737605", ActionType::ShellCommand, "pwd", PolicyDecision::Allow));
  return rows;
}

// A statement on the file itself, beside any store: corrupting a row is not a store's job.
void exec_raw(const stdfs::path& db, const char* sql) {
  auto connection = sqlite::Connection::open(db.native(), SQLITE_OPEN_READWRITE, 5000);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->execute_batch(sql));
}

std::string query_text(const viewer::QueryMap& query) {
  std::string out;
  for (const auto& [key, value] : query) out += key + "=" + value + "&";
  return out;
}

// The trend with each day's date replaced by its place in the window: the dates follow
// the clock, the counts must not.
json trend_by_position(json trend) {
  int position = 0;
  for (json& day : trend["days"]) day["day"] = position++;
  return trend;
}

class AuditGolden : public ::testing::Test {
 protected:
  AuditGolden() {
    paths.executable = "/usr/bin/ostrel";
    paths.config_dir = dir / "config";
    paths.config_file = dir / "config" / "config.toml";
    paths.policy_file = dir / "config" / "policy.toml";
    paths.audit_db = dir / "state" / "audit.sqlite3";
    stdfs::create_directories(paths.audit_db.parent_path());
  }

  void section(const std::string& name, const std::string& body) {
    out += "== " + name + " ==\n" + body + "\n";
  }

  testing::TempDir dir;
  config::RuntimePaths paths;
  std::string out;
};

TEST_F(AuditGolden, ReadersGiveTheRecordedBytes) {
  {
    auto store = audit::AuditStore::open(paths.audit_db);
    ASSERT_TRUE(store) << store.error().message;
    for (const auto& row : fixed_records()) ASSERT_TRUE(store->insert_event(row));
  }
  exec_raw(paths.audit_db, "UPDATE audit_events SET event_json = '[]' WHERE event_id = 'e9'");

  auto store = audit::AuditStore::open(paths.audit_db);
  ASSERT_TRUE(store) << store.error().message;
  std::string exported;
  auto unreadable =
      write_events_export_jsonl(*store, [&](std::string_view chunk) { exported += chunk; });
  ASSERT_TRUE(unreadable) << unreadable.error().message;
  for (const auto& row : *unreadable) exported += event_review::unreadable_row_text(row) + "\n";
  section("events export", exported);
  auto summary = render_events_summary(*store);
  ASSERT_TRUE(summary) << summary.error().message;
  section("events summary", *summary);

  for (const viewer::QueryMap& query :
       {viewer::QueryMap{}, viewer::QueryMap{{"q", "rm"}},
        viewer::QueryMap{{"from", "2024-05-03"}, {"decision", "block"}},
        viewer::QueryMap{{"q", "%"}, {"limit", "1"}}, viewer::QueryMap{{"session", "none"}}}) {
    auto listed = viewer::load_viewer_events_json(paths.audit_db, query);
    ASSERT_TRUE(listed) << listed.error().message;
    section("viewer events " + query_text(query), *listed);
  }
  auto detail = viewer::load_viewer_event_detail_json(paths.audit_db, "e3");
  ASSERT_TRUE(detail) << detail.error().message;
  section("viewer detail e3", *detail);
  auto viewer_summary = viewer::load_viewer_audit_summary_json(paths);
  ASSERT_TRUE(viewer_summary) << viewer_summary.error().message;
  json summary_document = json::parse(*viewer_summary);
  summary_document["trend"] = trend_by_position(summary_document["trend"]);
  section("viewer summary", summary_document.dump());

  auto insights = appapi::load_audit_insights(paths);
  ASSERT_TRUE(insights) << insights.error().message;
  section("insights", appapi::to_json(*insights).dump());

  auto purged = render_events_purge(*store, 4);
  ASSERT_TRUE(purged) << purged.error().message;
  section("events purge", *purged);

  // The trend on a window that ends today: rows on its first and last days, one the day
  // before it starts, undated and unparsable rows and the demo's, which count nowhere.
  testing::TempDir trend_dir;
  config::RuntimePaths trend_paths = paths;
  trend_paths.audit_db = trend_dir / "audit.sqlite3";
  {
    auto trend_store = audit::AuditStore::open(trend_paths.audit_db);
    ASSERT_TRUE(trend_store) << trend_store.error().message;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto days_ago = [&](int days) { return std::to_string(now - days * 86400LL); };
    const struct {
      const char* id;
      std::string timestamp;
      std::optional<PolicyDecision> decision;
    } rows[] = {
        {"t0", days_ago(0), PolicyDecision::Block},  {"t1", days_ago(0), PolicyDecision::Ask},
        {"t2", days_ago(0), std::nullopt},           {"t3", days_ago(1), PolicyDecision::Allow},
        {"t4", days_ago(13), PolicyDecision::Log},   {"t5", days_ago(14), PolicyDecision::Block},
        {"t6", "not a time", PolicyDecision::Block}, {"t7", days_ago(5), PolicyDecision::Log},
    };
    for (const auto& row : rows) {
      ASSERT_TRUE(trend_store->insert_event(
          record(row.id, row.timestamp, ActionType::ShellCommand, "ls", row.decision)));
    }
    auto demo = record("t-demo", days_ago(0), ActionType::ShellCommand, "ls", PolicyDecision::Block);
    demo.event.session_id = std::string(audit::kDemoSession);
    demo.event.integration = std::string(audit::kDemoIntegration);
    ASSERT_TRUE(trend_store->insert_event(demo));
  }
  auto statistics = appapi::load_audit_statistics(trend_paths);
  ASSERT_TRUE(statistics) << statistics.error().error.message;
  section("trend", trend_by_position(appapi::to_json(statistics->trend)).dump());

  // Receipts: a second receipt for one event replaces the first one's values.
  const auto receipts_db = trend_dir / "receipts" / "audit.sqlite3";
  using std::chrono::milliseconds;
  daemon::write_routing_receipt(receipts_db, "r1", "desk", approval::ApprovalResponse::approved(),
                                1, milliseconds(5));
  daemon::write_routing_receipt(receipts_db, "r2", "none",
                                approval::ApprovalResponse::unavailable("nobody"), 0,
                                milliseconds(-3));
  daemon::write_routing_receipt(receipts_db, "r3", "tty",
                                approval::ApprovalResponse::no_response(), 1, milliseconds(900));
  daemon::write_routing_receipt(receipts_db, "r1", "tty", approval::ApprovalResponse::denied(), 2,
                                milliseconds(7));
  auto raw = sqlite::Connection::open(receipts_db.native(), SQLITE_OPEN_READONLY, 5000);
  ASSERT_TRUE(raw) << raw.error().message;
  auto rows = raw->prepare("SELECT * FROM approval_routing_receipts ORDER BY event_id");
  ASSERT_TRUE(rows);
  std::string receipts;
  while (rows->step().value_or(false)) {
    receipts += std::string(rows->column_text(0)) + "|" + std::string(rows->column_text(1)) + "|" +
                std::string(rows->column_text(2)) + "|" + std::to_string(rows->column_int64(3)) +
                "|" + std::to_string(rows->column_int64(4)) + "\n";
  }
  section("routing receipts", receipts);

  if (std::getenv("OSTREL_AUDIT_GOLDEN_WRITE") != nullptr) {
    std::ofstream(kGolden, std::ios::binary) << out;
    GTEST_SKIP() << "recorded " << kGolden;
  }
  EXPECT_EQ(out, testing::read_file(kGolden));
}

}  // namespace
}  // namespace ostrel::commands
