#include "decision/audit.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "decision/redaction.hpp"
#include "model/os_error.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace ostrel::audit {
namespace {

using event::CanonicalEvent;

// Read-write, create, URI file names, no internal mutex: the store is single-threaded.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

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
CREATE TABLE IF NOT EXISTS approval_routing_receipts (
  event_id TEXT PRIMARY KEY NOT NULL,
  channel TEXT NOT NULL,
  response TEXT NOT NULL,
  channels_notified INTEGER NOT NULL,
  settle_latency_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kWriteVersion =
    "INSERT INTO schema_migrations (id, version) VALUES ('audit_store', ?1) "
    "ON CONFLICT(id) DO UPDATE SET version = excluded.version";

constexpr std::string_view kReadVersion =
    "SELECT version FROM schema_migrations WHERE id = 'audit_store'";

// Every schema object by type and name, then the stored version under a null type: all
// an open needs to see that the store is current, in one short statement.
constexpr std::string_view kReadCurrent =
    "SELECT type, name FROM sqlite_master UNION ALL "
    "SELECT NULL, version FROM schema_migrations WHERE id = 'audit_store'";

// kSchema's tables and indexes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSchemaObjects = {{
    {"table", "schema_migrations"},
    {"table", "audit_events"},
    {"table", "approval_routing_receipts"},
    {"index", "idx_audit_events_timestamp"},
    {"index", "idx_audit_events_session"},
    {"index", "idx_audit_events_policy_decision"},
    {"index", "idx_audit_events_health_state"},
}};

// A new record never takes a stored id's place: an agent that re-sends the ids of a
// blocked call would otherwise overwrite its record. RETURNING yields a row only when the
// insert happened.
constexpr std::string_view kInsertEvent =
    "INSERT INTO audit_events (event_id, timestamp, agent_kind, integration, session_id, "
    "workspace, action_type, target, policy_decision, desired_policy_decision, policy_rule_ids, "
    "policy_id, policy_version, decision_reason, coverage_limitation, user_decision, outcome, "
    "coverage_level, health_state, raw_payload_redacted, event_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21) "
    "ON CONFLICT(event_id) DO NOTHING RETURNING rowid";

// The next free number for a repeated id's suffix: above every rowid, so normally free.
constexpr std::string_view kNextRowid = "SELECT COALESCE(MAX(rowid), 0) + 1 FROM audit_events";

// Rewrites a stored record (its outcome). An upsert, not INSERT OR REPLACE: replacing
// would delete the row and give it a new rowid, moving it to the end of the insertion
// order.
constexpr std::string_view kRewriteEvent =
    "INSERT INTO audit_events (event_id, timestamp, agent_kind, integration, session_id, "
    "workspace, action_type, target, policy_decision, desired_policy_decision, policy_rule_ids, "
    "policy_id, policy_version, decision_reason, coverage_limitation, user_decision, outcome, "
    "coverage_level, health_state, raw_payload_redacted, event_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21) "
    "ON CONFLICT(event_id) DO UPDATE SET timestamp = excluded.timestamp, "
    "agent_kind = excluded.agent_kind, integration = excluded.integration, "
    "session_id = excluded.session_id, workspace = excluded.workspace, "
    "action_type = excluded.action_type, target = excluded.target, "
    "policy_decision = excluded.policy_decision, "
    "desired_policy_decision = excluded.desired_policy_decision, "
    "policy_rule_ids = excluded.policy_rule_ids, policy_id = excluded.policy_id, "
    "policy_version = excluded.policy_version, decision_reason = excluded.decision_reason, "
    "coverage_limitation = excluded.coverage_limitation, "
    "user_decision = excluded.user_decision, outcome = excluded.outcome, "
    "coverage_level = excluded.coverage_level, health_state = excluded.health_state, "
    "raw_payload_redacted = excluded.raw_payload_redacted, event_json = excluded.event_json";

constexpr std::string_view kSelectRecord =
    "SELECT event_json, policy_id, policy_version, desired_policy_decision, coverage_limitation, "
    "event_id FROM audit_events";
static_assert(kSelectRecord.substr(7, kRecordColumns.size()) == kRecordColumns);

tl::unexpected<AuditError> from_sqlite(const sqlite::SqliteError& error) {
  return fail<AuditError>(error.message);
}

// Propagates a failed sqlite call as an AuditError with the library's message.
#define AUDIT_TRY(expression)                    \
  do {                                           \
    if (auto result_ = (expression); !result_) { \
      return from_sqlite(result_.error());       \
    }                                            \
  } while (false)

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
  return std::string(text);
}

std::int64_t limit_parameter(std::size_t limit) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit < kMax ? limit : kMax);
}

// The stored form of an event: free text redacted, match details cut to condition names
// (a matched field may carry a value the agent supplied).
CanonicalEvent sanitised(const CanonicalEvent& original) {
  CanonicalEvent copy = original;
  for (auto* field : {&copy.target, &copy.decision_reason, &copy.arguments_summary}) {
    if (*field) *field = redaction::redact_secrets(**field);
  }
  for (auto& detail : copy.policy_match_details) {
    std::erase_if(detail.matched_fields,
                  [](const std::string& name) { return !is_policy_condition_name(name); });
  }
  return copy;
}

std::string json_string_array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    strict_json::append_string(out, values[i]);
  }
  out += ']';
  return out;
}

std::optional<std::string_view> optional_word(const auto& value) {
  if (!value) return std::nullopt;
  return event::to_word(*value);
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// True when the store holds version kSchemaVersion and every table and index of
// kSchema: what migrate() would leave, so it has nothing to do. Any failure (no
// schema_migrations table, a damaged file) answers false and leaves the reporting to the
// full check, which reads the same file again and fails the same way.
bool schema_is_current(sqlite::Connection& connection) {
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
    const std::string_view name = read->column_text(1);
    for (std::size_t i = 0; i < kSchemaObjects.size(); ++i) {
      if (kSchemaObjects[i].first == type && kSchemaObjects[i].second == name) found[i] = true;
    }
  }
  return current_version && std::ranges::all_of(found, [](bool seen) { return seen; });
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

UnreadableRow unreadable_row(const sqlite::Statement& statement, const AuditError& error) {
  constexpr int kIdColumn = kRecordColumnCount - 1;
  std::string id = statement.column_type(kIdColumn) == sqlite::ColumnType::Text
                       ? text::to_utf8_lossy(statement.column_text(kIdColumn))
                       : std::string("(no id)");
  return {std::move(id), error.message};
}

bool is_policy_condition_name(std::string_view name) {
  constexpr std::string_view kPrefix = "when.";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  for (const char c : name.substr(kPrefix.size())) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::optional<event::PolicyDecision> str_to_policy_decision(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return event::parse_policy_decision(*text);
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

tl::expected<AuditStore, AuditError> AuditStore::open(const std::filesystem::path& path) {
  auto warning = prepare_and_check_permissions(path);
  auto connection = sqlite::Connection::open(path.native(), kOpenFlags, kBusyTimeoutMs);
  if (!connection) return from_sqlite(connection.error());
  // Every hook opens the store: the common case costs one read, no write transaction.
  if (schema_is_current(*connection)) return AuditStore(std::move(*connection), std::move(warning));
  auto status = schema_status_for(*connection);
  if (!status) return tl::unexpected(status.error());
  if (status->kind == SchemaStatus::Kind::Newer) {
    return fail<AuditError>("audit store schema version " + std::to_string(status->version) +
                            " is newer than supported version " + std::to_string(kSchemaVersion) +
                            "; refusing to open and downgrade an unknown schema");
  }
  AuditStore store(std::move(*connection), std::move(warning));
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
  auto store = open(path);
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
  return {};
}

tl::expected<bool, AuditError> AuditStore::write_row(sqlite::Statement& s,
                                                     std::string_view statement_text,
                                                     const CanonicalEvent& stored,
                                                     const AuditRecord& record) {
  const std::string event_json = event::to_json(stored);
  const std::string rule_ids = json_string_array(stored.policy_rule_ids);
  if (s.handle() == nullptr) {
    auto prepared = connection_.prepare(statement_text, /*persistent=*/true);
    if (!prepared) return from_sqlite(prepared.error());
    s = std::move(*prepared);
  }
  s.reset();
  AUDIT_TRY(s.bind_text(1, stored.event_id));
  AUDIT_TRY(s.bind_text(2, stored.timestamp));
  AUDIT_TRY(s.bind_text(3, stored.agent_kind));
  AUDIT_TRY(s.bind_text(4, stored.integration));
  AUDIT_TRY(s.bind_text(5, stored.session_id));
  AUDIT_TRY(s.bind_text(6, stored.workspace));
  AUDIT_TRY(s.bind_text(7, event::to_word(stored.action_type)));
  AUDIT_TRY(s.bind_optional_text(8, optional_view(stored.target)));
  AUDIT_TRY(s.bind_optional_text(9, optional_word(stored.policy_decision)));
  AUDIT_TRY(s.bind_optional_text(10, optional_word(record.desired_policy_decision)));
  AUDIT_TRY(s.bind_text(11, rule_ids));
  AUDIT_TRY(s.bind_optional_text(12, optional_view(record.policy_id)));
  AUDIT_TRY(s.bind_optional_text(13, optional_view(record.policy_version)));
  AUDIT_TRY(s.bind_optional_text(14, optional_view(stored.decision_reason)));
  AUDIT_TRY(s.bind_optional_text(15, optional_view(record.coverage_limitation)));
  AUDIT_TRY(s.bind_optional_text(16, optional_word(stored.user_decision)));
  AUDIT_TRY(s.bind_optional_text(17, optional_word(stored.outcome)));
  AUDIT_TRY(s.bind_text(18, event::to_word(stored.coverage_level)));
  AUDIT_TRY(s.bind_text(19, event::to_word(stored.health_state)));
  AUDIT_TRY(s.bind_int64(20, stored.raw_payload_redacted ? 1 : 0));
  AUDIT_TRY(s.bind_text(21, event_json));
  auto row = s.step();
  s.reset();
  if (!row) return from_sqlite(row.error());
  return *row;
}

tl::expected<void, AuditError> AuditStore::insert_event(const AuditRecord& record) {
  CanonicalEvent stored = sanitised(record.event);
  auto inserted = write_row(insert_statement_, kInsertEvent, stored, record);
  if (!inserted) return tl::unexpected(inserted.error());
  if (*inserted) return {};

  // The id is taken. Both records stay for review: the first keeps the id (a post-tool
  // outcome update still finds it), the second is stored under "<id>#<n>".
  auto next = connection_.prepare(kNextRowid);
  if (!next) return from_sqlite(next.error());
  auto row = next->step();
  if (!row) return from_sqlite(row.error());
  if (!*row) return fail<AuditError>("Query returned no rows");
  auto number = read_int64(*next, 0);
  if (!number) return tl::unexpected(number.error());
  // Each round finds an id taken by a row of its own, so the rows bound the rounds.
  for (std::int64_t n = *number;; ++n) {
    stored.event_id = record.event.event_id + "#" + std::to_string(n);
    inserted = write_row(insert_statement_, kInsertEvent, stored, record);
    if (!inserted) return tl::unexpected(inserted.error());
    if (*inserted) return {};
  }
}

tl::expected<bool, AuditError> AuditStore::update_outcome_if_present(std::string_view event_id,
                                                                     event::Outcome outcome) {
  auto found = get_event(event_id);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return false;
  AuditRecord& record = **found;
  const auto& stored = record.event;
  // A refused action never ran, and a failure reported once is not overwritten by a
  // later success report.
  const bool settled = stored.user_decision == event::UserDecision::Denied ||
                       stored.outcome == event::Outcome::Blocked ||
                       stored.outcome == event::Outcome::Failed ||
                       stored.policy_decision == event::PolicyDecision::Block;
  if (settled) return true;
  record.event.outcome = outcome;
  // No transaction around the read and the write: each statement commits on its own.
  // The record was stored sanitised; sanitising again changes nothing.
  if (auto written = write_row(rewrite_statement_, kRewriteEvent, sanitised(record.event), record);
      !written) {
    return tl::unexpected(written.error());
  }
  return true;
}

tl::expected<std::optional<AuditRecord>, AuditError> AuditStore::get_event(
    std::string_view event_id) {
  if (get_statement_.handle() == nullptr) {
    auto prepared = connection_.prepare(std::string(kSelectRecord) + " WHERE event_id = ?1", true);
    if (!prepared) return from_sqlite(prepared.error());
    get_statement_ = std::move(*prepared);
  }
  sqlite::Statement& s = get_statement_;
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
  s.reset();
  return result;
}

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
  if (!filter.decision && !filter.health && !filter.session_id && !filter.integration) {
    return recent_events(limit, unreadable);
  }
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
  int index = 1;
  for (const auto value : values) AUDIT_TRY(statement->bind_text(index++, value));
  AUDIT_TRY(statement->bind_int64(index, limit_parameter(limit)));
  return read_records(*statement, unreadable);
}

tl::expected<std::vector<AuditRecord>, AuditError> AuditStore::export_events() {
  auto statement = connection_.prepare(std::string(kSelectRecord) + " ORDER BY rowid ASC");
  if (!statement) return from_sqlite(statement.error());
  return read_records(*statement, nullptr);
}

tl::expected<AuditSummary, AuditError> AuditStore::summarize_where(std::string_view condition) {
  AuditSummary summary;
  auto by_decision = connection_.prepare("SELECT policy_decision, COUNT(*) FROM audit_events" +
                                         std::string(condition) + " GROUP BY policy_decision");
  if (!by_decision) return from_sqlite(by_decision.error());
  for (;;) {
    auto row = by_decision->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) break;
    const std::int64_t count = by_decision->column_int64(1);
    summary.total += count;
    std::optional<event::PolicyDecision> decision;
    if (by_decision->column_type(0) == sqlite::ColumnType::Text) {
      decision = event::parse_policy_decision(by_decision->column_text(0));
    }
    if (!decision) {
      summary.no_decision += count;
      continue;
    }
    switch (*decision) {
      case event::PolicyDecision::Allow:
        summary.allow = count;
        break;
      case event::PolicyDecision::Log:
        summary.log = count;
        break;
      case event::PolicyDecision::Ask:
        summary.ask = count;
        break;
      case event::PolicyDecision::Block:
        summary.block = count;
        break;
    }
  }

  auto by_health = connection_.prepare("SELECT health_state, COUNT(*) FROM audit_events" +
                                       std::string(condition) + " GROUP BY health_state");
  if (!by_health) return from_sqlite(by_health.error());
  for (;;) {
    auto row = by_health->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) break;
    if (by_health->column_type(0) != sqlite::ColumnType::Text) continue;
    const auto health = event::parse_health_state(by_health->column_text(0));
    if (!health) continue;
    const std::int64_t count = by_health->column_int64(1);
    switch (*health) {
      case event::HealthState::Healthy:
        summary.healthy = count;
        break;
      case event::HealthState::Degraded:
        summary.degraded = count;
        break;
      case event::HealthState::Failed:
        summary.failed = count;
        break;
    }
  }
  return summary;
}

tl::expected<AuditSummary, AuditError> AuditStore::summarize_events() {
  return summarize_where("");
}

tl::expected<AuditSummary, AuditError> AuditStore::summarize_demo_events() {
  return summarize_where(" WHERE " + std::string(kDemoRowCondition));
}

}  // namespace ostrel::audit
