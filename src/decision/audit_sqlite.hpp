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

}  // namespace ostrel::audit
