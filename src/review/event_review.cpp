#include "review/event_review.hpp"

#include <limits>

#include "model/decimal.hpp"
#include "model/text.hpp"

namespace ostrel::event_review {
namespace {

using audit::AuditRecord;
using event::CanonicalEvent;

template <class Enum>
std::optional<std::string> optional_word(const std::optional<Enum>& value) {
  if (!value) return std::nullopt;
  return std::string(event::to_word(*value));
}

struct EnforcementGap {
  bool gap = false;
  std::optional<std::string> note;
};

// A gap exists when the policy wanted something other than what was enforced; an event
// without a decision was enforced as "log".
EnforcementGap enforcement_gap(const AuditRecord& record) {
  const auto effective = record.event.policy_decision.value_or(event::PolicyDecision::Log);
  if (!record.desired_policy_decision || *record.desired_policy_decision == effective) return {};
  const std::string limitation =
      record.coverage_limitation.value_or("coverage weaker than policy rule required");
  return {true, "would " + std::string(event::to_word(*record.desired_policy_decision)) +
                    " (not enforced: " + limitation + ")"};
}

std::string joined(const std::vector<std::string>& values, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += values[i];
  }
  return out;
}

std::string word_or(const auto& value, std::string_view fallback) {
  return value ? std::string(event::to_word(*value)) : std::string(fallback);
}

// Every stored text goes through shown() on its way into the printed texts: an agent
// chooses targets, ids and reasons, and a control character in them would act on the
// reviewer's terminal (erase a line, forge a record, retitle the window).
std::string shown(std::string_view stored) { return text::escape_for_terminal(stored); }

std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? shown(*value) : std::string(fallback);
}

std::string policy_text(const AuditRecord& record) {
  if (!record.policy_id) return "none";
  if (!record.policy_version) return shown(*record.policy_id);
  return shown(*record.policy_id + " " + *record.policy_version);
}

std::string rules_text(const CanonicalEvent& event) {
  return event.policy_rule_ids.empty() ? "none" : shown(joined(event.policy_rule_ids, ", "));
}

// The detail and explanation texts fall back to the limitation; the list does not.
std::string reason_text(const AuditRecord& record) {
  if (record.event.decision_reason) return shown(*record.event.decision_reason);
  if (record.coverage_limitation) return shown(*record.coverage_limitation);
  return "No decision reason recorded.";
}

std::string verdict_phrase(const CanonicalEvent& event) {
  if (event.health_state != event::HealthState::Healthy) {
    return "degraded protection; action may not have been protected";
  }
  const bool blocked_outcome = event.outcome == event::Outcome::Blocked;
  if (!event.policy_decision) {
    return blocked_outcome ? "blocked before execution" : "recorded without a policy decision";
  }
  if (*event.policy_decision == event::PolicyDecision::Block || blocked_outcome) {
    return "blocked before execution";
  }
  switch (*event.policy_decision) {
    case event::PolicyDecision::Ask:
      return "approval required before continuation";
    case event::PolicyDecision::Log:
      return "logged for review";
    default:
      return event.outcome == event::Outcome::Executed ? "allowed and recorded"
                                                       : "allowed by policy";
  }
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view status_word(const CanonicalEvent& event) {
  if (event.health_state != event::HealthState::Healthy) return "DEGRADED";
  if (event.policy_decision == event::PolicyDecision::Block) return "BLOCKED";
  if (event.outcome == event::Outcome::Blocked) return "BLOCKED";
  if (event.policy_decision == event::PolicyDecision::Ask) return "ASK";
  return "LOG";
}

EventListItem event_list_item(const AuditRecord& record) {
  const CanonicalEvent& event = record.event;
  auto gap = enforcement_gap(record);
  EventListItem item;
  item.event_id = event.event_id;
  item.timestamp = event.timestamp;
  item.status = std::string(status_word(event));
  item.agent_kind = event.agent_kind;
  item.integration = event.integration;
  item.action_type = std::string(event::to_word(event.action_type));
  item.target = event.target;
  item.effective_decision = optional_word(event.policy_decision);
  item.desired_decision = optional_word(record.desired_policy_decision);
  item.enforcement_gap = gap.gap;
  item.enforcement_note = std::move(gap.note);
  item.outcome = optional_word(event.outcome);
  item.decision_reason = event.decision_reason;
  item.coverage_limitation = record.coverage_limitation;
  item.raw_payload_redacted = event.raw_payload_redacted;
  return item;
}

EventDetailRecord event_detail_record(const AuditRecord& record) {
  const CanonicalEvent& event = record.event;
  auto gap = enforcement_gap(record);
  EventDetailRecord detail;
  detail.event_id = event.event_id;
  detail.timestamp = event.timestamp;
  detail.status = std::string(status_word(event));
  detail.agent_kind = event.agent_kind;
  detail.integration = event.integration;
  detail.session_id = event.session_id;
  detail.workspace = event.workspace;
  detail.action_type = std::string(event::to_word(event.action_type));
  detail.tool_name = event.tool_name;
  detail.target = event.target;
  detail.effective_decision = optional_word(event.policy_decision);
  detail.desired_decision = optional_word(record.desired_policy_decision);
  detail.enforcement_gap = gap.gap;
  detail.enforcement_note = std::move(gap.note);
  detail.user_decision = optional_word(event.user_decision);
  detail.outcome = optional_word(event.outcome);
  detail.coverage_level = std::string(event::to_word(event.coverage_level));
  detail.health_state = std::string(event::to_word(event.health_state));
  detail.policy_id = record.policy_id;
  detail.policy_version = record.policy_version;
  detail.policy_rule_ids = event.policy_rule_ids;
  for (const auto& match : event.policy_match_details) {
    detail.policy_match_summaries.push_back({match.rule_id, match.matched_fields});
  }
  detail.decision_reason = event.decision_reason;
  detail.coverage_limitation = record.coverage_limitation;
  detail.risk_tags = event.risk_tags;
  detail.raw_payload_redacted = event.raw_payload_redacted;
  return detail;
}

nlohmann::ordered_json to_json(const EventListItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event_id"] = item.event_id;
  out["timestamp"] = item.timestamp;
  out["status"] = item.status;
  out["agent_kind"] = item.agent_kind;
  out["integration"] = item.integration;
  out["action_type"] = item.action_type;
  out["target"] = optional_json(item.target);
  out["effective_decision"] = optional_json(item.effective_decision);
  out["desired_decision"] = optional_json(item.desired_decision);
  out["enforcement_gap"] = item.enforcement_gap;
  out["enforcement_note"] = optional_json(item.enforcement_note);
  out["outcome"] = optional_json(item.outcome);
  out["decision_reason"] = optional_json(item.decision_reason);
  out["coverage_limitation"] = optional_json(item.coverage_limitation);
  out["raw_payload_redacted"] = item.raw_payload_redacted;
  return out;
}

nlohmann::ordered_json to_json(const PolicyMatchSummary& summary) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rule_id"] = summary.rule_id;
  out["matched_fields"] = summary.matched_fields;
  return out;
}

nlohmann::ordered_json to_json(const EventDetailRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event_id"] = record.event_id;
  out["timestamp"] = record.timestamp;
  out["status"] = record.status;
  out["agent_kind"] = record.agent_kind;
  out["integration"] = record.integration;
  out["session_id"] = record.session_id;
  out["workspace"] = record.workspace;
  out["action_type"] = record.action_type;
  out["tool_name"] = optional_json(record.tool_name);
  out["target"] = optional_json(record.target);
  out["effective_decision"] = optional_json(record.effective_decision);
  out["desired_decision"] = optional_json(record.desired_decision);
  out["enforcement_gap"] = record.enforcement_gap;
  out["enforcement_note"] = optional_json(record.enforcement_note);
  out["user_decision"] = optional_json(record.user_decision);
  out["outcome"] = optional_json(record.outcome);
  out["coverage_level"] = record.coverage_level;
  out["health_state"] = record.health_state;
  out["policy_id"] = optional_json(record.policy_id);
  out["policy_version"] = optional_json(record.policy_version);
  out["policy_rule_ids"] = record.policy_rule_ids;
  auto summaries = nlohmann::ordered_json::array();
  for (const auto& summary : record.policy_match_summaries) summaries.push_back(to_json(summary));
  out["policy_match_summaries"] = std::move(summaries);
  out["decision_reason"] = optional_json(record.decision_reason);
  out["coverage_limitation"] = optional_json(record.coverage_limitation);
  out["risk_tags"] = record.risk_tags;
  out["raw_payload_redacted"] = record.raw_payload_redacted;
  return out;
}

tl::expected<std::vector<EventListItem>, audit::AuditError> load_recent_event_list(
    audit::AuditStore& store, const EventReviewFilter& filter,
    std::vector<audit::UnreadableRow>* unreadable) {
  audit::EventFilter store_filter{filter.decision, filter.health, filter.session,
                                  filter.integration};
  auto records =
      store.recent_events_filtered(store_filter, filter.limit == 0 ? 1 : filter.limit, unreadable);
  if (!records) return tl::unexpected(records.error());
  std::vector<EventListItem> items;
  items.reserve(records->size());
  for (const auto& record : *records) items.push_back(event_list_item(record));
  return items;
}

tl::expected<event::HealthState, std::string> parse_viewer_health_filter(std::string_view text) {
  if (auto health = event::parse_health_state(text)) return *health;
  return tl::unexpected("unknown health filter `" + std::string(text) +
                        "`; expected healthy|degraded|failed");
}

tl::expected<event::PolicyDecision, std::string> parse_viewer_decision_filter(
    std::string_view text) {
  if (auto decision = event::parse_policy_decision(text)) return *decision;
  return tl::unexpected("unknown decision filter `" + std::string(text) +
                        "`; expected allow|log|ask|block");
}

tl::expected<EventReviewFilter, std::string> event_review_filter_from_viewer_query(
    const std::map<std::string, std::string>& query) {
  // std::map iterates in ascending byte order of the names, which fixes which of two
  // bad parameters is reported.
  EventReviewFilter filter;
  for (const auto& [name, value] : query) {
    if (name == "limit") {
      const auto limit = text::parse_unsigned_decimal(value);
      if (!limit) return tl::unexpected("invalid limit `" + value + "`");
      if (*limit == 0) return tl::unexpected(std::string("invalid limit `0`"));
      // A 32-bit size_t cannot hold every 64-bit limit; no store holds that many rows.
      filter.limit = static_cast<std::size_t>(
          std::min<std::uint64_t>(*limit, std::numeric_limits<std::size_t>::max()));
    } else if (name == "health") {
      auto health = parse_viewer_health_filter(value);
      if (!health) return tl::unexpected(health.error());
      filter.health = *health;
    } else if (name == "decision") {
      auto decision = parse_viewer_decision_filter(value);
      if (!decision) return tl::unexpected(decision.error());
      filter.decision = *decision;
    } else if (name == "session") {
      filter.session = value;
    } else if (name == "integration") {
      filter.integration = value;
    } else {
      return tl::unexpected("unknown events filter `" + name + "`");
    }
  }
  return filter;
}

std::optional<std::string> format_policy_match_fields(
    const std::vector<event::PolicyRuleMatchDetail>& details) {
  if (details.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += "; ";
    out += details[i].rule_id + ": " + joined(details[i].matched_fields, ", ");
  }
  return out;
}

std::string render_event_detail(const AuditRecord& record) {
  const CanonicalEvent& event = record.event;
  std::string out = "Ostrel event\n";
  out += "id: " + shown(event.event_id) + "\n";
  out += "status: " + std::string(status_word(event)) + "\n";
  out += "timestamp: " + shown(event.timestamp) + "\n";
  out += "agent: " + shown(event.agent_kind) + "/" + shown(event.integration) + "\n";
  out += "session: " + shown(event.session_id) + "\n";
  out += "workspace: " + shown(event.workspace) + "\n";
  out += "action: " + std::string(event::to_word(event.action_type)) + "\n";
  out += "tool: " + text_or(event.tool_name, "(no tool)") + "\n";
  out += "target: " + text_or(event.target, "(no target)") + "\n";
  out += "decision: " + word_or(event.policy_decision, "none") + "\n";
  out += "desired decision: " + word_or(record.desired_policy_decision, "none") + "\n";
  out += "user decision: " + word_or(event.user_decision, "none") + "\n";
  out += "outcome: " + word_or(event.outcome, "unknown") + "\n";
  out += "coverage: " + std::string(event::to_word(event.coverage_level)) + "\n";
  out += "health: " + std::string(event::to_word(event.health_state)) + "\n";
  out += "policy: " + policy_text(record) + "\n";
  out += "rules: " + rules_text(event) + "\n";
  out += "reason: " + reason_text(record) + "\n";
  if (auto fields = format_policy_match_fields(event.policy_match_details)) {
    out += "matched fields: " + shown(*fields) + "\n";
  }
  if (record.coverage_limitation) {
    out += "coverage limitation: " + shown(*record.coverage_limitation) + "\n";
  }
  if (event.raw_payload_redacted) out += "raw payloads not stored; secrets best-effort redacted\n";
  return out;
}

std::string render_event_explanation(const AuditRecord& record) {
  const CanonicalEvent& event = record.event;
  std::string out = "Ostrel event explanation\n";
  out += "id: " + shown(event.event_id) + "\n";
  out += "summary: " + shown(event.agent_kind) + " requested " +
         text_or(event.tool_name, "(no tool)") + " " +
         std::string(event::to_word(event.action_type)) + " for " +
         text_or(event.target, "(no target)") + "\n";
  out += "decision: " + verdict_phrase(event) + "\n";
  out += "policy decision: " + word_or(event.policy_decision, "none") + "\n";
  out += "desired decision: " + word_or(record.desired_policy_decision, "none") + "\n";
  out += "user decision: " + word_or(event.user_decision, "none") + "\n";
  out += "outcome: " + word_or(event.outcome, "unknown") + "\n";
  out += "why: " + reason_text(record) + "\n";
  out += "policy: " + policy_text(record) + "\n";
  out += "rules: " + rules_text(event) + "\n";
  out +=
      "scope: This explains one recorded supported integration event. It is not whole-machine "
      "or unsupported-agent enforcement.\n";
  out += "next: Use `ostrel events show " + shown(event.event_id) + "` for full audit fields.\n";
  if (auto fields = format_policy_match_fields(event.policy_match_details)) {
    out += "matched fields: " + shown(*fields) + "\n";
  }
  if (!event.policy_rule_ids.empty()) {
    out += "policy next: Use `ostrel policy explain " + shown(event.policy_rule_ids.front()) +
           "` to inspect the first matched rule.\n";
  }
  if (record.coverage_limitation) {
    out += "coverage limitation: " + shown(*record.coverage_limitation) + "\n";
  }
  if (event.raw_payload_redacted) out += "raw payloads not stored; secrets best-effort redacted\n";
  return out;
}

std::string unreadable_row_text(const audit::UnreadableRow& row) {
  return "unreadable audit event `" + shown(row.event_id) + "` skipped: " + shown(row.reason);
}

std::string render_recent_events_filtered(const std::vector<AuditRecord>& records,
                                          std::optional<event::PolicyDecision> decision,
                                          std::optional<event::HealthState> health,
                                          const std::optional<std::string>& session,
                                          const std::optional<std::string>& integration,
                                          const std::vector<audit::UnreadableRow>& unreadable) {
  std::string out = "Ostrel recent events\n";
  if (decision) out += "filter: decision=" + std::string(event::to_word(*decision)) + "\n";
  if (health) out += "filter: health=" + std::string(event::to_word(*health)) + "\n";
  if (session) out += "filter: session=" + shown(*session) + "\n";
  if (integration) out += "filter: integration=" + shown(*integration) + "\n";
  if (records.empty()) out += "No audit events found.\n";
  for (const auto& record : records) {
    const CanonicalEvent& event = record.event;
    out += "[" + std::string(status_word(event)) + "] " + shown(event.timestamp) + " " +
           shown(event.event_id) + " " + shown(event.agent_kind) + "/" + shown(event.integration) +
           " " + std::string(event::to_word(event.action_type)) +
           " target=" + text_or(event.target, "(no target)") +
           " decision=" + word_or(event.policy_decision, "none") +
           " outcome=" + word_or(event.outcome, "unknown") + "\n";
    out += "  reason: " + text_or(event.decision_reason, "No decision reason recorded.") + "\n";
    if (record.coverage_limitation) {
      out += "  coverage limitation: " + shown(*record.coverage_limitation) + "\n";
    }
    if (event.raw_payload_redacted) {
      out += "  raw payloads not stored; secrets best-effort redacted\n";
    }
  }
  for (const auto& row : unreadable) out += unreadable_row_text(row) + "\n";
  return out;
}

}  // namespace ostrel::event_review
