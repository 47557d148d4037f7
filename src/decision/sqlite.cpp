#include "decision/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace ostrel::sqlite {
namespace {

// The connection's message when it describes `code`, else the code's generic text.
tl::unexpected<SqliteError> error_for(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_extended_errcode(db) == code) {
    return fail<SqliteError>(sqlite3_errmsg(db));
  }
  return fail<SqliteError>(sqlite3_errstr(code));
}

}  // namespace

std::string_view to_word(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Null";
}

Statement::~Statement() { sqlite3_finalize(handle_); }

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Statement::reset() {
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
}

tl::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT copies the bytes, so the caller's buffer may go away before step().
  const int rc = sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return error_for(sqlite3_db_handle(handle_), rc);
  return {};
}

tl::expected<void, SqliteError> Statement::bind_optional_text(
    int index, const std::optional<std::string_view>& value) {
  if (value) return bind_text(index, *value);
  const int rc = sqlite3_bind_null(handle_, index);
  if (rc != SQLITE_OK) return error_for(sqlite3_db_handle(handle_), rc);
  return {};
}

tl::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(handle_, index, value);
  if (rc != SQLITE_OK) return error_for(sqlite3_db_handle(handle_), rc);
  return {};
}

tl::expected<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure();
}

tl::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

tl::unexpected<SqliteError> Statement::failure() const {
  sqlite3* db = sqlite3_db_handle(handle_);
  return error_for(db, sqlite3_extended_errcode(db));
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(handle_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(handle_, column);
}

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, column))};
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(handle_, column);
  return name == nullptr ? std::string() : std::string(name);
}

Connection::~Connection() { sqlite3_close_v2(handle_); }

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

tl::expected<Connection, SqliteError> Connection::open(std::string_view path, int flags,
                                                       int busy_timeout_ms) {
  if (path.find('\0') != std::string_view::npos) {
    return fail<SqliteError>("path contains an interior NUL byte");
  }
  const std::string c_path(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(c_path.c_str(), &raw, flags, nullptr);
  // The handle owns its resources even when the open failed.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail<SqliteError>(sqlite3_errstr(rc));
    return fail<SqliteError>(sqlite3_errmsg(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return connection;
}

tl::expected<void, SqliteError> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail<SqliteError>(std::move(text));
}

tl::expected<Statement, SqliteError> Connection::prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return error_for(handle_, rc);
  return statement;
}

}  // namespace ostrel::sqlite
