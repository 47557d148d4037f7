#include "policy/enforcement.hpp"

#include <gtest/gtest.h>

namespace ostrel::policy {
namespace {

using event::CoverageLevel;
using event::PolicyDecision;

constexpr std::string_view kObserveOnly =
    "observe-only coverage cannot enforce ask/block before execution";
constexpr std::string_view kAskOnly =
    "coverage level ask does not expose unilateral block; policy recommends denial";

TEST(CoverageGate, FourDecisionsByFiveLevels) {
  using D = PolicyDecision;
  using L = CoverageLevel;
  const struct {
    D decision;
    L level;
    D effective;
    std::optional<std::string_view> limitation;
  } cases[] = {
      {D::Block, L::Observe, D::Log, kObserveOnly},
      {D::Block, L::Ask, D::Ask, kAskOnly},
      {D::Block, L::Block, D::Block, std::nullopt},
      {D::Block, L::Sandbox, D::Block, std::nullopt},
      {D::Block, L::ManagedEnforce, D::Block, std::nullopt},
      {D::Ask, L::Observe, D::Log, kObserveOnly},
      {D::Ask, L::Ask, D::Ask, std::nullopt},
      {D::Ask, L::Block, D::Ask, std::nullopt},
      {D::Ask, L::Sandbox, D::Ask, std::nullopt},
      {D::Ask, L::ManagedEnforce, D::Ask, std::nullopt},
      {D::Allow, L::Observe, D::Allow, std::nullopt},
      {D::Allow, L::Ask, D::Allow, std::nullopt},
      {D::Allow, L::Block, D::Allow, std::nullopt},
      {D::Allow, L::Sandbox, D::Allow, std::nullopt},
      {D::Allow, L::ManagedEnforce, D::Allow, std::nullopt},
      {D::Log, L::Observe, D::Log, std::nullopt},
      {D::Log, L::Ask, D::Log, std::nullopt},
      {D::Log, L::Block, D::Log, std::nullopt},
      {D::Log, L::Sandbox, D::Log, std::nullopt},
      {D::Log, L::ManagedEnforce, D::Log, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto gate = apply_coverage_gate(c.decision, c.level);
    EXPECT_EQ(gate.decision, c.effective) << to_word(c.decision) << "/" << to_word(c.level);
    EXPECT_EQ(gate.limitation, c.limitation) << to_word(c.decision) << "/" << to_word(c.level);
  }
}

TEST(ApprovalTimeout, DeniesOnlyAnAskWhereTheIntegrationCanDeny) {
  constexpr std::string_view kDenied = "action was not approved before timeout; execution denied";
  constexpr std::string_view kNotDenied =
      "action was not approved before timeout, but this integration could not deny execution";
  const struct {
    PolicyDecision effective;
    CoverageLevel level;
    bool deny;
  } cases[] = {
      {PolicyDecision::Ask, CoverageLevel::Ask, true},
      {PolicyDecision::Ask, CoverageLevel::Block, true},
      {PolicyDecision::Ask, CoverageLevel::Sandbox, false},
      {PolicyDecision::Ask, CoverageLevel::ManagedEnforce, false},
      {PolicyDecision::Ask, CoverageLevel::Observe, false},
      {PolicyDecision::Block, CoverageLevel::Block, false},
      {PolicyDecision::Log, CoverageLevel::Ask, false},
  };
  for (const auto& c : cases) {
    const auto decision = approval_timeout_decision(c.effective, c.level);
    EXPECT_EQ(decision.deny, c.deny) << to_word(c.effective) << "/" << to_word(c.level);
    EXPECT_EQ(decision.message, c.deny ? kDenied : kNotDenied);
    EXPECT_EQ(decision.user_decision, event::UserDecision::NoResponse);
    EXPECT_EQ(decision.outcome, c.deny ? event::Outcome::Blocked : event::Outcome::Unknown);
  }
}

TEST(ApprovalChannelUnavailable, DeniesUnderAskAndBlockCoverage) {
  for (const auto level : {CoverageLevel::Observe, CoverageLevel::Ask, CoverageLevel::Block,
                           CoverageLevel::Sandbox, CoverageLevel::ManagedEnforce}) {
    const bool deny = level == CoverageLevel::Ask || level == CoverageLevel::Block;
    const auto decision = approval_channel_unavailable_decision(level);
    EXPECT_EQ(decision.deny, deny) << to_word(level);
    EXPECT_EQ(decision.message,
              deny ? "degraded protection: approval channel unavailable; execution denied where "
                     "this integration can deny"
                   : "degraded protection: approval channel unavailable; this integration could "
                     "not deny execution");
    EXPECT_EQ(decision.health_state, event::HealthState::Degraded);
    EXPECT_EQ(decision.outcome, deny ? event::Outcome::Blocked : event::Outcome::Unknown);
  }
}

TEST(PersonalFailOpen, AllowsDegradedWithTheCausesMessage) {
  const struct {
    FailOpenCause cause;
    const char* message;
  } cases[] = {
      {FailOpenCause::DaemonUnavailable,
       "degraded protection: daemon unavailable; personal mode fails open and this action was "
       "not protected"},
      {FailOpenCause::PolicyEvaluationTimedOut,
       "degraded protection: policy evaluation timed out; personal mode fails open and this "
       "action was not protected"},
      {FailOpenCause::PolicyLoadFailed,
       "degraded protection: configured policy failed to load; personal mode fails open and "
       "this action was not protected"},
  };
  for (const auto& c : cases) {
    const auto decision = personal_fail_open_decision(c.cause);
    EXPECT_EQ(decision.message, c.message);
    EXPECT_EQ(decision.decision, PolicyDecision::Allow);
    EXPECT_EQ(decision.health_state, event::HealthState::Degraded);
    EXPECT_FALSE(decision.is_protected);
  }
}

}  // namespace
}  // namespace ostrel::policy
