#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "decision/audit.hpp"
#include "decision/audit_sqlite.hpp"
#include "decision/redaction.hpp"
#include "model/strict_json.hpp"

// Writing records: the sanitised copy, a new record beside a stored id, outcome rewrites;
// purging old records and storing routing receipts.
namespace ostrel::audit {
namespace {

using event::CanonicalEvent;

constexpr const char* kPurgeStatement =
    "DELETE FROM audit_events WHERE rowid NOT IN (\n"
    "                SELECT rowid FROM audit_events ORDER BY rowid DESC LIMIT ?1\n"
    "            )";

constexpr std::string_view kStoreReceipt =
    "INSERT INTO approval_routing_receipts (event_id, channel, response, channels_notified, "
    "settle_latency_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(event_id) DO UPDATE SET channel = excluded.channel, "
    "response = excluded.response, channels_notified = excluded.channels_notified, "
    "settle_latency_ms = excluded.settle_latency_ms";

// Every column of a record and its parameter, the start of both statements that write one.
constexpr std::string_view kEventRow =
    "INSERT INTO audit_events (event_id, timestamp, agent_kind, integration, session_id, "
    "workspace, action_type, target, policy_decision, desired_policy_decision, policy_rule_ids, "
    "policy_id, policy_version, decision_reason, coverage_limitation, user_decision, outcome, "
    "coverage_level, health_state, raw_payload_redacted, event_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21) ";

// The texts joined at compile time, so a statement is still one constant.
template <const std::string_view&... Parts>
struct JoinedSql {
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> out{};
    auto at = out.begin();
    ((at = std::ranges::copy(Parts, at).out), ...);
    return out;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

// A new record never takes a stored id's place: an agent that re-sends the ids of a
// blocked call would otherwise overwrite its record. RETURNING yields a row only when the
// insert happened.
constexpr std::string_view kInsertConflict = "ON CONFLICT(event_id) DO NOTHING RETURNING rowid";
constexpr std::string_view kInsertEvent = JoinedSql<kEventRow, kInsertConflict>::kText;

// The next free number for a repeated id's suffix: above every rowid, so normally free.
constexpr std::string_view kNextRowid = "SELECT COALESCE(MAX(rowid), 0) + 1 FROM audit_events";

// Rewrites a stored record (its outcome). An upsert, not INSERT OR REPLACE: replacing
// would delete the row and give it a new rowid, moving it to the end of the insertion
// order.
constexpr std::string_view kRewriteConflict =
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
constexpr std::string_view kRewriteEvent = JoinedSql<kEventRow, kRewriteConflict>::kText;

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

}  // namespace

AuditRecord tamper_record(TamperFinding finding) {
  AuditRecord record;
  CanonicalEvent& ev = record.event;
  ev.schema_version = 1;
  ev.event_id = std::move(finding.event_id);
  ev.timestamp = std::move(finding.timestamp);
  ev.agent_kind = "ostrel";
  ev.integration = std::move(finding.integration);
  ev.session_id = "ostrel-tamper-check";
  ev.workspace = std::move(finding.workspace);
  ev.action_type = event::ActionType::ConfigChange;
  ev.target = std::move(finding.target);
  ev.policy_decision = event::PolicyDecision::Log;
  ev.decision_reason = std::move(finding.warning);
  ev.outcome = event::Outcome::Executed;
  ev.coverage_level = event::CoverageLevel::Observe;
  ev.health_state = event::HealthState::Healthy;
  ev.raw_payload_redacted = true;
  record.coverage_limitation = std::move(finding.coverage_limitation);
  return record;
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
  auto stored_id = insert_event_returning_id(record);
  if (!stored_id) return tl::unexpected(stored_id.error());
  return {};
}

tl::expected<void, AuditError> AuditStore::rewrite_event(std::string_view stored_id,
                                                         const AuditRecord& record) {
  CanonicalEvent stored = sanitised(record.event);
  stored.event_id = std::string(stored_id);
  auto written = write_row(rewrite_statement_, kRewriteEvent, stored, record);
  if (!written) return tl::unexpected(written.error());
  return {};
}

tl::expected<std::string, AuditError> AuditStore::insert_event_returning_id(
    const AuditRecord& record) {
  CanonicalEvent stored = sanitised(record.event);
  auto inserted = write_row(insert_statement_, kInsertEvent, stored, record);
  if (!inserted) return tl::unexpected(inserted.error());
  if (*inserted) return stored.event_id;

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
    if (*inserted) return stored.event_id;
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

tl::expected<std::int64_t, AuditError> AuditStore::purge_keeping_newest(std::uint64_t keep_last) {
  std::int64_t deleted = 0;
  // One transaction: the kept review counts lose the purged rows together with the table.
  (void)attach_review_counts(connection_, read_only_);
  auto purged = in_transaction(connection_, kBeginWrite, [&]() -> tl::expected<void, AuditError> {
    auto kept = kept_counts(connection_);
    if (!kept) return tl::unexpected(kept.error());
    if (*kept) {
      if (auto uncounted = uncount_purged(connection_, keep_last, **kept); !uncounted) {
        return uncounted;
      }
    }
    auto statement = connection_.prepare(kPurgeStatement);
    if (!statement) return from_sqlite(statement.error());
    // SQLite integers are signed: a larger count is bound as the largest one instead of
    // wrapping to a negative number.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    AUDIT_TRY(statement->bind_int64(1, static_cast<std::int64_t>(std::min(keep_last, kMax))));
    AUDIT_TRY(statement->run());
    deleted = sqlite3_changes64(connection_.handle());
    if (*kept) return settle_after_purge(connection_, **kept);
    return {};
  });
  if (!purged) return tl::unexpected(purged.error());
  return deleted;
}

tl::expected<void, AuditError> AuditStore::store_routing_receipt(const RoutingReceipt& receipt) {
  auto statement = connection_.prepare(kStoreReceipt);
  if (!statement) return from_sqlite(statement.error());
  AUDIT_TRY(statement->bind_text(1, receipt.event_id));
  AUDIT_TRY(statement->bind_text(2, receipt.channel));
  AUDIT_TRY(statement->bind_text(3, receipt.response));
  AUDIT_TRY(statement->bind_int64(4, receipt.channels_notified));
  AUDIT_TRY(statement->bind_int64(5, receipt.settle_latency_ms));
  AUDIT_TRY(statement->run());
  return {};
}

tl::expected<void, AuditError> AuditStore::in_one_transaction(
    const std::function<tl::expected<void, AuditError>()>& work) {
  return in_transaction(connection_, "BEGIN", work);
}

}  // namespace ostrel::audit
