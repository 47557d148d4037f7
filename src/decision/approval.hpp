// The approval model shared by every provider: what a provider is asked, what it
// answers, and the provider interface itself.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decision/grants.hpp"
#include "model/event.hpp"

namespace ostrel::approval {

// What the user is asked about; built from an event and its evaluation, or by the
// daemon from an incoming ask frame.
struct ApprovalRequest {
  std::string event_id;
  std::string agent;
  std::string session_id;
  std::string workspace;
  event::ActionType action_type = event::ActionType::ShellCommand;
  std::optional<std::string> target;
  event::PolicyDecision effective_decision = event::PolicyDecision::Ask;
  std::vector<std::string> policy_rule_ids;
  std::string reason;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// One provider answer. `grant` is present exactly when `kind` is Scoped; build values
// with the named constructors.
struct ApprovalResponse {
  enum class Kind {
    Approved,     // allow this action once
    Scoped,       // allow, and allow matching actions of the grant's scope
    Denied,       // block
    NoResponse,   // nobody answered before the deadline
    Unavailable,  // no approval channel could be used
  };

  Kind kind = Kind::Unavailable;
  std::optional<ScopedApprovalGrant> grant;
  // Unavailable only, when known: why no channel could be used (a refused daemon).
  std::optional<std::string> reason;

  static ApprovalResponse approved() { return {Kind::Approved, std::nullopt, std::nullopt}; }
  static ApprovalResponse scoped(ScopedApprovalGrant grant) {
    return {Kind::Scoped, std::move(grant), std::nullopt};
  }
  static ApprovalResponse denied() { return {Kind::Denied, std::nullopt, std::nullopt}; }
  static ApprovalResponse no_response() { return {Kind::NoResponse, std::nullopt, std::nullopt}; }
  static ApprovalResponse unavailable() { return {Kind::Unavailable, std::nullopt, std::nullopt}; }
  static ApprovalResponse unavailable(std::string reason) {
    return {Kind::Unavailable, std::nullopt, std::move(reason)};
  }

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

// Asks the user about one action. Blocks until an answer, a time-out or a failure;
// failures are answers (NoResponse, Unavailable), never errors.
class ApprovalProvider {
 public:
  virtual ~ApprovalProvider() = default;
  virtual ApprovalResponse request_approval(const ApprovalRequest& request) = 0;
};

// The provider of the self-test and doctor checks: nobody is ever asked.
class NonInteractiveApproval final : public ApprovalProvider {
 public:
  ApprovalResponse request_approval(const ApprovalRequest&) override {
    return ApprovalResponse::no_response();
  }
};

}  // namespace ostrel::approval
