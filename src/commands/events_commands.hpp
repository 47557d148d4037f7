// `ostrel events show|explain|tail|export|purge|summary`: each handler gets the open
// audit store and returns its text (or streams it, for the export) or a CommandError
// carrying the store's message. Only purge changes the database. `events
// acknowledge-loss` changes only the store marker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "decision/audit.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "review/command_error.hpp"

namespace ostrel::commands {

// The detail text of the event, or "audit event `{}` not found".
tl::expected<std::string, CommandError> render_events_show(audit::AuditStore& store,
                                                           std::string_view event_id);

// The explanation text of the event, or "audit event `{}` not found".
tl::expected<std::string, CommandError> render_events_explain(audit::AuditStore& store,
                                                              std::string_view event_id);

// The newest `limit` matching events as the recent-events text (filters echoed).
tl::expected<std::string, CommandError> render_events_tail_filtered(
    audit::AuditStore& store, std::uint64_t limit, std::optional<event::PolicyDecision> decision,
    std::optional<event::HealthState> health, const std::optional<std::string>& session,
    const std::optional<std::string>& integration);

// One compact JSON line per stored row, oldest first: {"event":…,"policy_id":…,
// "policy_version":…,"desired_policy_decision":…,"coverage_limitation":…} and a line
// feed. The lines are handed to `write` in chunks as the rows are read, so memory stays
// flat however many rows there are; an empty database writes nothing. A row whose
// record cannot be read back is left out and returned, so that the caller reports it
// beside the lines of the others; a failing read stops the export with the store's
// message, after the lines before it.
tl::expected<std::vector<audit::UnreadableRow>, CommandError> write_events_export_jsonl(
    audit::AuditStore& store, const std::function<void(std::string_view)>& write);

// The export line of one record, without its line feed.
std::string export_line(const audit::AuditRecord& record);

// Deletes every audit event but the `keep_last` most recently inserted (a count above
// the largest signed 64-bit number keeps everything) and reports how many went.
// Routing receipts are not touched. Fails with SQLite's message, deleting nothing.
tl::expected<std::string, CommandError> render_events_purge(audit::AuditStore& store,
                                                            std::uint64_t keep_last);

// The counts by decision and by health, without a final line feed.
tl::expected<std::string, CommandError> render_events_summary(audit::AuditStore& store);

// `events acknowledge-loss`: clears the unacknowledged loss of the audit record kept in
// the store marker (the tamper event stays) and says what was acknowledged, or that there
// was nothing to acknowledge; without a final line feed. Fails when the marker cannot be
// written.
tl::expected<std::string, CommandError> render_events_acknowledge_loss(
    const config::RuntimePaths& paths);

}  // namespace ostrel::commands
