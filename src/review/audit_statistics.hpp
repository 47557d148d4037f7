// Statistics over the local audit database for the review surfaces: decision counts
// of the last 14 UTC days and the most frequent matched rules and blocked or asked
// targets. Each loader opens the store read-only (so hook processes may write
// meanwhile; a writer's lock is waited for up to 5 s) and closes it before returning.
//
// REQUIRES (both loaders): the audit database file exists; callers check first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "decision/audit.hpp"
#include "model/config.hpp"
#include "review/appapi_error.hpp"

namespace ostrel::appapi {

// One UTC day of the trend (also the app model's "today").
using AuditTrendDayModel = audit::TrendDay;

struct AuditTrendModel {
  std::string timezone = "UTC";
  std::uint32_t window_days = 14;
  std::vector<AuditTrendDayModel> days;  // oldest first

  friend bool operator==(const AuditTrendModel&, const AuditTrendModel&) = default;
};

struct RuleInsightModel {
  std::string rule_id;
  std::uint64_t count = 0;

  friend bool operator==(const RuleInsightModel&, const RuleInsightModel&) = default;
};

struct TargetInsightModel {
  std::string target;  // the event's target, or its action type when it has none
  std::uint64_t count = 0;

  friend bool operator==(const TargetInsightModel&, const TargetInsightModel&) = default;
};

struct AuditInsightsModel {
  std::vector<RuleInsightModel> rules;      // at most 10, most frequent first
  std::vector<TargetInsightModel> targets;  // at most 10, most frequent first

  friend bool operator==(const AuditInsightsModel&, const AuditInsightsModel&) = default;
};

// The records in field order.
nlohmann::ordered_json to_json(const AuditTrendDayModel& day);
nlohmann::ordered_json to_json(const AuditTrendModel& trend);
nlohmann::ordered_json to_json(const AuditInsightsModel& insights);

// The store opened read-only (it cannot write or create; a writer's lock is waited for
// up to 5 s). Fails with "audit database unreadable ({})" and SQLite's text.
tl::expected<audit::AuditStore, AppApiError> open_read_only_store(
    const std::filesystem::path& path);

// Today (UTC) and the 13 days before it, each present, oldest first. Fails with
// "failed to summarize audit trend ({})" (or the open error); never partial.
tl::expected<AuditTrendModel, AppApiError> load_audit_trend(const config::RuntimePaths& paths);

// The ten most frequent non-empty rule ids of all events and the ten most frequent
// targets of blocked or asked events, ties in ascending byte order. Fails with
// "failed to summarize audit insights ({})" (or the open error).
tl::expected<AuditInsightsModel, AppApiError> load_audit_insights(
    const config::RuntimePaths& paths);

struct AuditStatisticsModel {
  AuditTrendModel trend;
  AuditInsightsModel insights;
};

// A failure of load_audit_statistics: the part it belongs to ("trend" or "insights")
// and the message that part's own loader gives for the same fault.
struct AuditStatisticsFailure {
  std::string_view part;
  AppApiError error;
};

// load_audit_trend and load_audit_insights at once, with the same values, on one
// connection.
tl::expected<AuditStatisticsModel, AuditStatisticsFailure> load_audit_statistics(
    const config::RuntimePaths& paths);

}  // namespace ostrel::appapi
