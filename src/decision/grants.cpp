/*
 * Decides whether an approval the user gave earlier also covers a new action, and keeps those
 * approvals in a plain vector. A grant is built from an asked request, validated, and validated
 * again when it is remembered, so each stored record has an agent, a workspace, a target pattern
 * and rule ids. Both lookups reduce their input to one key and scan the records with the same
 * test, so a request and an event are compared alike. Lookups also change state: expired records
 * are pruned first, against the injected clock.
 */
#include "decision/grants.hpp"

#include <algorithm>
#include <utility>

#include "decision/approval.hpp"
#include "model/clock.hpp"
#include "model/text.hpp"

namespace ostrel::approval {

namespace {

// A session grant never expires here, whatever its `expires_at` holds. For a repository grant the
// limit is exclusive: with `expires_at` 100 it is live at 99 and expired at 100.
bool expired(const ScopedApprovalRecord& record, std::uint64_t now) {
  return record.grant.scope.kind == ScopedApprovalScope::Kind::Repository &&
         record.grant.scope.expires_at <= now;
}

// True for empty `needles`. Order and duplicates do not matter.
bool contains_all(const std::vector<std::string>& haystack,
                  const std::vector<std::string>& needles) {
  return std::all_of(needles.begin(), needles.end(), [&](const std::string& id) {
    return std::find(haystack.begin(), haystack.end(), id) != haystack.end();
  });
}

// The fields both lookups compare; `request_rule_ids` must already be non-empty where
// the caller requires it.
struct LookupKey {
  // Views into the caller's request or event, so a key must not outlive the lookup that builds it.
  std::string_view agent;
  std::string_view session_id;
  std::string_view workspace;
  event::ActionType action_type;
  std::string_view target;
  const std::vector<std::string>& rule_ids;
};

// Every test must pass. The rule ids are compared one way: a grant for {a, b} covers a request
// that matched {a}, but not one that matched {a, c}, since the user never approved c.
bool record_covers(const ScopedApprovalRecord& record, const LookupKey& key, std::uint64_t now) {
  const ScopedApprovalGrant& grant = record.grant;
  if (expired(record, now)) return false;
  if (grant.agent != key.agent) return false;
  // A grant without a session id holds for any session in its workspace.
  if (grant.session_id && *grant.session_id != key.session_id) return false;
  if (grant.workspace != key.workspace || grant.action_type != key.action_type) return false;
  if (!grant.covers_target(key.target)) return false;
  return !grant.policy_rule_ids.empty() && contains_all(grant.policy_rule_ids, key.rule_ids);
}

}  // namespace

std::uint64_t current_epoch_secs() {
  return clock::unix_seconds();
}

bool target_matches_pattern(std::string_view target, std::string_view pattern) {
  if (pattern == "*") return true;
  // The empty test must come first, since `back()` on an empty view is undefined.
  if (!pattern.empty() && pattern.back() == '*') {
    return target.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return target == pattern;
}

bool ScopedApprovalGrant::covers_target(std::string_view target) const {
  if (target_match == TargetMatch::Exact) return target == target_pattern;
  return target_matches_pattern(target, target_pattern);
}

tl::expected<void, ScopedApprovalError> validate_grant(const ScopedApprovalGrant& grant) {
  if (text::is_blank(grant.agent)) {
    return fail<ScopedApprovalError>("scoped approval requires an agent");
  }
  if (grant.session_id && text::is_blank(*grant.session_id)) {
    return fail<ScopedApprovalError>("session-scoped approval requires a session id");
  }
  if (text::is_blank(grant.workspace)) {
    return fail<ScopedApprovalError>("scoped approval requires a workspace");
  }
  if (text::is_blank(grant.target_pattern)) {
    return fail<ScopedApprovalError>("scoped approval requires a target pattern");
  }
  const bool any_blank_id = std::any_of(grant.policy_rule_ids.begin(), grant.policy_rule_ids.end(),
                                        [](const std::string& id) { return text::is_blank(id); });
  if (grant.policy_rule_ids.empty() || any_blank_id) {
    return fail<ScopedApprovalError>("scoped approval requires policy rule ids");
  }
  return {};
}

tl::expected<ScopedApprovalGrant, ScopedApprovalError> ScopedApprovalGrant::from_request(
    const ApprovalRequest& request, std::optional<std::string> session_id,
    ScopedApprovalScope scope) {
  if (request.effective_decision != event::PolicyDecision::Ask) {
    return fail<ScopedApprovalError>("scoped approval requires an ask decision");
  }
  ScopedApprovalGrant grant;
  grant.scope = scope;
  grant.agent = request.agent;
  grant.workspace = request.workspace;
  grant.action_type = request.action_type;
  // A request without a target gives an empty pattern, which `validate_grant` then rejects, so no
  // grant is made for an unknown target.
  grant.target_pattern = request.target.value_or("");
  grant.policy_rule_ids = request.policy_rule_ids;
  grant.session_id = std::move(session_id);
  grant.target_match = TargetMatch::Exact;
  if (auto valid = validate_grant(grant); !valid) return tl::unexpected(valid.error());
  return grant;
}

// The rule ids are compared as lists, so grants for [a, b] and [b, a] count as different and are
// both kept.
bool ScopedApprovalRecord::same_scope_as(const ScopedApprovalGrant& other) const {
  return grant.agent == other.agent && grant.session_id == other.session_id &&
         grant.workspace == other.workspace && grant.action_type == other.action_type &&
         grant.target_pattern == other.target_pattern && grant.target_match == other.target_match &&
         grant.policy_rule_ids == other.policy_rule_ids;
}

ScopedApprovalMemory::ScopedApprovalMemory(Clock clock) : clock_(std::move(clock)) {}

void ScopedApprovalMemory::drop_expired() {
  const std::uint64_t now = clock_();
  std::erase_if(records_, [&](const ScopedApprovalRecord& record) { return expired(record, now); });
}

tl::expected<void, ScopedApprovalError> ScopedApprovalMemory::remember(ScopedApprovalGrant grant) {
  // Validation comes before any change, so a rejected grant leaves the records as they were.
  if (auto valid = validate_grant(grant); !valid) return valid;
  drop_expired();
  // Must run before the push, which moves `grant` away. A repeated approval thus replaces the old
  // record, taking the new expiry and a place at the end.
  std::erase_if(records_,
                [&](const ScopedApprovalRecord& record) { return record.same_scope_as(grant); });
  records_.push_back(ScopedApprovalRecord{std::move(grant), clock_()});
  return {};
}

std::optional<ScopedApprovalRecord> ScopedApprovalMemory::matching_request(
    const ApprovalRequest& request) {
  // Runs before the early returns, so even a request that can match nothing prunes the memory.
  drop_expired();
  if (!request.target) return std::nullopt;
  if (request.effective_decision != event::PolicyDecision::Ask) return std::nullopt;
  if (request.policy_rule_ids.empty()) return std::nullopt;
  const LookupKey key{request.agent,       request.session_id, request.workspace,
                      request.action_type, *request.target,    request.policy_rule_ids};
  // A second clock reading, later than the one used for pruning; `record_covers` tests expiry
  // again, so a grant that ran out in between is not used.
  const std::uint64_t now = clock_();
  for (const ScopedApprovalRecord& record : records_) {
    if (record_covers(record, key, now)) return record;
  }
  return std::nullopt;
}

std::optional<ScopedApprovalRecord> ScopedApprovalMemory::matching_record(
    const event::CanonicalEvent& event, const std::vector<std::string>& rule_ids) {
  drop_expired();
  if (!event.target) return std::nullopt;
  // The event's decision is not tested here, unlike in `matching_request`; callers must decide
  // themselves whether a remembered grant may apply.
  const LookupKey key{event.agent_kind,  event.session_id, event.workspace,
                      event.action_type, *event.target,    rule_ids};
  const std::uint64_t now = clock_();
  for (const ScopedApprovalRecord& record : records_) {
    if (record_covers(record, key, now)) return record;
  }
  return std::nullopt;
}

}  // namespace ostrel::approval
