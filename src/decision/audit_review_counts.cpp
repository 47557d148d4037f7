#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "decision/audit.hpp"
#include "decision/audit_sqlite.hpp"

// The counts the review surfaces show, kept so that a review reads a few rows instead
// of every event. They live in a file of their own beside the database (the database's
// name followed by "-review"), attached only by the connections that review: the hook
// neither parses nor writes them, so its insert costs what it did. New rows are folded
// in later, by whichever writing store reviews next, and every read adds the rows not
// folded in yet, so a count is always the table's. A deletion (a purge aside, which
// corrects the counts itself) is seen through the database's deletion count, which its
// trigger raises, and the counts are then taken again from the table.
namespace ostrel::audit {
namespace {

// Rows folded in per write transaction: counts taken again from the start never hold
// off the hooks' writes for long.
constexpr std::int64_t kFoldChunk = 65536;
// Fewer new rows than this are added on every read rather than folded in, so a review
// right after a few hook events writes nothing.
constexpr std::int64_t kFoldAtLeast = 1024;

// The database's deletion count, in schema_migrations, which its trigger raises once the
// first review has added the row (a hook writes no row there). With the id of the oldest
// stored event it tells counts kept for this database from counts kept for one that was
// removed and written again, or replaced.
constexpr std::string_view kReadDeletions =
    "SELECT version FROM main.schema_migrations WHERE id = 'audit_review_deletions'";
constexpr const char* kAddDeletions =
    "INSERT OR IGNORE INTO main.schema_migrations (id, version) "
    "VALUES ('audit_review_deletions', 0)";
constexpr std::string_view kFirstEvent =
    "SELECT event_id FROM main.audit_events ORDER BY rowid LIMIT 1";

constexpr const char* kReviewSchema =
    "CREATE TABLE IF NOT EXISTS review.audit_review_counts ("
    " kind INTEGER NOT NULL, label NOT NULL, detail NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY (kind, label, detail)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS review.idx_audit_review_counts_rank"
    " ON audit_review_counts (kind, n DESC, label)";

// The meta rows (kind 0) of the kept counts.
constexpr std::string_view kCountedThrough = "counted_through";
constexpr std::string_view kDeletionsSeen = "deletions_seen";
constexpr std::string_view kOddRuleRows = "odd_rule_rows";

std::string delta_sql() {
  return std::string(
             "WITH picked AS MATERIALIZED ( SELECT "
             "CASE WHEN policy_decision IN ('allow', 'log', 'ask', 'block') THEN policy_decision "
             "ELSE '' END AS decision, "
             "CASE WHEN health_state IN ('healthy', 'degraded', 'failed') THEN health_state "
             "ELSE '' END AS health, NOT (") +
         std::string(kDemoRowCondition) +
         ") AS counted, "
         "CASE WHEN timestamp NOT GLOB '*[^0-9]*' THEN date(timestamp, 'unixepoch') "
         "WHEN lower(timestamp) = 'now' THEN 'now' ELSE date(timestamp) END AS day, "
         "policy_rule_ids AS ids, CASE WHEN policy_decision IN ('block', 'ask') THEN "
         "COALESCE(NULLIF(target, ''), action_type) END AS target_label "
         "FROM main.audit_events WHERE rowid > ?1 AND rowid <= ?2 ) "
         "SELECT 1, decision, health, COUNT(*) FROM picked GROUP BY 2, 3 "
         "UNION ALL SELECT 2, day, decision, COUNT(*) FROM picked "
         "WHERE counted AND day IS NOT NULL GROUP BY 2, 3 "
         "UNION ALL SELECT 3, rule.value, '', COUNT(*) FROM picked, "
         "json_each(CASE WHEN json_valid(ids) THEN ids ELSE '[]' END) AS rule "
         "WHERE counted AND ids <> '[]' AND rule.value <> '' GROUP BY 2 "
         "UNION ALL SELECT 4, target_label, '', COUNT(*) FROM picked "
         "WHERE counted AND target_label IS NOT NULL GROUP BY 2 "
         "UNION ALL SELECT 0, 'odd_rule_rows', '', COUNT(*) FROM picked "
         "WHERE counted AND ids <> '[]' AND NOT json_valid(ids)";
}

// Adds ?3 times the counts of the rows in (?1, ?2].
std::string fold_sql() {
  return "WITH delta(kind, label, detail, n) AS MATERIALIZED ( " + delta_sql() +
         " ) INSERT INTO review.audit_review_counts (kind, label, detail, n) SELECT kind, label, "
         "detail, ?3 * n FROM delta WHERE true "
         "ON CONFLICT (kind, label, detail) DO UPDATE SET n = n + excluded.n";
}

constexpr std::string_view kSetMeta =
    "INSERT INTO review.audit_review_counts (kind, label, detail, n) VALUES (0, ?1, '', ?2) "
    "ON CONFLICT (kind, label, detail) DO UPDATE SET n = excluded.n";

constexpr std::string_view kReadMeta =
    "SELECT label, n FROM review.audit_review_counts WHERE kind = 0 AND detail = ''";

constexpr std::string_view kNewestRow = "SELECT COALESCE(MAX(rowid), 0) FROM main.audit_events";

bool in_autocommit(sqlite::Connection& connection) {
  return sqlite3_get_autocommit(connection.handle()) != 0;
}

tl::expected<std::int64_t, AuditError> single_int(sqlite::Connection& connection,
                                                  std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return from_sqlite(statement.error());
  auto row = statement->step();
  if (!row) return from_sqlite(row.error());
  if (!*row) return fail<AuditError>("Query returned no rows");
  return read_int64(*statement, 0);
}

tl::expected<void, AuditError> set_meta(sqlite::Connection& connection, std::string_view name,
                                        std::int64_t value) {
  auto statement = connection.prepare(kSetMeta);
  if (!statement) return from_sqlite(statement.error());
  AUDIT_TRY(statement->bind_text(1, name));
  AUDIT_TRY(statement->bind_int64(2, value));
  AUDIT_TRY(statement->run());
  return {};
}

// Reads (name, integer) rows into `assign`; rows of other types are skipped.
tl::expected<void, AuditError> read_named_ints(
    sqlite::Connection& connection, std::string_view sql,
    const std::function<void(std::string_view, std::int64_t)>& assign) {
  auto statement = connection.prepare(sql);
  if (!statement) return from_sqlite(statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) return {};
    if (statement->column_type(0) == sqlite::ColumnType::Text &&
        statement->column_type(1) == sqlite::ColumnType::Integer) {
      assign(statement->column_text(0), statement->column_int64(1));
    }
  }
}

// The text of the first column of the first row, "" without a row or for a non-text value.
tl::expected<std::string, AuditError> single_text(sqlite::Connection& connection,
                                                  std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return from_sqlite(statement.error());
  auto row = statement->step();
  if (!row) return from_sqlite(row.error());
  if (!*row || statement->column_type(0) != sqlite::ColumnType::Text) return std::string();
  return std::string(statement->column_text(0));
}

// What a review needs to know to trust the kept counts.
struct State {
  std::int64_t newest = 0;
  std::string first_event;
  std::optional<std::int64_t> deletions;  // the database's mark
  std::optional<std::int64_t> counted_through;  // the kept counts' meta rows
  std::optional<std::int64_t> deletions_seen;
  std::optional<std::string> kept_first_event;
  std::optional<std::int64_t> odd_rule_rows;

  // The kept counts can serve when they belong to this database (the same oldest event),
  // saw every deletion and count no row beyond the newest.
  std::optional<KeptCounts> usable() const {
    if (!deletions || !counted_through || !deletions_seen || !kept_first_event ||
        !odd_rule_rows) {
      return std::nullopt;
    }
    if (*kept_first_event != first_event || *deletions_seen != *deletions ||
        *counted_through < 0 || *counted_through > newest || *odd_rule_rows < 0) {
      return std::nullopt;
    }
    return KeptCounts{*counted_through, newest, *odd_rule_rows};
  }
};

tl::expected<State, AuditError> read_state(sqlite::Connection& connection) {
  State state;
  auto newest = single_int(connection, kNewestRow);
  if (!newest) return tl::unexpected(newest.error());
  state.newest = *newest;
  auto first = single_text(connection, kFirstEvent);
  if (!first) return tl::unexpected(first.error());
  state.first_event = std::move(*first);
  auto deletions = connection.prepare(kReadDeletions);
  if (!deletions) return from_sqlite(deletions.error());
  auto row = deletions->step();
  if (!row) return from_sqlite(row.error());
  if (*row && deletions->column_type(0) == sqlite::ColumnType::Integer) {
    state.deletions = deletions->column_int64(0);
  }
  // Missing kept counts (no file, no table) leave their fields empty.
  (void)read_named_ints(connection, kReadMeta, [&](std::string_view name, std::int64_t v) {
    if (name == kCountedThrough) state.counted_through = v;
    if (name == kDeletionsSeen) state.deletions_seen = v;
    if (name == kOddRuleRows) state.odd_rule_rows = v;
  });
  auto kept_first = connection.prepare(
      "SELECT detail FROM review.audit_review_counts WHERE kind = 0 AND label = 'first_event'");
  if (kept_first) {
    auto found = kept_first->step();
    if (found && *found && kept_first->column_type(0) == sqlite::ColumnType::Text) {
      state.kept_first_event = std::string(kept_first->column_text(0));
    }
  }
  return state;
}

// Records the oldest event's id as the one the kept counts belong to.
tl::expected<void, AuditError> set_first_event(sqlite::Connection& connection,
                                               const std::string& first_event) {
  AUDIT_TRY(connection.execute_batch(
      "DELETE FROM review.audit_review_counts WHERE kind = 0 AND label = 'first_event'"));
  auto statement = connection.prepare(
      "INSERT INTO review.audit_review_counts (kind, label, detail, n) "
      "VALUES (0, 'first_event', ?1, 0)");
  if (!statement) return from_sqlite(statement.error());
  AUDIT_TRY(statement->bind_text(1, first_event));
  AUDIT_TRY(statement->run());
  return {};
}

tl::expected<void, AuditError> fold_range(sqlite::Connection& connection, std::int64_t after,
                                          std::int64_t through, std::int64_t sign) {
  auto statement = connection.prepare(fold_sql());
  if (!statement) return from_sqlite(statement.error());
  AUDIT_TRY(statement->bind_int64(1, after));
  AUDIT_TRY(statement->bind_int64(2, through));
  AUDIT_TRY(statement->bind_int64(3, sign));
  AUDIT_TRY(statement->run());
  return {};
}

// One step of bringing the kept counts up to date: starts them again from nothing when
// they cannot serve, else folds in up to kFoldChunk new rows. True when there is more.
tl::expected<bool, AuditError> refresh_step(sqlite::Connection& connection) {
  bool more = false;
  auto stepped = in_transaction(connection, kBeginWrite, [&]() -> tl::expected<void, AuditError> {
    AUDIT_TRY(connection.execute_batch(kReviewSchema));
    auto state = read_state(connection);
    if (!state) return tl::unexpected(state.error());
    if (!state->deletions) {
      // The first review of this database: deletions are counted from now on.
      AUDIT_TRY(connection.execute_batch(kAddDeletions));
      state = read_state(connection);
      if (!state) return tl::unexpected(state.error());
      if (!state->deletions) return fail<AuditError>("audit review deletion count missing");
    }
    std::int64_t counted_through = 0;
    if (auto kept = state->usable()) {
      counted_through = kept->counted_through;
      if (state->newest - counted_through < kFoldAtLeast) return {};
    } else {
      AUDIT_TRY(connection.execute_batch("DELETE FROM review.audit_review_counts"));
      for (const auto& [name, value] : {std::pair{kDeletionsSeen, *state->deletions},
                                        std::pair{kOddRuleRows, std::int64_t{0}}}) {
        if (auto set = set_meta(connection, name, value); !set) return set;
      }
    }
    if (auto set = set_first_event(connection, state->first_event); !set) return set;
    const std::int64_t through = std::min(state->newest, counted_through + kFoldChunk);
    if (auto folded = fold_range(connection, counted_through, through, 1); !folded) return folded;
    if (auto set = set_meta(connection, kCountedThrough, through); !set) return set;
    more = through < state->newest;
    return {};
  });
  if (!stepped) return tl::unexpected(stepped.error());
  return more;
}

}  // namespace

std::string review_delta_sql() { return delta_sql(); }

tl::expected<void, AuditError> in_transaction(
    sqlite::Connection& connection, const char* begin,
    const std::function<tl::expected<void, AuditError>()>& work) {
  AUDIT_TRY(connection.execute_batch(begin));
  auto done = work();
  if (!done) {
    (void)connection.execute_batch("ROLLBACK");
    return done;
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    (void)connection.execute_batch("ROLLBACK");
    return from_sqlite(committed.error());
  }
  return {};
}

tl::expected<void, AuditError> in_one_read(
    sqlite::Connection& connection, const std::function<tl::expected<void, AuditError>()>& work) {
  if (!in_autocommit(connection)) return work();
  AUDIT_TRY(connection.execute_batch("BEGIN"));
  auto done = work();
  (void)connection.execute_batch("ROLLBACK");
  return done;
}

bool attach_review_counts(sqlite::Connection& connection, bool read_only) {
  // Already attached on this connection?
  if (sqlite3_db_filename(connection.handle(), "review") != nullptr) return true;
  const char* main_file = sqlite3_db_filename(connection.handle(), "main");
  if (main_file == nullptr || *main_file == '\0') return false;
  const std::string file = std::string(main_file) + "-review";
  if (read_only) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
  } else {
    // Owner-only like the database, whatever the umask; a failure is left to the attach.
    (void)prepare_and_check_permissions(file);
  }
  auto attach = connection.prepare("ATTACH DATABASE ?1 AS review");
  if (!attach || !attach->bind_text(1, file) || !attach->run()) return false;
  return true;
}

void refresh_kept_counts(sqlite::Connection& connection) {
  if (!in_autocommit(connection)) return;
  // Most reviews find the counts up to date: a read says so without taking the write lock.
  bool needed = true;
  (void)in_one_read(connection, [&]() -> tl::expected<void, AuditError> {
    auto state = read_state(connection);
    if (!state) return {};
    const auto kept = state->usable();
    needed = !kept || state->newest - kept->counted_through >= kFoldAtLeast;
    return {};
  });
  if (!needed) return;
  // A failure (a busy or read-only file) leaves the counts as they were: every read adds
  // what was not folded in, so nothing is lost but time.
  for (;;) {
    auto more = refresh_step(connection);
    if (!more || !*more) return;
  }
}

bool with_kept_counts(sqlite::Connection& connection, bool read_only,
                      const std::function<bool(const KeptCounts&)>& read) {
  if (!in_autocommit(connection) || !attach_review_counts(connection, read_only)) return false;
  if (!read_only) refresh_kept_counts(connection);
  bool served = false;
  (void)in_one_read(connection, [&]() -> tl::expected<void, AuditError> {
    auto kept = kept_counts(connection);
    if (kept && *kept) served = read(**kept);
    return {};
  });
  return served;
}

tl::expected<std::optional<KeptCounts>, AuditError> kept_counts(sqlite::Connection& connection) {
  auto state = read_state(connection);
  if (!state) return tl::unexpected(state.error());
  return state->usable();
}

tl::expected<void, AuditError> uncount_purged(sqlite::Connection& connection,
                                              std::uint64_t keep_last, const KeptCounts& kept) {
  // The purge keeps the keep_last newest rows: every counted row below the oldest kept
  // one goes.
  std::int64_t through = kept.counted_through;
  if (keep_last > 0) {
    auto oldest_kept = connection.prepare(
        "SELECT rowid FROM main.audit_events ORDER BY rowid DESC LIMIT 1 OFFSET ?1");
    if (!oldest_kept) return from_sqlite(oldest_kept.error());
    const auto offset = std::min<std::uint64_t>(
        keep_last - 1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    AUDIT_TRY(oldest_kept->bind_int64(1, static_cast<std::int64_t>(offset)));
    auto row = oldest_kept->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) return {};  // no more rows than are kept: none goes
    through = std::min(through, oldest_kept->column_int64(0) - 1);
  }
  if (through <= 0) return {};
  if (auto folded = fold_range(connection, 0, through, -1); !folded) return folded;
  AUDIT_TRY(connection.execute_batch(
      "DELETE FROM review.audit_review_counts WHERE kind IN (1, 2, 3, 4) AND n = 0"));
  return {};
}

tl::expected<void, AuditError> settle_after_purge(sqlite::Connection& connection,
                                                  const KeptCounts& kept) {
  // The purge took its rows out of the counts itself: the deletions it made are seen.
  // With every row gone the next rowid starts again below the counted ones.
  auto state = read_state(connection);
  if (!state) return tl::unexpected(state.error());
  if (!state->deletions) return fail<AuditError>("audit review deletion count missing");
  if (auto set = set_meta(connection, kDeletionsSeen, *state->deletions); !set) return set;
  if (auto set = set_first_event(connection, state->first_event); !set) return set;
  return set_meta(connection, kCountedThrough, std::min(kept.counted_through, state->newest));
}

}  // namespace ostrel::audit
