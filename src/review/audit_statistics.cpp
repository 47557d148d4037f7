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

std::string trend_sql() {
  const std::string days = std::to_string(kTrendDaysBeforeToday);
  return "WITH RECURSIVE trend_days(day) AS ( SELECT date('now', '-" + days +
         " days') UNION ALL SELECT date(day, '+1 day') FROM trend_days WHERE day < date('now') ), "
         "daily AS ( SELECT " +
         std::string(kDayExpression) +
         " AS day, policy_decision, COUNT(*) AS n FROM audit_events GROUP BY 1, 2 ) "
         "SELECT trend_days.day, "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'block' THEN daily.n END), 0), "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'ask' THEN daily.n END), 0), "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'allow' THEN daily.n END), 0), "
         "COALESCE(SUM(CASE WHEN daily.policy_decision = 'log' THEN daily.n END), 0), "
         "COALESCE(SUM(daily.n), 0) "
         "FROM trend_days LEFT JOIN daily ON daily.day = trend_days.day "
         "GROUP BY trend_days.day ORDER BY trend_days.day ASC";
}

std::string rules_sql() {
  return "SELECT rule.value AS rule_id, COUNT(*) AS n FROM audit_events, "
         "json_each(audit_events.policy_rule_ids) AS rule WHERE rule.value <> '' "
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
  AuditTrendModel trend;
  auto read = for_each_row(
      *connection, trend_sql(),
      [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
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

tl::expected<AuditInsightsModel, AppApiError> load_audit_insights(
    const config::RuntimePaths& paths) {
  auto connection = open_read_only_conn(paths.audit_db);
  if (!connection) return tl::unexpected(connection.error());
  AuditInsightsModel insights;
  auto rules = for_each_row(*connection, rules_sql(),
                            [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
                              auto id = text_column(row, 0);
                              if (!id) return tl::unexpected(id.error());
                              auto count = count_column(row, 1);
                              if (!count) return tl::unexpected(count.error());
                              insights.rules.push_back({std::move(*id), *count});
                              return {};
                            });
  if (!rules)
    return fail<AppApiError>("failed to summarize audit insights (" + rules.error() + ")");
  auto targets = for_each_row(*connection, targets_sql(),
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

}  // namespace ostrel::appapi
