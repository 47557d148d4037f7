// Stored audit rows as the records and texts people review: the list entry and the
// detail record that the viewer and the app model serialise, the events filter with the
// viewer's query parser, and the texts of `events show`, `events explain` and
// `events tail`.
//
// Everything here is a pure function of its inputs except load_recent_event_list,
// which reads the store. The texts end with a line feed; callers print them as they are.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "decision/audit.hpp"
#include "model/event.hpp"

namespace ostrel::event_review {

// One entry of an event list. Optional fields are written as null, never left out.
struct EventListItem {
  std::string event_id;
  std::string timestamp;  // as stored
  std::string status;     // "DEGRADED", "BLOCKED", "ASK" or "LOG"
  std::string agent_kind;
  std::string integration;
  std::string action_type;
  std::optional<std::string> target;
  std::optional<std::string> effective_decision;  // the stored decision, never substituted
  std::optional<std::string> desired_decision;
  bool enforcement_gap = false;
  std::optional<std::string> enforcement_note;
  std::optional<std::string> outcome;
  std::optional<std::string> decision_reason;
  std::optional<std::string> coverage_limitation;
  bool raw_payload_redacted = false;

  friend bool operator==(const EventListItem&, const EventListItem&) = default;
};

struct PolicyMatchSummary {
  std::string rule_id;
  std::vector<std::string> matched_fields;

  friend bool operator==(const PolicyMatchSummary&, const PolicyMatchSummary&) = default;
};

// Every review field of one event.
struct EventDetailRecord {
  std::string event_id;
  std::string timestamp;
  std::string status;
  std::string agent_kind;
  std::string integration;
  std::string session_id;
  std::string workspace;
  std::string action_type;
  std::optional<std::string> tool_name;
  std::optional<std::string> target;
  std::optional<std::string> effective_decision;
  std::optional<std::string> desired_decision;
  bool enforcement_gap = false;
  std::optional<std::string> enforcement_note;
  std::optional<std::string> user_decision;
  std::optional<std::string> outcome;
  std::string coverage_level;
  std::string health_state;
  std::optional<std::string> policy_id;
  std::optional<std::string> policy_version;
  std::vector<std::string> policy_rule_ids;
  std::vector<PolicyMatchSummary> policy_match_summaries;
  std::optional<std::string> decision_reason;
  std::optional<std::string> coverage_limitation;
  std::vector<std::string> risk_tags;
  bool raw_payload_redacted = false;

  friend bool operator==(const EventDetailRecord&, const EventDetailRecord&) = default;
};

// The filter of an event list; `limit` 20 unless given.
struct EventReviewFilter {
  std::optional<event::PolicyDecision> decision;
  std::optional<event::HealthState> health;
  std::optional<std::string> session;
  std::optional<std::string> integration;
  std::size_t limit = 20;

  friend bool operator==(const EventReviewFilter&, const EventReviewFilter&) = default;
};

// "DEGRADED" when health is not healthy, "BLOCKED" for a block decision or a blocked
// outcome, "ASK" for an ask decision, "LOG" otherwise.
std::string_view status_word(const event::CanonicalEvent& event);

EventListItem event_list_item(const audit::AuditRecord& record);
EventDetailRecord event_detail_record(const audit::AuditRecord& record);

// The records in field order (keys in declaration order, null for absent values). An
// nlohmann::json built from these sorts the keys, as the viewer's value trees do.
nlohmann::ordered_json to_json(const EventListItem& item);
nlohmann::ordered_json to_json(const PolicyMatchSummary& summary);
nlohmann::ordered_json to_json(const EventDetailRecord& record);

// Up to filter.limit (0 taken as 1) list entries of the matching rows, newest first.
// Fails with the store's error unchanged; with `unreadable`, a row whose record cannot
// be read is left out and reported there instead.
tl::expected<std::vector<EventListItem>, audit::AuditError> load_recent_event_list(
    audit::AuditStore& store, const EventReviewFilter& filter,
    std::vector<audit::UnreadableRow>* unreadable = nullptr);

// "unreadable audit event `{id}` skipped: {reason}", the id and reason escaped for the
// terminal: how every review surface reports a row it left out.
std::string unreadable_row_text(const audit::UnreadableRow& row);

// The viewer's query parameters ("limit", "health", "decision", "session",
// "integration"), taken in ascending byte order of the names; the first bad one ends
// the parse with its message ("invalid limit `{}`", "unknown events filter `{}`", or the
// filter word parsers' messages).
tl::expected<EventReviewFilter, std::string> event_review_filter_from_viewer_query(
    const std::map<std::string, std::string>& query);

// Exactly "healthy", "degraded", "failed"; else "unknown health filter `{}`; expected
// healthy|degraded|failed".
tl::expected<event::HealthState, std::string> parse_viewer_health_filter(std::string_view text);
// Exactly "allow", "log", "ask", "block"; else "unknown decision filter `{}`; expected
// allow|log|ask|block".
tl::expected<event::PolicyDecision, std::string> parse_viewer_decision_filter(
    std::string_view text);

// "rule: field, field; rule: …" in stored order; nothing when there are no details.
std::optional<std::string> format_policy_match_fields(
    const std::vector<event::PolicyRuleMatchDetail>& details);

// The `events show` text.
std::string render_event_detail(const audit::AuditRecord& record);
// The `events explain` text.
std::string render_event_explanation(const audit::AuditRecord& record);
// The `events tail` text for records already fetched; the filters are only echoed, and
// each row left out is reported on a line of its own after the list.
std::string render_recent_events_filtered(const std::vector<audit::AuditRecord>& records,
                                          std::optional<event::PolicyDecision> decision,
                                          std::optional<event::HealthState> health,
                                          const std::optional<std::string>& session,
                                          const std::optional<std::string>& integration,
                                          const std::vector<audit::UnreadableRow>& unreadable = {});

}  // namespace ostrel::event_review
