/*
 * Reads stored audit events back out of the database and turns them into records, lists and
 * counts. The record queries share one column list, so a single row converter serves the lookup by
 * id, the recent and filtered lists and the export. The list queries hand their statement to a
 * common loop that either stops at a row it can't convert or sets that row aside for the caller.
 * Totals come from the kept review counts plus the rows not folded in yet, and from grouping the
 * whole table when those counts can't serve. The lookup by id keeps its prepared statement in the
 * store between calls, so it has to be reset around each use.
 */
#include <limits>
#include <string>
#include <utility>

#include "decision/audit.hpp"
#include "decision/audit_sqlite.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

// Reading records back: single lookups, recent and filtered lists, exports and counts.
namespace ostrel::audit {
namespace {

// The column order is a contract: record_from_row reads columns 0 to 4 by number, and
// unreadable_row takes event_id from the last one. Callers append their own WHERE, ORDER BY and
// LIMIT.
constexpr std::string_view kSelectRecord =
    "SELECT event_json, policy_id, policy_version, desired_policy_decision, coverage_limitation, "
    "event_id FROM audit_events";
// Skips the 7 characters of "SELECT " and checks that the shared column list follows, so a change
// to only one of the two texts stops the build instead of shifting column numbers.
static_assert(kSelectRecord.substr(7, kRecordColumns.size()) == kRecordColumns);

// Keeps three outcomes apart: NULL is an empty optional, valid UTF-8 text is a value, and any
// other type or broken text is an error. An empty string therefore stays distinct from NULL.
tl::expected<std::optional<std::string>, AuditError> read_optional_text(
    const sqlite::Statement& statement, int column) {
  switch (statement.column_type(column)) {
    case sqlite::ColumnType::Null:
      return std::nullopt;
    case sqlite::ColumnType::Text:
      break;
    default:
      return invalid_column_type(statement, column);
  }
  const auto text = statement.column_text(column);
  if (!text::is_valid_utf8(text)) {
    return fail<AuditError>("Conversion error from type Text at index: " + std::to_string(column) +
                            ", " + kInvalidUtf8Text);
  }
  // Copied because SQLite's column text lasts only until the statement is stepped or reset.
  return std::string(text);
}

// Clamps rather than casts: with a 64-bit size_t, the largest limit would turn into -1, and SQLite
// takes a negative LIMIT as no limit at all. Limits below the int64 maximum pass unchanged, and 0
// yields no rows.
std::int64_t limit_parameter(std::size_t limit) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit < kMax ? limit : kMax);
}

}  // namespace

// The event comes from event_json alone.
tl::expected<AuditRecord, AuditError> record_from_row(const sqlite::Statement& statement) {
  if (statement.column_type(0) != sqlite::ColumnType::Text) {
    return invalid_column_type(statement, 0);
  }
  auto event = event::from_json(statement.column_text(0));
  if (!event) {
    return fail<AuditError>("Conversion error from type Text at index: 0, " +
                            event.error().message);
  }
  AuditRecord record;
  record.event = std::move(*event);
  // Columns 1 to 4 are read in the order of kSelectRecord, and the first bad one ends the
  // conversion, so a partly filled record is never returned.
  auto policy_id = read_optional_text(statement, 1);
  if (!policy_id) return tl::unexpected(policy_id.error());
  auto policy_version = read_optional_text(statement, 2);
  if (!policy_version) return tl::unexpected(policy_version.error());
  auto desired = read_optional_text(statement, 3);
  if (!desired) return tl::unexpected(desired.error());
  auto limitation = read_optional_text(statement, 4);
  if (!limitation) return tl::unexpected(limitation.error());
  record.policy_id = std::move(*policy_id);
  record.policy_version = std::move(*policy_version);
  record.desired_policy_decision = str_to_policy_decision(*desired);
  record.coverage_limitation = std::move(*limitation);
  return record;
}

// Must run while the statement still stands on the failed row, since it reads the id from there.
// The id is converted lossily because the row may hold broken text, and the report about it should
// still be valid UTF-8.
UnreadableRow unreadable_row(const sqlite::Statement& statement, const AuditError& error) {
  constexpr int kIdColumn = kRecordColumnCount - 1;
  std::string id = statement.column_type(kIdColumn) == sqlite::ColumnType::Text
                       ? text::to_utf8_lossy(statement.column_text(kIdColumn))
                       : std::string("(no id)");
  return {std::move(id), error.message};
}

std::optional<event::PolicyDecision> str_to_policy_decision(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return event::parse_policy_decision(*text);
}

tl::expected<std::optional<AuditRecord>, AuditError> AuditStore::get_event(
    std::string_view event_id) {
  // Prepared on the first lookup and reused afterwards. A failed prepare leaves the member unset,
  // so the next call tries again.
  if (get_statement_.handle() == nullptr) {
    auto prepared = connection_.prepare(std::string(kSelectRecord) + " WHERE event_id = ?1", true);
    if (!prepared) return from_sqlite(prepared.error());
    get_statement_ = std::move(*prepared);
  }
  sqlite::Statement& s = get_statement_;
  // A lookup whose step failed returned without a reset, and SQLite refuses to bind to a statement
  // still in use.
  s.reset();
  AUDIT_TRY(s.bind_text(1, event_id));
  auto row = s.step();
  if (!row) return from_sqlite(row.error());
  std::optional<AuditRecord> result;
  if (*row) {
    auto record = record_from_row(s);
    if (!record) {
      s.reset();
      return tl::unexpected(record.error());
    }
    result = std::move(*record);
  }
  // Ends the read now that the record holds its own data; a statement left on a row would keep
  // SQLite's read transaction open.
  s.reset();
  return result;
}

// With a null `unreadable`, the first row that fails conversion fails the whole read. Otherwise
// such rows are collected there and reading goes on. They still use up the query's LIMIT: a limit
// of 10 with 2 unreadable rows gives 8 records. A failing step ends the read in both modes.
tl::expected<std::vector<AuditRecord>, AuditError> AuditStore::read_records(
    sqlite::Statement& statement, std::vector<UnreadableRow>* unreadable) {
  std::vector<AuditRecord> records;
  for (;;) {
    auto row = statement.step();
    if (!row) return from_sqlite(row.error());
    if (!*row) return records;
    auto record = record_from_row(statement);
    if (!record) {
      if (unreadable == nullptr) return tl::unexpected(record.error());
      unreadable->push_back(unreadable_row(statement, record.error()));
      continue;
    }
    records.push_back(std::move(*record));
  }
}

tl::expected<std::vector<AuditRecord>, AuditError> AuditStore::recent_events(
    std::size_t limit, std::vector<UnreadableRow>* unreadable) {
  auto statement =
      connection_.prepare(std::string(kSelectRecord) + " ORDER BY rowid DESC LIMIT ?1");
  if (!statement) return from_sqlite(statement.error());
  AUDIT_TRY(statement->bind_int64(1, limit_parameter(limit)));
  return read_records(*statement, unreadable);
}

tl::expected<std::vector<AuditRecord>, AuditError> AuditStore::recent_events_filtered(
    const EventFilter& filter, std::size_t limit, std::vector<UnreadableRow>* unreadable) {
  // Without a condition the text built below would have an empty WHERE, which is a syntax error.
  if (!filter.decision && !filter.health && !filter.session_id && !filter.integration) {
    return recent_events(limit, unreadable);
  }
  // Filled in step: the value at position i belongs to the "?" in clause i. Only fixed clause text
  // enters the SQL, while the filter's values are bound.
  std::vector<std::string_view> clauses;
  std::vector<std::string_view> values;
  if (filter.decision) {
    clauses.push_back("policy_decision = ?");
    values.push_back(event::to_word(*filter.decision));
  }
  if (filter.health) {
    clauses.push_back("health_state = ?");
    values.push_back(event::to_word(*filter.health));
  }
  if (filter.session_id) {
    clauses.push_back("session_id = ?");
    values.push_back(*filter.session_id);
  }
  if (filter.integration) {
    clauses.push_back("integration = ?");
    values.push_back(*filter.integration);
  }
  std::string sql(kSelectRecord);
  sql += " WHERE ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += clauses[i];
  }
  sql += " ORDER BY rowid DESC LIMIT ?";

  auto statement = connection_.prepare(sql);
  if (!statement) return from_sqlite(statement.error());
  // Plain "?" parameters are numbered from 1, left to right. With decision and session_id set,
  // they take 1 and 2, and index is left at 3 for the LIMIT.
  int index = 1;
  for (const auto value : values) AUDIT_TRY(statement->bind_text(index++, value));
  AUDIT_TRY(statement->bind_int64(index, limit_parameter(limit)));
  return read_records(*statement, unreadable);
}

// Oldest first and without a limit. Passing no list for unreadable rows makes one such row fail
// the export rather than go missing from it unnoticed.
tl::expected<std::vector<AuditRecord>, AuditError> AuditStore::export_events() {
  auto statement = connection_.prepare(std::string(kSelectRecord) + " ORDER BY rowid ASC");
  if (!statement) return from_sqlite(statement.error());
  return read_records(*statement, nullptr);
}

namespace {

// Adds `count` rows of `decision` (none: no decision word) to the summary and its total.
void add_decision_count(AuditSummary& summary, std::optional<event::PolicyDecision> decision,
                        std::int64_t count) {
  // Raised before the decision is looked at, so the total also covers rows without one.
  summary.total += count;
  if (!decision) {
    summary.no_decision += count;
    return;
  }
  switch (*decision) {
    case event::PolicyDecision::Allow:
      summary.allow += count;
      break;
    case event::PolicyDecision::Log:
      summary.log += count;
      break;
    case event::PolicyDecision::Ask:
      summary.ask += count;
      break;
    case event::PolicyDecision::Block:
      summary.block += count;
      break;
  }
}

// Adds `count` rows of `health` (none: counted nowhere) to the summary.
void add_health_count(AuditSummary& summary, std::optional<event::HealthState> health,
                      std::int64_t count) {
  // Leaves the total alone, because add_decision_count has already counted the same rows.
  if (!health) return;
  switch (*health) {
    case event::HealthState::Healthy:
      summary.healthy += count;
      break;
    case event::HealthState::Degraded:
      summary.degraded += count;
      break;
    case event::HealthState::Failed:
      summary.failed += count;
      break;
  }
}

}  // namespace

// `condition` is pasted straight after the table name, so it must be empty or start with a space
// and WHERE. Both queries use it, which makes the decision and health counts cover the same
// selection.
tl::expected<AuditSummary, AuditError> AuditStore::summarize_where(std::string_view condition) {
  AuditSummary summary;
  auto by_decision = connection_.prepare("SELECT policy_decision, COUNT(*) FROM audit_events" +
                                         std::string(condition) + " GROUP BY policy_decision");
  if (!by_decision) return from_sqlite(by_decision.error());
  for (;;) {
    auto row = by_decision->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) break;
    std::optional<event::PolicyDecision> decision;
    // A NULL decision forms a group of its own; it stays empty here and is counted under
    // no_decision.
    if (by_decision->column_type(0) == sqlite::ColumnType::Text) {
      decision = event::parse_policy_decision(by_decision->column_text(0));
    }
    add_decision_count(summary, decision, by_decision->column_int64(1));
  }

  auto by_health = connection_.prepare("SELECT health_state, COUNT(*) FROM audit_events" +
                                       std::string(condition) + " GROUP BY health_state");
  if (!by_health) return from_sqlite(by_health.error());
  for (;;) {
    auto row = by_health->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) break;
    if (by_health->column_type(0) != sqlite::ColumnType::Text) continue;
    add_health_count(summary, event::parse_health_state(by_health->column_text(0)),
                     by_health->column_int64(1));
  }
  return summary;
}

namespace {

// The summary from the kept counts and the rows after them.
tl::expected<AuditSummary, AuditError> kept_summary(sqlite::Connection& connection,
                                                    const KeptCounts& kept) {
  // Kind 1 rows hold a decision in label, a health state in detail and their count in n. The same
  // pair can come from both halves of the UNION ALL, and adding each row to the summary merges
  // them.
  auto statement = connection.prepare(
      "WITH delta(kind, label, detail, n) AS MATERIALIZED ( " + review_delta_sql() +
      " ) SELECT label, detail, n FROM review.audit_review_counts WHERE kind = 1 "
      "UNION ALL SELECT label, detail, n FROM delta WHERE kind = 1");
  if (!statement) return from_sqlite(statement.error());
  // The delta covers rowids above the first bound up to and including the second. With 5000
  // counted through and 5010 newest, it adds rows 5001 to 5010, so no row is counted twice.
  AUDIT_TRY(statement->bind_int64(1, kept.counted_through));
  AUDIT_TRY(statement->bind_int64(2, kept.newest));
  AuditSummary summary;
  for (;;) {
    auto row = statement->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) return summary;
    auto count = read_int64(*statement, 2);
    if (!count) return tl::unexpected(count.error());
    add_decision_count(summary, event::parse_policy_decision(statement->column_text(0)), *count);
    add_health_count(summary, event::parse_health_state(statement->column_text(1)), *count);
  }
}

}  // namespace

tl::expected<AuditSummary, AuditError> AuditStore::summarize_events() {
  AuditSummary summary;
  const bool kept = with_kept_counts(connection_, read_only_, [&](const KeptCounts& counts) {
    auto counted = kept_summary(connection_, counts);
    if (counted) summary = *counted;
    // False makes with_kept_counts report that nothing was served. The error is dropped here, and
    // the count from the table below answers instead.
    return counted.has_value();
  });
  if (kept) return summary;
  return summarize_where("");
}

// Counted from the table each time, since the kept decision and health counts don't separate demo
// rows from the others.
tl::expected<AuditSummary, AuditError> AuditStore::summarize_demo_events() {
  return summarize_where(" WHERE " + std::string(kDemoRowCondition));
}

}  // namespace ostrel::audit

namespace ostrel::audit {

// Lists integrations that have an unjudged action with no decision stored after it. With the
// newest unjudged row at rowid 40, a decision at 35 keeps the integration listed, while one at 41
// takes it off.
tl::expected<std::vector<std::string>, AuditError>
AuditStore::integrations_without_pre_tool_decisions() {
  // The decision index finds the rows without a decision; only the rows stored after
  // each integration's newest such row are then read, newest ones first in rowid order.
  auto query = connection_.prepare(
      "SELECT u.integration FROM (SELECT integration, MAX(rowid) AS newest FROM audit_events "
      "WHERE policy_decision IS NULL AND decision_reason = ?1 GROUP BY integration) AS u "
      "WHERE NOT EXISTS (SELECT 1 FROM audit_events AS d WHERE d.rowid > u.newest AND "
      "d.integration = u.integration AND d.policy_decision IS NOT NULL) "
      "ORDER BY u.integration");
  if (!query) return from_sqlite(query.error());
  AUDIT_TRY(query->bind_text(1, kUnjudgedActionReason));
  std::vector<std::string> integrations;
  for (;;) {
    auto row = query->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) break;
    integrations.emplace_back(query->column_text(0));
  }
  return integrations;
}

}  // namespace ostrel::audit
