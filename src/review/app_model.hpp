// The app model: one JSON document describing the whole local state for an application
// to read (`status --json`, `doctor --json`): protection state, integrations, policy
// packs, audit statistics, recent events, pinned MCP servers with recent proxy
// decisions, repair actions and the doctor checks.
//
// Building it is not read-only: the snapshot and the integration records run the
// tamper checks, the audit reads open the database read-write (migrating its schema),
// and the doctor self-test creates and removes a throwaway database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "model/config.hpp"
#include "review/appapi_error.hpp"
#include "review/audit_statistics.hpp"
#include "review/event_review.hpp"
#include "review/integration_status.hpp"

namespace ostrel::appapi {

struct ApprovalChannelModel {
  std::string state;    // "routed", "denied", "unknown"
  std::string summary;  // where asks go, or why they are denied
};

struct ProtectionModel {
  std::string state;
  std::string summary;
  ApprovalChannelModel approval_channel;
};

struct PolicyPackModel {
  std::string id;
  std::string description;
};

struct PolicyModel {
  std::optional<std::string> active_pack;
  std::string config_path;
  std::vector<PolicyPackModel> available_packs;
};

struct AuditSummaryModel {
  std::uint64_t total = 0;
  std::uint64_t allow = 0;
  std::uint64_t log = 0;
  std::uint64_t ask = 0;
  std::uint64_t block = 0;
  std::uint64_t no_decision = 0;
  std::uint64_t healthy = 0;
  std::uint64_t degraded = 0;
  std::uint64_t failed = 0;

  friend bool operator==(const AuditSummaryModel&, const AuditSummaryModel&) = default;
};

using AuditTodayModel = AuditTrendDayModel;

struct AuditWeekModel {
  std::string start_day;
  std::string end_day;
  std::uint64_t block = 0;
  std::uint64_t ask = 0;
  std::uint64_t days = 0;

  friend bool operator==(const AuditWeekModel&, const AuditWeekModel&) = default;
};

struct AuditModel {
  bool available = false;
  std::string health;
  AuditSummaryModel summary;
  AuditTodayModel today;
  AuditWeekModel week;
  AuditTrendModel trend;
  AuditInsightsModel insights;
};

struct McpServerModel {
  std::string alias;
  std::string identity_pin_state;     // always "pinned"
  std::string pin_prefix;             // the first 12 characters of the command hash
  std::string manifest_drift_status;  // "not_recorded", "trusted" or "drift_untrusted"
  std::vector<std::string> tools;
  std::uint64_t first_seen_epoch_secs = 0;
  std::uint64_t last_confirmed_epoch_secs = 0;

  friend bool operator==(const McpServerModel&, const McpServerModel&) = default;
};

struct McpDecisionModel {
  std::string source;  // always "proxy"
  std::string event_id;
  std::string timestamp;
  std::string status;
  std::string action_type;
  std::optional<std::string> target;
  std::optional<std::string> decision;
  std::optional<std::string> outcome;

  friend bool operator==(const McpDecisionModel&, const McpDecisionModel&) = default;
};

struct McpModel {
  std::string source = "proxy";
  std::string visibility_limit = "protocol_boundary_only";
  std::vector<McpServerModel> servers;
  std::vector<McpDecisionModel> recent_proxy_decisions;
};

struct RepairActionModel {
  std::string id;
  std::string label;
  std::optional<std::string> command;
  std::optional<std::string> dry_run_command;

  friend bool operator==(const RepairActionModel&, const RepairActionModel&) = default;
};

struct DiagnosticModel {
  std::string id;
  std::string status;
  std::string message;

  friend bool operator==(const DiagnosticModel&, const DiagnosticModel&) = default;
};

struct SelfTestModel {
  bool passed = false;
  std::string summary;
};

struct AppModel {
  std::uint32_t schema_version = 1;
  ProtectionModel protection;
  std::vector<IntegrationModel> integrations;
  PolicyModel policy;
  AuditModel audit;
  std::vector<event_review::EventListItem> events;  // the 50 newest, newest first
  McpModel mcp;
  // The receipt's selected event: always null in this document.
  std::vector<RepairActionModel> repair_actions;
  std::vector<DiagnosticModel> diagnostics;
  SelfTestModel self_test;
};

// Assembles the model. A missing audit database is no error (empty audit section, no
// events); one that exists but cannot be opened, summarised or queried fails the whole
// model with the failing step's message.
tl::expected<AppModel, AppApiError> build_app_model(const config::RuntimePaths& paths);

// The document in field order, compact, without a trailing newline.
nlohmann::ordered_json to_json(const AppModel& model);

// build_app_model written compactly; its error, or the JSON writer's, unchanged.
tl::expected<std::string, AppApiError> render_app_model_json(const config::RuntimePaths& paths);

// The repair action of the `index`-th (from 0) repair step: the command is the text
// between the first two backticks; a command that installs gets a dry-run form.
RepairActionModel repair_action_from_step(std::size_t index, const std::string& step);

}  // namespace ostrel::appapi
