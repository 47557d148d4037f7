/*
 * Turns the local installation's state and a few constant tables into JSON documents, each built
 * afresh on every call with no state kept in between. The status, meta and policy builders read
 * through the given paths, while guidance and capabilities depend on constants alone. Status and
 * meta both start from protection_snapshot, and status adds per-agent rows that
 * integration_objects derives from detected hook statuses and the pin file. The text-returning
 * builders finish in the local dump helper, so they share one output format. Only the policy
 * builder reports failure as a value; the others put what they find into the document.
 */
#include "review/viewer_status.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include "decision/daemon_client.hpp"
#include "mcp/pin_store.hpp"
#include "policy/configured_policy.hpp"
#include "review/diagnostics.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::viewer {
namespace {

using nlohmann::json;

// Ties a pack's id to the policy id that its policy carries. The two can differ: the pack
// "default" has the policy id "local-default", so matching a loaded policy must use policy_id, not
// id.
struct PackRow {
  std::string_view id;
  std::string_view policy_id;
  std::string_view description;
};

// The policy ids must stay distinct, because load_viewer_policy_json keeps the last match. The
// array size is fixed: an extra row fails to compile, but a missing one would silently become a
// row of empty strings.
constexpr std::array<PackRow, 3> kPacks = {{
    {"default", "local-default", "Balanced default policy for day-one developer use"},
    {"strict", "strict", "Stricter asks and blocks for higher-risk actions"},
    {"quiet", "quiet", "Quieter asks while keeping destructive blocks"},
}};

// One published label object. These are fixed texts, independent of what is detected on the
// machine; the live counterpart is integration_objects.
struct CapabilityRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view maturity_label;
  std::string_view evidence_level;
  std::string_view pre_action_ask_block;
  std::string_view post_action_audit;
  std::string_view note;  // empty: the object has no "note"
};

// Row order is the output order, since build_viewer_capability_labels appends the rows as they
// stand. Only rows with a non-empty last field get a "note" key, here shell_wrapper and mcp_proxy.
constexpr std::array<CapabilityRow, 6> kCapabilities = {{
    {"claude_code", "Claude Code", "ask-block-prototype",
     "synthetic_hook_tests_and_doctor_self_test", "yes_for_matched_pretooluse_tools",
     "yes_for_posttooluse_and_posttoolusefailure", ""},
    {"codex", "Codex", "ask-block-prototype", "synthetic_hook_tests",
     "yes_for_matched_pretooluse_tools_in_synthetic_tests",
     "yes_for_posttooluse_in_synthetic_tests", ""},
    {"qwen", "Qwen Code", "ask-block-prototype", "local_automated_cli_tests",
     "yes_for_matched_pretooluse_tools_in_synthetic_tests",
     "yes_for_posttooluse_in_synthetic_tests", ""},
    {"shell_wrapper", "Universal CLI wrapper (ostrel run)", "session-observe-prototype",
     "local_automated_cli_tests", "launch_command_only", "session_envelope_only",
     "session recorded, actions inside not inspected"},
    {"mcp_proxy", "MCP stdio proxy (ostrel mcp proxy)", "ask-block-prototype",
     "local_automated_cli_tests", "yes_for_tools_call_only_other_methods_pass_through_unevaluated",
     "yes_for_tools_call_executed_or_failed_outcome_only_result_content_never_persisted",
     "covers only servers configured through the proxy wrapper; not live-validated against a "
     "real MCP client"},
    {"cursor_agent", "Cursor Agent", "research", "design_only", "unknown", "unknown", ""},
}};

// Shared by the guidance document and the meta document, so both carry the same text. The nested
// braces become objects because each inner pair starts with a string; a pair whose first element
// is not a string would turn the whole list into an array.
json guidance_object() {
  return {
      {"export",
       {{"cli_command", "ostrel events export --format jsonl"},
        {"note",
         "Export is a local CLI action only. The viewer has no write APIs or remote export "
         "endpoint."},
        {"warning", "Export may move sensitive local review data off the protected audit store."}}},
      {"mode", "local read-only"},
      {"purge",
       {{"cli_command", "ostrel events purge --keep-last <n>"},
        {"note", "Purge is a local CLI action only. The viewer cannot delete audit records."},
        {"warning",
         "Irreversible local delete of review records only; does not affect agents, policy, or "
         "external systems."}}},
  };
}

// Texts that came from files (policy ids, paths) may hold invalid UTF-8; they are
// written with U+FFFD in its place rather than failing the answer.
std::string dump(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The protection snapshot's words, as the status and meta documents write them. Building
// it runs the Claude Code and Codex tamper checks.
struct Snapshot {
  std::string state;
  std::string summary;
  std::vector<std::string> repair_steps;
};

// The state word is copied into an owned string and the other two members are moved out, so the
// result does not depend on the local snapshot after the return.
Snapshot protection_snapshot(const config::RuntimePaths& paths) {
  auto snapshot = commands::build_protection_snapshot(paths);
  return {std::string(commands::to_word(snapshot.state)), std::move(snapshot.summary),
          std::move(snapshot.repair_steps)};
}

// The number of pinned MCP servers; a missing or unreadable pin file has none.
std::size_t pinned_server_count(const config::RuntimePaths& paths) {
  return mcp_proxy::load_servers_file(paths).servers.size();
}

// Keeps the status text and the label together, so that one index selects both. The codex and qwen
// tables below need only the text, since their label is the same for every status.
struct HookRow {
  std::string_view hook_status;
  std::string_view label;
};

// Claude Code rows by settings status 0 to 5.
constexpr std::array<HookRow, 6> kClaudeRows = {{
    {"settings path not discovered", "unsupported"},
    {"settings file not found", "not configured"},
    {"settings file unreadable", "degraded"},
    {"settings JSON invalid", "degraded"},
    {"hook command missing", "not configured"},
    {"hook command present", "ask-block-prototype"},
}};
// Indexed by the same status numbers as kClaudeRows, so the positions carry the meaning and must
// not be reordered. For example, 3 is invalid JSON in all three tables.
constexpr std::array<std::string_view, 6> kCodexHookStatus = {
    "hooks path not discovered", "hooks file not found", "hooks file unreadable",
    "hooks JSON invalid",        "hook command missing", "hook command present"};
constexpr std::array<std::string_view, 6> kQwenHookStatus = {
    "settings path not discovered", "settings file not found", "settings file unreadable",
    "settings JSON invalid",        "hook command missing",    "hook command present"};
// A settings file without any Ostrel entry (status 4 without one): nothing is missing
// from an install, there is none.
constexpr HookRow kClaudeNotInstalled = {"hook not installed", "not configured"};
// Replaces the "hook command missing" text at index 4 when the file holds no entry of this
// program's own.
constexpr std::string_view kNotInstalled = "hook not installed";

// The hook status word of an agent's settings file from its row of words by status.
std::string_view hook_status_of(const std::array<std::string_view, 6>& words, std::uint8_t status,
                                bool own_entries) {
  // Status 4 with own_entries false gives "hook not installed", while 4 with own_entries true
  // gives words[4], "hook command missing". Other values are looked up directly, and at() throws
  // std::out_of_range for anything above 5 rather than reading past the table.
  return status == 4 && !own_entries ? kNotInstalled : words.at(status);
}

// The boolean and the word are passed separately because true goes with two words: "protected" for
// claude_code, and "prototype" for codex and mcp_proxy. Callers must keep the pair consistent;
// nothing is checked here. The views are copied into the JSON value, so temporary strings may be
// passed.
json integration_object(std::string_view id, std::string_view hook_status, std::string_view label,
                        bool is_protected, std::string_view protection_status) {
  return {{"hook_status", hook_status},
          {"integration", id},
          {"label", label},
          {"protected", is_protected},
          {"protection_status", protection_status}};
}

// Appends the rows in a fixed order: claude_code, codex, qwen, mcp_proxy. Each one is present
// whatever is detected, so a reader sees an explicit "not protected" instead of a missing entry.
json integration_objects(const config::RuntimePaths& paths) {
  json objects = json::array();
  const auto statuses = commands::detect_agent_hook_statuses(paths);
  // The managed drop-in protects Claude Code whatever the user's settings say.
  const bool claude_hooked = statuses.claude_hooked();
  // The managed case is tested first, so the user's own status is then ignored and row 5 supplies
  // the label. Otherwise status 4 without entries takes the separate not-installed row, and the
  // remaining cases index the table: status 2 gives "settings file unreadable" with the label
  // "degraded". The reference is valid because every branch names a constant with static storage.
  const auto& claude_row = statuses.claude_managed_installed() ? kClaudeRows.at(5)
                           : statuses.claude_code == 4 && !statuses.claude_code_entries
                               ? kClaudeNotInstalled
                               : kClaudeRows.at(statuses.claude_code);
  objects.push_back(integration_object(
      "claude_code",
      statuses.claude_managed_installed() ? "managed hook installed" : claude_row.hook_status,
      claude_row.label, claude_hooked, claude_hooked ? "protected" : "not protected"));
  // Codex is covered as the app model's record says: through the managed hook or a fully
  // hooked hooks file, at prototype strength.
  const bool codex_hooked = statuses.codex_hooked();
  // The pointer-like codex_managed is tested before it is dereferenced, as there may be no managed
  // status at all. The reason read below is therefore reached only when one exists.
  const bool program_missing =
      statuses.codex_managed &&
      statuses.codex_managed->kind == codex_managed::ManagedCodexStatus::Kind::ProgramMissing;
  // An installed managed hook wins, then a managed hook whose program is missing, and only then
  // the hooks file's own status. The branches are std::string because one is concatenated; the
  // temporary lives until the call has copied it. The protected flag comes from codex_hooked
  // alone, not from the text chosen here.
  objects.push_back(integration_object(
      "codex",
      statuses.codex_managed_installed() ? std::string("managed hook installed")
      : program_missing
          ? "managed hook " + statuses.codex_managed->reason
          : std::string(hook_status_of(kCodexHookStatus, statuses.codex, statuses.codex_entries)),
      "ask-block-prototype", codex_hooked, codex_hooked ? "prototype" : "not protected"));
  // Reported as not protected whatever the hook status: even status 5, "hook command present",
  // leaves the flag false.
  objects.push_back(integration_object(
      "qwen", hook_status_of(kQwenHookStatus, statuses.qwen, statuses.qwen_entries),
      "ask-block-prototype", false, "not protected"));
  // Protection of this row follows from the pin count alone. Two pinned servers give "2 server(s)
  // pinned locally" with true and "prototype"; zero, which also covers an unreadable pin file,
  // gives the not-protected row.
  const std::size_t pinned = pinned_server_count(paths);
  if (pinned > 0) {
    objects.push_back(integration_object("mcp_proxy",
                                         std::to_string(pinned) + " server(s) pinned locally",
                                         "ask-block-prototype", true, "prototype"));
  } else {
    objects.push_back(integration_object("mcp_proxy", "no servers pinned yet",
                                         "ask-block-prototype", false, "not protected"));
  }
  return objects;
}

}  // namespace

// The integrations are detected separately from the snapshot, so the overall state and the
// per-agent rows come from two reads of the installation. The order of the keys in the source does
// not matter, as the JSON object type sorts them.
std::string load_viewer_status_json(const config::RuntimePaths& paths) {
  const Snapshot snapshot = protection_snapshot(paths);
  const std::string health = commands::summarize_audit_health(paths.audit_db).message;
  const auto asks = daemon::approval_channel_state();
  return dump({
      {"approval_channel",
       {{"state", std::string(daemon::to_word(asks.kind))}, {"summary", asks.summary}}},
      {"audit_database", paths.audit_db.string()},
      {"audit_database_exists", commands::metadata_readable(paths.audit_db)},
      {"audit_health", health},
      {"bind", "127.0.0.1"},
      {"integrations", integration_objects(paths)},
      {"mode", "local read-only"},
      {"policy_file", paths.policy_file.string()},
      {"policy_file_exists", commands::metadata_readable(paths.policy_file)},
      {"protection_state", snapshot.state},
      {"protection_summary", snapshot.summary},
      {"repair_steps", snapshot.repair_steps},
  });
}

// Shares the snapshot fields with the status document but leaves out its repair steps, audit
// health, approval channel and integrations. It still pays for the tamper checks, although the
// guidance and labels it adds are constant.
std::string load_viewer_meta_json(const config::RuntimePaths& paths) {
  const Snapshot snapshot = protection_snapshot(paths);
  return dump({
      {"audit_database", paths.audit_db.string()},
      {"audit_database_exists", commands::metadata_readable(paths.audit_db)},
      {"bind", "127.0.0.1"},
      {"capability_labels", build_viewer_capability_labels()},
      {"export_purge_guidance", guidance_object()},
      {"mode", "local read-only"},
      {"policy_file", paths.policy_file.string()},
      {"policy_file_exists", commands::metadata_readable(paths.policy_file)},
      {"protection_state", snapshot.state},
      {"protection_summary", snapshot.summary},
  });
}

// The policy is loaded again on each call, so an edited file shows up in the next answer. On
// failure the loader's message is placed inside the parentheses and no partial document is
// produced.
JsonResult load_viewer_policy_json(const config::RuntimePaths& paths) {
  auto configured = config::load_configured_policy(paths);
  if (!configured) {
    return tl::unexpected(ViewerDataError::audit_unavailable("active policy unavailable (" +
                                                             configured.error().message + ")"));
  }
  json packs = json::array();
  // Stays null unless a pack matches below, so the key is present in the document even for a
  // custom policy.
  json built_in_pack = nullptr;
  for (const PackRow& pack : kPacks) {
    packs.push_back(
        {{"description", pack.description}, {"id", pack.id}, {"policy_id", pack.policy_id}});
    // Compares policy ids but stores the pack id: a loaded policy "local-default" yields
    // "default". Only the id is compared, so an edited policy that keeps a built-in id still
    // counts as that pack.
    if (pack.policy_id == configured->policy.id) built_in_pack = pack.id;
  }
  // The pack list and the match are moved in here, so neither may be used afterwards. The policy
  // path is the configured one even when used_bundled_default is true.
  const json document = {
      {"available_built_in_packs", std::move(packs)},
      {"built_in_pack", std::move(built_in_pack)},
      {"policy_file", paths.policy_file.string()},
      {"policy_file_exists", commands::metadata_readable(paths.policy_file)},
      {"policy_id", configured->policy.id},
      {"policy_version", configured->policy.version},
      {"rule_count", configured->policy.rules.size()},
      {"used_bundled_default", configured->used_bundled_default},
  };
  return dump(document);
}

std::string render_viewer_guidance_json() { return dump(guidance_object()); }

// Returns a JSON value rather than text so that the meta and capabilities documents can embed it
// before the single dump.
json build_viewer_capability_labels() {
  json labels = json::array();
  for (const CapabilityRow& row : kCapabilities) {
    json label = {
        {"display_name", row.display_name},
        {"evidence_level", row.evidence_level},
        {"id", row.id},
        {"maturity_label", row.maturity_label},
        {"post_action_audit", row.post_action_audit},
        {"pre_action_ask_block", row.pre_action_ask_block},
    };
    // Added only when there is text, so readers must treat the key as optional rather than expect
    // an empty string.
    if (!row.note.empty()) label["note"] = row.note;
    labels.push_back(std::move(label));
  }
  return labels;
}

std::string render_viewer_capabilities_json() {
  return dump({
      {"integrations", build_viewer_capability_labels()},
      {"scope_note",
       "Public capability labels for local viewer and status surfaces. Not whole-machine or "
       "tamper-proof enforcement."},
  });
}

}  // namespace ostrel::viewer
