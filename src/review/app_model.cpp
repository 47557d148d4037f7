/*
 * Gathers the local state into one AppModel and turns it into JSON. build_app_model runs the
 * protection checks, reads the audit database when one exists, and derives the MCP, repair and
 * diagnostic lists; to_json lays the filled model out as ordered objects, and
 * render_app_model_json joins the two steps. The protection checks come first because they can
 * record a tamper event that the later counts and event list then include. A database that exists
 * but cannot be opened or queried ends the build with an error, while a failed self-test or an
 * unreadable event row becomes part of the document.
 */
#include "review/app_model.hpp"

#include "decision/audit.hpp"
#include "decision/daemon_client.hpp"
#include "mcp/pin_store.hpp"
#include "model/text.hpp"
#include "review/diagnostics.hpp"

namespace ostrel::appapi {
namespace {

constexpr std::size_t kRecentEventLimit = 50;
constexpr std::size_t kRecentProxyDecisionLimit = 8;
constexpr std::size_t kWeekDays = 7;
constexpr std::size_t kPinPrefixLength = 12;

// Paths are raw bytes on Linux and the JSON writer throws on invalid UTF-8, so bad sequences are
// replaced here; the shown path may then differ from the real one.
std::string path_text(const std::filesystem::path &path) {
  return text::to_utf8_lossy(path.native());
}

// The result is filled by position with nine values of one type, so a swapped pair would still
// compile; the order must follow the fields of AuditSummaryModel.
AuditSummaryModel summary_model(const audit::AuditSummary &summary) {
  // A plain cast would turn -1 into 18446744073709551615, so negative counts become 0.
  const auto count = [](std::int64_t value) {
    return static_cast<std::uint64_t>(value < 0 ? 0 : value);
  };
  return {count(summary.total),   count(summary.allow),    count(summary.log),
          count(summary.ask),     count(summary.block),    count(summary.no_decision),
          count(summary.healthy), count(summary.degraded), count(summary.failed)};
}

// The audit section of an existing database: summary counts, trend and
// insights.
tl::expected<AuditModel, AppApiError> load_audit_section(const config::RuntimePaths &paths,
                                                         std::string health) {
  AuditModel audit;
  audit.available = true;
  audit.health = std::move(health);
  {
    // The read-write open comes first because it can migrate the schema, which the read-only
    // connection inside load_audit_statistics cannot do. The store closes with this block; the
    // figures below need only the loaded trend.
    auto store = audit::AuditStore::open(paths.audit_db);
    if (!store) return tl::unexpected(from_display(store.error()));
    auto summary = store->summarize_events();
    if (!summary) return tl::unexpected(from_display(summary.error()));
    audit.summary = summary_model(*summary);
    auto statistics = load_audit_statistics(paths);
    if (!statistics) return tl::unexpected(statistics.error().error);
    audit.trend = std::move(statistics->trend);
    audit.insights = std::move(statistics->insights);
  }
  const auto &days = audit.trend.days;
  // Days run oldest first, so the last one is today. Without days, `today` keeps its defaults.
  if (!days.empty()) audit.today = days.back();
  // The week is the newest seven days, today included: with 14 days the loop below covers indexes
  // 7 to 13, with 3 days 0 to 2. `taken` is at most the size, so the subtraction cannot wrap; an
  // empty trend leaves empty dates and zero sums.
  const std::size_t taken = std::min(days.size(), kWeekDays);
  if (taken > 0) {
    audit.week.start_day = days[days.size() - taken].day;
    audit.week.end_day = days.back().day;
  }
  for (std::size_t i = days.size() - taken; i < days.size(); ++i) {
    audit.week.block += days[i].block;
    audit.week.ask += days[i].ask;
  }
  audit.week.days = taken;
  return audit;
}

AuditModel empty_audit_section(std::string health) {
  AuditModel audit;
  audit.health = std::move(health);
  return audit;
}

// The pins in force, in the file's alias byte order.
std::vector<McpServerModel> mcp_servers(const mcp_proxy::ServersFile &file) {
  std::vector<McpServerModel> servers;
  for (const auto &[alias, pin] : file.servers) {
    McpServerModel server;
    server.alias = alias;
    server.identity_pin_state = "pinned";
    server.pin_prefix = pin.command_hash.substr(0, kPinPrefixLength);
    // The missing hash is tested first: without a recorded manifest the trust flag is not looked
    // at.
    server.manifest_drift_status = !pin.manifest_hash     ? "not_recorded"
                                   : pin.manifest_trusted ? "trusted"
                                                          : "drift_untrusted";
    server.tools = pin.manifest_tool_names;
    server.first_seen_epoch_secs = pin.first_seen_epoch_secs;
    server.last_confirmed_epoch_secs = pin.last_confirmed_epoch_secs;
    servers.push_back(std::move(server));
  }
  return servers;
}

// Keeps the order of `events`, newest first, and stops at eight matches. Proxy calls older than
// the loaded events do not appear: if 48 of 50 events come from other integrations, the list has
// two entries.
std::vector<McpDecisionModel> recent_proxy_decisions(
    const std::vector<event_review::EventListItem> &events) {
  std::vector<McpDecisionModel> decisions;
  for (const auto &item : events) {
    if (decisions.size() == kRecentProxyDecisionLimit) break;
    if (item.integration != "mcp_proxy") continue;
    decisions.push_back({"proxy", item.event_id, item.timestamp, item.status, item.action_type,
                         item.target, item.effective_decision, item.outcome});
  }
  return decisions;
}

// A self-test that cannot finish does not fail the model: its error message becomes the summary
// and `passed` is false.
SelfTestModel doctor_self_test() {
  auto result = commands::run_doctor_self_test();
  if (!result) return {false, result.error().message};
  bool passed = true;
  // These texts must match the report lines of doctor_checks exactly; rewording one there would
  // make `passed` false here although the check succeeded.
  for (const char *line : {"Claude Code hook self-test: ok", "risky command block: ok",
                           "audit write: ok", "secret redaction: ok"}) {
    passed = passed && result->find(line) != std::string::npos;
  }
  return {passed, std::move(*result)};
}

std::vector<PolicyPackModel> available_packs() {
  // The built-in pack names, which `ostrel policy pack use` takes as they stand.
  return {{"default", "Balanced prompts for supported hook-routed risky actions"},
          {"strict", "More prompts while learning a new local agent workflow"},
          {"quiet", "Fewer prompts while keeping high-signal blocks"}};
}

// "ok" means only that stat succeeds on the path; the content is not parsed. An absent policy file
// is reported as "default", an absent config file as "missing".
std::vector<DiagnosticModel> diagnostics(const config::RuntimePaths &paths) {
  return {{"scope", "info",
           "diagnostics cover configured Ostrel hooks only; not whole-machine or "
           "unsupported-agent enforcement"},
          {"config_file", commands::metadata_readable(paths.config_file) ? "ok" : "missing",
           path_text(paths.config_file)},
          {"policy_file", commands::metadata_readable(paths.policy_file) ? "ok" : "default",
           path_text(paths.policy_file)}};
}

// A default-constructed JSON value is null, so an absent text keeps its key with null and stays
// distinct from an empty string.
nlohmann::ordered_json nullable(const std::optional<std::string> &value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// Starts as an object instead of null. ordered_json keeps keys in insertion order, so the order of
// the assignments below is the order in the document.
nlohmann::ordered_json object() { return nlohmann::ordered_json::object(); }

nlohmann::ordered_json audit_json(const AuditModel &audit) {
  auto out = object();
  out["available"] = audit.available;
  out["health"] = audit.health;
  auto summary = object();
  summary["total"] = audit.summary.total;
  summary["allow"] = audit.summary.allow;
  summary["log"] = audit.summary.log;
  summary["ask"] = audit.summary.ask;
  summary["block"] = audit.summary.block;
  summary["no_decision"] = audit.summary.no_decision;
  summary["healthy"] = audit.summary.healthy;
  summary["degraded"] = audit.summary.degraded;
  summary["failed"] = audit.summary.failed;
  out["summary"] = std::move(summary);
  out["today"] = to_json(audit.today);
  auto week = object();
  week["start_day"] = audit.week.start_day;
  week["end_day"] = audit.week.end_day;
  week["block"] = audit.week.block;
  week["ask"] = audit.week.ask;
  week["days"] = audit.week.days;
  out["week"] = std::move(week);
  out["trend"] = to_json(audit.trend);
  out["insights"] = to_json(audit.insights);
  return out;
}

nlohmann::ordered_json mcp_json(const McpModel &mcp) {
  auto out = object();
  out["source"] = mcp.source;
  out["visibility_limit"] = mcp.visibility_limit;
  auto servers = nlohmann::ordered_json::array();
  for (const auto &server : mcp.servers) {
    auto entry = object();
    entry["alias"] = server.alias;
    entry["identity_pin_state"] = server.identity_pin_state;
    entry["pin_prefix"] = server.pin_prefix;
    entry["manifest_drift_status"] = server.manifest_drift_status;
    entry["tools"] = server.tools;
    entry["first_seen_epoch_secs"] = server.first_seen_epoch_secs;
    entry["last_confirmed_epoch_secs"] = server.last_confirmed_epoch_secs;
    servers.push_back(std::move(entry));
  }
  out["servers"] = std::move(servers);
  auto decisions = nlohmann::ordered_json::array();
  for (const auto &decision : mcp.recent_proxy_decisions) {
    auto entry = object();
    entry["source"] = decision.source;
    entry["event_id"] = decision.event_id;
    entry["timestamp"] = decision.timestamp;
    entry["status"] = decision.status;
    entry["action_type"] = decision.action_type;
    entry["target"] = nullable(decision.target);
    entry["decision"] = nullable(decision.decision);
    entry["outcome"] = nullable(decision.outcome);
    decisions.push_back(std::move(entry));
  }
  out["recent_proxy_decisions"] = std::move(decisions);
  return out;
}

}  // namespace

// With index 1 and "Preview hook changes: `ostrel install claude-code --dry-run`", the command is
// the text between the backticks, the id is "repair-2", and the dry-run command equals the
// command.
RepairActionModel repair_action_from_step(std::size_t index, const std::string &step) {
  RepairActionModel action;
  const auto open = step.find('`');
  // Without a closing backtick there is no command. A step with two quoted commands, such as
  // "`ostrel doctor` then `ostrel status`", yields only the first.
  const auto close = open == std::string::npos ? open : step.find('`', open + 1);
  if (close != std::string::npos) action.command = step.substr(open + 1, close - open - 1);
  // Looks at the whole step, not only the command. The other ids follow the position in the list,
  // so the same step can get another id when the list changes.
  action.id = step.find("ostrel init") != std::string::npos ? "init"
                                                            : "repair-" + std::to_string(index + 1);
  action.label = step;
  if (action.command && action.command->find("install") != std::string::npos) {
    // A command that is already a dry run is its own preview: "… --dry-run
    // --dry-run" would be refused by the command line.
    action.dry_run_command =
        action.command->ends_with(" --dry-run") ? *action.command : *action.command + " --dry-run";
  }
  return action;
}

tl::expected<AppModel, AppApiError> build_app_model(const config::RuntimePaths &paths) {
  AppModel model;
  // Must run before the audit reads: its checks can write a tamper event, which the health text,
  // counts and events below would otherwise lack.
  const auto snapshot = commands::build_protection_snapshot(paths);
  std::string health = commands::summarize_audit_health(paths.audit_db).message;

  if (commands::metadata_readable(paths.audit_db)) {
    auto audit = load_audit_section(paths, std::move(health));
    if (!audit) return tl::unexpected(audit.error());
    model.audit = std::move(*audit);
  } else {
    model.audit = empty_audit_section(std::move(health));
  }

  // Rows that the event list cannot read are collected here and reported as diagnostics at the
  // end, so one of them does not cost the whole model.
  std::vector<audit::UnreadableRow> unreadable;
  if (commands::metadata_readable(paths.audit_db)) {
    auto store = audit::AuditStore::open(paths.audit_db);
    if (!store) return tl::unexpected(from_display(store.error()));
    event_review::EventReviewFilter newest;
    newest.limit = kRecentEventLimit;
    auto events = event_review::load_recent_event_list(*store, newest, &unreadable);
    if (!events) return tl::unexpected(from_display(events.error()));
    model.events = std::move(*events);
  }

  model.mcp.servers = mcp_servers(mcp_proxy::load_servers_file(paths));
  // Picks from model.events, so it has to run after the events are loaded; without a database the
  // list is empty.
  model.mcp.recent_proxy_decisions = recent_proxy_decisions(model.events);

  for (std::size_t i = 0; i < snapshot.repair_steps.size(); ++i) {
    model.repair_actions.push_back(repair_action_from_step(i, snapshot.repair_steps[i]));
  }
  // Works on its own temporary database, so its test events do not show up in the user's audit
  // history.
  model.self_test = doctor_self_test();
  const auto asks = daemon::approval_channel_state();
  model.protection = {std::string(commands::to_word(snapshot.state)), snapshot.summary,
                      {std::string(daemon::to_word(asks.kind)), asks.summary}};
  model.integrations = build_integrations(paths);
  model.policy.active_pack = config::read_active_pack(paths).value_or("unknown");
  model.policy.config_path = path_text(paths.policy_file);
  model.policy.available_packs = available_packs();
  model.diagnostics = diagnostics(paths);
  // Appended after the three fixed entries, one per row and with the same id, so the id alone does
  // not identify an entry.
  for (const auto &row : unreadable) {
    model.diagnostics.push_back(
        {"unreadable_audit_event", "error", event_review::unreadable_row_text(row)});
  }
  return model;
}

// The grouping differs from the model in places: diagnostics and the self-test go together under
// "doctor", and the events and repair actions each sit one level down, in "items" and "actions".
nlohmann::ordered_json to_json(const AppModel &model) {
  auto out = object();
  out["schema_version"] = model.schema_version;
  auto protection = object();
  protection["state"] = model.protection.state;
  protection["summary"] = model.protection.summary;
  auto approval_channel = object();
  approval_channel["state"] = model.protection.approval_channel.state;
  approval_channel["summary"] = model.protection.approval_channel.summary;
  protection["approval_channel"] = std::move(approval_channel);
  out["protection"] = std::move(protection);
  auto integrations = nlohmann::ordered_json::array();
  for (const auto &integration : model.integrations) integrations.push_back(to_json(integration));
  out["integrations"] = std::move(integrations);
  auto policy = object();
  policy["active_pack"] = nullable(model.policy.active_pack);
  policy["config_path"] = model.policy.config_path;
  auto packs = nlohmann::ordered_json::array();
  for (const auto &pack : model.policy.available_packs) {
    auto entry = object();
    entry["id"] = pack.id;
    entry["description"] = pack.description;
    packs.push_back(std::move(entry));
  }
  policy["available_packs"] = std::move(packs);
  out["policy"] = std::move(policy);
  out["audit"] = audit_json(model.audit);
  auto items = nlohmann::ordered_json::array();
  for (const auto &item : model.events) items.push_back(event_review::to_json(item));
  auto events = object();
  events["items"] = std::move(items);
  out["events"] = std::move(events);
  out["mcp"] = mcp_json(model.mcp);
  auto receipt = object();
  receipt["selected"] = nullptr;
  out["receipt"] = std::move(receipt);
  auto actions = nlohmann::ordered_json::array();
  for (const auto &action : model.repair_actions) {
    auto entry = object();
    entry["id"] = action.id;
    entry["label"] = action.label;
    entry["command"] = nullable(action.command);
    entry["dry_run_command"] = nullable(action.dry_run_command);
    actions.push_back(std::move(entry));
  }
  auto repair = object();
  repair["actions"] = std::move(actions);
  out["repair"] = std::move(repair);
  auto diagnostics = nlohmann::ordered_json::array();
  for (const auto &diagnostic : model.diagnostics) {
    auto entry = object();
    entry["id"] = diagnostic.id;
    entry["status"] = diagnostic.status;
    entry["message"] = diagnostic.message;
    diagnostics.push_back(std::move(entry));
  }
  auto doctor = object();
  doctor["diagnostics"] = std::move(diagnostics);
  auto self_test = object();
  self_test["passed"] = model.self_test.passed;
  self_test["summary"] = model.self_test.summary;
  doctor["self_test"] = std::move(self_test);
  out["doctor"] = std::move(doctor);
  return out;
}

// dump throws on invalid UTF-8, so the conversion sits inside the try block and callers get that
// failure as a returned error too.
tl::expected<std::string, AppApiError> render_app_model_json(const config::RuntimePaths &paths) {
  auto model = build_app_model(paths);
  if (!model) return tl::unexpected(model.error());
  try {
    return to_json(*model).dump();
  } catch (const nlohmann::json::exception &error) {
    // Stored texts are UTF-8; a settings or path text that is not would stop
    // the writer.
    return fail<AppApiError>(error.what());
  }
}

}  // namespace ostrel::appapi
