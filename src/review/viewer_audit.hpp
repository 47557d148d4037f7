// The viewer's documents over the audit database: the filtered event list, one event
// with its receipt, and the summary with the 14-day trend and the insights.
//
// The viewer never creates the database: it checks that the file exists, opens it
// through the audit store (which migrates the schema) and runs its own search on a
// separate read-only connection. Bodies are compact JSON with sorted object keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "decision/audit.hpp"
#include "model/config.hpp"
#include "review/viewer_http.hpp"

namespace ostrel::viewer {

// Optional UTC day bounds ("YYYY-MM-DD") of the event list.
struct ViewerDateRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// The store for one request. A path whose metadata cannot be read gives 503 "audit
// database not created yet; run a guarded agent session or `ostrel demo all`" and
// creates nothing; a failed open gives 503 "audit database unreadable ({})".
tl::expected<audit::AuditStore, ViewerDataError> open_viewer_audit_store(
    const std::filesystem::path& audit_db);

// `value` when it is a real calendar day written YYYY-MM-DD (years 0000 to 9999,
// Gregorian leap years); otherwise "invalid {name} date `{value}`; expected YYYY-MM-DD".
tl::expected<std::string, std::string> parse_viewer_date_param(std::string_view name,
                                                               std::string_view value);

// The most events one "/api/events" answer lists (the page's limit field has the same
// maximum).
inline constexpr std::size_t kMaxViewerEventLimit = 1000;

// "/api/events": "from", "to" and "q" are taken out of `query`, the rest is the events
// filter; a limit above kMaxViewerEventLimit is taken as that. Bad parameters give 400 before the database is touched; a missing or
// unreadable database gives a 200 document with "audit_available" false.
JsonResult load_viewer_events_json(const std::filesystem::path& audit_db, QueryMap query);

// "/api/events/<id>": the detail record with "timestamp_utc" and the receipt text; 404
// "no audit event found with id `{}`" for an unknown id, 503 without a database.
JsonResult load_viewer_event_detail_json(const std::filesystem::path& audit_db,
                                         std::string_view event_id);

// "/api/summary": counts, trend, insights and scope note; a missing or unreadable
// database gives a 200 document with "audit_available" false and empty parts.
JsonResult load_viewer_audit_summary_json(const config::RuntimePaths& paths);

// The summary counts as {"by_decision":{...},"by_health":{...},"total":n}.
nlohmann::json audit_summary_json(const audit::AuditSummary& summary);

// {"days":[],"timezone":"UTC","window_days":14}
nlohmann::json empty_trend_json();

// {"rules":[],"targets":[]}
nlohmann::json empty_insights_json();

}  // namespace ostrel::viewer
