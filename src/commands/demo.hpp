// `ostrel demo <scenario>|all`: five canned agent actions pushed through the real
// decision service with the built-in default pack, recorded in the audit store like
// real actions. Nobody is asked: an "ask" ends without an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "model/event.hpp"
#include "review/command_error.hpp"

namespace ostrel::demo {

enum class DemoScenario {
  DestructiveCommand,
  SecretExfiltration,
  OutOfWorkspaceWrite,
  SelfProtection,
  DegradedFailOpen,
  All,
};

// "destructive-command", …, "all"; and back (exact words only).
std::string_view to_word(DemoScenario scenario);
std::optional<DemoScenario> parse_scenario(std::string_view word);

// Answers every request with no response.
class DemoApproval final : public approval::ApprovalProvider {
 public:
  approval::ApprovalResponse request_approval(const approval::ApprovalRequest&) override {
    return approval::ApprovalResponse::no_response();
  }
};

// The undecided event of one of the five scenarios (not All).
event::CanonicalEvent event_for_scenario(DemoScenario scenario);

// Decides and records one scenario's event; its text block ends with an empty line.
// Cannot fail: a failed audit write degrades the event, which then shows
// "DEGRADED FAIL-OPEN".
std::string run_single_demo(DemoScenario scenario, audit::AuditStore& store);

// One scenario, or for All the heading and the five blocks in order.
std::string run_demo(DemoScenario scenario, audit::AuditStore& store);

}  // namespace ostrel::demo

namespace ostrel::commands {

// Fails with "unknown demo scenario `{}`; run `ostrel --help` for supported scenarios"
// for any word but the six (case-sensitive).
tl::expected<std::string, CommandError> run_demo_command(std::string_view scenario,
                                                         audit::AuditStore& store);

}  // namespace ostrel::commands
