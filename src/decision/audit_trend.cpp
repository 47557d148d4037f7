#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decision/audit.hpp"
#include "decision/audit_sqlite.hpp"
#include "model/decimal.hpp"

// The review surfaces' statistics: the trend of the last days and the insights.
namespace ostrel::audit {
namespace {

constexpr int kTrendDaysBeforeToday = kTrendDays - 1;

// The window: today (SQLite's UTC "now") and the days before it, oldest first, each
// with its number of days since 1970-01-01.
std::string window_sql() {
  const std::string days = std::to_string(kTrendDaysBeforeToday);
  return "WITH RECURSIVE trend_days(day) AS ( SELECT date('now', '-" + days +
         " days') UNION ALL SELECT date(day, '+1 day') FROM trend_days WHERE day < date('now') ) "
         "SELECT day, CAST(strftime('%s', day) AS INTEGER) / 86400 FROM trend_days "
         "ORDER BY day ASC";
}

// The timestamp of every row. With the rowid, that is all the timestamp index holds, so
// the rows themselves (each with its whole event text) are never visited.
constexpr const char* kRowTimestampsSql = "SELECT rowid, timestamp FROM audit_events";

// The decision of every row, likewise from the decision index alone, which lists the
// rows of each decision in ascending rowid order.
constexpr const char* kRowDecisionsSql =
    "SELECT rowid, policy_decision FROM audit_events ORDER BY policy_decision, rowid";

// SQLite's own reading of a timestamp that is not all digits.
constexpr const char* kParsedDaySql = "SELECT date(?1)";

// The ten most frequent rule ids, then the ten most frequent targets of blocked or asked
// events, each list in its order, with 0 or 1 for the list. The table is read once:
// only the rows that can count (with rule ids, or blocked or asked) are set aside, and
// both lists are counted from those.
std::string insights_sql() {
  const std::string limit = std::to_string(kInsightLimit);
  return "WITH picked AS MATERIALIZED ( SELECT policy_rule_ids AS ids, CASE WHEN "
         "policy_decision IN ('block', 'ask') THEN COALESCE(NULLIF(target, ''), action_type) "
         "END AS label FROM audit_events WHERE (policy_rule_ids <> '[]' OR policy_decision IN "
         "('block', 'ask')) AND NOT (" +
         std::string(kDemoRowCondition) +
         ") ), "
         "rules AS ( SELECT rule.value AS rule_id, COUNT(*) AS n FROM picked, "
         "json_each(picked.ids) AS rule WHERE rule.value <> '' GROUP BY rule.value "
         "ORDER BY n DESC, rule_id ASC LIMIT " +
         limit +
         " ), "
         "targets AS ( SELECT label, COUNT(*) AS n FROM picked WHERE label IS NOT NULL "
         "GROUP BY label ORDER BY n DESC, label ASC LIMIT " +
         limit +
         " ) "
         "SELECT rule_id, n, 0 FROM rules UNION ALL SELECT label, n, 1 FROM targets "
         "ORDER BY 3, 2 DESC, 1 ASC";
}

// A column that must hold text (a day, a rule id, a label).
tl::expected<std::string, std::string> trend_text_column(const sqlite::Statement& statement,
                                                         int column) {
  if (statement.column_type(column) != sqlite::ColumnType::Text) {
    return tl::unexpected("column " + std::to_string(column) + " is not text");
  }
  return std::string(statement.column_text(column));
}

// A count column: COUNT and COALESCE(SUM) always give a non-negative integer.
tl::expected<std::uint64_t, std::string> trend_count_column(const sqlite::Statement& statement,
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
tl::expected<void, std::string> for_each_trend_row(sqlite::Connection& connection,
                                                   const std::string& sql, ReadRow&& read_row) {
  auto statement = connection.prepare(sql);
  if (!statement) return tl::unexpected(statement.error().message);
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error().message);
    if (!*row) return {};
    if (auto read = read_row(*statement); !read) return tl::unexpected(read.error());
  }
}

// A row of the window: its rowid and the index of its day in the window.
struct WindowRow {
  std::int64_t rowid;
  std::size_t day;
};

// The window's days and the rows that fall on them.
class TrendWindow {
 public:
  explicit TrendWindow(std::vector<TrendDay> days, std::int64_t first_day_number)
      : days_(std::move(days)), first_day_number_(first_day_number) {}

  std::vector<TrendDay>& days() { return days_; }

  // The day of a row whose timestamp is all digits: its Unix seconds' day, which is what
  // date(timestamp, 'unixepoch') gives (an empty text or a number beyond 64 bits has no
  // day there either, and both are far from any window).
  std::optional<std::size_t> day_of_seconds(std::string_view digits) const {
    const auto seconds = text::parse_unsigned_decimal(digits);
    if (!seconds) return std::nullopt;
    const auto number = static_cast<std::uint64_t>(first_day_number_);
    const std::uint64_t day = *seconds / 86400;
    if (day < number || day - number >= days_.size()) return std::nullopt;
    return static_cast<std::size_t>(day - number);
  }

  // The day of a row whose timestamp SQLite's date parser read as `day`.
  std::optional<std::size_t> day_of_text(std::string_view day) const {
    const auto at =
        std::lower_bound(days_.begin(), days_.end(), day,
                         [](const TrendDay& entry, std::string_view d) { return entry.day < d; });
    if (at == days_.end() || at->day != day) return std::nullopt;
    return static_cast<std::size_t>(at - days_.begin());
  }

 private:
  std::vector<TrendDay> days_;
  std::int64_t first_day_number_;
};

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The count a decision word adds to; none for any other value.
std::uint64_t TrendDay::*decision_count(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::Text) return nullptr;
  const std::string_view decision = row.column_text(column);
  if (decision == "block") return &TrendDay::block;
  if (decision == "ask") return &TrendDay::ask;
  if (decision == "allow") return &TrendDay::allow;
  if (decision == "log") return &TrendDay::log;
  return nullptr;
}

// The window's days, oldest first.
tl::expected<TrendWindow, std::string> read_window(sqlite::Connection& connection) {
  std::vector<TrendDay> days;
  std::int64_t first_day_number = 0;
  auto window =
      for_each_trend_row(connection, window_sql(),
                         [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
                           auto day = trend_text_column(row, 0);
                           if (!day) return tl::unexpected(day.error());
                           if (days.empty()) first_day_number = row.column_int64(1);
                           days.push_back({std::move(*day)});
                           return {};
                         });
  if (!window) return tl::unexpected(window.error());
  return TrendWindow(std::move(days), first_day_number);
}

// The trend as two index scans joined here by rowid, in one read transaction so that
// both see the same rows. Grouping the whole table by (day, decision) in SQL reads every
// whole row and sorts them all; this counts the same rows the same way: a row counts on
// its UTC day (digits are Unix seconds, anything else goes to SQLite's date parser) when
// that day is in the window, and under a decision only when it is one of the four words.
tl::expected<std::vector<TrendDay>, std::string> count_trend_days(sqlite::Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN"); !begun) {
    return tl::unexpected(begun.error().message);
  }
  struct EndRead {
    sqlite::Connection& connection;
    ~EndRead() { (void)connection.execute_batch("ROLLBACK"); }
  } end_read{connection};

  auto window = read_window(connection);
  if (!window) return tl::unexpected(window.error());
  TrendWindow& trend = *window;

  // The demo's rows are few and found through the session index; the scans below skip
  // them without visiting any row.
  std::vector<std::int64_t> demo_rows;
  auto demo = for_each_trend_row(
      connection,
      "SELECT rowid FROM audit_events WHERE " + std::string(kDemoRowCondition) + " ORDER BY rowid",
      [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
        demo_rows.push_back(row.column_int64(0));
        return {};
      });
  if (!demo) return tl::unexpected(demo.error());

  auto parse_day = connection.prepare(kParsedDaySql);
  if (!parse_day) return tl::unexpected(parse_day.error().message);
  std::vector<WindowRow> rows;
  auto dated = for_each_trend_row(
      connection, kRowTimestampsSql,
      [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
        if (!demo_rows.empty() &&
            std::binary_search(demo_rows.begin(), demo_rows.end(), row.column_int64(0))) {
          return {};
        }
        const std::string_view timestamp = row.column_text(1);
        std::optional<std::size_t> day;
        if (all_digits(timestamp)) {
          day = trend.day_of_seconds(timestamp);
        } else {
          parse_day->reset();
          if (auto bound = parse_day->bind_text(1, timestamp); !bound) {
            return tl::unexpected(bound.error().message);
          }
          auto parsed = parse_day->step();
          if (!parsed) return tl::unexpected(parsed.error().message);
          if (*parsed && parse_day->column_type(0) == sqlite::ColumnType::Text) {
            day = trend.day_of_text(parse_day->column_text(0));
          }
        }
        if (!day) return {};
        ++trend.days()[*day].total;
        rows.push_back({row.column_int64(0), *day});
        return {};
      });
  if (!dated) return tl::unexpected(dated.error());
  std::sort(rows.begin(), rows.end(),
            [](const WindowRow& a, const WindowRow& b) { return a.rowid < b.rowid; });

  // Within one decision the rowids ascend, so one cursor walks `rows` forward and starts
  // again at the next decision.
  std::uint64_t TrendDay::*current = nullptr;
  auto cursor = rows.begin();
  auto decided =
      for_each_trend_row(connection, kRowDecisionsSql,
                         [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
                           auto count = decision_count(row, 1);
                           if (count == nullptr) return {};
                           if (count != current) {
                             current = count;
                             cursor = rows.begin();
                           }
                           const std::int64_t rowid = row.column_int64(0);
                           while (cursor != rows.end() && cursor->rowid < rowid) ++cursor;
                           if (cursor != rows.end() && cursor->rowid == rowid)
                             ++(trend.days()[cursor->day].*count);
                           return {};
                         });
  if (!decided) return tl::unexpected(decided.error());
  return std::move(trend.days());
}

// The trend from the kept counts of the window's days (and of the rows stamped "now",
// which fall on today) and the rows after them. Inside a read transaction.
tl::expected<std::vector<TrendDay>, std::string> kept_trend_days(sqlite::Connection& connection,
                                                                 const KeptCounts& kept) {
  auto window = read_window(connection);
  if (!window) return tl::unexpected(window.error());
  auto& days = window->days();
  if (days.empty()) return std::move(days);
  auto statement = connection.prepare(
      "WITH delta(kind, label, detail, n) AS MATERIALIZED ( " + review_delta_sql() +
      " ) SELECT CASE WHEN label = 'now' THEN date('now') ELSE label END, detail, n FROM ( "
      "SELECT label, detail, n FROM review.audit_review_counts WHERE kind = 2 AND label BETWEEN ?3 AND ?4 "
      "UNION ALL SELECT label, detail, n FROM review.audit_review_counts WHERE kind = 2 AND label = 'now' "
      "UNION ALL SELECT label, detail, n FROM delta WHERE kind = 2 )");
  if (!statement) return tl::unexpected(statement.error().message);
  for (const auto& bound : {statement->bind_int64(1, kept.counted_through),
                            statement->bind_int64(2, kept.newest),
                            statement->bind_text(3, days.front().day),
                            statement->bind_text(4, days.back().day)}) {
    if (!bound) return tl::unexpected(bound.error().message);
  }
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error().message);
    if (!*row) break;
    if (statement->column_type(0) != sqlite::ColumnType::Text) continue;
    const auto day = window->day_of_text(statement->column_text(0));
    if (!day) continue;
    auto count = trend_count_column(*statement, 2);
    if (!count) return tl::unexpected(count.error());
    days[*day].total += *count;
    if (auto decision = decision_count(*statement, 1)) days[*day].*decision += *count;
  }
  return std::move(days);
}

// The kInsightLimit most frequent labels of kind `kind` (3 rules, 4 targets) from the
// kept counts and the rows after them. Only a label among the top ones kept, or one the
// new rows name, can be among the top ones of both.
std::string kept_ranking_sql() {
  return "WITH delta(kind, label, detail, n) AS MATERIALIZED ( " + review_delta_sql() +
         " ), added AS MATERIALIZED ( SELECT label, SUM(n) AS n FROM delta WHERE kind = ?3 "
         "GROUP BY label ), "
         "top AS ( SELECT label FROM review.audit_review_counts WHERE kind = ?3 "
         "ORDER BY n DESC, label ASC LIMIT ?4 + (SELECT COUNT(*) FROM added) ), "
         "candidates AS ( SELECT label FROM top UNION SELECT label FROM added ) "
         "SELECT candidates.label, COALESCE((SELECT kept.n FROM review.audit_review_counts AS kept "
         "WHERE kept.kind = ?3 AND kept.label = candidates.label AND kept.detail = ''), 0) + "
         "COALESCE((SELECT added.n FROM added WHERE added.label = candidates.label), 0) AS total "
         "FROM candidates ORDER BY total DESC, candidates.label ASC LIMIT ?4";
}

tl::expected<std::vector<RankedCount>, std::string> kept_ranking(sqlite::Connection& connection,
                                                                 const KeptCounts& kept,
                                                                 int kind) {
  auto statement = connection.prepare(kept_ranking_sql());
  if (!statement) return tl::unexpected(statement.error().message);
  for (const auto& bound : {statement->bind_int64(1, kept.counted_through),
                            statement->bind_int64(2, kept.newest), statement->bind_int64(3, kind),
                            statement->bind_int64(4, kInsightLimit)}) {
    if (!bound) return tl::unexpected(bound.error().message);
  }
  std::vector<RankedCount> ranked;
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error().message);
    if (!*row) return ranked;
    auto label = trend_text_column(*statement, 0);
    if (!label) return tl::unexpected(label.error());
    auto count = trend_count_column(*statement, 1);
    if (!count) return tl::unexpected(count.error());
    ranked.push_back({std::move(*label), *count});
  }
}

// The rows after the kept counts whose rule ids are not JSON.
tl::expected<std::int64_t, std::string> odd_rule_rows_after(sqlite::Connection& connection,
                                                            const KeptCounts& kept) {
  auto statement = connection.prepare("WITH delta(kind, label, detail, n) AS MATERIALIZED ( " +
                                      review_delta_sql() +
                                      " ) SELECT COALESCE(SUM(n), 0) FROM delta WHERE kind = 0");
  if (!statement) return tl::unexpected(statement.error().message);
  for (const auto& bound : {statement->bind_int64(1, kept.counted_through),
                            statement->bind_int64(2, kept.newest)}) {
    if (!bound) return tl::unexpected(bound.error().message);
  }
  auto row = statement->step();
  if (!row) return tl::unexpected(row.error().message);
  if (!*row) return 0;
  return statement->column_int64(0);
}

}  // namespace

tl::expected<std::vector<TrendDay>, AuditError> AuditStore::trend_days() {
  std::vector<TrendDay> kept_days;
  if (with_kept_counts(connection_, read_only_, [&](const KeptCounts& counts) {
        auto days = kept_trend_days(connection_, counts);
        if (days) kept_days = std::move(*days);
        return days.has_value();
      })) {
    return kept_days;
  }
  auto days = count_trend_days(connection_);
  if (!days) return fail<AuditError>(days.error());
  return std::move(*days);
}

tl::expected<Insights, AuditError> AuditStore::insights() {
  // A row whose rule ids are not JSON fails the insights: the table's statement says so.
  Insights kept_insights;
  if (with_kept_counts(connection_, read_only_, [&](const KeptCounts& counts) {
        auto odd = odd_rule_rows_after(connection_, counts);
        if (!odd || *odd + counts.odd_rule_rows != 0) return false;
        auto rules = kept_ranking(connection_, counts, 3);
        auto targets = rules ? kept_ranking(connection_, counts, 4) : rules;
        if (!rules || !targets) return false;
        kept_insights = {std::move(*rules), std::move(*targets)};
        return true;
      })) {
    return kept_insights;
  }
  Insights insights;
  auto read = for_each_trend_row(
      connection_, insights_sql(),
      [&](const sqlite::Statement& row) -> tl::expected<void, std::string> {
        auto label = trend_text_column(row, 0);
        if (!label) return tl::unexpected(label.error());
        auto count = trend_count_column(row, 1);
        if (!count) return tl::unexpected(count.error());
        auto& list = row.column_int64(2) == 0 ? insights.rules : insights.targets;
        list.push_back({std::move(*label), *count});
        return {};
      });
  if (!read) return fail<AuditError>(read.error());
  return insights;
}

}  // namespace ostrel::audit
