/*
 * Carries out the `events` commands on the audit store: show, explain, tail, export, purge,
 * summary and the acknowledgement of a lost record. Most make one store call, turn its error into
 * a CommandError and return text for the caller to print. The export differs: it streams JSON
 * lines through a callback while it reads, so part of its output may be out before it fails. The
 * acknowledgement uses no store at all and works from the configuration directory.
 */
#include "commands/events_commands.hpp"

#include <limits>

#include "decision/store_marker.hpp"
#include "model/strict_json.hpp"
#include "review/event_review.hpp"

namespace ostrel::commands {
namespace {

// Output handed to the writer at a time (at least; a page's lines are written together):
// large enough that a million rows are a few hundred writes, small enough that memory
// stays flat.
constexpr std::size_t kExportChunkBytes = 64 * 1024;

// The store's answer has two layers: an error means the lookup failed, while an empty optional
// means it worked and no event has that id. Each becomes its own error, so callers get a record or
// a message and need no third case.
tl::expected<audit::AuditRecord, CommandError> find_event(audit::AuditStore& store,
                                                          std::string_view event_id) {
  auto found = store.get_event(event_id);
  if (!found) return tl::unexpected(command_error_from(found.error()));
  if (!*found) return fail<CommandError>("audit event `" + std::string(event_id) + "` not found");
  return std::move(**found);
}

// Keeps a missing value apart from an empty one: nullopt is written as a bare null, an empty
// string as a JSON string.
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
  // Filled by the store during the query and passed on to the renderer, so that rows which could
  // not be read are made known beside the records that could.
  std::vector<audit::UnreadableRow> unreadable;
  auto records = store.recent_events_filtered({decision, health, session, integration}, size_limit,
                                              &unreadable);
  if (!records) return tl::unexpected(command_error_from(records.error()));
  return event_review::render_recent_events_filtered(*records, decision, health, session,
                                                     integration, unreadable);
}

// The event is already JSON and is spliced in as it is; escaping it again would turn the object
// into a string. The four keys after it are written for every record, as null when unset, so each
// line has the same shape. The newline is left to the caller.
std::string export_line(const audit::AuditRecord& record) {
  std::string line = "{\"event\":" + event::to_json(record.event) + ",\"policy_id\":";
  append_nullable(line, record.policy_id);
  line += ",\"policy_version\":";
  append_nullable(line, record.policy_version);
  line += ",\"desired_policy_decision\":";
  // The word is looked up only when a decision is present, since dereferencing an empty optional
  // is undefined behaviour.
  append_nullable(line, record.desired_policy_decision
                            ? std::optional(event::to_word(*record.desired_policy_decision))
                            : std::nullopt);
  line += ",\"coverage_limitation\":";
  append_nullable(line, record.coverage_limitation);
  line += '}';
  return line;
}

// Success does not mean that every row was exported: the returned list names those that could not
// be read, and the caller has to look at it. With no rows to export, `write` is never called.
tl::expected<std::vector<audit::UnreadableRow>, CommandError> write_events_export_jsonl(
    audit::AuditStore& store, const std::function<void(std::string_view)>& write) {
  // Pages of whole records in insertion order: memory stays flat in the number of rows.
  // The output is written between pages, when no read holds off the hooks' writes.
  std::string chunk;
  std::vector<audit::UnreadableRow> unreadable;
  auto read = store.read_all_in_pages(
      [&](const audit::AuditRecord& record) {
        chunk += export_line(record);
        chunk += '\n';
      },
      [&] {
        // The size is tested between pages, not per record, so a chunk can pass the limit of 65536
        // bytes. With 60000 bytes held, nothing is written; if the next page adds 30000, all 90000
        // go out in one call. Clearing the chunk afterwards keeps those lines from being written
        // twice.
        if (chunk.size() >= kExportChunkBytes) {
          write(chunk);
          chunk.clear();
        }
      },
      unreadable);
  // The rows read before a failing one still go out.
  if (!chunk.empty()) write(chunk);
  // Lines may have gone out by now, so an error here means an export cut short, not an empty one.
  // The list of unreadable rows is dropped in that case.
  if (!read) return tl::unexpected(command_error_from(read.error()));
  return unreadable;
}

tl::expected<std::string, CommandError> render_events_purge(audit::AuditStore& store,
                                                            std::uint64_t keep_last) {
  auto deleted = store.purge_keeping_newest(keep_last);
  if (!deleted) return tl::unexpected(command_error_from(deleted.error()));
  // The number kept is the one asked for, not a count of what is left: with 3 rows in the store
  // and a keep_last of 10, the text still says 10.
  return "Purged " + std::to_string(*deleted) + " local audit event(s), keeping the most recent " +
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

tl::expected<std::string, CommandError> render_events_acknowledge_loss(
    const config::RuntimePaths& paths) {
  auto cleared = audit::acknowledge_record_loss(paths.config_dir);
  if (!cleared) return tl::unexpected(command_error_from(cleared.error()));
  // Having nothing to acknowledge counts as success, so repeating the command is harmless.
  if (!*cleared) return std::string("No unacknowledged loss of the audit record.");
  // The warning is built from the loss that the call handed back, so the user sees what exactly
  // was acknowledged.
  return "Acknowledged: " + audit::record_loss_warning(**cleared) +
         "\nStatus, doctor and the viewer no longer report it; the tamper event stays in the "
         "record.";
}

}  // namespace ostrel::commands
