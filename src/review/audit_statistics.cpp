#include "review/audit_statistics.hpp"

#include <sqlite3.h>

#include <string_view>

namespace ostrel::appapi {
namespace {

// Read-only alone: no create, no URI names, the library's default thread mode.
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY;
constexpr int kBusyTimeoutMs = 5000;

constexpr int kTrendDaysBeforeToday = 13;
constexpr int kInsightLimit = 10;

// Digits only: Unix seconds; anything else goes to SQLite's own date parser, and a
// text it cannot read yields no day.
constexpr std::string_view kDayExpression =
    "CASE WHEN timestamp NOT GLOB '*[^0-9]*' THEN date(timestamp, 'unixepoch') "
    "ELSE date(timestamp) END";

// `daily` gives each day and decision its count of events (day and decision may be
// null).
std::string trend_sql(std::string_view daily) {
  const std::string days = std::to_string(kTrendDaysBeforeToday);
  return "WITH RECURSIVE trend_days(day) AS ( SELECT date('now', '-" + days +
         " days') UNION ALL SELECT date(day, '+1 day') FROM trend_days WHERE day < date('now') ), "
         "daily AS ( " +
         std::string(daily) +
         " ) "
         "SELECT trend_days.day, "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'block' THEN daily.n END), 0), "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'ask' THEN daily.n END), 0), "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'allow' THEN daily.n END), 0), "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'log' THEN daily.n END), 0), "
         "COALESCE(SUM(daily.n), 0) "
         "FROM trend_days LEFT JOIN daily ON daily.day = trend_days.day "
         "GROUP BY trend_days.day ORDER BY trend_days.day ASC";
}

std::string trend_sql() {
  return trend_sql("SELECT " + std::string(kDayExpression) +
                   " AS day, policy_decision, COUNT(*) AS n FROM audit_events GROUP BY 1, 2");
}

std::string rules_sql() {
  return "SELECT rule.value AS rule_id, COUNT(*) AS n FROM audit_events, "
         "json_each(audit_events.policy_rule_ids) AS rule WHERE rule.value <> '' "
         "GROUP BY rule.value ORDER BY n DESC, rule_id ASC LIMIT " +
         std::to_string(kInsightLimit);
}

// The events counted by day, decision and rule ids: everything the trend and the rule
// ranking read from the table, in one pass over it. Its rows are few (days times
// decisions times distinct rule lists), so the two summaries below read them instead of
// the table.
std::string groups_sql() {
  return "CREATE TEMP TABLE audit_groups AS SELECT " + std::string(kDayExpression) +
         " AS day, policy_decision, policy_rule_ids, COUNT(*) AS n FROM audit_events "
         "GROUP BY 1, 2, 3";
}

std::string grouped_trend_sql() {
  return trend_sql("SELECT day, policy_decision, SUM(n) AS n FROM temp.audit_groups GROUP BY 1, 2");
}

// A group of n events counts n for each of its rule ids, as n rows would.
std::string grouped_rules_sql() {
  return "SELECT rule.value AS rule_id, SUM(audit_groups.n) AS n FROM temp.audit_groups, "
         "json_each(audit_groups.policy_rule_ids) AS rule WHERE rule.value <> '' "
         "GROUP BY rule.value ORDER BY n DESC, rule_id ASC LIMIT " +
         std::to_string(kInsightLimit);
}

std::string targets_sql() {
  return "SELECT COALESCE(NULLIF(target, ''), action_type) AS label, COUNT(*) AS n "
         "FROM audit_events WHERE policy_decision IN ('block', 'ask') "
         "GROUP BY label ORDER BY n DESC, label ASC LIMIT " +
         std::to_string(kInsightLimit);
}

// A column that must hold text (a day, a rule id, a label).
tl::expected<std::string, std::string> text_column(const sqlite::Statement& statement, int column) {
  if (statement.column_type(column) != sqlite::ColumnType::Text) {
    return tl::unexpected("column " + std::to_string(column) + " is not text");
  }
  return std::string(statement.column_text(column));
}

// A count column: COUNT and COALESCE(SUM) always give a non-negative integer.
tl::expected<std::uint64_t, std::string> count_column(const sqlite::Statement& statement,
                                                      int column) {
  if (statement.column_type(column) != sqlite::ColumnType::Integer ||
      statement.column_int64(column) < 0) {
    return tl::unexpected("column " + std::to_string(column) + " is not a count");
  }
  return static_cast<std::uint64_t>(statement.column_int64(column));
}

// Steps `sql` on `connection`, handing each row to `read_row`; the first failure's
// text comes back.
template <class ReadRow>
tl::expected<void, std::string> for_each_row(sqlite::Connection& connection, const std::string& sql,
                                             ReadRow&& read_row) {
  auto statement = connection.prepare(sql);
  if (!statement) return tl::unexpected(statement.error().message);
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error().message);
    if (!*row) return {};
    if (auto read = read_row(*statement); !read) return tl::unexpected(read.error());
  }
}

nlohmann::ordered_json insight_list(const auto& entries, const char* label_key, auto label_of) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item[label_key] = label_of(entry);
    item["count"] = entry.count;
    out.push_back(std::move(item));
  }
  return out;
}

tl::expected<AuditTrendModel, AppApiError> read_trend(sqlite::Connection& connection,
                                                      const std::string& sql) {
  AuditTrendModel trend;
  auto read = for_each_row(
      connection, sql, [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
        AuditTrendDayModel day;
        auto name = text_column(row, 0);
        if (!name) return tl::unexpected(name.error());
        day.day = std::move(*name);
        std::uint64_t* counts[] = {&day.block, &day.ask, &day.allow, &day.log, &day.total};
        for (int column = 1; column <= 5; ++column) {
          auto count = count_column(row, column);
          if (!count) return tl::unexpected(count.error());
          *counts[column - 1] = *count;
        }
        trend.days.push_back(std::move(day));
        return {};
      });
  if (!read) return fail<AppApiError>("failed to summarize audit trend (" + read.error() + ")");
  return trend;
}

// The rule ranking from `rules`, then the target ranking.
tl::expected<AuditInsightsModel, AppApiError> read_insights(sqlite::Connection& connection,
                                                            const std::string& rules) {
  AuditInsightsModel insights;
  auto ranked = for_each_row(connection, rules,
                             [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
                               auto id = text_column(row, 0);
                               if (!id) return tl::unexpected(id.error());
                               auto count = count_column(row, 1);
                               if (!count) return tl::unexpected(count.error());
                               insights.rules.push_back({std::move(*id), *count});
                               return {};
                             });
  if (!ranked) {
    return fail<AppApiError>("failed to summarize audit insights (" + ranked.error() + ")");
  }
  auto targets = for_each_row(connection, targets_sql(),
                              [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
                                auto label = text_column(row, 0);
                                if (!label) return tl::unexpected(label.error());
                                auto count = count_column(row, 1);
                                if (!count) return tl::unexpected(count.error());
                                insights.targets.push_back({std::move(*label), *count});
                                return {};
                              });
  if (!targets) {
    return fail<AppApiError>("failed to summarize audit insights (" + targets.error() + ")");
  }
  return insights;
}

}  // namespace

nlohmann::ordered_json to_json(const AuditTrendDayModel& day) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["day"] = day.day;
  out["block"] = day.block;
  out["ask"] = day.ask;
  out["allow"] = day.allow;
  out["log"] = day.log;
  out["total"] = day.total;
  return out;
}

nlohmann::ordered_json to_json(const AuditTrendModel& trend) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timezone"] = trend.timezone;
  out["window_days"] = trend.window_days;
  auto days = nlohmann::ordered_json::array();
  for (const auto& day : trend.days) days.push_back(to_json(day));
  out["days"] = std::move(days);
  return out;
}

nlohmann::ordered_json to_json(const AuditInsightsModel& insights) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rules"] =
      insight_list(insights.rules, "rule_id", [](const RuleInsightModel& r) { return r.rule_id; });
  out["targets"] = insight_list(insights.targets, "target",
                                [](const TargetInsightModel& t) { return t.target; });
  return out;
}

tl::expected<sqlite::Connection, AppApiError> open_read_only_conn(
    const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path.native(), kReadOnlyFlags, kBusyTimeoutMs);
  if (!connection) {
    return fail<AppApiError>("audit database unreadable (" + connection.error().message + ")");
  }
  return std::move(*connection);
}

tl::expected<AuditTrendModel, AppApiError> load_audit_trend(const config::RuntimePaths& paths) {
  auto connection = open_read_only_conn(paths.audit_db);
  if (!connection) return tl::unexpected(connection.error());
  return read_trend(*connection, trend_sql());
}

tl::expected<AuditInsightsModel, AppApiError> load_audit_insights(
    const config::RuntimePaths& paths) {
  auto connection = open_read_only_conn(paths.audit_db);
  if (!connection) return tl::unexpected(connection.error());
  return read_insights(*connection, rules_sql());
}

tl::expected<AuditStatisticsModel, AuditStatisticsFailure> load_audit_statistics(
    const config::RuntimePaths& paths) {
  const auto failure = [](std::string_view part, AppApiError error) {
    return tl::unexpected(AuditStatisticsFailure{part, std::move(error)});
  };
  auto connection = open_read_only_conn(paths.audit_db);
  if (!connection) return failure("trend", connection.error());
  // A temporary table lives in the connection's own temporary database: the audit
  // database stays read-only, and the table goes with the connection.
  auto grouped =
      for_each_row(*connection, groups_sql(),
                   [](const sqlite::Statement&) -> tl::expected<void, std::string> { return {}; });
  if (!grouped) {
    return failure("trend",
                   AppApiError("failed to summarize audit trend (" + grouped.error() + ")"));
  }
  AuditStatisticsModel statistics;
  auto trend = read_trend(*connection, grouped_trend_sql());
  if (!trend) return failure("trend", trend.error());
  statistics.trend = std::move(*trend);
  auto insights = read_insights(*connection, grouped_rules_sql());
  if (!insights) return failure("insights", insights.error());
  statistics.insights = std::move(*insights);
  return statistics;
}

}  // namespace ostrel::appapi
