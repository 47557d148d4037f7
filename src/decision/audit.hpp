// The SQLite audit store: one row per decided event, secrets redacted, plus the daemon's
// routing receipts. The file is owner-only; a schema newer than ours is refused. Every
// statement on its tables is one of the store's operations: no connection leaves it.
//
// An AuditStore is one connection opened without SQLite's internal mutex (a read-only
// one in the library's default mode): use it from one thread at a time, and open a
// second store for a second thread. Several processes may hold the database at once; a
// writer waits up to 5 s on a locked database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// What one of the guard's own tamper checks found, for tamper_record.
struct TamperFinding {
  std::string event_id;
  std::string timestamp;    // decimal Unix seconds
  std::string integration;  // what was checked: "claude_code", "audit_store", ...
  std::string workspace;    // where the check keeps its evidence
  std::string target;
  std::string warning;  // the check's own text, evidence-only note included
  std::string coverage_limitation;
};

// The record of a tamper finding: agent "ostrel", a configuration change logged and
// executed, observed only. Healthy: the check's own file keeps the alert until it is
// resolved, so the row alone never makes the record degraded.
AuditRecord tamper_record(TamperFinding finding);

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

// The reason of an action the store learnt of only from its post-tool report: no
// decision was recorded for it, so its pre-tool hook did not run (switched off) or the
// call never reached the guard. Such rows carry no policy decision.
inline constexpr std::string_view kUnjudgedActionReason =
    "degraded protection: no pre-tool decision was recorded for this action; it ran without "
    "a decision from Ostrel";

// A stored row whose record cannot be read: its id column and why the record failed.
struct UnreadableRow {
  std::string event_id;
  std::string reason;

  friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

// Which store a database is: a random id and the Unix seconds at which it was given
// one, kept in the database's one-row table `audit_store_identity`. A database that is
// deleted and made again, or swapped for another, carries another id.
struct StoreIdentity {
  std::string store_id;  // 32 lower-case hexadecimal digits
  std::int64_t created_at = 0;

  friend bool operator==(const StoreIdentity&, const StoreIdentity&) = default;
};

// Optional filters of recent_events_filtered; an empty text is still a filter.
struct EventFilter {
  std::optional<event::PolicyDecision> decision;
  std::optional<event::HealthState> health;
  std::optional<std::string> session_id;
  std::optional<std::string> integration;
};

// How AuditStore::open reaches the database.
enum class OpenMode {
  // Creates the file (0600) when it is missing and migrates the schema. The parent
  // directory must exist.
  ReadWrite,
  // ReadWrite after create_parent_directories, whose failure is the open's.
  CreateParents,
  // Neither creates, writes nor migrates, and checks no permission: a reader beside the
  // writing processes. The file must exist.
  ReadOnly,
};

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWrite;
  // For a process running as root (writing modes): the parent must be a root-owned
  // directory without group or other bits, the database and its side files root-owned
  // regular files, which are then set to 0600. Fails with the message naming the
  // offending path.
  bool root_owned = false;
  // A database thrown away after use (writing modes): its writes do not wait for the
  // disk. Setting that up may fail silently, leaving the writes durable.
  bool throwaway = false;
};

// The days of the trend: today (SQLite's UTC "now") and the days before it.
inline constexpr int kTrendDays = 14;
// The length of each ranked list of the insights.
inline constexpr int kInsightLimit = 10;

// One UTC day of the trend: its rows by decision, and all of them.
struct TrendDay {
  std::string day;  // YYYY-MM-DD
  std::uint64_t block = 0;
  std::uint64_t ask = 0;
  std::uint64_t allow = 0;
  std::uint64_t log = 0;
  std::uint64_t total = 0;  // every event of the day, with or without a decision

  friend bool operator==(const TrendDay&, const TrendDay&) = default;
};

// A rule id or a target, and how many rows name it.
struct RankedCount {
  std::string label;
  std::uint64_t count = 0;

  friend bool operator==(const RankedCount&, const RankedCount&) = default;
};

// The most frequent rule ids, and the most frequent targets of blocked or asked rows.
struct Insights {
  std::vector<RankedCount> rules;
  std::vector<RankedCount> targets;
};

// The viewer's search: rows matching every given condition.
struct EventSearch {
  EventFilter filter;
  // Bounds on the row's UTC day (YYYY-MM-DD): digits are Unix seconds, anything else is
  // read by SQLite's date parser (which may give no day, and then no bound holds).
  std::optional<std::string> from_day;
  std::optional<std::string> to_day;
  // Found literally ("%", "_" and "\" included) in the action type or the target.
  std::optional<std::string> text;
  // 0 counts as 1; a count beyond the largest signed 64-bit number saturates.
  std::uint64_t limit = 1;
};

// A routing receipt row: how the daemon settled one event's ask.
struct RoutingReceipt {
  std::string_view event_id;
  std::string_view channel;
  std::string_view response;
  std::int64_t channels_notified = 0;
  std::int64_t settle_latency_ms = 0;
};

class AuditStore {
 public:
  // Opens the database at `path` as `options` say. A writing open fails with the
  // library's message, or refuses a schema newer than kSchemaVersion without changing
  // the file; group or other permission bits only set permission_warning().
  static tl::expected<AuditStore, AuditError> open(const std::filesystem::path& path,
                                                   const OpenOptions& options);

  // open() reading and writing, the parent directory already there.
  static tl::expected<AuditStore, AuditError> open(const std::filesystem::path& path) {
    return open(path, OpenOptions{});
  }

  // The "audit log is readable by other users…" warning found while opening, if any.
  const std::optional<std::string>& permission_warning() const { return permission_warning_; }

  // The stored schema version; an error when the row is missing or unreadable.
  tl::expected<std::int64_t, AuditError> schema_version();

  // Creates the schema (idempotent) and writes version kSchemaVersion; gives a store
  // without an identity one.
  tl::expected<void, AuditError> migrate();

  // The store's identity, read by a writing open; nothing for a read-only one.
  const std::optional<StoreIdentity>& identity() const { return identity_; }
  // Whether the writing open found no schema at all: the file was missing (and made by
  // the open) or empty.
  bool opened_fresh() const { return opened_fresh_; }

  // Stores the record with secrets redacted from target, reason and arguments summary and
  // match details cut to condition names. A stored id is never replaced: a record whose
  // id is already stored is kept beside it under the id followed by "#" and a number.
  // `record` itself is not changed.
  tl::expected<void, AuditError> insert_event(const AuditRecord& record);

  // insert_event, returning the id the row was stored under (the record's own id, or the
  // "#"-numbered one beside a stored id): the id rewrite_event takes.
  tl::expected<std::string, AuditError> insert_event_returning_id(const AuditRecord& record);

  // Replaces the row stored under `stored_id` with `record` (sanitised as insert_event
  // does; the row keeps its id and its place in the insertion order). For a row this run
  // stored itself, such as an asked event written before the user answered. A row that
  // is gone is stored again under `stored_id`.
  tl::expected<void, AuditError> rewrite_event(std::string_view stored_id,
                                               const AuditRecord& record);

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

  // The counts of every row. Like trend_days and insights, read from the review counts
  // kept beside the database (the file named like it with "-review" appended) and the rows
  // stored after them, which a writing store first folds into them; without usable kept
  // counts, from the whole table. Either way the same numbers.
  tl::expected<AuditSummary, AuditError> summarize_events();

  // The counts of the demo rows alone (kDemoRowCondition).
  tl::expected<AuditSummary, AuditError> summarize_demo_events();

  // Hands every record to `each`, oldest first, reading pages of a few dozen rows, each
  // in its own read. `page_read` runs after each page's read has ended, so whatever it
  // does (a slow writer of the output) never holds off other processes' writes. A row
  // whose record cannot be read is skipped and reported in `unreadable`; a failing read
  // stops with the library's message, after the records before it.
  tl::expected<void, AuditError> read_all_in_pages(
      const std::function<void(const AuditRecord&)>& each, const std::function<void()>& page_read,
      std::vector<UnreadableRow>& unreadable);

  // Hands the records matching `search` to `each`, newest first, until it returns false.
  // Unreadable rows as for read_all_in_pages; fails with the library's message.
  tl::expected<void, AuditError> search_events(const EventSearch& search,
                                               const std::function<bool(const AuditRecord&)>& each,
                                               std::vector<UnreadableRow>& unreadable);

  // The kTrendDays days ending today, oldest first, each present: a row counts on its
  // UTC day (digits are Unix seconds, anything else goes to SQLite's date parser), and
  // under a decision only when it is one of the four words. Demo rows count nowhere.
  // Read in one transaction; fails with the library's message (or a column's), never
  // partial.
  tl::expected<std::vector<TrendDay>, AuditError> trend_days();

  // The kInsightLimit most frequent non-empty rule ids, and the kInsightLimit most
  // frequent targets (the action type when empty) of blocked or asked rows, each most
  // frequent first, ties in ascending byte order; demo rows left out.
  tl::expected<Insights, AuditError> insights();

  // The integrations whose newest reported action has no recorded decision (a row with
  // kUnjudgedActionReason and no decision after which no decided row of the same
  // integration was stored): their pre-tool hook is not being called. In ascending byte
  // order. Fails with the library's message.
  tl::expected<std::vector<std::string>, AuditError> integrations_without_pre_tool_decisions();

  // Deletes every event but the `keep_last` most recently inserted (a count above the
  // largest signed 64-bit number keeps everything); returns how many went. Routing
  // receipts stay. One write transaction, which also takes the rows out of the kept review
  // counts. Fails with the library's message, deleting nothing.
  tl::expected<std::int64_t, AuditError> purge_keeping_newest(std::uint64_t keep_last);

  // Stores the receipt, replacing the values of an earlier one for the same event.
  tl::expected<void, AuditError> store_routing_receipt(const RoutingReceipt& receipt);

  // Runs `work` in one write transaction: committed when it succeeds, rolled back when
  // it fails. Many inserts then pay for the journal once.
  tl::expected<void, AuditError> in_one_transaction(
      const std::function<tl::expected<void, AuditError>()>& work);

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

  // The writing opens, after the parents were made.
  static tl::expected<AuditStore, AuditError> open_writable(const std::filesystem::path& path);
  static tl::expected<AuditStore, AuditError> open_root_owned(const std::filesystem::path& path);

  std::optional<std::string> permission_warning_;
  sqlite::Connection connection_;
  // Opened read-only: the review counts are read, never brought up to date.
  bool read_only_ = false;
  std::optional<StoreIdentity> identity_;
  bool opened_fresh_ = false;
  // Kept prepared: the hook path inserts, the post-tool path reads then rewrites.
  sqlite::Statement insert_statement_;
  sqlite::Statement rewrite_statement_;
  sqlite::Statement get_statement_;
};

// Creates the database file 0600 when it is missing, then returns the warning naming
// every one of the database and its side files with group or other permission bits.
// Never fails.
std::optional<std::string> prepare_and_check_permissions(const std::filesystem::path& path);

// The database path, then the same with "-wal" and with "-shm" appended.
std::array<std::filesystem::path, 3> db_and_sidecar_paths(const std::filesystem::path& path);

// Creates the missing ancestors of the database's directory, each exactly 0700 whatever
// the umask (the root-owned open accepts nothing wider for a root process).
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
