#pragma once

// The audit store's own SQLite helpers, shared by its files; not for other modules.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "decision/audit.hpp"
#include "decision/sqlite.hpp"

namespace ostrel::audit {

// The AuditError carrying a failed sqlite call's message.
tl::unexpected<AuditError> from_sqlite(const sqlite::SqliteError& error);

// Propagates a failed sqlite call as an AuditError with the library's message.
#define AUDIT_TRY(expression)                    \
  do {                                           \
    if (auto result_ = (expression); !result_) { \
      return from_sqlite(result_.error());       \
    }                                            \
  } while (false)

// The error for a column whose stored type is not the one asked for, naming the column.
tl::unexpected<AuditError> invalid_column_type(const sqlite::Statement& statement, int column);

// The column's integer; any other stored type is an error (never converted).
tl::expected<std::int64_t, AuditError> read_int64(const sqlite::Statement& statement, int column);

// The columns a record is read from, in record_from_row's order. The last one, the id
// column, names a row whose record cannot be read (unreadable_row).
inline constexpr std::string_view kRecordColumns =
    "event_json, policy_id, policy_version, desired_policy_decision, coverage_limitation, "
    "event_id";
inline constexpr int kRecordColumnCount = 6;

// The record in a result row whose first columns are kRecordColumns; fails with the
// message get_event gives for the same row.
tl::expected<AuditRecord, AuditError> record_from_row(const sqlite::Statement& statement);

// The row of such a result whose record_from_row failed with `error`, by its id column.
UnreadableRow unreadable_row(const sqlite::Statement& statement, const AuditError& error);

// What an open finds in the file: no schema row yet, a version we can migrate, or a
// newer version (`version`) that must not be touched.
struct SchemaStatus {
  enum class Kind { Fresh, Current, Newer };
  Kind kind = Kind::Fresh;
  std::int64_t version = 0;

  friend bool operator==(const SchemaStatus&, const SchemaStatus&) = default;
};

// Fresh, current or newer, read from the connection's schema_migrations table. A version
// that is not stored as an integer is an error.
tl::expected<SchemaStatus, AuditError> schema_status_for(sqlite::Connection& connection);

// The kept review counts (audit_review_counts) when they can serve a read: every row up
// to `counted_through` is in them, and the rows after it up to `newest` are added by
// each read; `odd_rule_rows` counts the rows among them whose rule ids are not JSON.
struct KeptCounts {
  std::int64_t counted_through = 0;
  std::int64_t newest = 0;
  std::int64_t odd_rule_rows = 0;
};

// The counts that the rows with rowid in (?1, ?2] add, as (kind, label, detail, n) rows:
// kind 1 every row by decision and health ('' for a value outside the words), then,
// leaving the demo rows out, kind 2 by UTC day ('now' for the timestamp "now", which names
// today whenever it is read) and decision, kind 3 by rule id, kind 4 by the target of a
// blocked or asked row, and kind 0 ("odd_rule_rows") the rows whose rule ids are not JSON.
std::string review_delta_sql();

// Runs `work` in a transaction opened by `begin`: committed when it succeeds, rolled back
// when it fails. kBeginWrite takes the write lock at once, so what `work` reads cannot
// change before it writes.
inline constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
tl::expected<void, AuditError> in_transaction(
    sqlite::Connection& connection, const char* begin,
    const std::function<tl::expected<void, AuditError>()>& work);

// Runs `work` inside one read transaction (or the transaction already open).
tl::expected<void, AuditError> in_one_read(
    sqlite::Connection& connection, const std::function<tl::expected<void, AuditError>()>& work);

// Attaches the kept counts' file (the database's name followed by "-review") as
// "review", creating it owner-only unless `read_only`; false when it cannot (a
// read-only store without the file, a database without a file name).
bool attach_review_counts(sqlite::Connection& connection, bool read_only);

// Folds the rows not yet counted into the kept counts (an attached writing connection
// outside a transaction), counting them again from the table when they cannot serve.
// Failing (a busy or read-only file) changes nothing a read would show.
void refresh_kept_counts(sqlite::Connection& connection);

// Outside a transaction: attaches the kept counts, brings them up to date unless
// `read_only`, and hands them to `read` inside one read transaction. False when they
// cannot serve or `read` gives false; the table's own statements then answer.
bool with_kept_counts(sqlite::Connection& connection, bool read_only,
                      const std::function<bool(const KeptCounts&)>& read);

// The kept counts' state, nothing when they cannot serve (missing, marked by a deletion
// or an edit, or inconsistent). Call inside a read transaction.
tl::expected<std::optional<KeptCounts>, AuditError> kept_counts(sqlite::Connection& connection);

// Inside a purge's write transaction, before it deletes: takes the counted rows that a
// purge keeping `keep_last` rows removes out of the counts.
tl::expected<void, AuditError> uncount_purged(sqlite::Connection& connection,
                                              std::uint64_t keep_last, const KeptCounts& kept);

// After the purge's deletion, in the same transaction: clears the mark its deletions set.
tl::expected<void, AuditError> settle_after_purge(sqlite::Connection& connection,
                                                  const KeptCounts& kept);

}  // namespace ostrel::audit
