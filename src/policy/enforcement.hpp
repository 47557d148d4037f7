// What the guard does when it cannot enforce a decision as the policy wants it: the
// coverage gate for integrations that cannot deny, asks that go unanswered or find no
// approval channel, and the personal-mode fail-open when the policy is unusable.
// All pure functions of their arguments; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/event.hpp"

namespace ostrel::policy {

struct CoverageGateResult {
  event::PolicyDecision decision = event::PolicyDecision::Log;
  std::optional<std::string_view> limitation;  // set only when the decision was lowered
};

// Lowers `decision` to what the integration can enforce: under "observe", "ask" and
// "block" become "log"; under "ask", "block" becomes "ask"; every other level keeps it.
CoverageGateResult apply_coverage_gate(event::PolicyDecision decision,
                                       event::CoverageLevel coverage);

struct ApprovalTimeoutDecision {
  std::string message;
  bool deny = false;
  event::UserDecision user_decision = event::UserDecision::NoResponse;
  event::Outcome outcome = event::Outcome::Unknown;  // "blocked" when denying
};

// An ask that was not answered in time: denied only when the effective decision is
// "ask" and the coverage is "ask" or "block".
ApprovalTimeoutDecision approval_timeout_decision(event::PolicyDecision effective_decision,
                                                  event::CoverageLevel coverage);

struct ApprovalChannelUnavailableDecision {
  std::string message;
  bool deny = false;
  event::HealthState health_state = event::HealthState::Degraded;
  event::Outcome outcome = event::Outcome::Unknown;  // "blocked" when denying
};

// No approval channel could be reached: denied under coverage "ask" and "block".
ApprovalChannelUnavailableDecision approval_channel_unavailable_decision(
    event::CoverageLevel coverage);

// Why personal mode let an action through unprotected.
enum class FailOpenCause { DaemonUnavailable, PolicyEvaluationTimedOut, PolicyLoadFailed };

struct PersonalFailOpenDecision {
  std::string message;
  bool is_protected = false;  // the record's `protected` flag; always false here
  event::HealthState health_state = event::HealthState::Degraded;
  event::PolicyDecision decision = event::PolicyDecision::Allow;
};

// The fail-open verdict of a personal install: always "allow", degraded, unprotected,
// with a "degraded protection: " message naming the cause.
PersonalFailOpenDecision personal_fail_open_decision(FailOpenCause cause);

}  // namespace ostrel::policy
