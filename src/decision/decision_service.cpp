/*
 * Turns one event into an outcome, allowed or not, and an audit record of it. The event is
 * evaluated against the policy; when the result is Ask, a remembered approval settles it, or else
 * a provisional row is stored and the provider is asked. The event itself gathers decision,
 * reason, outcome and health on the way and is then copied into the record. A failed final write
 * degrades health and adds a warning but leaves the decision alone. Without a policy, a separate
 * path decides by the cause of the failure and still tries to record the result.
 */
#include "decision/decision_service.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::decision {

namespace {

using approval::ApprovalResponse;
using approval::ScopedApprovalGrant;
using approval::ScopedApprovalMemory;
using approval::ScopedApprovalScope;
using event::PolicyDecision;

// "{old} {text}", or the text alone when there was nothing before.
void append_text(std::optional<std::string>& field, const std::string& text) {
  field = field ? *field + " " + text : text;
}

// True for empty needles. The grant's ids are the haystack: a grant for rules a and b covers an
// event that matched a alone, but a grant for a doesn't cover one that matched both.
bool contains_all(const std::vector<std::string>& haystack,
                  const std::vector<std::string>& needles) {
  return std::all_of(needles.begin(), needles.end(), [&](const std::string& id) {
    return std::find(haystack.begin(), haystack.end(), id) != haystack.end();
  });
}

// Whether a grant the user gave for this ask may be remembered: it must cover this very
// event, must not have expired, and there must be a memory to keep it in. A grant that
// fails any test still approves this action once.
bool grant_is_rememberable(const ScopedApprovalGrant& grant, const event::CanonicalEvent& event,
                           const policy::PolicyEvaluation& evaluation,
                           const ScopedApprovalMemory* memory) {
  if (grant.agent != event.agent_kind) return false;
  if (grant.session_id && *grant.session_id != event.session_id) return false;
  if (grant.workspace != event.workspace) return false;
  if (grant.action_type != event.action_type) return false;
  // An event without a target is never remembered, as there is nothing to hold the grant's pattern
  // against.
  if (!event.target || !grant.covers_target(*event.target)) return false;
  // An empty list is refused separately, because contains_all would accept it when the event
  // matched no rule.
  if (grant.policy_rule_ids.empty() ||
      !contains_all(grant.policy_rule_ids, evaluation.matched_rule_ids)) {
    return false;
  }
  // Must come before the expiry test, which reads the time through memory.
  if (memory == nullptr) return false;
  // Expiry is tested for repository scope only, and strictly: a grant that expires at 100 is too
  // old when now is 100.
  return grant.scope.kind != ScopedApprovalScope::Kind::Repository ||
         grant.scope.expires_at > memory->now();
}

DecisionOutcome finish(event::CanonicalEvent event, std::optional<std::string> coverage_limitation,
                       std::optional<std::string> warning, bool allowed,
                       PolicyDecision policy_decision, PolicyDecision effective_decision) {
  DecisionOutcome outcome;
  // Worked out first, because the lines below move both inputs away. A healthy event with a
  // coverage limitation still counts as unprotected.
  outcome.is_protected = event.health_state == event::HealthState::Healthy && !coverage_limitation;
  outcome.event = std::move(event);
  outcome.coverage_limitation = std::move(coverage_limitation);
  outcome.warning = std::move(warning);
  outcome.allowed = allowed;
  outcome.policy_decision = policy_decision;
  outcome.effective_decision = effective_decision;
  return outcome;
}

}  // namespace

// Policy, store and scoped memory are kept as pointers and must outlive the service. With a null
// scoped_memory, every ask goes to the provider and no grant is kept.
DecisionService::DecisionService(protected_paths::MarkerList protected_path_markers,
                                 const policy::Policy& policy, audit::AuditStore& audit_store,
                                 approval::ApprovalProvider& provider,
                                 ScopedApprovalMemory* scoped_memory)
    : protected_path_markers_(std::move(protected_path_markers)),
      policy_(&policy),
      audit_store_(&audit_store),
      provider_(provider),
      scoped_memory_(scoped_memory) {}

// Works without a store: the error is kept and returned by store_record for each record, so
// decisions are still made but come out degraded.
DecisionService::DecisionService(protected_paths::MarkerList protected_path_markers,
                                 const policy::Policy& policy, audit::AuditError store_unavailable,
                                 approval::ApprovalProvider& provider)
    : DecisionService(std::move(protected_path_markers), &policy, nullptr,
                      std::move(store_unavailable), provider) {}

// Takes the policy as a pointer that may be null; decide then follows the policy-failure path.
DecisionService::DecisionService(protected_paths::MarkerList protected_path_markers,
                                 const policy::Policy* policy, audit::AuditStore* audit_store,
                                 std::optional<audit::AuditError> store_unavailable,
                                 approval::ApprovalProvider& provider)
    : protected_path_markers_(std::move(protected_path_markers)),
      policy_(policy),
      audit_store_(audit_store),
      store_unavailable_(std::move(store_unavailable)),
      provider_(provider),
      scoped_memory_(nullptr) {}

// Changes a copy, so the caller's event stays Healthy while the row says Degraded. Returns nothing
// both without a store and when the insert fails; the caller then has no row to rewrite.
std::optional<std::string> DecisionService::store_unanswered_ask(
    const event::CanonicalEvent& event, const policy::PolicyEvaluation& evaluation) {
  if (audit_store_ == nullptr) return std::nullopt;
  audit::AuditRecord record;
  record.event = event;
  record.event.outcome = event::Outcome::Unknown;
  record.event.health_state = event::HealthState::Degraded;
  record.event.decision_reason = evaluation.reason + " " + std::string(kUnansweredAskText);
  record.policy_id = evaluation.policy_id;
  record.policy_version = evaluation.policy_version;
  record.coverage_limitation = evaluation.coverage_limitation;
  if (evaluation.policy_decision != evaluation.effective_decision) {
    record.desired_policy_decision = evaluation.policy_decision;
  }
  // Not stored: the final write after the answer is then an ordinary insert.
  auto stored = audit_store_->insert_event_returning_id(record);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

// With a store, the record is inserted. Without one, a kept error is returned as if a write had
// failed; with neither, success is reported and nothing is written.
tl::expected<void, audit::AuditError> DecisionService::store_record(
    const audit::AuditRecord& record) {
  if (audit_store_ != nullptr) return audit_store_->insert_event(record);
  if (store_unavailable_) return tl::unexpected(*store_unavailable_);
  return {};
}

approval::ApprovalRequest approval_request_for(const event::CanonicalEvent& event,
                                               const policy::PolicyEvaluation& evaluation) {
  approval::ApprovalRequest request;
  request.event_id = event.event_id;
  request.agent = event.agent_kind;
  request.session_id = event.session_id;
  request.workspace = event.workspace;
  request.action_type = event.action_type;
  request.target = event.target;
  request.effective_decision = evaluation.effective_decision;
  // A grant that comes back is later held against these ids and the event's agent, session,
  // workspace, action type and target before it may be remembered.
  request.policy_rule_ids = evaluation.matched_rule_ids;
  request.reason = evaluation.reason;
  return request;
}

// Each kind of response sets allowed, user_decision and outcome, so their earlier values don't
// matter. Only Unavailable changes health_state.
void apply_approval_response(ScopedApprovalMemory* scoped_memory, event::CanonicalEvent& event,
                             const policy::PolicyEvaluation& evaluation, bool& allowed,
                             std::optional<std::string>& warning, ApprovalResponse response) {
  switch (response.kind) {
    case ApprovalResponse::Kind::Approved:
    case ApprovalResponse::Kind::Scoped:
      allowed = true;
      event.user_decision = event::UserDecision::Approved;
      event.outcome = event::Outcome::Unknown;
      // The approval already stands here. A grant that doesn't fit is dropped without a warning,
      // one the memory refuses leaves a warning, and allowed stays true either way. The check also
      // rules out a null scoped_memory before it is used.
      if (response.kind == ApprovalResponse::Kind::Scoped && response.grant &&
          grant_is_rememberable(*response.grant, event, evaluation, scoped_memory)) {
        if (auto remembered = scoped_memory->remember(std::move(*response.grant)); !remembered) {
          warning = "scoped approval was not remembered (" + remembered.error().message +
                    "); approval applies once only";
        }
      }
      return;
    case ApprovalResponse::Kind::Denied:
      allowed = false;
      event.user_decision = event::UserDecision::Denied;
      event.outcome = event::Outcome::Blocked;
      return;
    case ApprovalResponse::Kind::NoResponse: {
      // Whether silence denies depends on the effective decision and the coverage level; the deny
      // flag that comes back is the inverse of allowed.
      const auto record =
          policy::approval_timeout_decision(evaluation.effective_decision, event.coverage_level);
      allowed = !record.deny;
      event.user_decision = record.user_decision;
      event.outcome = record.outcome;
      event.decision_reason = evaluation.reason + " " + record.message;
      return;
    }
    case ApprovalResponse::Kind::Unavailable: {
      const auto record = policy::approval_channel_unavailable_decision(event.coverage_level);
      allowed = !record.deny;
      // Nobody answered, so no user decision may stand in the record.
      event.user_decision.reset();
      event.outcome = record.outcome;
      event.health_state = record.health_state;
      // The refusal's own words say what to mend (another user's daemon, …).
      const std::string message =
          response.reason ? record.message + " (" + *response.reason + ")" : record.message;
      event.decision_reason = evaluation.reason + " " + message;
      // Replaces a coverage-limitation warning set earlier; the limitation still reaches the
      // outcome through its own field.
      warning = message;
      return;
    }
  }
}

// Must run before finish, which derives is_protected from health_state. The text is appended, so
// earlier reasons and warnings survive, and allowed isn't passed in, so the decision can't change
// here.
void degrade_for_audit_failure(event::CanonicalEvent& event, std::optional<std::string>& warning,
                               const audit::AuditError& error) {
  event.health_state = event::HealthState::Degraded;
  const std::string text = "degraded protection: audit write failed (" + error.message +
                           "); enforcement preserved but this action was not recorded";
  append_text(event.decision_reason, text);
  append_text(warning, text);
}

DecisionOutcome DecisionService::decide(event::CanonicalEvent event) {
  return decide(std::move(event), {});
}

DecisionOutcome DecisionService::decide(event::CanonicalEvent event,
                                        std::span<const std::string> argument_paths,
                                        std::span<const std::string> argument_commands) {
  // A missing policy is handled as a failed load outside protected mode, so the fail-open decision
  // applies and not the fixed Block.
  if (policy_ == nullptr) {
    return decide_after_policy_failure(policy::FailOpenCause::PolicyLoadFailed, std::move(event));
  }
  const policy::PolicyEvaluation evaluation = policy::evaluate_event_with_protected_paths(
      *policy_, event, protected_path_markers_, argument_paths, argument_commands);

  // Filled in after the evaluation, which reads the event as it was given. This is the decision in
  // force; what the policy wanted goes into the record below if it differs.
  event.policy_decision = evaluation.effective_decision;
  event.policy_rule_ids = evaluation.matched_rule_ids;
  event.policy_match_details = evaluation.match_details;
  event.decision_reason = evaluation.reason;
  event.health_state = event::HealthState::Healthy;

  // Starts false for Ask, and every way through the Ask case below sets it.
  bool allowed = evaluation.effective_decision == PolicyDecision::Allow ||
                 evaluation.effective_decision == PolicyDecision::Log;
  std::optional<std::string> warning = evaluation.coverage_limitation;
  std::optional<std::string> pending_id;  // the row stored before asking, if any

  switch (evaluation.effective_decision) {
    case PolicyDecision::Allow:
    case PolicyDecision::Log:
      event.outcome = event::Outcome::Unknown;
      break;
    case PolicyDecision::Block:
      allowed = false;
      event.outcome = event::Outcome::Blocked;
      break;
    case PolicyDecision::Ask: {
      std::optional<approval::ScopedApprovalRecord> remembered;
      // A match skips both the provider and the provisional row, so pending_id stays empty and the
      // final write goes through store_record.
      if (scoped_memory_ != nullptr) {
        remembered = scoped_memory_->matching_record(event, evaluation.matched_rule_ids);
      }
      if (remembered) {
        const approval::ScopedApprovalGrant& grant = remembered->grant;
        allowed = true;
        event.user_decision = event::UserDecision::Approved;
        event.outcome = event::Outcome::Unknown;
        event.decision_reason = evaluation.reason + " remembered " +
                                (grant.session_id ? "session-scoped" : "repository-scoped") +
                                " approval for agent `" + grant.agent + "`, workspace `" +
                                grant.workspace + "`, and target `" + grant.target_pattern +
                                "` applied";
      } else {
        // Stored before the wait: a guard ended while it waits (the agent's own hook
        // time-out, an interrupted agent) leaves this row, and the agent may have gone on.
        pending_id = store_unanswered_ask(event, evaluation);
        ApprovalResponse response =
            provider_.request_approval(approval_request_for(event, evaluation));
        apply_approval_response(scoped_memory_, event, evaluation, allowed, warning,
                                std::move(response));
      }
      break;
    }
  }

  // Comes after the switch, so that Degraded overrides whatever health was set there, and before
  // the record is built, so that the stored row carries the note too.
  if (stand_in_note_) {
    event.health_state = event::HealthState::Degraded;
    append_text(event.decision_reason, *stand_in_note_);
    append_text(warning, *stand_in_note_);
  }

  audit::AuditRecord record;
  record.event = event;
  record.policy_id = evaluation.policy_id;
  record.policy_version = evaluation.policy_version;
  record.coverage_limitation = evaluation.coverage_limitation;
  // With Block wanted and Ask in force, Block is stored as the desired decision; when both are
  // Ask, the field is left unset.
  if (evaluation.policy_decision != evaluation.effective_decision) {
    record.desired_policy_decision = evaluation.policy_decision;
  }
  // pending_id is set only when a store exists and took the provisional row, so audit_store_ isn't
  // null on that branch. If that first insert failed, the final record is still tried as a new
  // insert.
  auto written = pending_id ? audit_store_->rewrite_event(*pending_id, record) : store_record(record);
  if (!written) {
    // Enforcement holds even when the record is lost: `allowed` stays as decided.
    degrade_for_audit_failure(event, warning, written.error());
  }
  return finish(std::move(event), evaluation.coverage_limitation, std::move(warning), allowed,
                evaluation.policy_decision, evaluation.effective_decision);
}

DecisionOutcome DecisionService::decide_after_policy_failure_in_mode(policy::FailOpenCause cause,
                                                                     event::CanonicalEvent event,
                                                                     bool protected_mode) {
  PolicyDecision decision = PolicyDecision::Allow;
  std::string message;
  event::HealthState health = event::HealthState::Degraded;
  // Block needs both a failed policy load and protected mode; every other cause takes the
  // fail-open decision, even when protected_mode is true.
  if (cause == policy::FailOpenCause::PolicyLoadFailed && protected_mode) {
    decision = PolicyDecision::Block;
    message =
        "degraded protection: configured policy failed to load; protected mode denied this action";
  } else {
    policy::PersonalFailOpenDecision record = policy::personal_fail_open_decision(cause);
    decision = record.decision;
    message = std::move(record.message);
    health = record.health_state;
  }

  // Clears whatever the caller's event held, so the row names no rule, match or user answer that
  // had no part in this decision.
  event.policy_decision = decision;
  event.policy_rule_ids.clear();
  event.policy_match_details.clear();
  event.decision_reason = message;
  event.user_decision.reset();
  event.outcome =
      decision == PolicyDecision::Block ? event::Outcome::Blocked : event::Outcome::Unknown;
  event.health_state = health;

  std::optional<std::string> warning = message;
  // Policy id and version are left unset, since no policy was evaluated.
  audit::AuditRecord record;
  record.event = event;
  if (auto written = store_record(record); !written) {
    degrade_for_audit_failure(event, warning, written.error());
  }
  DecisionOutcome outcome = finish(std::move(event), std::nullopt, std::move(warning),
                                   decision != PolicyDecision::Block, decision, decision);
  outcome.is_protected = false;  // nothing was evaluated: never protected
  return outcome;
}

DecisionOutcome DecisionService::decide_after_policy_failure(policy::FailOpenCause cause,
                                                             event::CanonicalEvent event) {
  return decide_after_policy_failure_in_mode(cause, std::move(event), /*protected_mode=*/false);
}

}  // namespace ostrel::decision
