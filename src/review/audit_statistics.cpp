/*
 * Loads the decision trend and the most frequent rules and targets from the audit store, and
 * writes these records as JSON. Each loader opens its own read-only store, hands it to trend_of or
 * insights_of, and lets it close on return. load_audit_statistics runs both helpers on one store,
 * so it gives the same values and messages as the single loaders and adds which part failed.
 */
#include "review/audit_statistics.hpp"

#include <string_view>
#include <utility>

#include "decision/audit.hpp"

namespace ostrel::appapi {
namespace {

// Rules and targets differ only in the name of their label, so the caller passes the key and a way
// to read it. A rule "r1" seen 3 times becomes {"rule_id":"r1","count":3}; the order of the
// entries is kept.
nlohmann::ordered_json insight_list(const auto& entries, const char* label_key, auto label_of) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item[label_key] = label_of(entry);
    item["count"] = entry.count;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const AuditTrendDayModel& day) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["day"] = day.day;
  out["block"] = day.block;
  out["ask"] = day.ask;
  out["allow"] = day.allow;
  out["log"] = day.log;
  out["total"] = day.total;
  return out;
}

nlohmann::ordered_json to_json(const AuditTrendModel& trend) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timezone"] = trend.timezone;
  // Taken from the model's own field, not counted from `days`.
  out["window_days"] = trend.window_days;
  auto days = nlohmann::ordered_json::array();
  for (const auto& day : trend.days) days.push_back(to_json(day));
  out["days"] = std::move(days);
  return out;
}

nlohmann::ordered_json to_json(const AuditInsightsModel& insights) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rules"] =
      insight_list(insights.rules, "rule_id", [](const RuleInsightModel& r) { return r.rule_id; });
  out["targets"] = insight_list(insights.targets, "target",
                                [](const TargetInsightModel& t) { return t.target; });
  return out;
}

// The caller owns the returned store, and the connection lasts as long as that object.
tl::expected<audit::AuditStore, AppApiError> open_read_only_store(
    const std::filesystem::path& path) {
  auto store = audit::AuditStore::open(path, {.mode = audit::OpenMode::ReadOnly});
  if (!store) {
    return fail<AppApiError>("audit database unreadable (" + store.error().message + ")");
  }
  return std::move(*store);
}

namespace {

tl::expected<AuditTrendModel, AppApiError> trend_of(audit::AuditStore& store) {
  auto days = store.trend_days();
  if (!days) {
    return fail<AppApiError>("failed to summarize audit trend (" + days.error().message + ")");
  }
  // Only the days come from the store; the time zone and window length keep the model's defaults,
  // "UTC" and 14, and must agree with what trend_days covers.
  AuditTrendModel trend;
  trend.days = std::move(*days);
  return trend;
}

tl::expected<AuditInsightsModel, AppApiError> insights_of(audit::AuditStore& store) {
  auto ranked = store.insights();
  if (!ranked) {
    return fail<AppApiError>("failed to summarize audit insights (" + ranked.error().message + ")");
  }
  AuditInsightsModel insights;
  // The labels are moved out, so `ranked` must not be read again after these loops.
  for (auto& rule : ranked->rules) insights.rules.push_back({std::move(rule.label), rule.count});
  for (auto& target : ranked->targets) {
    insights.targets.push_back({std::move(target.label), target.count});
  }
  return insights;
}

}  // namespace

tl::expected<AuditTrendModel, AppApiError> load_audit_trend(const config::RuntimePaths& paths) {
  auto store = open_read_only_store(paths.audit_db);
  if (!store) return tl::unexpected(store.error());
  return trend_of(*store);
}

tl::expected<AuditInsightsModel, AppApiError> load_audit_insights(
    const config::RuntimePaths& paths) {
  auto store = open_read_only_store(paths.audit_db);
  if (!store) return tl::unexpected(store.error());
  return insights_of(*store);
}

tl::expected<AuditStatisticsModel, AuditStatisticsFailure> load_audit_statistics(
    const config::RuntimePaths& paths) {
  // `part` is a view that outlives this call inside the failure, so pass only string literals.
  const auto failure = [](std::string_view part, AppApiError error) {
    return tl::unexpected(AuditStatisticsFailure{part, std::move(error)});
  };
  auto store = open_read_only_store(paths.audit_db);
  // An open failure counts as "trend", the part that is loaded first. Any failure returns at once,
  // so a caller gets both parts or neither.
  if (!store) return failure("trend", store.error());
  auto trend = trend_of(*store);
  if (!trend) return failure("trend", trend.error());
  auto insights = insights_of(*store);
  if (!insights) return failure("insights", insights.error());
  return AuditStatisticsModel{std::move(*trend), std::move(*insights)};
}

}  // namespace ostrel::appapi
