// A thin owner for one SQLite connection and its prepared statements. Values are always
// bound as parameters, never spliced into statement text.
//
// Neither class is thread-safe: a connection and its statements belong to one thread at
// a time (connections are opened without SQLite's internal mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "model/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::sqlite {

// Carries the library's message for the failed call.
using SqliteError = ModuleError<struct SqliteErrorTag>;

// Storage class of a result column, as SQLite reports it.
enum class ColumnType { Integer, Real, Text, Blob, Null };

std::string_view to_word(ColumnType type);

// One prepared statement. Reset before each use, so it can be kept and run again.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Clears the previous run's state and bindings.
  void reset();

  // Bind parameter `index` (1-based). Fail with the library's message (range, misuse).
  tl::expected<void, SqliteError> bind_text(int index, std::string_view value);
  tl::expected<void, SqliteError> bind_optional_text(int index,
                                                     const std::optional<std::string_view>& value);
  tl::expected<void, SqliteError> bind_int64(int index, std::int64_t value);

  // Advances one step: true when a row is ready, false when the statement is done.
  // Fails with the library's message.
  tl::expected<bool, SqliteError> step();

  // Runs to completion, ignoring any rows.
  tl::expected<void, SqliteError> run();

  // Columns of the current row (0-based). REQUIRES: step() returned true.
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  // The column's bytes as text; valid until the next step or reset.
  std::string_view column_text(int column) const;
  std::string column_name(int column) const;

  // Null for a default-constructed (not yet prepared) statement.
  sqlite3_stmt* handle() const { return handle_; }

 private:
  tl::unexpected<SqliteError> failure() const;

  sqlite3_stmt* handle_ = nullptr;
};

// One open database connection, closed on destruction.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with SQLite's open `flags`, turns extended result codes on and sets the
  // busy time-out. Fails with the library's message (also for an interior NUL byte).
  static tl::expected<Connection, SqliteError> open(std::string_view path, int flags,
                                                    int busy_timeout_ms);

  // Runs statements separated by ";", none of which takes parameters.
  tl::expected<void, SqliteError> execute_batch(const char* sql);

  // Prepares one statement. `persistent` hints that it will be kept and run many times.
  tl::expected<Statement, SqliteError> prepare(std::string_view sql, bool persistent = false);

  sqlite3* handle() const { return handle_; }

 private:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

}  // namespace ostrel::sqlite
