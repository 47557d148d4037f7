#include "commands/events_commands.hpp"

#include <sqlite3.h>

#include <limits>

#include "model/strict_json.hpp"
#include "review/event_review.hpp"

namespace ostrel::commands {
namespace {

// Output handed to the writer at a time (at least; a page's lines are written together):
// large enough that a million rows are a few hundred writes, small enough that memory
// stays flat.
constexpr std::size_t kExportChunkBytes = 64 * 1024;
// Rows read in one read transaction: enough to pay the lock once for many rows, few
// enough that a page's lines stay well below a chunk and the hooks' writes wait briefly.
constexpr std::int64_t kExportPageRows = 64;
// The page query selects the record's columns, then the rowid.
constexpr int kRowidColumn = audit::kRecordColumnCount;

constexpr const char* kPurgeStatement =
    "DELETE FROM audit_events WHERE rowid NOT IN (\n"
    "                SELECT rowid FROM audit_events ORDER BY rowid DESC LIMIT ?1\n"
    "            )";

tl::expected<audit::AuditRecord, CommandError> find_event(audit::AuditStore& store,
                                                          std::string_view event_id) {
  auto found = store.get_event(event_id);
  if (!found) return tl::unexpected(command_error_from(found.error()));
  if (!*found) return fail<CommandError>("audit event `" + std::string(event_id) + "` not found");
  return std::move(**found);
}

void append_nullable(std::string& out, const std::optional<std::string_view>& value) {
  if (value) {
    strict_json::append_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

tl::expected<std::string, CommandError> render_events_show(audit::AuditStore& store,
                                                           std::string_view event_id) {
  auto record = find_event(store, event_id);
  if (!record) return tl::unexpected(record.error());
  return event_review::render_event_detail(*record);
}

tl::expected<std::string, CommandError> render_events_explain(audit::AuditStore& store,
                                                              std::string_view event_id) {
  auto record = find_event(store, event_id);
  if (!record) return tl::unexpected(record.error());
  return event_review::render_event_explanation(*record);
}

tl::expected<std::string, CommandError> render_events_tail_filtered(
    audit::AuditStore& store, std::uint64_t limit, std::optional<event::PolicyDecision> decision,
    std::optional<event::HealthState> health, const std::optional<std::string>& session,
    const std::optional<std::string>& integration) {
  // The store saturates the limit at the largest row count SQLite takes.
  const auto size_limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  std::vector<audit::UnreadableRow> unreadable;
  auto records = store.recent_events_filtered({decision, health, session, integration}, size_limit,
                                              &unreadable);
  if (!records) return tl::unexpected(command_error_from(records.error()));
  return event_review::render_recent_events_filtered(*records, decision, health, session,
                                                     integration, unreadable);
}

std::string export_line(const audit::AuditRecord& record) {
  std::string line = "{\"event\":" + event::to_json(record.event) + ",\"policy_id\":";
  append_nullable(line, record.policy_id);
  line += ",\"policy_version\":";
  append_nullable(line, record.policy_version);
  line += ",\"desired_policy_decision\":";
  append_nullable(line, record.desired_policy_decision
                            ? std::optional(event::to_word(*record.desired_policy_decision))
                            : std::nullopt);
  line += ",\"coverage_limitation\":";
  append_nullable(line, record.coverage_limitation);
  line += '}';
  return line;
}

// Appends the export lines of the rows after rowid `after` (at most one page) to `out`
// and moves `after` to the last row read; returns whether the page held any row. The
// page is one statement, so the file lock and the journal check are paid once a page
// instead of once a row, and the lock goes when the statement is reset: the caller
// writes only after that, so a slow reader of the output never holds off the hooks'
// writes.
tl::expected<bool, CommandError> append_export_page(sqlite::Statement& page, std::int64_t& after,
                                                    std::string& out,
                                                    std::vector<audit::UnreadableRow>& unreadable) {
  page.reset();
  if (auto bound = page.bind_int64(1, after); !bound) {
    return tl::unexpected(command_error_from(bound.error()));
  }
  if (auto bound = page.bind_int64(2, kExportPageRows); !bound) {
    return tl::unexpected(command_error_from(bound.error()));
  }
  bool any = false;
  for (;;) {
    auto row = page.step();
    if (!row) {
      page.reset();
      return tl::unexpected(command_error_from(row.error()));
    }
    if (!*row) break;
    any = true;
    after = page.column_int64(kRowidColumn);
    auto record = audit::record_from_row(page);
    if (!record) {
      unreadable.push_back(audit::unreadable_row(page, record.error()));
      continue;
    }
    out += export_line(*record);
    out += '\n';
  }
  page.reset();
  return any;
}

tl::expected<std::vector<audit::UnreadableRow>, CommandError> write_events_export_jsonl(
    audit::AuditStore& store, const std::function<void(std::string_view)>& write) {
  // Pages of whole records in insertion order: memory stays flat in the number of rows.
  auto page = store.connection().prepare("SELECT " + std::string(audit::kRecordColumns) +
                                         ", rowid FROM audit_events WHERE rowid > ?1 "
                                         "ORDER BY rowid LIMIT ?2");
  if (!page) return tl::unexpected(command_error_from(page.error()));
  std::string chunk;
  std::vector<audit::UnreadableRow> unreadable;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto more = append_export_page(*page, after, chunk, unreadable);
    if (!more) {
      // The rows read before the failing one still go out.
      if (!chunk.empty()) write(chunk);
      return tl::unexpected(more.error());
    }
    if (!*more) break;
    if (chunk.size() >= kExportChunkBytes) {
      write(chunk);
      chunk.clear();
    }
  }
  if (!chunk.empty()) write(chunk);
  return unreadable;
}

tl::expected<std::string, CommandError> render_events_purge(audit::AuditStore& store,
                                                            std::uint64_t keep_last) {
  auto& connection = store.connection();
  auto statement = connection.prepare(kPurgeStatement);
  if (!statement) return tl::unexpected(command_error_from(statement.error()));
  // SQLite integers are signed: a larger count is bound as the largest one instead of
  // wrapping to a negative number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto bound = statement->bind_int64(1, static_cast<std::int64_t>(std::min(keep_last, kMax)));
  if (!bound) return tl::unexpected(command_error_from(bound.error()));
  if (auto ran = statement->run(); !ran) return tl::unexpected(command_error_from(ran.error()));
  const auto deleted = sqlite3_changes64(connection.handle());
  return "Purged " + std::to_string(deleted) + " local audit event(s), keeping the most recent " +
         std::to_string(keep_last) +
         ".\nThis deleted local review records only and cannot be undone. It does not affect any "
         "agent, policy, or external system.";
}

tl::expected<std::string, CommandError> render_events_summary(audit::AuditStore& store) {
  auto summary = store.summarize_events();
  if (!summary) return tl::unexpected(command_error_from(summary.error()));
  const auto& s = *summary;
  return "Ostrel audit summary\ntotal events: " + std::to_string(s.total) +
         "\nby decision:\n  allow: " + std::to_string(s.allow) +
         "\n  log: " + std::to_string(s.log) + "\n  ask: " + std::to_string(s.ask) +
         "\n  block: " + std::to_string(s.block) +
         "\n  no decision: " + std::to_string(s.no_decision) +
         "\nby health:\n  healthy: " + std::to_string(s.healthy) +
         "\n  degraded: " + std::to_string(s.degraded) + "\n  failed: " + std::to_string(s.failed) +
         "\nscope: local audit records for supported integrations only; not whole-machine or "
         "unsupported-agent activity.";
}

}  // namespace ostrel::commands
