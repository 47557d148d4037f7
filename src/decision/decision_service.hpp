// The one place where a proposed agent action becomes a decision: evaluate the event,
// ask the user when the policy says "ask", apply the answer, record the event.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/grants.hpp"
#include "model/event.hpp"
#include "policy/enforcement.hpp"
#include "policy/evaluation.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::decision {

// The reason's ending of an asked event stored before the user answered; the row keeps
// it when the guard ends while it waits, since the agent may then run the action.
inline constexpr std::string_view kUnansweredAskText =
    "degraded protection: the guard ended while this action waited for an answer; the agent "
    "may have run it unguarded";

// The result of every decision path.
struct DecisionOutcome {
  event::CanonicalEvent event;                     // the event as finally filled in
  std::optional<std::string> coverage_limitation;  // the evaluation's
  std::optional<std::string> warning;              // coverage, degradation, remember-failure texts
  bool allowed = false;                            // whether the action may run
  bool is_protected = false;                       // healthy and not limited by coverage
  event::PolicyDecision policy_decision = event::PolicyDecision::Log;  // before the coverage gate
  event::PolicyDecision effective_decision = event::PolicyDecision::Log;  // after it

  friend bool operator==(const DecisionOutcome&, const DecisionOutcome&) = default;
};

// Built by each caller for one decision or one command. Borrows the policy, the audit
// store, the provider and the optional scoped memory: they must outlive the service.
// Runs on the caller's thread; `decide` blocks while the provider waits for the user.
// A service given a scoped memory must be used under whatever guards that memory.
class DecisionService {
 public:
  DecisionService(protected_paths::MarkerList protected_path_markers, const policy::Policy& policy,
                  audit::AuditStore& audit_store, approval::ApprovalProvider& provider,
                  approval::ScopedApprovalMemory* scoped_memory = nullptr);

  // A service for a run whose audit store could not be opened: every decision path
  // runs as usual, and each write fails with `store_unavailable`, so the event is
  // degraded and its reason says that it was not recorded.
  DecisionService(protected_paths::MarkerList protected_path_markers, const policy::Policy& policy,
                  audit::AuditError store_unavailable, approval::ApprovalProvider& provider);

  // The service with what a run has: `policy` absent when the configured one failed to
  // load, `audit_store` absent when it could not be opened. Without a store each write
  // fails with `store_unavailable` when given (degrading the event as above), and is
  // skipped, the event unchanged, when not.
  DecisionService(protected_paths::MarkerList protected_path_markers, const policy::Policy* policy,
                  audit::AuditStore* audit_store,
                  std::optional<audit::AuditError> store_unavailable,
                  approval::ApprovalProvider& provider);

  // The normal path. Never fails: a lost audit write or an unreachable approval channel
  // is recorded in the event and in `warning`, and never turns a denial into an allow.
  // Without a policy it is the policy-failure path in personal mode (fails open).
  DecisionOutcome decide(event::CanonicalEvent event);

  // decide() for a call whose arguments name files (an MCP tool call): each of
  // `argument_paths` is judged as a file tool's target would be (see
  // policy::evaluate_event_with_protected_paths).
  // `argument_commands` are judged as shell commands (see the same function).
  DecisionOutcome decide(event::CanonicalEvent event, std::span<const std::string> argument_paths,
                         std::span<const std::string> argument_commands = {});

  // The path when the configured policy cannot be loaded; evaluates no rule. A
  // protected install (`protected_mode`) blocks a PolicyLoadFailed; every other case
  // lets the action run, degraded, with the cause's fail-open message.
  DecisionOutcome decide_after_policy_failure_in_mode(policy::FailOpenCause cause,
                                                      event::CanonicalEvent event,
                                                      bool protected_mode);

  // The same, always in personal mode (fails open).
  DecisionOutcome decide_after_policy_failure(policy::FailOpenCause cause,
                                              event::CanonicalEvent event);

  // The policy stands in for the configured one, which failed to load: every decision of
  // decide() is then recorded degraded, with `note` (a "degraded protection: …" text)
  // added to its reason and warning. Whether the action may run is not touched.
  void set_stand_in_policy_note(std::string note) { stand_in_note_ = std::move(note); }

 private:
  // The store's insert, or the failure it stands in for when there is no store.
  tl::expected<void, audit::AuditError> store_record(const audit::AuditRecord& record);

  // Stores the asked event as it stands before the answer (degraded, kUnansweredAskText)
  // and returns its row's id; nothing without a store or when the write fails.
  std::optional<std::string> store_unanswered_ask(const event::CanonicalEvent& event,
                                                  const policy::PolicyEvaluation& evaluation);

  protected_paths::MarkerList protected_path_markers_;
  const policy::Policy* policy_;    // null: the configured policy failed to load
  audit::AuditStore* audit_store_;  // null: store_unavailable_ says why, or nothing is kept
  std::optional<audit::AuditError> store_unavailable_;
  approval::ApprovalProvider& provider_;
  approval::ScopedApprovalMemory* scoped_memory_;
  std::optional<std::string> stand_in_note_;
};

// What the provider is asked about for `event` under `evaluation`.
approval::ApprovalRequest approval_request_for(const event::CanonicalEvent& event,
                                               const policy::PolicyEvaluation& evaluation);

// Applies one answer to the event, `allowed` and `warning` in place. A scoped grant that
// covers this very event is remembered in `scoped_memory` (when given); otherwise, or
// when remembering fails (said in `warning`), the approval holds for this action once.
void apply_approval_response(approval::ScopedApprovalMemory* scoped_memory,
                             event::CanonicalEvent& event,
                             const policy::PolicyEvaluation& evaluation, bool& allowed,
                             std::optional<std::string>& warning,
                             approval::ApprovalResponse response);

// Marks the event degraded and appends "degraded protection: audit write failed (…); …"
// to its reason and to `warning`. Whether the action may run is not touched.
void degrade_for_audit_failure(event::CanonicalEvent& event, std::optional<std::string>& warning,
                               const audit::AuditError& error);

}  // namespace ostrel::decision
