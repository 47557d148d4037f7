/*
 * Checks the daily audit counts, the rule and target rankings and the receipt text, mostly against
 * a real SQLite file in a temporary directory. The fixture opens a store, add() writes rows
 * through it, and the loaders then read the same file by its path. Rows that the typed interface
 * cannot express are made afterwards with raw SQL updates. Two tests work out the expected result
 * with a plain query over the whole table, so the loaders are compared with a second way of
 * counting rather than with fixed numbers. The receipt test at the end needs neither the fixture
 * nor a database.
 */
#include "review/audit_statistics.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "review/receipt.hpp"
#include "support/raw_database.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::appapi {
namespace {

using event::PolicyDecision;

// The UTC day `days_ago` days before today, as YYYY-MM-DD.
std::string utc_day(int days_ago) {
  // Unix time gives each UTC day exactly 86400 seconds, so subtracting whole multiples keeps the
  // time of day and moves the date by days_ago.
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A negative argument gives a future time: seconds_ago(-86400) is this moment tomorrow. The result
// is bare decimal digits, the form that the reference query below reads as Unix seconds.
std::string seconds_ago(long seconds) { return std::to_string(std::time(nullptr) - seconds); }

// GoogleTest builds a new fixture for each test, so rows and event ids do not carry over from one
// test to the next. Members are destroyed in reverse order, which closes the store while the
// directory object still exists; keep dir declared first.
class AuditStatistics : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use store without
  // checking that it holds a value.
  void SetUp() override {
    paths.audit_db = dir / "audit.sqlite3";
    auto opened = audit::AuditStore::open(paths.audit_db);
    ASSERT_TRUE(opened) << opened.error().message;
    store.emplace(std::move(*opened));
  }

  // Inserts one event through the store's own interface. Ids run e1, e2 and so on in call order,
  // and a later test relies on e1 being the first row. The ASSERT inside leaves only this helper,
  // so after a failed insert the calling test goes on with that row missing.
  void add(std::string timestamp, std::optional<PolicyDecision> decision,
           std::vector<std::string> rules = {}, std::optional<std::string> target = "t",
           event::ActionType action = event::ActionType::ShellCommand) {
    audit::AuditRecord r;
    r.event.event_id = "e" + std::to_string(++count);
    r.event.timestamp = std::move(timestamp);
    r.event.agent_kind = r.event.integration = "claude_code";
    r.event.action_type = action;
    r.event.target = std::move(target);
    r.event.policy_decision = decision;
    r.event.policy_rule_ids = std::move(rules);
    ASSERT_TRUE(store->insert_event(r));
  }

  testing::TempDir dir;
  config::RuntimePaths paths;
  // Optional because a store is obtained from open(), which can fail and runs in SetUp(), after
  // the fixture has been constructed.
  std::optional<audit::AuditStore> store;
  int count = 0;
};

// A window without events must still list every day, oldest first, because the days come from the
// calendar and not from the rows.
TEST_F(AuditStatistics, EmptyDatabaseHasFourteenZeroDaysEndingToday) {
  const auto trend = load_audit_trend(paths);
  ASSERT_TRUE(trend) << trend.error().message;
  EXPECT_EQ(trend->timezone, "UTC");
  EXPECT_EQ(trend->window_days, 14u);
  ASSERT_EQ(trend->days.size(), 14u);
  for (int i = 0; i < 14; ++i) {
    // Index 0 is 13 days ago and index 13 is today. The numbers after the day are block, ask,
    // allow, log and total, in that order.
    EXPECT_EQ(trend->days[i], (AuditTrendDayModel{utc_day(13 - i), 0, 0, 0, 0, 0}));
  }
  const auto insights = load_audit_insights(paths);
  ASSERT_TRUE(insights) << insights.error().message;
  EXPECT_EQ(*insights, AuditInsightsModel{});
}

// Seven events are added, of which five fall inside the window. The other two must drop out
// without making the load fail.
TEST_F(AuditStatistics, TrendCountsEachEventOnItsUtcDay) {
  add(seconds_ago(0), PolicyDecision::Block);
  add(seconds_ago(0), PolicyDecision::Ask);
  add(seconds_ago(0), std::nullopt);  // counted in the total only
  // A zoned date-time is counted on its UTC day: 23:30 at -02:00 is 01:30 the next day.
  add(utc_day(5) + "T23:30:00-02:00", PolicyDecision::Allow);
  add(utc_day(2) + "T08:00:00Z", PolicyDecision::Log);
  add("yesterday", PolicyDecision::Block);              // no day
  add(seconds_ago(20 * 86400), PolicyDecision::Block);  // before the window
  const auto trend = load_audit_trend(paths);
  ASSERT_TRUE(trend) << trend.error().message;
  ASSERT_EQ(trend->days.size(), 14u);
  // Three events fall on today, yet block and ask add up to 2: the event without a decision raises
  // the total alone, so the total cannot be rebuilt from the four decision columns.
  EXPECT_EQ(trend->days[13], (AuditTrendDayModel{utc_day(0), 1, 1, 0, 0, 3}));
  // Index 9 is 13 - 9 = 4 days ago. The event was written with the local date of 5 days ago, and
  // its -02:00 offset moves it on by one day.
  EXPECT_EQ(trend->days[9], (AuditTrendDayModel{utc_day(4), 0, 0, 1, 0, 1}));
  EXPECT_EQ(trend->days[11], (AuditTrendDayModel{utc_day(2), 0, 0, 0, 1, 1}));
  std::uint64_t total = 0;
  for (const auto& day : trend->days) total += day.total;
  EXPECT_EQ(total, 5u);
}

// The trend is counted from the two indexes; it must agree with grouping the whole table
// in SQL, whatever the stored timestamps and decisions hold and in whatever order the
// rows were written.
TEST_F(AuditStatistics, TrendAgreesWithGroupingTheWholeTable) {
  // SQLite's date() reads a bare number as a Julian day, and 2440587.5 is the Julian day of the
  // Unix epoch. The decimal point keeps the text from counting as all digits, so the reference
  // query does not take it for Unix seconds.
  const std::string julian_today = [] {
    char text[32];
    std::snprintf(text, sizeof text, "%.5f", std::time(nullptr) / 86400.0 + 2440587.5);
    return std::string(text);
  }();
  // The list mixes both sides of each window edge (13 and 14 days ago, today and tomorrow) with
  // texts near the border between "all digits" and "something for date() to parse". Leading zeros
  // still count as digits, while a plus sign, a space or a fraction does not.
  const std::vector<std::string> timestamps = {seconds_ago(0),
                                               seconds_ago(86400),
                                               "000" + seconds_ago(3 * 86400),
                                               seconds_ago(13 * 86400),
                                               seconds_ago(14 * 86400),
                                               seconds_ago(-86400),
                                               "",
                                               "99999999999999999999999999",
                                               "+" + seconds_ago(0),
                                               " " + seconds_ago(0),
                                               seconds_ago(0) + ".5",
                                               julian_today,
                                               "now",
                                               "12:00",
                                               utc_day(1) + " 10:00:00",
                                               utc_day(6) + "T23:30:00-02:00",
                                               "0",
                                               "86400"};
  const std::vector<std::optional<PolicyDecision>> decisions = {
      PolicyDecision::Block, PolicyDecision::Ask, PolicyDecision::Allow, PolicyDecision::Log,
      std::nullopt};
  // Newest first, so rowid order is not timestamp order.
  for (std::size_t i = timestamps.size(); i-- > 0;) {
    // Timestamp i gets the first i % 5 + 1 decisions: index 0 gets block alone, index 4 gets all
    // five. That makes 51 rows with uneven counts, so a count put on the wrong day or in the wrong
    // column shows up.
    for (std::size_t d = 0; d <= i % decisions.size(); ++d) add(timestamps[i], decisions[d]);
  }
  // add() takes an enum and cannot store these texts, hence the raw update. The reference query
  // compares decisions with the lower-case words, so such rows are meant to add to a day's total
  // without matching a decision.
  testing::raw_exec(paths.audit_db,
                    "UPDATE audit_events SET policy_decision = 'BLOCK' WHERE rowid % 7 = 0;"
                    "UPDATE audit_events SET policy_decision = '' WHERE rowid % 11 = 0");

  auto reference = testing::raw_database(paths.audit_db);
  // The recursive part produces the 14 days, and the LEFT JOIN keeps a day without rows, whose
  // NULL sums COALESCE turns into 0. A timestamp that date() cannot read gives a NULL day, which
  // equals no day in the join, so its rows disappear.
  auto grouped = reference.prepare(
      "WITH RECURSIVE trend_days(day) AS ( SELECT date('now', '-13 days') UNION ALL SELECT "
      "date(day, '+1 day') FROM trend_days WHERE day < date('now') ), daily AS ( SELECT CASE "
      "WHEN timestamp NOT GLOB '*[^0-9]*' THEN date(timestamp, 'unixepoch') ELSE "
      "date(timestamp) END AS day, policy_decision, COUNT(*) AS n FROM audit_events GROUP BY 1, "
      "2 ) SELECT trend_days.day, COALESCE(SUM(CASE WHEN daily.policy_decision = 'block' THEN "
      "daily.n END), 0), COALESCE(SUM(CASE WHEN daily.policy_decision = 'ask' THEN daily.n "
      "END), 0), COALESCE(SUM(CASE WHEN daily.policy_decision = 'allow' THEN daily.n END), 0), "
      "COALESCE(SUM(CASE WHEN daily.policy_decision = 'log' THEN daily.n END), 0), "
      "COALESCE(SUM(daily.n), 0) FROM trend_days LEFT JOIN daily ON daily.day = "
      "trend_days.day GROUP BY trend_days.day ORDER BY trend_days.day ASC");
  ASSERT_TRUE(grouped) << grouped.error().message;
  std::vector<AuditTrendDayModel> expected;
  while (*grouped->step()) {
    // The text is copied into a std::string because SQLite may reuse the column's memory on the
    // next step. The selected columns must stay in the field order of the model.
    expected.push_back({std::string(grouped->column_text(0)),
                        static_cast<std::uint64_t>(grouped->column_int64(1)),
                        static_cast<std::uint64_t>(grouped->column_int64(2)),
                        static_cast<std::uint64_t>(grouped->column_int64(3)),
                        static_cast<std::uint64_t>(grouped->column_int64(4)),
                        static_cast<std::uint64_t>(grouped->column_int64(5))});
  }
  const auto trend = load_audit_trend(paths);
  ASSERT_TRUE(trend) << trend.error().message;
  EXPECT_EQ(trend->days, expected);
  // Rows inside the window come to 1 + 2 + 3 + 4 from the first four timestamps, 2 from the Julian
  // day, 3 from "now", and 5 and 1 from the two dated texts. That is 21, just over the limit
  // below, so shortening the list can break the check.
  std::uint64_t counted = 0;
  for (const auto& day : expected) counted += day.total;
  EXPECT_GT(counted, 20u);  // the table exercises the window, not only its edges
}

TEST_F(AuditStatistics, InsightsRankRulesAndBlockedOrAskedTargets) {
  const auto now = seconds_ago(0);
  add(now, PolicyDecision::Block, {"a", "b"}, "rm -rf /");
  add(now, PolicyDecision::Block, {"b"}, "rm -rf /");
  // Covers two blanks at once: the empty rule id must not be ranked, and the empty target is
  // replaced by the action type. The next row does the same for a target that is absent.
  add(now, PolicyDecision::Ask, {"c", ""}, "", event::ActionType::McpToolCall);
  add(now, PolicyDecision::Ask, {}, std::nullopt, event::ActionType::FileWrite);
  add(now, PolicyDecision::Log, {"c"}, "ls");  // a rule counts, its target does not
  // Ten more one-hit rules: after b, c and a only r0 to r6 fit in the ten.
  for (int i = 0; i < 10; ++i) add(now, PolicyDecision::Log, {"r" + std::to_string(i)}, "x");

  const auto insights = load_audit_insights(paths);
  ASSERT_TRUE(insights) << insights.error().message;
  // Order is by count, highest first, then by id. That puts b before c at 2 and a before r0 at 1.
  EXPECT_EQ(insights->rules, (std::vector<RuleInsightModel>{{"b", 2},
                                                            {"c", 2},
                                                            {"a", 1},
                                                            {"r0", 1},
                                                            {"r1", 1},
                                                            {"r2", 1},
                                                            {"r3", 1},
                                                            {"r4", 1},
                                                            {"r5", 1},
                                                            {"r6", 1}}));
  EXPECT_EQ(insights->targets, (std::vector<TargetInsightModel>{
                                   {"rm -rf /", 2}, {"file.write", 1}, {"mcp.tool_call", 1}}));
  // Pins the JSON key order as well: the rules come first, and rule_id stands before count.
  EXPECT_TRUE(to_json(*insights).dump().starts_with(R"({"rules":[{"rule_id":"b","count":2},)"));
}

// Both lists come from one reading of the table; they must agree with counting each
// list over the whole table on its own, ties and the cut at ten included.
TEST_F(AuditStatistics, InsightsAgreeWithCountingEachListOnItsOwn) {
  const std::vector<std::optional<PolicyDecision>> decisions = {
      PolicyDecision::Block, PolicyDecision::Ask, PolicyDecision::Log, PolicyDecision::Allow,
      std::nullopt};
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> rules;
    // Events carry 0, 1 or 2 rules in turn. For i = 14 these are r0 and r1, since 14 % 14 is 0 and
    // 15 % 14 is 1.
    for (int r = 0; r < i % 3; ++r) rules.push_back("r" + std::to_string((i + r) % 14));
    // The cycles of 5, 9, 17 and 2 are out of step, so decisions, blank targets and action types
    // meet in many combinations. Event 45 is a block with an empty target and an odd number, so it
    // ranks as file.write.
    add(seconds_ago(i), decisions[i % 5], rules,
        i % 9 == 0 ? std::optional<std::string>("") : "t" + std::to_string(i % 17),
        i % 2 ? event::ActionType::FileWrite : event::ActionType::McpToolCall);
  }
  // Extra blanks inside the arrays and an array with nothing but a blank are valid JSON, so the
  // loader has to read them just as json_each does.
  testing::raw_exec(
      paths.audit_db,
      "UPDATE audit_events SET policy_rule_ids = '[ \"r1\" , \"\" ]' WHERE rowid % 8 = 0;"
      "UPDATE audit_events SET policy_rule_ids = '[ ]' WHERE rowid % 13 = 0");

  auto reference = testing::raw_database(paths.audit_db);
  const auto counted = [&](const char* sql) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto statement = reference.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().message;
    while (*statement->step()) {
      out.emplace_back(statement->column_text(0), statement->column_int64(1));
    }
    return out;
  };
  // json_each yields one row per array element, so an event with two rules counts once for each,
  // and an event with an empty array yields no row.
  const auto rules = counted(
      "SELECT rule.value AS rule_id, COUNT(*) AS n FROM audit_events, "
      "json_each(audit_events.policy_rule_ids) AS rule WHERE rule.value <> '' GROUP BY "
      "rule.value ORDER BY n DESC, rule_id ASC LIMIT 10");
  const auto targets = counted(
      "SELECT COALESCE(NULLIF(target, ''), action_type) AS label, COUNT(*) AS n FROM "
      "audit_events WHERE policy_decision IN ('block', 'ask') GROUP BY label ORDER BY n DESC, "
      "label ASC LIMIT 10");
  // Both lists must be full; with fewer than ten entries the comparison would say nothing about
  // the cut at ten.
  ASSERT_EQ(rules.size(), 10u);
  ASSERT_EQ(targets.size(), 10u);

  const auto insights = load_audit_insights(paths);
  ASSERT_TRUE(insights) << insights.error().message;
  std::vector<std::pair<std::string, std::uint64_t>> got_rules, got_targets;
  for (const auto& r : insights->rules) got_rules.emplace_back(r.rule_id, r.count);
  for (const auto& t : insights->targets) got_targets.emplace_back(t.target, t.count);
  EXPECT_EQ(got_rules, rules);
  EXPECT_EQ(got_targets, targets);
}

TEST_F(AuditStatistics, FileThatIsNotADatabaseFailsBothLoaders) {
  config::RuntimePaths broken;
  // SQLite reads the file header at first use, not on opening, so this failure comes from the
  // query and is worded as a failed summary.
  broken.audit_db = dir.write("garbage.sqlite3", std::string(4096, 'x'));
  const auto trend = load_audit_trend(broken);
  ASSERT_FALSE(trend);
  EXPECT_EQ(trend.error().message, "failed to summarize audit trend (file is not a database)");
  const auto insights = load_audit_insights(broken);
  ASSERT_FALSE(insights);
  EXPECT_EQ(insights.error().message,
            "failed to summarize audit insights (file is not a database)");

  // Here the parent directory does not exist, so the open itself fails, with a different message.
  // Loading must not create the file either.
  broken.audit_db = dir / "missing" / "audit.sqlite3";
  const auto missing = load_audit_trend(broken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "audit database unreadable (unable to open database file)");
  EXPECT_FALSE(std::filesystem::exists(broken.audit_db));
}

// The combined load gives what the two loaders give, on rows that group together and
// apart: shared and repeated rule ids, empty ids, days outside the window or unreadable.
TEST_F(AuditStatistics, CombinedLoadEqualsTheTwoLoaders) {
  const auto now = seconds_ago(0);
  for (int i = 0; i < 3; ++i) add(now, PolicyDecision::Block, {"a", "b"}, "rm -rf /");
  add(now, PolicyDecision::Block, {"b", "b"}, "rm -rf /");
  add(now, PolicyDecision::Ask, {"c", ""}, "", event::ActionType::McpToolCall);
  add(now, std::nullopt, {"a"});
  add(utc_day(3) + "T10:00:00Z", PolicyDecision::Log, {"a", "b"});
  add(utc_day(3) + "T11:00:00Z", PolicyDecision::Allow);
  // This row has no readable day and the next one is 30 days old, so the trend leaves both out.
  // The insights have no time window and still count their rules and targets.
  add("yesterday", PolicyDecision::Block, {"c"});
  add(seconds_ago(30 * 86400), PolicyDecision::Ask, {"d"}, "old");
  for (int i = 0; i < 12; ++i) add(now, PolicyDecision::Log, {"r" + std::to_string(i % 11)});

  const auto statistics = load_audit_statistics(paths);
  ASSERT_TRUE(statistics) << statistics.error().error.message;
  const auto trend = load_audit_trend(paths);
  const auto insights = load_audit_insights(paths);
  ASSERT_TRUE(trend && insights);
  EXPECT_EQ(statistics->trend, *trend);
  EXPECT_EQ(statistics->insights, *insights);
  // b is counted 3 times in the first three events, twice in the event that lists it twice, and
  // once in the logged one: 3 + 2 + 1 = 6. A repeated id within one event therefore counts each
  // time.
  EXPECT_EQ(statistics->insights.rules.front(), (RuleInsightModel{"b", 6}));
}

TEST_F(AuditStatistics, CombinedLoadFailsWithThePartAndMessageOfItsLoader) {
  add(seconds_ago(0), PolicyDecision::Block, {"a"});
  // The array lacks its closing bracket. The trend does not need the rule ids, so the failure has
  // to be reported for the insights part, with the same message as the separate loader.
  testing::raw_exec(paths.audit_db,
                    "UPDATE audit_events SET policy_rule_ids = '[\"a\"' WHERE event_id = 'e1'");
  const auto bad_rules = load_audit_statistics(paths);
  ASSERT_FALSE(bad_rules);
  EXPECT_EQ(bad_rules.error().part, "insights");
  EXPECT_EQ(bad_rules.error().error.message, load_audit_insights(paths).error().message);

  config::RuntimePaths broken;
  broken.audit_db = dir.write("garbage.sqlite3", std::string(4096, 'x'));
  const auto garbage = load_audit_statistics(broken);
  ASSERT_FALSE(garbage);
  // Both parts would fail on this file; the trend is the one reported.
  EXPECT_EQ(garbage.error().part, "trend");
  EXPECT_EQ(garbage.error().error.message,
            "failed to summarize audit trend (file is not a database)");
}

TEST(ReceiptText, ShowsStoredTextsAndFallbacks) {
  // Only the fields set here have values, so the expected text shows the fallback for each missing
  // one. There is no enforcement gap line at all, since that line appears only when the flag is
  // set.
  event_review::EventDetailRecord bare;
  bare.event_id = "e1";
  bare.timestamp = "1714564800";
  bare.status = "LOG";
  bare.agent_kind = "codex";
  bare.integration = "codex";
  bare.action_type = "session";
  EXPECT_EQ(render_receipt_text(bare),
            "Ostrel action receipt\n"
            "agent: codex via codex\n"
            "action: session\n"
            "target/command: (no target recorded)\n"
            "sanitization: shown as stored; secrets redacted (best-effort), raw payloads not "
            "stored\n"
            "status: LOG\n"
            "effective decision: none\n"
            "matched rule: none\n"
            "reason: none\n"
            "event: e1\n"
            "time: 2024-05-01 12:00:00 UTC (stored in the local audit log as: 1714564800)\n"
            "scope: recorded locally on 127.0.0.1; no telemetry or cloud upload\n"
            "boundary: cooperative tool-call guard, not whole-machine or tamper-proof "
            "enforcement\n");

  auto full = bare;
  // A timestamp that cannot be read as a time is printed unchanged in both places instead of being
  // dropped.
  full.timestamp = "not a time";
  full.tool_name = "Bash";
  full.target = "git push <b>";
  full.effective_decision = "ask";
  full.policy_rule_ids = {"a", "b"};
  full.decision_reason = "why";
  full.enforcement_gap = true;
  const auto text = render_receipt_text(full);
  // The leading newline ties the match to the start of a line. The angle brackets must come out
  // unescaped, because the receipt is plain text.
  EXPECT_NE(text.find("\ntarget/command: Bash: git push <b>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\neffective decision: ask\nmatched rule: a, b\nreason: why\n"
                      "enforcement gap: would enforce differently\nevent: e1\n"
                      "time: not a time (stored in the local audit log as: not a time)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ostrel::appapi
