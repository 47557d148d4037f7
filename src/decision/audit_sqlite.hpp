#pragma once

// The audit store's own SQLite helpers, shared by its files; not for other modules.

#include <cstdint>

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

}  // namespace ostrel::audit
