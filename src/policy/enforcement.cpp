/*
 * Maps a decision and an integration's coverage level to a fixed verdict and its message, holding
 * no state between calls. The gate comes first: rule evaluation passes it the strongest matched
 * decision and stores the result as the effective decision, beside the unlowered one. The timeout
 * verdict expects that lowered value, while the unavailable-channel and fail-open verdicts take no
 * decision at all.
 */
#include "policy/enforcement.hpp"

namespace ostrel::policy {
namespace {

using event::CoverageLevel;
using event::PolicyDecision;

// Names the two levels outright, so any other level, including one added later, counts as unable
// to deny.
bool can_deny(CoverageLevel coverage) {
  return coverage == CoverageLevel::Ask || coverage == CoverageLevel::Block;
}

}  // namespace

CoverageGateResult apply_coverage_gate(PolicyDecision decision, CoverageLevel coverage) {
  const bool enforcing = decision == PolicyDecision::Ask || decision == PolicyDecision::Block;
  // "allow" and "log" ask nothing of the integration, so they pass under any coverage without a
  // limitation.
  if (coverage == CoverageLevel::Observe && enforcing) {
    // The limitation is a view of a string literal, so it stays valid after the return; text built
    // here would dangle.
    return {PolicyDecision::Log, "observe-only coverage cannot enforce ask/block before execution"};
  }
  // Block under Ask becomes Ask with a limitation, while Ask under Ask reaches the last return
  // unchanged.
  if (coverage == CoverageLevel::Ask && decision == PolicyDecision::Block) {
    return {PolicyDecision::Ask,
            "coverage level ask does not expose unilateral block; policy recommends denial"};
  }
  return {decision, std::nullopt};
}

ApprovalTimeoutDecision approval_timeout_decision(PolicyDecision effective_decision,
                                                  CoverageLevel coverage) {
  // A block that the gate lowered to Ask arrives here as Ask, so silence still denies it.
  if (effective_decision == PolicyDecision::Ask && can_deny(coverage)) {
    return {"action was not approved before timeout; execution denied", true,
            event::UserDecision::NoResponse, event::Outcome::Blocked};
  }
  // Without a denial the action may have run or not, hence Unknown as the outcome.
  return {
      "action was not approved before timeout, but this integration could not deny "
      "execution",
      false, event::UserDecision::NoResponse, event::Outcome::Unknown};
}

ApprovalChannelUnavailableDecision approval_channel_unavailable_decision(CoverageLevel coverage) {
  if (can_deny(coverage)) {
    return {
        "degraded protection: approval channel unavailable; execution denied where this "
        "integration can deny",
        true, event::HealthState::Degraded, event::Outcome::Blocked};
  }
  return {
      "degraded protection: approval channel unavailable; this integration could not "
      "deny execution",
      false, event::HealthState::Degraded, event::Outcome::Unknown};
}

PersonalFailOpenDecision personal_fail_open_decision(FailOpenCause cause) {
  std::string_view what;
  // There is no default case: a new cause without its own case would leave `what` empty and the
  // message without a reason.
  switch (cause) {
    case FailOpenCause::DaemonUnavailable:
      what = "daemon unavailable";
      break;
    case FailOpenCause::PolicyEvaluationTimedOut:
      what = "policy evaluation timed out";
      break;
    case FailOpenCause::PolicyLoadFailed:
      what = "configured policy failed to load";
      break;
  }
  std::string message = "degraded protection: ";
  message += what;
  message += "; personal mode fails open and this action was not protected";
  return {std::move(message), false, event::HealthState::Degraded, PolicyDecision::Allow};
}

}  // namespace ostrel::policy
