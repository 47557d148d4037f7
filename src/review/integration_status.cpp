/*
 * Builds the list of integration records that tell how protected each integration is, what is
 * wrong with it and which command repairs it. build_integrations detects the hook statuses, runs
 * the tamper checks and counts the pinned servers, then hands the results to the record builders.
 * hook_agent_record turns a status number into words, reasons and a repair offer; codex_record and
 * claude_record wrap it so that an installed managed hook takes precedence over the user's file.
 * fixed_record serves the integrations that have no hook settings. The to_json functions turn the
 * finished models into JSON.
 */
#include "review/integration_status.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

#include "integrations/hook_settings.hpp"
#include "mcp/pin_store.hpp"
#include "model/path_messages.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::appapi {
namespace {

// The statuses below this one index a StatusReasons table, so its value must equal the table's
// length, 5.
constexpr std::uint8_t kHooked = 5;

// The reason for hook-settings statuses 0 to 4 (5 has none).
struct StatusReason {
  // Picks the kind of reason built from this entry: true gives agent_repair_reason, which leads to
  // a repair offer, false gives agent_doctor_reason, which does not.
  bool repairable;
  std::string_view id;
  std::string_view message;
  std::string_view repair_hint;
};
using StatusReasons = std::array<StatusReason, 5>;

// The position in the table is the status number, so the order must not change. Statuses 1 and 4
// are repairable because the install command can write a missing file or entry; 0, 2 and 3 need
// the user to act first, as there is no known path or the file's content cannot be relied on.
constexpr StatusReasons kClaudeCodeReasons = {{
    {false, "claude_settings_path", "Claude Code settings path was not discovered.",
     "Run `ostrel doctor` or set OSTREL_CLAUDE_CODE_SETTINGS, then retry "
     "repair."},
    {true, "claude_settings_missing", "Claude Code settings file is missing.",
     "Repair can create the settings file with the Ostrel hook entry after a "
     "dry-run preview."},
    {false, "claude_settings_unreadable", "Claude Code settings file is unreadable.",
     "Run `ostrel doctor` and fix file permissions before applying hook "
     "repair."},
    {false, "claude_settings_invalid", "Claude Code settings file is invalid JSON.",
     "Run `ostrel doctor` and repair the settings file; the app will not "
     "overwrite invalid "
     "agent config."},
    {true, "claude_hook_missing",
     "Ostrel hook entry is missing or drifted in Claude Code settings.",
     "Repair can update only the Ostrel hook entries after a dry-run preview."},
}};

// The install command never writes the user's hooks file: it installs the managed hook,
// which Codex runs whatever that file says.
constexpr std::string_view kCodexRepairHint =
    "Repair installs the system-managed Codex hook after a dry-run preview; the Codex hooks "
    "file is left as it is.";

// Same order by status as the Claude Code table. The two repairable entries share kCodexRepairHint
// because their repair installs the managed hook and leaves the named file alone.
constexpr StatusReasons kCodexReasons = {{
    {false, "codex_hooks_path", "Codex hooks path was not discovered.",
     "Run `ostrel doctor` or set OSTREL_CODEX_HOOKS, then retry repair."},
    {true, "codex_hooks_missing", "Codex hooks file is missing.", kCodexRepairHint},
    {false, "codex_hooks_unreadable", "Codex hooks file is unreadable.",
     "Run `ostrel doctor` and fix file permissions before applying hook "
     "repair."},
    {false, "codex_hooks_invalid", "Codex hooks file is invalid JSON.",
     "Run `ostrel doctor` and repair the hooks file; the app will not "
     "overwrite invalid agent "
     "config."},
    {true, "codex_hook_missing", "Ostrel hook entry is missing or drifted in Codex hooks.",
     kCodexRepairHint},
}};

// Same order by status and same repairable positions, 1 and 4, as the Claude Code table.
constexpr StatusReasons kQwenCodeReasons = {{
    {false, "qwen_settings_path", "Qwen Code settings path was not discovered.",
     "Run `ostrel doctor` or set OSTREL_QWEN_SETTINGS, then retry repair."},
    {true, "qwen_settings_missing", "Qwen Code settings file is missing.",
     "Repair can create the settings file with the Ostrel hook entry after a "
     "dry-run preview."},
    {false, "qwen_settings_unreadable", "Qwen Code settings file is unreadable.",
     "Run `ostrel doctor` and fix file permissions before applying hook "
     "repair."},
    {false, "qwen_settings_invalid", "Qwen Code settings file is invalid JSON.",
     "Run `ostrel doctor` and repair the settings file; the app will not "
     "overwrite invalid "
     "agent config."},
    {true, "qwen_hook_missing", "Ostrel hook entry is missing or drifted in Qwen Code settings.",
     "Repair can update only the Ostrel hook entries after a dry-run preview."},
}};

// A settings file that exists without any Ostrel entry: the hook is not installed, which
// the install command fixes; nothing is partly wired.
constexpr StatusReason kClaudeCodeNotInstalled = {
    true, "claude_hook_not_installed", "Ostrel hook is not installed in Claude Code settings.",
    "Repair can add the Ostrel hook entries after a dry-run preview."};
// Stands in for entry 4 of kCodexReasons when the hooks file holds no Ostrel entry, so the user is
// not told that something drifted which was never there.
constexpr StatusReason kCodexNotInstalled = {true, "codex_hook_not_installed",
                                             "Ostrel hook is not installed in Codex hooks.",
                                             kCodexRepairHint};
constexpr StatusReason kQwenCodeNotInstalled = {
    true, "qwen_hook_not_installed", "Ostrel hook is not installed in Qwen Code settings.",
    "Repair can add the Ostrel hook entries after a dry-run preview."};

// Words for the raw status number. Status 4 without an own entry does not reach this function:
// hook_agent_record writes "not installed" for it. The default takes 5, and would also take a
// higher number.
std::string hook_status_word(std::uint8_t status) {
  switch (status) {
    case 0:
      return "path not discovered";
    case 1:
      return "not found";
    case 2:
      return "unreadable";
    case 3:
      return "invalid";
    case 4:
      return "missing hook command";
    default:
      return "hook command present";
  }
}

// The fixed words of one hook agent's record.
struct HookAgent {
  std::string_view id;
  std::string_view display_name;
  // At a status other than 5 the record says "not protected" instead.
  std::string_view hooked_protection;  // protection_status when every event is hooked
  std::string_view evidence_level;
  std::string_view pre_action_ask_block;
  std::string_view post_action_audit;
  std::vector<std::string> action_classes;
  // May differ from `id`: Claude Code has the id "claude_code" but the word "claude", which gives
  // "claude_hook_tamper_evidence".
  std::string_view agent_word;  // of the tamper reason's id
  // Copied into the model only when at least one reason is repairable.
  commands::CodexInstallRoute repair;
  // Not owned and dereferenced without a null check; build_integrations points both this and
  // `not_installed` at the constants above, which outlive the agent record.
  const StatusReasons *reasons;
  const StatusReason *not_installed;  // for status 4 without any own entry
};

// `own_entries`: the settings file holds some Ostrel entry; at status 4 without one the
// hook is not installed rather than missing or drifted.
IntegrationModel hook_agent_record(const HookAgent &agent, std::uint8_t status, bool own_entries,
                                   const tamper::TamperEvaluation &tamper_result) {
  // Status 4 covers two situations, told apart by own_entries. With entries, the hook is on some
  // events only and the word is "missing hook command"; without, the word is "not installed" and
  // the reason comes from agent.not_installed.
  const bool not_installed = status == 4 && !own_entries;
  IntegrationModel model;
  model.id = agent.id;
  model.display_name = agent.display_name;
  model.maturity_label = "ask-block-prototype";
  model.protection_status = status == kHooked ? agent.hooked_protection : "not protected";
  model.hook_status = not_installed ? "not installed" : hook_status_word(status);
  model.evidence_level = agent.evidence_level;
  model.pre_action_ask_block = agent.pre_action_ask_block;
  model.post_action_audit = agent.post_action_audit;
  model.action_classes = agent.action_classes;
  // Status 5 has no reason, and this test also keeps the index inside the five-entry table.
  if (status < kHooked) {
    // For example, status 1 for Qwen Code takes entry 1, "qwen_settings_missing", which is
    // repairable and so leads to a repair offer below.
    const StatusReason &reason = not_installed ? *agent.not_installed : (*agent.reasons)[status];
    model.degraded_reasons.push_back(
        reason.repairable ? agent_repair_reason(std::string(reason.id), std::string(reason.message),
                                                std::string(reason.repair_hint))
                          : agent_doctor_reason(std::string(reason.id), std::string(reason.message),
                                                std::string(reason.repair_hint)));
  }
  // Added whatever the status is, so even an agent hooked on every event can carry a reason and a
  // repair offer. It must come before the loop below, which looks for repairable reasons.
  append_tamper_reason(model.degraded_reasons, agent.agent_word, tamper_result);
  // One repairable reason is enough, since an agent has a single repair command. An unreadable
  // file (status 2) alone offers none, but together with tamper evidence it does, because the
  // tamper reason is repairable.
  for (const auto &reason : model.degraded_reasons) {
    if (!reason.repairable) continue;
    model.repair = AgentRepairModel{agent.repair.command, agent.repair.dry_run_command, false};
    break;
  }
  return model;
}

// The managed hook's problem, when it is there but not in working order.
std::optional<AgentDegradedReasonModel> codex_managed_reason(
    const commands::AgentHookStatuses &statuses) {
  using Kind = codex_managed::ManagedCodexStatus::Kind;
  // Filled without its closing full stop, which the shared return at the end adds for the three
  // cases that reach it.
  std::string message;
  // Must be tested first: the branches below read the status through the arrow, which is only
  // valid when the read succeeded.
  if (!statuses.codex_managed) {
    message = "Managed Codex hook status is unavailable: " + statuses.codex_managed.error().message;
  } else if (statuses.codex_managed->kind == Kind::Drifted) {
    message = "Managed Codex hook drifted: " + statuses.codex_managed->reason;
  } else if (statuses.codex_managed->kind == Kind::Conflict) {
    message = "Managed Codex hook conflicts with the system requirements: " +
              statuses.codex_managed->reason;
  } else if (statuses.codex_managed->kind == Kind::ProgramMissing) {
    // Returns on its own because the cure differs: the system files need no restoring here, the
    // packaged hook program has to be installed. The stored reason continues the sentence begun by
    // "Managed Codex hook".
    return agent_doctor_reason(
        "codex_managed_program_missing", "Managed Codex hook " + statuses.codex_managed->reason + ".",
        "Install the packaged Ostrel, which provides `" +
            fs::display_path(statuses.codex_managed_paths.hook_program) +
            "`; a source build does not install it.");
  } else {
    // An installed or absent managed hook is no problem to report.
    return std::nullopt;
  }
  // One id serves the unavailable, drifted and conflicting states; only the message tells them
  // apart. The reason is not repairable, as the install command would refuse.
  return agent_doctor_reason(
      "codex_managed_hook", message + ".",
      "Run `ostrel hook codex status` to inspect it; the install command refuses to overwrite "
      "a changed managed hook, so an administrator must restore the system files first.");
}

// Codex: the managed hook, when installed, protects it whatever the hooks file says;
// otherwise the hooks file decides, and the install command is offered only while no
// managed state stands in its way.
IntegrationModel codex_record(const HookAgent &agent, const commands::AgentHookStatuses &statuses,
                              const tamper::TamperEvaluation &tamper_result) {
  // The hooks file's status, its entries and the tamper result are all left out here: a missing or
  // changed user file does not matter while the managed hook runs. Passing kHooked yields no
  // status reason, and the empty tamper evaluation stands in for the real one.
  if (statuses.codex_managed_installed()) {
    IntegrationModel model = hook_agent_record(agent, kHooked, true, {});
    // Replaces "hook command present", which would point the reader to the user's hooks file.
    model.hook_status = "managed hook installed";
    return model;
  }
  IntegrationModel model =
      hook_agent_record(agent, statuses.codex, statuses.codex_entries, tamper_result);
  // Runs after hook_agent_record, which may already have made a repair offer from the hooks file's
  // status. With the hooks file missing and the managed hook drifted, the model starts with one
  // repairable reason and a repair, and ends with two reasons that are not repairable and no
  // repair.
  if (auto managed = codex_managed_reason(statuses)) {
    // The flag is cleared as well as the offer, so that the JSON does not call a reason repairable
    // while its "repair" is null.
    for (auto &reason : model.degraded_reasons) reason.repairable = false;
    model.degraded_reasons.push_back(std::move(*managed));
    model.repair.reset();
  }
  return model;
}

// The managed Claude Code drop-in's problem, when one stands there but not in working
// order; only ostrel-admin may write it, so the user's own repair is not offered.
std::optional<AgentDegradedReasonModel> claude_managed_reason(
    const commands::AgentHookStatuses &statuses) {
  using Kind = claude_managed::DropInState::Kind;
  const auto &drop_in = statuses.claude_managed;
  const std::string path = fs::display_path(drop_in.path);
  // The id, message and hint name the system file itself, since the user's settings file has its
  // own reasons.
  if (drop_in.kind == Kind::Changed) {
    return agent_doctor_reason(
        "claude_managed_drop_in_changed",
        "Managed Claude Code drop-in `" + path + "` changed: " + drop_in.reason + ".",
        "An administrator must restore or remove the system file; `ostrel protection disable` "
        "keeps a changed drop-in.");
  }
  // Here the stored reason continues the sentence after "Managed Claude Code hook", so it is not
  // set off by a colon as in the changed case.
  if (drop_in.kind == Kind::ProgramMissing) {
    return agent_doctor_reason(
        "claude_managed_program_missing", "Managed Claude Code hook " + drop_in.reason + ".",
        "Install the packaged Ostrel, which provides `" + fs::display_path(drop_in.helper) + "`.");
  }
  // The remaining kinds, Installed and Absent among them, add no reason.
  return std::nullopt;
}

// Claude Code: the managed drop-in, when installed, protects it whatever the user's
// settings say; otherwise the settings file decides, beside any managed drop-in that is
// there but not in order.
IntegrationModel claude_record(const HookAgent &agent, const commands::AgentHookStatuses &statuses,
                               const tamper::TamperEvaluation &tamper_result) {
  // As in codex_record, the user's file and its tamper result are ignored while the managed hook
  // is installed, so neither can degrade the record.
  if (statuses.claude_managed_installed()) {
    IntegrationModel model = hook_agent_record(agent, kHooked, true, {});
    model.hook_status = "managed hook installed";
    return model;
  }
  IntegrationModel model =
      hook_agent_record(agent, statuses.claude_code, statuses.claude_code_entries, tamper_result);
  if (auto managed = claude_managed_reason(statuses)) {
    model.protection_status = "not protected";
    model.degraded_reasons.push_back(std::move(*managed));
  }
  return model;
}

// Fills a record from words the caller has already chosen. It adds no reasons and no repair, and
// does not look for repairable reasons later, so a caller that appends one must set `repair`
// itself.
IntegrationModel fixed_record(std::string_view id, std::string_view display_name,
                              std::string_view maturity, std::string_view protection,
                              std::string hook_status, std::string_view evidence,
                              std::string_view pre_action, std::string_view post_action,
                              std::vector<std::string> action_classes) {
  IntegrationModel model;
  model.id = id;
  model.display_name = display_name;
  model.maturity_label = maturity;
  model.protection_status = protection;
  model.hook_status = std::move(hook_status);
  model.evidence_level = evidence;
  model.pre_action_ask_block = pre_action;
  model.post_action_audit = post_action;
  model.action_classes = std::move(action_classes);
  return model;
}

// An ordered_json keeps keys in the order they are first assigned, so the order of these
// statements is the order in the output. The same holds for the two functions below.
nlohmann::ordered_json to_json(const AgentRepairModel &repair) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = repair.command;
  out["dry_run_command"] = repair.dry_run_command;
  out["requires_cli_doctor"] = repair.requires_cli_doctor;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const AgentDegradedReasonModel &reason) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = reason.id;
  out["message"] = reason.message;
  out["repair_hint"] = reason.repair_hint;
  out["repairable"] = reason.repairable;
  return out;
}

nlohmann::ordered_json to_json(const IntegrationModel &integration) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = integration.id;
  out["display_name"] = integration.display_name;
  out["maturity_label"] = integration.maturity_label;
  out["protection_status"] = integration.protection_status;
  out["hook_status"] = integration.hook_status;
  out["evidence_level"] = integration.evidence_level;
  out["pre_action_ask_block"] = integration.pre_action_ask_block;
  out["post_action_audit"] = integration.post_action_audit;
  out["action_classes"] = integration.action_classes;
  // Starts as an array, not a default value, so that a record without reasons gives [] and not
  // null.
  auto reasons = nlohmann::ordered_json::array();
  for (const auto &reason : integration.degraded_reasons) reasons.push_back(to_json(reason));
  out["degraded_reasons"] = std::move(reasons);
  // A default-constructed JSON value is null, so the "repair" key is present even when there is
  // nothing to offer.
  out["repair"] = integration.repair ? to_json(*integration.repair) : nlohmann::ordered_json();
  return out;
}

// For problems the install command cannot solve: the reason never triggers a repair offer in
// hook_agent_record.
AgentDegradedReasonModel agent_doctor_reason(std::string id, std::string message,
                                             std::string repair_hint) {
  return {std::move(id), std::move(message), std::move(repair_hint), false};
}

// For problems the install command can solve. Within hook_agent_record, one such reason is enough
// to fill in `repair`.
AgentDegradedReasonModel agent_repair_reason(std::string id, std::string message,
                                             std::string repair_hint) {
  return {std::move(id), std::move(message), std::move(repair_hint), true};
}

// Appends at most one reason, and needs both a changed or removed state and a warning text; other
// states leave the list as it was. The agent word becomes the start of the id, so "codex" gives
// "codex_hook_tamper_evidence".
void append_tamper_reason(std::vector<AgentDegradedReasonModel> &reasons,
                          std::string_view agent_word, const tamper::TamperEvaluation &result) {
  const bool changed = result.state == tamper::TamperState::ChangedOutside ||
                       result.state == tamper::TamperState::Removed;
  if (!changed || !result.warning) return;
  // The warning is dereferenced here, which the return above makes valid.
  reasons.push_back(
      agent_repair_reason(std::string(agent_word) + "_hook_tamper_evidence", *result.warning,
                          "Reinstall the Ostrel hook to restore the recorded fingerprint, or run "
                          "`ostrel doctor` for "
                          "a full diagnostic report."));
}

// Uses the effective user, since that identity decides whether the process may write system files.
std::vector<IntegrationModel> build_integrations(const config::RuntimePaths &paths) {
  return build_integrations(paths, ::geteuid());
}

// The user id only affects the Codex repair command: 0 gets the direct install, another id the
// activation through pkexec. Taking it as a parameter lets a caller ask for either result whoever
// runs the process.
std::vector<IntegrationModel> build_integrations(const config::RuntimePaths &paths,
                                                 uid_t effective_user) {
  // Gathered before any record is built: each tamper check may write.
  const auto statuses = commands::detect_agent_hook_statuses(paths);
  // Checks the same path and command that detection used, so status and tamper result describe the
  // same file. This holds for the two checks below as well; for those the path comes from
  // `statuses`, which is why detection runs first.
  const auto claude_tamper = tamper::evaluate_and_record_tamper(
      paths, "claude_code", "Claude Code", paths.claude_code_settings,
      commands::claude_code_hook_command(paths), hook_settings::CLAUDE_CODE_HOOK_SETTINGS);
  const auto codex_tamper = tamper::evaluate_and_record_tamper(
      paths, "codex", "Codex", statuses.codex_hooks, commands::codex_hook_command(paths),
      hook_settings::CODEX_HOOK_SETTINGS);
  const auto qwen_tamper = tamper::evaluate_and_record_tamper(
      paths, "qwen", "Qwen Code", statuses.qwen_settings, commands::qwen_hook_command(paths),
      hook_settings::QWEN_CODE_HOOK_SETTINGS);
  // Only the number of servers is used, to choose the proxy's words further down.
  const std::size_t pinned = mcp_proxy::load_servers_file(paths).servers.size();

  // The classes for Claude Code; Codex and Qwen Code get the list below, which adds MCP tool
  // calls.
  const std::vector<std::string> file_and_shell = {"shell.command", "file.read", "file.write"};
  const std::vector<std::string> with_mcp = {"shell.command", "file.read", "file.write",
                                             "mcp.tool_call"};
  // The order of the calls below is the order of the returned list, with the hook agents first.
  std::vector<IntegrationModel> list;
  list.push_back(
      claude_record({"claude_code",
                     "Claude Code",
                     "protected",
                     "synthetic_hook_tests_and_doctor_self_test",
                     "yes_for_matched_pretooluse_tools",
                     "yes_for_posttooluse_and_posttoolusefailure",
                     file_and_shell,
                     "claude",
                     {"ostrel install claude-code", "ostrel install claude-code --dry-run"},
                     &kClaudeCodeReasons,
                     &kClaudeCodeNotInstalled},
                    statuses, claude_tamper));
  list.push_back(codex_record(
      {"codex", "Codex", "prototype", "synthetic_hook_tests",
       "yes_for_matched_pretooluse_tools_in_synthetic_tests",
       "yes_for_posttooluse_in_synthetic_tests", with_mcp, "codex",
       commands::codex_install_route(effective_user), &kCodexReasons, &kCodexNotInstalled},
      statuses, codex_tamper));
  // Calls hook_agent_record directly because AgentHookStatuses carries no managed state for Qwen
  // Code; its settings file and tamper result alone decide.
  list.push_back(hook_agent_record({"qwen",
                                    "Qwen Code",
                                    "prototype",
                                    "local_automated_cli_tests",
                                    "yes_for_matched_pretooluse_tools_in_synthetic_tests",
                                    "yes_for_posttooluse_in_synthetic_tests",
                                    with_mcp,
                                    "qwen",
                                    {"ostrel install qwen", "ostrel install qwen --dry-run"},
                                    &kQwenCodeReasons,
                                    &kQwenCodeNotInstalled},
                                   statuses.qwen, statuses.qwen_entries, qwen_tamper));
  list.push_back(fixed_record("shell_wrapper", "Universal CLI wrapper", "session-observe-prototype",
                              "prototype", "not hook based", "local_automated_cli_tests",
                              "launch_command_only", "session_envelope_only", {"session"}));
  // No pinned server gives "not protected" and "no servers pinned yet"; two give "prototype" and
  // "2 server(s) pinned locally".
  list.push_back(fixed_record(
      "mcp_proxy", "MCP stdio proxy (ostrel mcp proxy)", "ask-block-prototype",
      pinned > 0 ? "prototype" : "not protected",
      pinned > 0 ? std::to_string(pinned) + " server(s) pinned locally" : "no servers pinned yet",
      "local_automated_cli_tests", "yes_for_tools_call_only_other_methods_pass_through_unevaluated",
      "yes_for_tools_call_executed_or_failed_outcome_only_result_content_never_"
      "persisted",
      {"mcp.tool_call"}));
  // Kept in a variable so that its reason can be added before it joins the list. The reason is not
  // repairable and `repair` stays empty, and the empty class list says that no action is covered.
  auto cursor = fixed_record("cursor_agent", "Cursor Agent", "research", "unsupported",
                             "no adapter built", "design_only", "unknown", "unknown", {});
  cursor.degraded_reasons.push_back(
      agent_doctor_reason("unsupported", "No Ostrel adapter is built for this agent yet.",
                          "Run `ostrel doctor` for local diagnostics; this app cannot wire "
                          "unsupported agents."));
  list.push_back(std::move(cursor));
  return list;
}

}  // namespace ostrel::appapi
