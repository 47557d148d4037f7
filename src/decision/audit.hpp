// The SQLite audit store: one row per decided event, secrets redacted, plus the daemon's
// routing receipts. The file is owner-only; a schema newer than ours is refused.
//
// An AuditStore is one connection opened without SQLite's internal mutex: use it from
// one thread at a time, and open a second store for a second thread. Several processes
// may hold the database at once; a writer waits up to 5 s on a locked database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "decision/sqlite.hpp"
#include "model/error.hpp"
#include "model/event.hpp"

namespace ostrel::audit {

using AuditError = ModuleError<struct AuditErrorTag>;

// The schema version this build writes and understands.
inline constexpr std::int64_t kSchemaVersion = 1;

// One stored event with the fields only the audit row carries.
struct AuditRecord {
  event::CanonicalEvent event;
  std::optional<std::string> policy_id;
  std::optional<std::string> policy_version;
  std::optional<std::string> coverage_limitation;
  std::optional<event::PolicyDecision> desired_policy_decision;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// Counts over the whole event table. `no_decision` counts rows whose decision is NULL
// or not one of the four words; health texts outside the three words count nowhere.
struct AuditSummary {
  std::int64_t total = 0;
  std::int64_t allow = 0;
  std::int64_t log = 0;
  std::int64_t ask = 0;
  std::int64_t block = 0;
  std::int64_t no_decision = 0;
  std::int64_t healthy = 0;
  std::int64_t degraded = 0;
  std::int64_t failed = 0;

  friend bool operator==(const AuditSummary&, const AuditSummary&) = default;
};

// The marks of the events that `ostrel demo` writes: no hook writes this integration,
// so a session of that name alone cannot make an agent's events count as demo events.
// The protection verdict, the trend and the insights leave these rows out.
inline constexpr std::string_view kDemoIntegration = "demo";
inline constexpr std::string_view kDemoSession = "demo-session";
// The condition that picks demo rows (the session index finds them).
inline constexpr std::string_view kDemoRowCondition =
    "session_id = 'demo-session' AND integration = 'demo'";

// A stored row whose record cannot be read: its id column and why the record failed.
struct UnreadableRow {
  std::string event_id;
  std::string reason;

  friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

// Optional filters of recent_events_filtered; an empty text is still a filter.
struct EventFilter {
  std::optional<event::PolicyDecision> decision;
  std::optional<event::HealthState> health;
  std::optional<std::string> session_id;
  std::optional<std::string> integration;
};

// What an open finds in the file: no schema row yet, a version we can migrate, or a
// newer version (`version`) that must not be touched.
struct SchemaStatus {
  enum class Kind { Fresh, Current, Newer };
  Kind kind = Kind::Fresh;
  std::int64_t version = 0;

  friend bool operator==(const SchemaStatus&, const SchemaStatus&) = default;
};

class AuditStore {
 public:
  // Opens (creating it 0600 when missing) and migrates the database at `path`. Fails
  // with the library's message, or refuses a schema newer than kSchemaVersion without
  // changing the file. Group or other permission bits only set permission_warning().
  // REQUIRES: the parent directory exists.
  static tl::expected<AuditStore, AuditError> open(const std::filesystem::path& path);

  // open() for a process running as root: the parent must be a root-owned directory
  // without group or other bits, the database and its side files root-owned regular
  // files, which are then set to 0600. Fails with the message naming the offending path.
  static tl::expected<AuditStore, AuditError> open_root_owned(const std::filesystem::path& path);

  // The "audit log is readable by other users…" warning found while opening, if any.
  const std::optional<std::string>& permission_warning() const { return permission_warning_; }

  // The stored schema version; an error when the row is missing or unreadable.
  tl::expected<std::int64_t, AuditError> schema_version();

  // Creates the schema (idempotent) and writes version kSchemaVersion.
  tl::expected<void, AuditError> migrate();

  // Stores the record with secrets redacted from target, reason and arguments summary and
  // match details cut to condition names. A stored id is never replaced: a record whose
  // id is already stored is kept beside it under the id followed by "#" and a number.
  // `record` itself is not changed.
  tl::expected<void, AuditError> insert_event(const AuditRecord& record);

  // Sets the stored event's outcome. True when a row with `event_id` exists (changed or
  // not: a denied or blocked row, or a "blocked"/"failed" outcome, is left alone), false
  // when none does.
  tl::expected<bool, AuditError> update_outcome_if_present(std::string_view event_id,
                                                           event::Outcome outcome);

  // The record stored under `event_id`, or nothing.
  tl::expected<std::optional<AuditRecord>, AuditError> get_event(std::string_view event_id);

  // Up to `limit` records, newest first. A row whose record cannot be read fails the
  // call, unless `unreadable` is given: the row is then skipped (it still counts towards
  // the limit) and reported there, so that one corrupt row does not hide the others.
  tl::expected<std::vector<AuditRecord>, AuditError> recent_events(
      std::size_t limit, std::vector<UnreadableRow>* unreadable = nullptr);

  // Up to `limit` records matching every given filter, newest first; `unreadable` as
  // for recent_events.
  tl::expected<std::vector<AuditRecord>, AuditError> recent_events_filtered(
      const EventFilter& filter, std::size_t limit,
      std::vector<UnreadableRow>* unreadable = nullptr);

  // Every record, oldest first.
  tl::expected<std::vector<AuditRecord>, AuditError> export_events();

  tl::expected<AuditSummary, AuditError> summarize_events();

  // The counts of the demo rows alone (kDemoRowCondition).
  tl::expected<AuditSummary, AuditError> summarize_demo_events();

  // The connection, for the daemon's receipt rows and other direct statements.
  sqlite::Connection& connection() { return connection_; }

 private:
  AuditStore(sqlite::Connection connection, std::optional<std::string> permission_warning)
      : permission_warning_(std::move(permission_warning)), connection_(std::move(connection)) {}

  // The counts of the rows that `condition` (empty, or " WHERE …") keeps.
  tl::expected<AuditSummary, AuditError> summarize_where(std::string_view condition);

  tl::expected<std::vector<AuditRecord>, AuditError> read_records(
      sqlite::Statement& statement, std::vector<UnreadableRow>* unreadable);

  // Runs `statement_text` (prepared into `s` on first use) for the already sanitised
  // `stored`; true when it returned a row (the insert took place).
  tl::expected<bool, AuditError> write_row(sqlite::Statement& s, std::string_view statement_text,
                                           const event::CanonicalEvent& stored,
                                           const AuditRecord& record);

  std::optional<std::string> permission_warning_;
  sqlite::Connection connection_;
  // Kept prepared: the hook path inserts, the post-tool path reads then rewrites.
  sqlite::Statement insert_statement_;
  sqlite::Statement rewrite_statement_;
  sqlite::Statement get_statement_;
};

// The columns a record is read from, in record_from_row's order, for a search that
// selects whole records on a connection of its own. The last one, the id column, names
// a row whose record cannot be read (unreadable_row).
inline constexpr std::string_view kRecordColumns =
    "event_json, policy_id, policy_version, desired_policy_decision, coverage_limitation, "
    "event_id";
inline constexpr int kRecordColumnCount = 6;

// The record in a result row whose first columns are kRecordColumns; fails with the
// message get_event gives for the same row.
tl::expected<AuditRecord, AuditError> record_from_row(const sqlite::Statement& statement);

// The row of such a result whose record_from_row failed with `error`, by its id column.
UnreadableRow unreadable_row(const sqlite::Statement& statement, const AuditError& error);

// Fresh, current or newer, read from the connection's schema_migrations table. A version
// that is not stored as an integer is an error.
tl::expected<SchemaStatus, AuditError> schema_status_for(sqlite::Connection& connection);

// Creates the database file 0600 when it is missing, then returns the warning naming
// every one of the database and its side files with group or other permission bits.
// Never fails.
std::optional<std::string> prepare_and_check_permissions(const std::filesystem::path& path);

// The database path, then the same with "-wal" and with "-shm" appended.
std::array<std::filesystem::path, 3> db_and_sidecar_paths(const std::filesystem::path& path);

// Creates the missing ancestors of the database's directory, each exactly 0700 whatever
// the umask (open_root_owned accepts nothing wider for a root process).
// Every command that creates the audit database's directory goes through here, so a
// root hook run cannot leave a directory that a root daemon then refuses. Fails with
// "failed to create directory `{}`: {}" (the database's directory, the system's text).
tl::expected<void, AuditError> create_parent_directories(const std::filesystem::path& path);

// Whether a matched-field name is kept in the stored copy: "when." followed by at least
// one lowercase ASCII letter, digit, "_" or ".".
bool is_policy_condition_name(std::string_view name);

// "allow", "log", "ask", "block" (exact bytes) as a decision; anything else gives none.
std::optional<event::PolicyDecision> str_to_policy_decision(std::optional<std::string_view> text);

}  // namespace ostrel::audit
