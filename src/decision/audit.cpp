#include "decision/audit.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "decision/audit_sqlite.hpp"
#include "model/clock.hpp"
#include "model/os_error.hpp"
#include "model/random_bytes.hpp"
#include "model/text.hpp"

// The store's schema: opening, checking and migrating it.
namespace ostrel::audit {
namespace {

// Read-write, create, URI file names, no internal mutex: the store is single-threaded.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;
// Read-only alone: no create, no URI names, the library's default thread mode.
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY;

// Writes that need not survive a crash: the database is thrown away after use.
constexpr const char* kThrowawayPragmas = "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  id TEXT PRIMARY KEY NOT NULL,
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_events (
  event_id TEXT PRIMARY KEY NOT NULL,
  timestamp TEXT NOT NULL,
  agent_kind TEXT NOT NULL,
  integration TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace TEXT NOT NULL,
  action_type TEXT NOT NULL,
  target TEXT,
  policy_decision TEXT,
  desired_policy_decision TEXT,
  policy_rule_ids TEXT NOT NULL,
  policy_id TEXT,
  policy_version TEXT,
  decision_reason TEXT,
  coverage_limitation TEXT,
  user_decision TEXT,
  outcome TEXT,
  coverage_level TEXT NOT NULL,
  health_state TEXT NOT NULL,
  raw_payload_redacted INTEGER NOT NULL,
  event_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_events_timestamp ON audit_events (timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_events_session ON audit_events (session_id);
CREATE INDEX IF NOT EXISTS idx_audit_events_policy_decision ON audit_events (policy_decision);
CREATE INDEX IF NOT EXISTS idx_audit_events_health_state ON audit_events (health_state);
CREATE TRIGGER IF NOT EXISTS audit_events_deleted AFTER DELETE ON audit_events BEGIN
  UPDATE schema_migrations SET version = version + 1 WHERE id = 'audit_review_deletions';
END;
CREATE TABLE IF NOT EXISTS approval_routing_receipts (
  event_id TEXT PRIMARY KEY NOT NULL,
  channel TEXT NOT NULL,
  response TEXT NOT NULL,
  channels_notified INTEGER NOT NULL,
  settle_latency_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_store_identity (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  store_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// The one identity row; a store that has one keeps it.
constexpr std::string_view kWriteIdentity =
    "INSERT OR IGNORE INTO audit_store_identity (id, store_id, created_at) VALUES (1, ?1, ?2)";
constexpr std::string_view kReadIdentity =
    "SELECT store_id, created_at FROM audit_store_identity WHERE id = 1";

constexpr std::string_view kWriteVersion =
    "INSERT INTO schema_migrations (id, version) VALUES ('audit_store', ?1) "
    "ON CONFLICT(id) DO UPDATE SET version = excluded.version";

constexpr std::string_view kReadVersion =
    "SELECT version FROM schema_migrations WHERE id = 'audit_store'";

// Every schema object by type and name, then the stored version under a null type and
// the store's identity under the type 'identity' (no schema object's type): all an open
// needs to see that the store is current, in one short statement.
constexpr std::string_view kReadCurrent =
    "SELECT type, name, NULL FROM sqlite_master UNION ALL "
    "SELECT NULL, version, NULL FROM schema_migrations WHERE id = 'audit_store' UNION ALL "
    "SELECT 'identity', store_id, created_at FROM audit_store_identity WHERE id = 1";

// kSchema's tables, indexes and trigger.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSchemaObjects = {{
    {"table", "schema_migrations"},
    {"table", "audit_events"},
    {"table", "approval_routing_receipts"},
    {"index", "idx_audit_events_timestamp"},
    {"index", "idx_audit_events_session"},
    {"index", "idx_audit_events_policy_decision"},
    {"index", "idx_audit_events_health_state"},
    {"trigger", "audit_events_deleted"},
    {"table", "audit_store_identity"},
}};

// The identity in a row whose columns 0 and 1 (or `first` and the next) hold the id and
// the creation time; nothing when they are not text and an integer.
std::optional<StoreIdentity> identity_from_row(const sqlite::Statement& row, int first) {
  if (row.column_type(first) != sqlite::ColumnType::Text ||
      row.column_type(first + 1) != sqlite::ColumnType::Integer) {
    return std::nullopt;
  }
  return StoreIdentity{std::string(row.column_text(first)), row.column_int64(first + 1)};
}

// A new store id: 16 random bytes in hexadecimal, or, when the kernel gives none, the
// clock in nanoseconds and the process id, which still differ from any earlier store's.
std::string new_store_id() {
  std::array<unsigned char, 16> bytes{};
  if (random_bytes::fill(bytes)) return text::hex_encode(bytes);
  std::string id = std::to_string(clock::unix_nanos()) + std::to_string(::getpid());
  id.resize(32, '0');
  return id;
}

// True when the store holds version kSchemaVersion and every table and index of
// kSchema: what migrate() would leave, so it has nothing to do. Any failure (no
// schema_migrations table, a damaged file) answers false and leaves the reporting to the
// full check, which reads the same file again and fails the same way.
bool schema_is_current(sqlite::Connection& connection, std::optional<StoreIdentity>& identity) {
  auto read = connection.prepare(kReadCurrent);
  if (!read) return false;
  std::array<bool, kSchemaObjects.size()> found{};
  bool current_version = false;
  for (;;) {
    auto row = read->step();
    if (!row) return false;
    if (!*row) break;
    if (read->column_type(0) == sqlite::ColumnType::Null) {
      current_version = read->column_type(1) == sqlite::ColumnType::Integer &&
                        read->column_int64(1) == kSchemaVersion;
      continue;
    }
    const std::string_view type = read->column_text(0);
    if (type == "identity") {
      identity = identity_from_row(*read, 1);
      continue;
    }
    const std::string_view name = read->column_text(1);
    for (std::size_t i = 0; i < kSchemaObjects.size(); ++i) {
      if (kSchemaObjects[i].first == type && kSchemaObjects[i].second == name) found[i] = true;
    }
  }
  return current_version && identity &&
         std::ranges::all_of(found, [](bool seen) { return seen; });
}

}  // namespace

tl::unexpected<AuditError> from_sqlite(const sqlite::SqliteError& error) {
  return fail<AuditError>(error.message);
}

tl::unexpected<AuditError> invalid_column_type(const sqlite::Statement& statement, int column) {
  return fail<AuditError>(
      "Invalid column type " + std::string(sqlite::to_word(statement.column_type(column))) +
      " at index: " + std::to_string(column) + ", name: " + statement.column_name(column));
}

tl::expected<std::int64_t, AuditError> read_int64(const sqlite::Statement& statement, int column) {
  // column_int64 would silently turn text or a real into a number.
  if (statement.column_type(column) != sqlite::ColumnType::Integer) {
    return invalid_column_type(statement, column);
  }
  return statement.column_int64(column);
}

tl::expected<SchemaStatus, AuditError> schema_status_for(sqlite::Connection& connection) {
  auto has_table = connection.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  if (!has_table) return from_sqlite(has_table.error());
  auto table_row = has_table->step();
  if (!table_row) return from_sqlite(table_row.error());
  if (!*table_row) return SchemaStatus{SchemaStatus::Kind::Fresh, 0};

  auto read = connection.prepare(kReadVersion);
  if (!read) return from_sqlite(read.error());
  auto version_row = read->step();
  if (!version_row) return from_sqlite(version_row.error());
  if (!*version_row) return SchemaStatus{SchemaStatus::Kind::Fresh, 0};
  auto version = read_int64(*read, 0);
  if (!version) return tl::unexpected(version.error());
  if (*version <= kSchemaVersion) return SchemaStatus{SchemaStatus::Kind::Current, *version};
  return SchemaStatus{SchemaStatus::Kind::Newer, *version};
}

tl::expected<AuditStore, AuditError> AuditStore::open(const std::filesystem::path& path,
                                                      const OpenOptions& options) {
  if (options.mode == OpenMode::ReadOnly) {
    auto connection = sqlite::Connection::open(path.native(), kReadOnlyFlags, kBusyTimeoutMs);
    if (!connection) return from_sqlite(connection.error());
    AuditStore store(std::move(*connection), std::nullopt);
    store.read_only_ = true;
    return store;
  }
  if (options.mode == OpenMode::CreateParents) {
    if (auto made = create_parent_directories(path); !made) return tl::unexpected(made.error());
  }
  auto store = options.root_owned ? open_root_owned(path) : open_writable(path);
  if (store && options.throwaway) (void)store->connection_.execute_batch(kThrowawayPragmas);
  return store;
}

tl::expected<AuditStore, AuditError> AuditStore::open_writable(const std::filesystem::path& path) {
  auto warning = prepare_and_check_permissions(path);
  auto connection = sqlite::Connection::open(path.native(), kOpenFlags, kBusyTimeoutMs);
  if (!connection) return from_sqlite(connection.error());
  // Every hook opens the store: the common case costs one read, no write transaction.
  std::optional<StoreIdentity> identity;
  if (schema_is_current(*connection, identity)) {
    AuditStore store(std::move(*connection), std::move(warning));
    store.identity_ = std::move(identity);
    return store;
  }
  auto status = schema_status_for(*connection);
  if (!status) return tl::unexpected(status.error());
  if (status->kind == SchemaStatus::Kind::Newer) {
    return fail<AuditError>("audit store schema version " + std::to_string(status->version) +
                            " is newer than supported version " + std::to_string(kSchemaVersion) +
                            "; refusing to open and downgrade an unknown schema");
  }
  AuditStore store(std::move(*connection), std::move(warning));
  store.opened_fresh_ = status->kind == SchemaStatus::Kind::Fresh;
  if (auto migrated = store.migrate(); !migrated) return tl::unexpected(migrated.error());
  return store;
}

tl::expected<AuditStore, AuditError> AuditStore::open_root_owned(
    const std::filesystem::path& path) {
  if (::geteuid() != 0) {
    return fail<AuditError>("production audit storage may only be opened by the root-owned daemon");
  }
  const auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return fail<AuditError>("production audit database path has no parent directory");
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return fail<AuditError>(last_os_error_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    return fail<AuditError>("production audit parent must be a root-owned owner-only directory: " +
                            parent.string());
  }
  auto store = open_writable(path);
  if (!store) return store;
  for (const auto& candidate : db_and_sidecar_paths(path)) {
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
      return fail<AuditError>("production audit file is not a root-owned regular file: " +
                              candidate.string());
    }
    if (::chmod(candidate.c_str(), 0600) != 0) return fail<AuditError>(last_os_error_text());
  }
  return store;
}

tl::expected<std::int64_t, AuditError> AuditStore::schema_version() {
  auto read = connection_.prepare(kReadVersion);
  if (!read) return from_sqlite(read.error());
  auto row = read->step();
  if (!row) return from_sqlite(row.error());
  if (!*row) return fail<AuditError>("Query returned no rows");
  return read_int64(*read, 0);
}

tl::expected<void, AuditError> AuditStore::migrate() {
  AUDIT_TRY(connection_.execute_batch(kSchema));
  auto write = connection_.prepare(kWriteVersion);
  if (!write) return from_sqlite(write.error());
  AUDIT_TRY(write->bind_int64(1, kSchemaVersion));
  AUDIT_TRY(write->run());
  auto give = connection_.prepare(kWriteIdentity);
  if (!give) return from_sqlite(give.error());
  AUDIT_TRY(give->bind_text(1, new_store_id()));
  AUDIT_TRY(give->bind_int64(2, static_cast<std::int64_t>(clock::unix_seconds())));
  AUDIT_TRY(give->run());
  // Read back: another process may have given the store its identity first.
  auto read = connection_.prepare(kReadIdentity);
  if (!read) return from_sqlite(read.error());
  auto row = read->step();
  if (!row) return from_sqlite(row.error());
  if (*row) identity_ = identity_from_row(*read, 0);
  return {};
}

}  // namespace ostrel::audit
