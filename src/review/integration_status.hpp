// The integrations list of the app model: six records, always in the same order
// (Claude Code, Codex, Qwen Code, the command wrapper, the MCP proxy, Cursor Agent),
// joining fixed descriptive words with the live state of each agent's hook settings,
// the problems found and, when the install command can fix one, the command to offer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/tamper.hpp"
#include "model/config.hpp"

namespace ostrel::appapi {

struct AgentDegradedReasonModel {
  std::string id;
  std::string message;
  std::string repair_hint;
  bool repairable = false;  // the agent's install command can fix it

  friend bool operator==(const AgentDegradedReasonModel&,
                         const AgentDegradedReasonModel&) = default;
};

struct AgentRepairModel {
  std::string command;
  std::string dry_run_command;
  bool requires_cli_doctor = false;

  friend bool operator==(const AgentRepairModel&, const AgentRepairModel&) = default;
};

struct IntegrationModel {
  std::string id;
  std::string display_name;
  std::string maturity_label;
  std::string protection_status;  // "protected", "prototype", "not protected", "unsupported"
  std::string hook_status;
  std::string evidence_level;
  std::string pre_action_ask_block;
  std::string post_action_audit;
  std::vector<std::string> action_classes;
  std::vector<AgentDegradedReasonModel> degraded_reasons;
  std::optional<AgentRepairModel> repair;

  friend bool operator==(const IntegrationModel&, const IntegrationModel&) = default;
};

// The records in field order.
nlohmann::ordered_json to_json(const AgentDegradedReasonModel& reason);
nlohmann::ordered_json to_json(const IntegrationModel& integration);

// The six records. Never fails: every file problem becomes a status and its reason.
// Not read-only: runs the Claude Code, Codex and Qwen Code tamper checks, which may
// rewrite the fingerprint file and record a tamper event. The Codex repair is the one
// that `effective_user` (by default the process's) can run.
std::vector<IntegrationModel> build_integrations(const config::RuntimePaths& paths);
std::vector<IntegrationModel> build_integrations(const config::RuntimePaths& paths,
                                                 uid_t effective_user);

// A reason the install command cannot fix, and one it can.
AgentDegradedReasonModel agent_doctor_reason(std::string id, std::string message,
                                             std::string repair_hint);
AgentDegradedReasonModel agent_repair_reason(std::string id, std::string message,
                                             std::string repair_hint);

// Appends "{agent_word}_hook_tamper_evidence" when the check found the hook changed or
// removed outside the system (and so carries a warning); otherwise nothing.
void append_tamper_reason(std::vector<AgentDegradedReasonModel>& reasons,
                          std::string_view agent_word, const tamper::TamperEvaluation& result);

}  // namespace ostrel::appapi
