// The counts the review surfaces read (summary, trend, insights) against the same counts
// taken from the whole table, while rows are written, folded in, deleted and edited by
// hand, purged, and while the kept counts are lost or marked.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "support/raw_database.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::audit {
namespace {

namespace fsys = std::filesystem;
using testing::raw_database;
using testing::raw_exec;

// A row is a demo row only when both columns match. In the generated data row 17 is one, while row
// 19 has the demo session under another integration and must still be counted.
constexpr const char* kNotDemo = "NOT (session_id = 'demo-session' AND integration = 'demo')";

// The counts read from the whole table with plain statements, demo rows left out of the
// trend and the insights.
struct TableCounts {
  AuditSummary summary;
  std::vector<TrendDay> trend;
  std::vector<RankedCount> rules;
  std::vector<RankedCount> targets;
};

// Runs `sql` and hands over the statement once per row. Column text is valid only until the next
// step, so the callbacks copy what they keep. A failed assertion leaves this helper alone: the
// test is marked failed, but the caller carries on with the rows gathered so far.
void for_each_row(sqlite::Connection& connection, const std::string& sql,
                  const std::function<void(const sqlite::Statement&)>& each) {
  auto statement = connection.prepare(sql);
  ASSERT_TRUE(statement) << statement.error().message << " in " << sql;
  for (;;) {
    auto row = statement->step();
    ASSERT_TRUE(row) << row.error().message;
    if (!*row) return;
    each(*statement);
  }
}

// Text made only of digits is read as Unix seconds, anything else by SQLite's own date parser. An
// offset is converted to UTC, so `2026-01-08T23:30:00-02:00` falls on 2026-01-09. `now` gives
// today, and unreadable text gives NULL, which joins no day of the trend.
std::string day_expression() {
  return "CASE WHEN timestamp NOT GLOB '*[^0-9]*' THEN date(timestamp, 'unixepoch') ELSE "
         "date(timestamp) END";
}

// The reference for the comparisons. It reads `audit_events` through a plain connection and counts
// afresh on each call, so it cannot pick up a mistake from the kept counts.
TableCounts count_table(const fsys::path& db) {
  auto raw = raw_database(db);
  TableCounts counts;
  auto& s = counts.summary;
  for_each_row(raw, "SELECT policy_decision, COUNT(*) FROM audit_events GROUP BY 1",
               [&](const sqlite::Statement& row) {
                 const auto n = row.column_int64(1);
                 s.total += n;
                 // A NULL or a blob is mapped to a text that equals none of the words, so it ends
                 // up under `no_decision`.
                 const std::string word = row.column_type(0) == sqlite::ColumnType::Text
                                              ? std::string(row.column_text(0))
                                              : std::string("\x01");
                 // Grouping yields one row per exact word, so the four words can be assigned.
                 // `no_decision` has to add up, because NULL, `Block` and other odd values arrive
                 // as separate groups.
                 if (word == "allow") s.allow = n;
                 else if (word == "log") s.log = n;
                 else if (word == "ask") s.ask = n;
                 else if (word == "block") s.block = n;
                 else s.no_decision += n;
               });
  // An unknown health word goes into no counter. The three health counts may therefore add up to
  // less than `total`, which comes from the decision query.
  for_each_row(raw, "SELECT health_state, COUNT(*) FROM audit_events GROUP BY 1",
               [&](const sqlite::Statement& row) {
                 const std::string word(row.column_text(0));
                 if (word == "healthy") s.healthy = row.column_int64(1);
                 if (word == "degraded") s.degraded = row.column_int64(1);
                 if (word == "failed") s.failed = row.column_int64(1);
               });
  // The recursive part lists fourteen days, from 13 days ago to today. The left join keeps days
  // without events, and COALESCE turns their NULL sums into 0. The last column sums every
  // decision, so rows without one count in the day's total but in none of the four columns before
  // it.
  for_each_row(
      raw,
      "WITH RECURSIVE trend_days(day) AS ( SELECT date('now', '-13 days') UNION ALL SELECT "
      "date(day, '+1 day') FROM trend_days WHERE day < date('now') ), daily AS ( SELECT " +
          day_expression() + " AS day, policy_decision, COUNT(*) AS n FROM audit_events WHERE " +
          kNotDemo +
          " GROUP BY 1, 2 ) SELECT trend_days.day, "
          "COALESCE(SUM(CASE WHEN daily.policy_decision = 'block' THEN daily.n END), 0), "
          "COALESCE(SUM(CASE WHEN daily.policy_decision = 'ask' THEN daily.n END), 0), "
          "COALESCE(SUM(CASE WHEN daily.policy_decision = 'allow' THEN daily.n END), 0), "
          "COALESCE(SUM(CASE WHEN daily.policy_decision = 'log' THEN daily.n END), 0), "
          "COALESCE(SUM(daily.n), 0) FROM trend_days LEFT JOIN daily ON daily.day = "
          "trend_days.day GROUP BY trend_days.day ORDER BY trend_days.day ASC",
      [&](const sqlite::Statement& row) {
        auto n = [&](int c) { return static_cast<std::uint64_t>(row.column_int64(c)); };
        counts.trend.push_back({std::string(row.column_text(0)), n(1), n(2), n(3), n(4), n(5)});
      });
  const auto ranked = [&](const std::string& sql, std::vector<RankedCount>& out) {
    for_each_row(raw, sql, [&](const sqlite::Statement& row) {
      out.push_back({std::string(row.column_text(0)),
                     static_cast<std::uint64_t>(row.column_int64(1))});
    });
  };
  // `json_each` gives one row per array element, so an id listed twice in one event counts twice.
  // Empty ids are dropped, and ties are broken by the id so that the cut at ten is stable.
  ranked(std::string("SELECT rule.value AS rule_id, COUNT(*) AS n FROM audit_events, "
                     "json_each(audit_events.policy_rule_ids) AS rule WHERE rule.value <> '' AND ") +
             kNotDemo + " GROUP BY rule.value ORDER BY n DESC, rule_id ASC LIMIT 10",
         counts.rules);
  // Only blocked and asked events count. Those with a missing or empty target are grouped under
  // their action type.
  ranked(std::string("SELECT COALESCE(NULLIF(target, ''), action_type) AS label, COUNT(*) AS n "
                     "FROM audit_events WHERE policy_decision IN ('block', 'ask') AND ") +
             kNotDemo + " GROUP BY label ORDER BY n DESC, label ASC LIMIT 10",
         counts.targets);
  return counts;
}

class ReviewCountsTest : public ::testing::Test {
 protected:
  AuditStore open(OpenMode mode = OpenMode::ReadWrite) {
    auto store = AuditStore::open(db_, {.mode = mode});
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }

  // Every surface of a store opened in `mode` agrees with the table.
  void expect_agrees(OpenMode mode, const std::string& when) {
    SCOPED_TRACE(when + (mode == OpenMode::ReadOnly ? " (read-only)" : " (writing)"));
    // The table is counted before the store is opened. A writing open may change the kept counts,
    // but it must leave the audit rows, and so these expected values, as they are.
    const TableCounts expected = count_table(db_);
    auto store = open(mode);
    auto summary = store.summarize_events();
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(*summary, expected.summary);
    auto trend = store.trend_days();
    ASSERT_TRUE(trend) << trend.error().message;
    EXPECT_EQ(*trend, expected.trend);
    auto insights = store.insights();
    ASSERT_TRUE(insights) << insights.error().message;
    EXPECT_EQ(insights->rules, expected.rules);
    EXPECT_EQ(insights->targets, expected.targets);
  }

  void expect_agrees(const std::string& when) {
    // Read-only first: it sees the kept counts as the last writer left them.
    expect_agrees(OpenMode::ReadOnly, when);
    expect_agrees(OpenMode::ReadWrite, when);
    // The writing pass may have folded rows in or rebuilt the counts, so a last read-only pass
    // checks what it left behind.
    expect_agrees(OpenMode::ReadOnly, when + ", after a writing review");
  }

  // A meta row of the kept counts, or of the database's marks ("audit_review_…").
  std::string meta(const std::string& name) {
    // The two kinds of mark live in different files: the ones with this prefix in the audit
    // database, the others in the side file with the counts. Comparing one with the other shows
    // whether the side file is up to date.
    const bool mark = name.starts_with("audit_review_");
    auto raw = raw_database(mark ? db_ : review_);
    std::string value = "<none>";
    for_each_row(raw,
                 mark ? "SELECT version FROM schema_migrations WHERE id = '" + name + "'"
                      : "SELECT n FROM audit_review_counts WHERE kind = 0 AND label = '" + name + "'",
                 [&](const sqlite::Statement& row) { value = std::to_string(row.column_int64(0)); });
    return value;
  }

  // `rows` varied rows from `first`: every decision and health word and some outside
  // them, Unix, RFC 3339, "now" and unreadable timestamps in and out of the window,
  // repeated and empty rule ids, empty and missing targets, and demo rows.
  void write_rows(int first, int rows) { write_rows(db_, first, rows); }

  static void write_rows(const fsys::path& db, int first, int rows) {
    auto opened = AuditStore::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& store = *opened;
    // One transaction spares a commit for each of several thousand rows. An insert that fails
    // returns its error, and the whole batch is then given up.
    auto written = store.in_one_transaction([&]() -> tl::expected<void, AuditError> {
      for (int n = first; n < first + rows; ++n) {
        if (auto inserted = store.insert_event(row(n)); !inserted) return inserted;
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error().message;
  }

  // Every field follows from `n` by remainders, so the same number gives the same row throughout a
  // run and a test can pick out `e17` or `e42` knowing what it holds.
  static AuditRecord row(int n) {
    static const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    static const std::vector<std::string> kRules = {"rule-a", "rule-b", "rule-c", "",
                                                    "rule-d", "rule-e", "rule-f", "rule-g",
                                                    "rule-h", "rule-i", "rule-j", "rule-k"};
    AuditRecord r;
    auto& e = r.event;
    e.event_id = "e" + std::to_string(n);
    // Row 6 lies 6 days back and inside the trend, row 18 lies 18 days back and outside it. Rows
    // such as 3 use the default: 3 days and an hour ago.
    switch (n % 6) {
      case 0: e.timestamp = std::to_string(now - (n % 20) * 86400); break;
      // `n % 9` runs from 0 to 8, so the day is a single digit from 1 to 9 after the written zero.
      // The late hour with its offset moves the event to the next day in UTC.
      case 1: e.timestamp = "2026-01-0" + std::to_string(1 + n % 9) + "T23:30:00-02:00"; break;
      case 2: e.timestamp = n % 12 == 2 ? "now" : "not a time"; break;
      default: e.timestamp = std::to_string(now - (n % 7) * 86400 - 3600); break;
    }
    e.agent_kind = "claude_code";
    const bool demo = n % 17 == 0;
    e.integration = demo ? "demo" : "claude_code";
    e.session_id = demo || n % 19 == 0 ? "demo-session" : "s" + std::to_string(n % 5);
    e.workspace = "/w";
    e.action_type = n % 5 == 0 ? event::ActionType::FileWrite : event::ActionType::ShellCommand;
    if (n % 7 != 0) e.target = n % 11 == 0 ? "" : "cmd " + std::to_string(n % 13);
    const event::PolicyDecision decisions[] = {event::PolicyDecision::Allow,
                                               event::PolicyDecision::Log,
                                               event::PolicyDecision::Ask,
                                               event::PolicyDecision::Block};
    if (n % 9 != 0) e.policy_decision = decisions[n % 4];
    // Row 3 takes the entries 3, 8 and 13 % 12 = 1: the empty id, `rule-h` and `rule-b`. The list
    // has eleven named rules, one more than the ranking shows.
    for (int k = 0; k < n % 4; ++k) e.policy_rule_ids.push_back(kRules[(n + k * 5) % kRules.size()]);
    // Row 23 lists its first id, `rule-k`, a second time. Row 92 has no ids of its own and gets
    // `rule-a`.
    if (n % 23 == 0) e.policy_rule_ids.push_back(e.policy_rule_ids.empty() ? "rule-a" : e.policy_rule_ids[0]);
    const event::HealthState health[] = {event::HealthState::Healthy, event::HealthState::Degraded,
                                         event::HealthState::Failed};
    e.health_state = health[n % 3];
    return r;
  }

  ostrel::testing::TempDir dir_;
  fsys::path db_ = dir_ / "audit.sqlite3";
  // The kept counts are in this file beside the database. Tests edit or delete it to show that the
  // audit rows alone are enough to restore the figures.
  fsys::path review_ = dir_ / "audit.sqlite3-review";
};

// `counted_through` tells which rows are already in the kept counts. 300 and 3000 new rows move
// it, while 20 and 50 do not: those are added from the table on each read, and the results must
// agree either way.
TEST_F(ReviewCountsTest, AgreeWithTheTableAsRowsComeAndAreFoldedIn) {
  open();
  expect_agrees("empty");
  write_rows(0, 300);
  expect_agrees("the first 300 rows");
  EXPECT_EQ(meta("counted_through"), "300");
  write_rows(300, 20);
  expect_agrees("20 rows, too few to fold in");
  EXPECT_EQ(meta("counted_through"), "300");
  write_rows(320, 3000);
  expect_agrees("3320 rows, folded in");
  EXPECT_EQ(meta("counted_through"), "3320");
  write_rows(3320, 50);
  expect_agrees("50 rows after the folded ones");
  EXPECT_EQ(meta("counted_through"), "3320");
  // Values no hook writes: decisions and health outside the words, rows the writer
  // would refuse, a blob.
  raw_exec(db_,
           "INSERT INTO audit_events (event_id, timestamp, agent_kind, integration, session_id, "
           "workspace, action_type, target, policy_decision, policy_rule_ids, coverage_level, "
           "health_state, raw_payload_redacted, event_json) VALUES "
           "('x1', 'NOW', 'a', 'i', 's', '/', 'shell.command', NULL, 'Block', '[\"rule-a\", 7]', "
           "'ask', 'HEALTHY', 0, '{}'), "
           "('x2', '', 'a', 'i', 's', '/', 'file.write', '', 'ask', '[]', 'ask', '', 0, '{}'), "
           "('x3', '1700000000', 'a', 'i', 's', '/', 'shell.command', X'41', NULL, '[]', 'ask', "
           "'failed', 0, '{}')");
  // 3370 generated rows and three written by hand are in the table by now. Starting at 3373 keeps
  // the new event ids clear of all the earlier ones.
  write_rows(3373, 1500);
  expect_agrees("with hand-written rows folded in");
}

TEST_F(ReviewCountsTest, HandDeletionsAndLostOrForeignCountsAreReflectedAtOnce) {
  write_rows(0, 2500);
  expect_agrees("before");
  ASSERT_EQ(meta("counted_through"), "2500");
  EXPECT_EQ(meta("deletions_seen"), "0");

  // The delete goes through a plain connection and the database's own mark still rises to 1. The
  // side file has seen 0 deletions at that point, and this difference tells the store that its
  // counts are out of date.
  raw_exec(db_, "DELETE FROM audit_events WHERE event_id = 'e42'");
  EXPECT_EQ(meta("audit_review_deletions"), "1");
  expect_agrees("a counted row deleted by hand");
  EXPECT_EQ(meta("deletions_seen"), "1");

  // An outcome rewrite changes nothing counted.
  {
    // The inner block closes the store before the surfaces are compared.
    auto store = open();
    ASSERT_TRUE(store.update_outcome_if_present("e100", event::Outcome::Executed));
  }
  expect_agrees("an outcome rewritten");

  // From here on the side file loses more at each step: one meta row, then the table, then the
  // file itself. After each loss the figures have to come out right at once.
  raw_exec(review_, "DELETE FROM audit_review_counts WHERE label = 'counted_through'");
  expect_agrees("meta row lost");
  raw_exec(review_, "DROP TABLE audit_review_counts");
  expect_agrees("table dropped");
  fsys::remove(review_);
  expect_agrees(OpenMode::ReadOnly, "file removed");
  expect_agrees(OpenMode::ReadWrite, "file removed, then made again");
  // The writing pass counted all 2500 rows anew. The deleted row does not lower the figure, which
  // is a position in the table and not a number of rows.
  EXPECT_EQ(meta("counted_through"), "2500");
}

TEST_F(ReviewCountsTest, CountsKeptForAnotherDatabaseAreNotTaken) {
  write_rows(0, 2000);
  expect_agrees(OpenMode::ReadWrite, "first database");
  // Another reviewed database, with more rows and as many deletions, put in its place.
  ostrel::testing::TempDir other_dir;
  const fsys::path other = other_dir / "audit.sqlite3";
  write_rows(other, 5000, 3000);
  // Reading through a writing store gives the second database kept counts of its own, beside it in
  // its own directory. Only the database is copied next, so the side file in place still describes
  // the first one.
  ASSERT_TRUE(AuditStore::open(other)->summarize_events());
  fsys::copy_file(other, db_, fsys::copy_options::overwrite_existing);
  // These two checks fix the starting point: the side file claims 2000 rows, the new database
  // holds more, and the deletion marks are equal. Neither figure gives the swap away, so the
  // identity of the database has to.
  ASSERT_EQ(meta("counted_through"), "2000");
  ASSERT_EQ(meta("deletions_seen"), meta("audit_review_deletions"));
  expect_agrees("another database in its place");
  EXPECT_EQ(meta("counted_through"), "3000");
  // Removed, and written again from nothing.
  fsys::remove(db_);
  write_rows(9000, 2500);
  expect_agrees("database removed and written again");
}

TEST_F(ReviewCountsTest, PurgeTakesItsRowsOutWithoutCountingAgain) {
  write_rows(0, 4000);
  expect_agrees("before");
  write_rows(4000, 200);  // not folded in yet: the purge keeps some of them, drops none
  // The first purge cuts 4200 rows to 4100 and so drops 100 old rows that are already folded in.
  // Each round then adds 1100, so the next ones cut 5200 to 2500, 3600 to 150 and 1250 to 0.
  for (const std::uint64_t keep : {4100u, 2500u, 150u, 0u}) {
    {
      auto store = open();
      ASSERT_TRUE(store.purge_keeping_newest(keep));
    }
    // The counts were corrected in the purge's transaction, not marked for a recount.
    EXPECT_EQ(meta("deletions_seen"), meta("audit_review_deletions")) << keep;
    expect_agrees("purge keeping " + std::to_string(keep));
    // The first id depends on `keep`, which keeps each new batch clear of the ids still stored.
    // The ranges from 10150 and from 10000 overlap, but the purge to 0 has removed the former by
    // then.
    write_rows(10000 + static_cast<int>(keep), 1100);
    expect_agrees("rows after purge keeping " + std::to_string(keep));
  }
}

TEST_F(ReviewCountsTest, RuleIdsThatAreNotJsonFailTheInsightsAsTheTableDoes) {
  write_rows(0, 1200);
  // Row 3 is `e2`, which is not a demo row, so its rule ids are needed for the insights. The error
  // must come through in both modes, not turn into a shorter list.
  raw_exec(db_, "UPDATE audit_events SET policy_rule_ids = '[\"broken' WHERE rowid = 3");
  for (const auto mode : {OpenMode::ReadWrite, OpenMode::ReadOnly}) {
    auto store = open(mode);
    auto insights = store.insights();
    ASSERT_FALSE(insights);
    EXPECT_EQ(insights.error().message, "malformed JSON");
    // The trend does not use rule ids, so the broken value must not affect it.
    EXPECT_TRUE(store.trend_days());
  }
  // A demo row's rule ids are never read.
  raw_exec(db_, "UPDATE audit_events SET policy_rule_ids = '[]' WHERE rowid = 3");
  raw_exec(db_, "UPDATE audit_events SET policy_rule_ids = 'x' WHERE event_id = 'e17'");
  expect_agrees("a demo row's rule ids not JSON");
}


// The agreement above could come from the table alone: raising kept counts shows that
// each surface reads them (and only the deletion mark, the database's identity and
// the meta rows are checked: the kept counts are the store's own, not the user's).
TEST_F(ReviewCountsTest, ReviewsReadTheKeptCounts) {
  write_rows(0, 2000);
  expect_agrees("folded in");
  // Taken before the counts are raised, to remember which rule was in the lead.
  const TableCounts table = count_table(db_);
  // Adds 1000 to one kept count per surface: kind 1 feeds the summary, 2 the trend, 3 the rules
  // and 4 the targets. For the ranked kinds the leader is raised, so it stays first and its entry
  // is easy to find.
  raw_exec(review_, R"sql(
    UPDATE audit_review_counts SET n = n + 1000 WHERE kind = 1 AND (label, detail) =
      (SELECT label, detail FROM audit_review_counts WHERE kind = 1 LIMIT 1);
    UPDATE audit_review_counts SET n = n + 1000 WHERE kind = 2 AND (label, detail) =
      (SELECT label, detail FROM audit_review_counts WHERE kind = 2 AND label = date('now') LIMIT 1);
    UPDATE audit_review_counts SET n = n + 1000 WHERE kind = 3 AND label =
      (SELECT label FROM audit_review_counts WHERE kind = 3 ORDER BY n DESC, label LIMIT 1);
    UPDATE audit_review_counts SET n = n + 1000 WHERE kind = 4 AND label =
      (SELECT label FROM audit_review_counts WHERE kind = 4 ORDER BY n DESC, label LIMIT 1);
  )sql");
  write_rows(2000, 10);  // rows after the kept counts are added on every read
  const TableCounts now = count_table(db_);
  for (const auto mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    auto store = open(mode);
    // The result must be the true count with the ten later rows, plus 1000. Reading the table
    // alone would miss the 1000, and reading the kept counts alone would miss the later rows.
    EXPECT_EQ(store.summarize_events()->total, now.summary.total + 1000);
    EXPECT_EQ(store.trend_days()->back().total, now.trend.back().total + 1000);
    auto insights = store.insights();
    ASSERT_TRUE(insights);
    ASSERT_FALSE(insights->rules.empty());
    EXPECT_EQ(insights->rules[0].label, table.rules[0].label);
    EXPECT_EQ(insights->rules[0].count, now.rules[0].count + 1000);
    EXPECT_EQ(insights->targets[0].count, now.targets[0].count + 1000);
  }
}

}  // namespace
}  // namespace ostrel::audit
